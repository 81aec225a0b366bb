/*
 * Reads the options of a request's file-search tools and turns one local search into two JSON
 * items and a set of metadata entries. read_file_search_options merges every file-search tool in
 * one pass: store ids are concatenated, and it keeps the smallest result limit, the largest score
 * threshold and the first non-empty ranker. Both item builders return nothing for an empty result
 * list. They name their item with stable_file_search_item_id, which hashes the query, store ids
 * and result objects, so a repeated search gets the same id. record_search_options copies the
 * merged options into string metadata.
 */
#include "search/file_search_items.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "common/siphash.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "search/local_search.hpp"

namespace morlith::search {
namespace {

using json::member;

// Accepts only JSON integers that are not negative, read as unsigned or as signed. Null,
// fractions, strings and negative numbers all give nothing, so such a limit counts as absent and
// the caller tries the next source.
std::optional<std::uint64_t> usable_count(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A key whose signed order is the IEEE total order of the doubles.
std::int64_t total_order_key(double v) {
  // Negative doubles have the sign bit set, so their raw bits compare backwards as signed
  // integers; flipping the other 63 bits restores the order. E.g. after the flip -2.0 sorts below
  // -1.0, and -0.0 (key -1) sorts just below +0.0 (key 0).
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

json::Value string_array(std::span<const std::string> texts) {
  json::Value array = json::Value::array();
  for (const std::string& t : texts) array.push_back(t);
  return array;
}

json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback) {
  const json::Value* v = member(object, key);
  return v ? *v : std::move(fallback);
}

}  // namespace

FileSearchOptions read_file_search_options(std::span<const json::Value> tools) {
  FileSearchOptions options;
  for (const json::Value& tool : tools) {
    if (!is_file_search_tool(tool)) continue;
    const json::Value* ranking = member(tool, "ranking_options");

    if (const json::Value* ids = member(tool, "vector_store_ids"); ids && ids->is_array()) {
      for (const json::Value& id : *ids) {
        if (id.is_string()) options.store_ids.push_back(id.get<std::string>());
      }
    }

    auto limit = usable_count(member(tool, "max_num_results"));
    if (!limit) limit = usable_count(member(ranking, "max_num_results"));
    // Keeps the smallest limit over all tools: tools asking for 10 and then 3 leave 3.
    if (limit && (!options.max_num_results || *limit < *options.max_num_results)) options.max_num_results = limit;

    if (const json::Value* threshold = member(ranking, "score_threshold"); threshold && threshold->is_number()) {
      const double v = threshold->get<double>();
      // Keeps the largest threshold; an equal later threshold leaves the stored one in place.
      if (!options.score_threshold || total_order_key(v) > total_order_key(*options.score_threshold)) {
        options.score_threshold = v;
      }
    }

    if (!options.ranker) {
      const json::Value* ranker = member(ranking, "ranker");
      // Falls back to the tool's own ranker only when ranking_options has no string ranker. An
      // empty string there still blocks the fallback and is then skipped, which leaves the next
      // tool to supply a ranker.
      if (ranker == nullptr || !ranker->is_string()) ranker = member(tool, "ranker");
      if (ranker != nullptr && ranker->is_string() && !ranker->get_ref<const std::string&>().empty()) {
        options.ranker = ranker->get<std::string>();
      }
    }
  }
  return options;
}

std::optional<FileSearchOptions> file_search_options(const ResponsesRequest& request) {
  if (!file_search_requested(request)) return std::nullopt;
  return read_file_search_options(request.tools);
}

std::string stable_file_search_item_id(std::string_view prefix, std::string_view query,
                                       std::span<const std::string> store_ids, std::span<const json::Value> results) {
  SipHasher13 h;
  h.write_str(query);
  // The count is hashed before the ids, so the same strings split differently between store ids
  // and results hash differently.
  h.write_u64_le(store_ids.size());
  for (const std::string& id : store_ids) h.write_str(id);
  for (const json::Value& result : results) h.write_str(json::to_string(result));
  return fmt::format("{}_{:016x}", prefix, h.finish());
}

std::optional<json::Value> local_file_search_call_output_item(std::span<const json::Value> results,
                                                              std::string_view query,
                                                              std::span<const std::string> store_ids) {
  if (results.empty()) return std::nullopt;
  json::Value entries = json::Value::array();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const json::Value& r = results[i];
    // A missing field becomes null, except score (0) and text, which comes from the result's
    // "snippet" ("" when absent); index is the result's position counting from 0.
    entries.push_back({{"chunk_id", member_or(r, "chunk_id", nullptr)},
                       {"end_char", member_or(r, "end_char", nullptr)},
                       {"file_id", member_or(r, "file_id", nullptr)},
                       {"filename", member_or(r, "filename", nullptr)},
                       {"index", i},
                       {"score", member_or(r, "score", 0)},
                       {"start_char", member_or(r, "start_char", nullptr)},
                       {"text", member_or(r, "snippet", "")}});
  }
  // The id hashes the original result objects, not the rebuilt entries.
  return json::Value{{"id", stable_file_search_item_id("fs", query, store_ids, results)},
                     {"queries", json::Value::array({json::Value{{"query", query}}})},
                     {"results", std::move(entries)},
                     {"status", "completed"},
                     {"type", "file_search_call"},
                     {"vector_store_ids", string_array(store_ids)}};
}

std::optional<json::Value> local_file_search_input_item(std::span<const json::Value> results, std::string_view query,
                                                        std::span<const std::string> store_ids) {
  if (results.empty()) return std::nullopt;
  json::Value list = json::Value::array();
  for (const json::Value& r : results) list.push_back(r);
  return json::Value{{"id", stable_file_search_item_id("item_fs", query, store_ids, results)},
                     {"query", query},
                     {"results", std::move(list)},
                     {"type", "file_search_context"},
                     {"vector_store_ids", string_array(store_ids)}};
}

void record_search_options(const FileSearchOptions& options, std::map<std::string, std::string>& metadata) {
  metadata["local_file_search_vector_store_ids"] = json::to_string(string_array(options.store_ids));
  if (options.max_num_results) metadata["local_file_search_max_num_results"] = std::to_string(*options.max_num_results);
  if (options.score_threshold) metadata["local_file_search_score_threshold"] = number_text(*options.score_threshold);
  if (options.ranker) metadata["local_file_search_requested_ranker"] = *options.ranker;
  // The ranker actually used is always recorded as local_bm25, whatever the tools asked for; the
  // requested one is kept under its own key above.
  metadata["local_file_search_ranker"] = "local_bm25";
  metadata["local_file_search_ranking_options"] = "ranker=local_bm25; embeddings unavailable; reranking unavailable";
}

}  // namespace morlith::search
