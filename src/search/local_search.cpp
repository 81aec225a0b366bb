/*
 * Answers a file-search request locally with a BM25-style keyword search over a SearchIndex and
 * splices the best excerpts into the request. The usual path is local_file_search_query, then
 * query_terms, then search. search scores candidate chunks from the terms' postings, ranks them
 * and builds a snippet for each kept chunk. inject_file_search_context then renders the results
 * with results_block into the instructions and records them in metadata. Every function only reads
 * the index and keeps no state between calls.
 */
#include "search/local_search.hpp"

#include <algorithm>
#include <cmath>

#include "json/number_text.hpp"
#include "json/writer.hpp"
#include "search/tokenize.hpp"
#include "tokenizer/value_text.hpp"

namespace morlith::search {
namespace {

// Both the result count when none is requested and the cap on a requested count.
constexpr std::size_t kDefaultLimit = 5;
constexpr std::uint64_t kSnippetLead = 240;   // characters shown before the first match
constexpr std::uint64_t kSnippetChars = 960;  // characters shown at most

// Bytes of the UTF-8 character that begins with `lead`.
std::size_t char_bytes(unsigned char lead) noexcept { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which is the number of
// characters: "héllo" has 6 bytes and 5 characters.
std::uint64_t count_chars(std::string_view text) noexcept {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

struct Scored {
  double score;
  std::uint32_t chunk;
};

}  // namespace

bool is_file_search_tool(const json::Value& tool) {
  if (!tool.is_object()) return false;
  auto type = tool.find("type");
  if (type == tool.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "file_search" || name == "file_search_preview";
}

json::Value SearchResult::to_object() const {
  return {{"chunk_id", chunk_id}, {"end_char", end_char},     {"file_id", file_id},      {"filename", filename},
          {"score", score},       {"snippet", snippet},       {"start_char", start_char}};
}

bool file_search_requested(const ResponsesRequest& request) {
  // Any file-search tool is enough; failing that, an include entry that contains
  // "file_search_call" anywhere also asks for a search.
  if (std::any_of(request.tools.begin(), request.tools.end(), is_file_search_tool)) return true;
  if (!request.include) return false;
  return std::any_of(request.include->begin(), request.include->end(),
                     [](const std::string& value) { return value.find("file_search_call") != std::string::npos; });
}

std::string local_file_search_query(const ResponsesRequest& request) {
  std::vector<std::string> pieces;
  // Instructions win even when empty, and system is used only when instructions are absent, which
  // is the same choice inject_file_search_context makes when it extends the request.
  if (request.instructions) {
    pieces.push_back(*request.instructions);
  } else if (request.system) {
    pieces.push_back(*request.system);
  }
  if (request.input.is_text()) {
    pieces.push_back(request.input.text());
  } else {
    for (const json::Value& item : request.input.items()) collect_value_text(item, pieces);
  }
  std::string query;
  // Joins with single newlines and no trailing one: instructions "Be brief" and input "apple?"
  // give "Be brief\napple?".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) query += '\n';
    query += pieces[i];
  }
  return query;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for_each_token(query, [&](std::string_view token) {
    if (terms.size() < kMaxQueryTerms) terms.emplace_back(token);
  });
  return terms;
}

std::vector<SearchResult> search(const SearchIndex& index, std::span<const std::string> terms,
                                 const std::unordered_set<std::string>* filter,
                                 std::optional<std::uint64_t> max_num_results, std::optional<double> score_threshold) {
  // E.g. 0 becomes 1, 3 stays 3 and 100 becomes 5, so the value always fits std::size_t after the
  // clamp.
  const std::size_t limit =
      max_num_results ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_num_results, 1, kDefaultLimit))
                      : kDefaultLimit;
  const auto files = index.files();
  std::vector<char> admitted(files.size(), 1);
  if (filter) {
    for (std::size_t f = 0; f < files.size(); ++f) admitted[f] = filter->contains(files[f].id);
  }
  auto passes = [&](double score) { return !score_threshold || !(score < *score_threshold); };

