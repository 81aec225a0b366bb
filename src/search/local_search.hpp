// File: search/local_search.hpp
//
// The local file search: the gateway answers a request's `file_search` tool
// itself with a keyword search over the uploaded text files, puts the best
// excerpts into the request's instructions (the model reads them as
// context) and records the query and the results in its metadata.
//
// Example:
//   std::shared_ptr<const SearchIndex> index = co_await cache->get(store);
//   std::vector<json::Value> results = inject_file_search_context(
//       *index, request, local_file_search_query(request), filter, max_num_results, score_threshold);
//   // request.instructions: "...\n\nLocal file_search results:\n\n[1] file_id=file_a filename=a.txt score=4.747\n..."
//
// Scoring is BM25-like: for each distinct query term t found in a chunk,
// tf·2.2/(K+tf)·ln((N−df+0.5)/(df+0.5)+1) with K = (dl/avgdl·0.75+0.25)·1.2,
// the sum times 12, plus 2.5 for each query term that is a token of the
// file name, rounded to three decimals. The terms' postings supply tf, df
// and dl, so a search reads only the postings of its terms and builds
// excerpts only for the results it keeps.
//
// See search/file_search_items.hpp for the options of the tools and the
// items that record a search. Pure functions over an immutable index;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.hpp"
#include "search/search_index.hpp"
#include "types/request.hpp"

namespace morlith::search {

// Only this many leading tokens of the query are searched for.
inline constexpr std::size_t kMaxQueryTerms = 32;

// One chunk that made it into the results.
struct SearchResult {
  std::string file_id;
  std::string filename;
  std::string chunk_id;
  std::string snippet;
  std::uint64_t start_char = 0;
  std::uint64_t end_char = 0;
  double score = 0;  // at most three decimals

  bool operator==(const SearchResult&) const = default;

  // to_object()
  //
  // {"chunk_id", "end_char", "file_id", "filename", "score", "snippet",
  // "start_char"}; a whole score is written 1.0.
  [[nodiscard]] json::Value to_object() const;
};

// file_search_requested()
//
// True when an entry of `tools` has the "type" "file_search" or
// "file_search_preview", or an entry of `include` contains
// "file_search_call" (e.g. "file_search_call.results").
[[nodiscard]] bool file_search_requested(const ResponsesRequest& request);

// is_file_search_tool(): whether `tool` is a "file_search" (or
// "file_search_preview") tool entry.
[[nodiscard]] bool is_file_search_tool(const json::Value& tool);

// local_file_search_query()
//
// The query text of a request: its `instructions` when present (empty
// counts), else its `system` when present; then a plain-string input, or
// the texts of each input item (tokenizer/value_text.hpp); joined with "\n".
[[nodiscard]] std::string local_file_search_query(const ResponsesRequest& request);

// query_terms()
//
// The first 32 tokens of `query` (search/tokenize.hpp), repeats kept.
[[nodiscard]] std::vector<std::string> query_terms(std::string_view query);

// search()
//
// The ranked results for `terms` (the output of query_terms()).
// - Candidates: the chunks holding any term; every chunk when there are no
//   terms (each then scores 1.0).
// - `filter`: when given, only chunks of those file ids count (an empty set
//   admits none).
// - `score_threshold`: when given, scores below it drop (equal passes).
// - Order: score, highest first; then file name ascending by bytes; then
//   chunk order.
// - Limit: `max_num_results` confined to 1..5, else 5.
[[nodiscard]] std::vector<SearchResult> search(const SearchIndex& index, std::span<const std::string> terms,
                                               const std::unordered_set<std::string>* filter,
                                               std::optional<std::uint64_t> max_num_results,
                                               std::optional<double> score_threshold);

// snippet()
//
// The excerpt of a chunk text for `terms`: up to 960 characters of `text`
// starting 240 characters before the first place where the lower-cased text
// contains any term (a part of a longer word counts), or at the start when
// there is none; "..." before it when it does not start at the beginning,
// "..." after it when text remains; NUL characters removed.
//
// Example:
//   snippet("apple banana apple", {"banana"});   // "apple banana apple"
[[nodiscard]] std::string snippet(std::string_view text, std::span<const std::string> terms);

// number_text()
//
// The shortest decimal text of `v` that reads back as `v`, without an
// exponent and without a fractional part when `v` is whole: 4.75 -> "4.75",
// 1.0 -> "1", 0.5 -> "0.5".
[[nodiscard]] std::string number_text(double v);

// results_block()
//
// "Local file_search results:\n" and, per result, "\n[<n>] file_id=<id>
// filename=<name> score=<number_text(score)>\n<snippet>\n", n from 1.
[[nodiscard]] std::string results_block(std::span<const SearchResult> results);

// inject_file_search_context()
//
// Runs the search for a request that asks for one (the caller decides,
// file_search_requested()), with `query` its local_file_search_query()
// read before this call: terms and search() as above. With results, the
// request's instructions become "<instructions>\n\n<block>" (or
// "<system>\n\n<block>" with `system` removed when it has no
// instructions, or the block alone), and its metadata (created when
// absent) gets "local_file_search_results" (the compact JSON text of the
// result objects) and "local_file_search_query" (`query`). Returns the
// result objects in rank order; empty, with the request unchanged, when
// the search found nothing. Never fails.
[[nodiscard]] std::vector<json::Value> inject_file_search_context(const SearchIndex& index, ResponsesRequest& request,
                                                                  std::string_view query,
                                                                  const std::unordered_set<std::string>* filter,
                                                                  std::optional<std::uint64_t> max_num_results,
                                                                  std::optional<double> score_threshold);

}  // namespace morlith::search
