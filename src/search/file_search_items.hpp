// File: search/file_search_items.hpp
//
// What wraps a local file search in a create-response request: the options
// of the request's file-search tools, the ids and bodies of the two items
// that record a search, and the metadata keys that describe it.
//
// Example:
//   std::optional<FileSearchOptions> options = file_search_options(request);  // nothing: no search asked for
//   options->max_num_results;   // smallest "max_num_results", e.g. 2
//   options->score_threshold;   // largest ranking_options.score_threshold
//   options->ranker;            // first non-empty ranker
//   stable_file_search_item_id("fs", "apple", {}, results);   // "fs_00ce2ae0d9a964e9"
//   local_file_search_call_output_item(results, query, store_ids);  // {"type": "file_search_call", ...}
//   local_file_search_input_item(results, query, store_ids);        // {"type": "file_search_context", ...}
//
// A file-search tool is an entry of `tools` whose "type" is
// "file_search" or "file_search_preview"; the readers ignore every other
// entry. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "types/request.hpp"

namespace morlith::search {

// The options of a request's file-search tools, read in one walk over
// them (read_file_search_options()) and recorded in the request's metadata
// (record_search_options()).
struct FileSearchOptions {
  // The string elements of each tool's "vector_store_ids" array, in order,
  // duplicates kept: the vector stores that restrict the search.
  std::vector<std::string> store_ids;
  // The smallest usable "max_num_results" over the tools: the tool's own,
  // else (when missing or unusable) its "ranking_options"' one. Usable: a
  // JSON integer from 0 to 2^64 - 1 (not negative, no fraction or
  // exponent). Nothing when no tool gives one.
  std::optional<std::uint64_t> max_num_results;
  // The largest "ranking_options"."score_threshold" (any JSON number) over
  // the tools, by IEEE total order; nothing when none has one.
  std::optional<double> score_threshold;
  // For each tool in order: its "ranking_options"."ranker" when that is a
  // string, else its own "ranker" when that is a string; the first such
  // text that is not empty. Nothing when there is none.
  std::optional<std::string> ranker;
};

// read_file_search_options()
//
// The options of the file-search tools among `tools`, as above; all empty
// when there are none.
[[nodiscard]] FileSearchOptions read_file_search_options(std::span<const json::Value> tools);

// file_search_options()
//
// Nothing when `request` asks for no file search (file_search_requested(),
// search/local_search.hpp); otherwise read_file_search_options() of its
// tools. The one read of a request's options: the search takes them from
// here.
[[nodiscard]] std::optional<FileSearchOptions> file_search_options(const ResponsesRequest& request);

// stable_file_search_item_id()
//
// "<prefix>_" and 16 lower-case hex digits of SipHash-1-3 (zero keys) over:
// the query's bytes and 0xFF; the number of store ids as 8 little-endian
// bytes; each store id's bytes and 0xFF; each result object's compact JSON
// text and 0xFF. The same search gives the same id in every process.
[[nodiscard]] std::string stable_file_search_item_id(std::string_view prefix, std::string_view query,
                                                     std::span<const std::string> store_ids,
                                                     std::span<const json::Value> results);

// local_file_search_call_output_item()
//
// Nothing for no results; otherwise {"id": "fs_<hash>", "queries":
// [{"query"}], "results": [{"chunk_id", "end_char", "file_id",
// "filename", "index" (from 0), "score", "start_char", "text" (the
// snippet)}], "status": "completed", "type": "file_search_call",
// "vector_store_ids"}.
[[nodiscard]] std::optional<json::Value> local_file_search_call_output_item(std::span<const json::Value> results,
                                                                            std::string_view query,
                                                                            std::span<const std::string> store_ids);

// local_file_search_input_item()
//
// Nothing for no results; otherwise {"id": "item_fs_<hash>", "query",
// "results" (the result objects unchanged), "type": "file_search_context",
// "vector_store_ids"}.
[[nodiscard]] std::optional<json::Value> local_file_search_input_item(std::span<const json::Value> results,
                                                                      std::string_view query,
                                                                      std::span<const std::string> store_ids);

// record_search_options()
//
// Writes into `metadata`, replacing existing values:
// "local_file_search_vector_store_ids" (compact JSON array),
// "local_file_search_max_num_results" (decimal, as requested; only with a
// limit), "local_file_search_score_threshold" (shortest decimal, "1" for
// 1.0; only with a threshold), "local_file_search_requested_ranker" (only
// with a ranker), "local_file_search_ranker" ("local_bm25") and
// "local_file_search_ranking_options".
void record_search_options(const FileSearchOptions& options, std::map<std::string, std::string>& metadata);

}  // namespace morlith::search