  std::vector<Scored> kept;
  if (terms.empty()) {
    // No terms: every admitted chunk scores 1.0.
    if (passes(1.0)) {
      for (std::uint32_t c = 0; c < index.chunk_count(); ++c) {
        if (admitted[index.chunk(c).file]) kept.push_back({1.0, c});
      }
    }
  } else {
    // Repeated query terms count once in scoring; lists[i] holds the postings of distinct[i].
    std::vector<std::string> distinct(terms.begin(), terms.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::span<const Posting>> lists;
    lists.reserve(distinct.size());
    for (const std::string& term : distinct) lists.push_back(index.postings(term));

    // Candidates: every chunk holding any term.
    std::vector<double> sums(index.chunk_count(), 0.0);
    // seen keeps each chunk once among the candidates even when several terms hit it.
    std::vector<char> seen(index.chunk_count(), 0);
    std::vector<std::uint32_t> candidates;
    for (const auto& list : lists) {
      for (const Posting& p : list) {
        if (!seen[p.chunk]) {
          seen[p.chunk] = 1;
          candidates.push_back(p.chunk);
        }
      }
    }
    // Worked idf: with n = 10 chunks and a term found in df = 2 of them, ln((10 − 2 + 0.5)/(2 +
    // 0.5) + 1) = ln(4.4) ≈ 1.48.
    const double n = static_cast<double>(std::max<std::size_t>({index.chunk_count(), candidates.size(), 1}));
    // Flooring the average length at 1 keeps dl/avgdl finite for an index whose chunks are all
    // empty.
    const double avgdl = std::max(index.avg_length(), 1.0);

    // Term at a time, the distinct terms in ascending order, so that each
    // chunk's sum grows in that order.
    for (const auto& list : lists) {
      if (list.empty()) continue;
      const double df = static_cast<double>(list.size());
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      for (const Posting& p : list) {
        const Chunk& chunk = index.chunk(p.chunk);
        // Chunks of filtered-out files stay candidates with a zero sum and are dropped again when
        // scores are built.
        if (!admitted[chunk.file]) continue;
        const double dl = chunk.length;
        // With dl equal to avgdl, k = 1.2, so one occurrence (tf = 1) adds 1 · 2.2 / 2.2 · idf,
        // exactly idf.
        const double k = (dl / avgdl * 0.75 + 0.25) * 1.2;
        const double tf = p.tf;
        sums[p.chunk] += tf * 2.2 / (k + tf) * idf;
      }
    }

    // File-name hits: the distinct terms among the name's tokens, per file.
    std::vector<int> hits(files.size(), -1);
    // Each file is counted once on first use and memoized, with -1 meaning not yet counted;
    // binary_search needs each file's name_tokens to be sorted.
    auto hits_of = [&](std::uint32_t f) {
      if (hits[f] < 0) {
        const auto& names = files[f].name_tokens;
        hits[f] = static_cast<int>(std::count_if(distinct.begin(), distinct.end(), [&](const std::string& t) {
          return std::binary_search(names.begin(), names.end(), t);
        }));
      }
      return hits[f];
    };

    std::sort(candidates.begin(), candidates.end());
    for (std::uint32_t c : candidates) {
      const std::uint32_t f = index.chunk(c).file;
      if (!admitted[f]) continue;
      const double keyword = sums[c] * 12.0;
      // E.g. a sum of 0.4 gives a keyword score of 4.8; one file-name hit adds 2.5, and the total
      // 7.3 is rounded to three decimals.
      const double score = std::round((keyword + static_cast<double>(hits_of(f)) * 2.5) * 1000.0) / 1000.0;
      // Drops zero, negative and NaN scores, so a chunk needs a positive score to be kept.
      if (!(score > 0.0) || !passes(score)) continue;
      kept.push_back({score, c});
    }
  }

  // Orders by score descending, then filename by bytes, then chunk index. Chunk indices are
  // distinct, so ties are always broken and the ranking is deterministic.
  const auto before = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    const std::string& fa = index.file_of(a.chunk).filename;
    const std::string& fb = index.file_of(b.chunk).filename;
    if (fa != fb) return fa < fb;
    return a.chunk < b.chunk;
  };
  const std::size_t count = std::min(limit, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(), before);

  std::vector<SearchResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = kept[i].chunk;
    const Chunk& chunk = index.chunk(c);
    const IndexedFile& file = index.file_of(c);
    results.push_back(SearchResult{.file_id = file.id,
                                   .filename = file.filename,
                                   .chunk_id = index.chunk_id(c),
                                   .snippet = snippet(index.chunk_text(c), terms),
                                   .start_char = chunk.start_char,
                                   .end_char = chunk.end_char,
                                   .score = kept[i].score});
  }
  return results;
}

std::string snippet(std::string_view text, std::span<const std::string> terms) {
  std::uint64_t c = 0;
  if (!terms.empty()) {
    // Matches are looked for in the lower-cased text. Their byte offset there becomes a character
    // count, which then positions the window in the original text.
    const std::string lowered = to_lower_full(text);
    std::size_t first = std::string::npos;
    // The earliest match of any term wins; npos from an absent term never lowers the minimum.
    for (const std::string& term : terms) first = std::min(first, lowered.find(term));
    if (first != std::string::npos) c = count_chars(std::string_view(lowered).substr(0, first));
  }
  // A first match at character 300 starts the snippet at 60; a match at character 100 starts it at
  // 0, with no leading "...".
  const std::uint64_t start = c >= kSnippetLead ? c - kSnippetLead : 0;

  std::string out;
  if (start > 0) out += "...";
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Clipping to the remaining bytes keeps a truncated last character from running past the end.
    const std::size_t n = std::min(char_bytes(static_cast<unsigned char>(text[i])), text.size() - i);
    // A lone NUL byte is left out of the output but still counts as a character toward the window.
    if (chars >= start && chars < start + kSnippetChars && !(n == 1 && text[i] == '\0')) out.append(text, i, n);
    ++chars;
    i += n;
    if (chars >= start + kSnippetChars) break;
  }
  // Bytes left unread after the window mean the text goes on, which earns a trailing "...".
  if (i < text.size()) out += "...";
  return out;
}

std::string number_text(double v) {
  std::string out;
  json::append_plain_f64(out, v);
  // Removing a trailing ".0" turns 1.0 into "1", while 4.75 keeps its digits.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

std::string results_block(std::span<const SearchResult> results) {
  std::string block = "Local file_search results:\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    block += "\n[" + std::to_string(i + 1) + "] file_id=" + r.file_id + " filename=" + r.filename +
             " score=" + number_text(r.score) + "\n" + r.snippet + "\n";
  }
  return block;
}

std::vector<json::Value> inject_file_search_context(const SearchIndex& index, ResponsesRequest& request,
                                                    std::string_view query,
                                                    const std::unordered_set<std::string>* filter,
                                                    std::optional<std::uint64_t> max_num_results,
                                                    std::optional<double> score_threshold) {
  const std::vector<std::string> terms = query_terms(query);
  const std::vector<SearchResult> results = search(index, terms, filter, max_num_results, score_threshold);
  // The request is left unchanged when no chunk is kept.
  if (results.empty()) return {};

  std::vector<json::Value> objects;
  json::Value array = json::Value::array();
  for (const SearchResult& r : results) {
    objects.push_back(r.to_object());
    array.push_back(objects.back());
  }
  const std::string block = results_block(results);
  if (request.instructions) {
    request.instructions = *request.instructions + "\n\n" + block;
  } else if (request.system) {
    // system is folded into instructions and then reset, so the request carries that text only
    // once.
    request.instructions = *request.system + "\n\n" + block;
    request.system.reset();
  } else {
    request.instructions = block;
  }
  if (!request.metadata) request.metadata.emplace();
  (*request.metadata)["local_file_search_results"] = json::to_string(array);
  (*request.metadata)["local_file_search_query"] = std::string(query);
  return objects;
}

}  // namespace morlith::search
