/*
 * Checks how file search options are read from a request's tools, how the search's output and
 * input items are built, and how the options are recorded in request metadata.
 * read_file_search_options walks the tool list and merges each field by its own rule, and
 * file_search_options decides whether a request asks for a search at all. The item builders turn
 * search results into JSON under an id hashed from their input, and record_search_options writes
 * the chosen options and the ranker actually used into a string map.
 */
#include "search/file_search_items.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "search/fixtures.hpp"

namespace morlith::search {
namespace {

using testing::js;

// Splits a JSON array text into its elements, the form read_file_search_options takes.
std::vector<json::Value> tools(std::string_view text) {
  std::vector<json::Value> out;
  for (const auto& t : js(text)) out.push_back(t);
  return out;
}

TEST(FileSearchItems, SmallestUsableResultLimit) {
  struct Case {
    std::string_view tools;
    std::optional<std::uint64_t> want;
  };
  // Within a tool, a usable top-level max_num_results wins over ranking_options (7 over 4), and
  // ranking_options is used only when the top-level one is not a non-negative integer (-1 falls
  // back to 4). Across tools the smallest wins, so 3 and 2 give 2. Floats such as 3.0, strings and
  // tools of other types count for nothing, and the full uint64 range is kept.
  const Case cases[] = {
      {R"([{"type":"file_search","max_num_results":3},{"type":"file_search_preview","ranking_options":{"max_num_results":2}}])", 2},
      {R"([{"type":"file_search","max_num_results":3.0}])", std::nullopt},
      {R"([{"type":"file_search","max_num_results":-1}])", std::nullopt},
      {R"([{"type":"file_search","max_num_results":-1,"ranking_options":{"max_num_results":4}}])", 4},
      {R"([{"type":"file_search","max_num_results":7,"ranking_options":{"max_num_results":4}}])", 7},
      {R"([{"type":"function","max_num_results":1},{"type":"file_search","max_num_results":50}])", 50},
      {R"([{"type":"file_search","max_num_results":18446744073709551615}])", 18446744073709551615ull},
      {R"([{"type":"file_search","max_num_results":"3"}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    EXPECT_EQ(read_file_search_options(tools(c.tools)).max_num_results, c.want);
  }
}

TEST(FileSearchItems, LargestThreshold) {
  struct Case {
    std::string_view tools;
    std::optional<double> want;
  };
  // Only ranking_options.score_threshold counts and a top-level one is ignored; integers read as
  // doubles, negatives are kept, and across tools the largest wins, so -2 and -0.5 give -0.5.
  const Case cases[] = {
      {R"([{"type":"file_search","ranking_options":{"score_threshold":0.2}},{"type":"file_search","ranking_options":{"score_threshold":0.7}}])", 0.7},
      {R"([{"type":"file_search","score_threshold":0.5}])", std::nullopt},
      {R"([{"type":"file_search","ranking_options":{"score_threshold":1}}])", 1.0},
      {R"([{"type":"file_search","ranking_options":{"score_threshold":-2}},{"type":"file_search","ranking_options":{"score_threshold":-0.5}}])", -0.5},
      {R"([{"type":"function","ranking_options":{"score_threshold":9}},{"type":"file_search","ranking_options":{"score_threshold":"9"}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    EXPECT_EQ(read_file_search_options(tools(c.tools)).score_threshold, c.want);
  }
}

TEST(FileSearchItems, FirstNonEmptyRanker) {
  struct Case {
    std::string_view tools;
    std::optional<std::string> want;
  };
  // A tool whose ranking_options ranker is empty and whose own is auto gives nothing, yet a later
  // tool's ranker is still taken; a non-string ranking_options ranker falls back to the tool's
  // own, and a non-empty one wins over it.
  const Case cases[] = {
      {R"([{"type":"file_search","ranking_options":{"ranker":""},"ranker":"auto"}])", std::nullopt},
      {R"([{"type":"file_search","ranking_options":{"ranker":""},"ranker":"auto"},{"type":"file_search","ranker":"next"}])", "next"},
      {R"([{"type":"file_search","ranking_options":{"ranker":5},"ranker":"own"}])", "own"},
      {R"([{"type":"file_search","ranking_options":{"ranker":"default-2024"},"ranker":"own"}])", "default-2024"},
      {R"([{"type":"function","ranker":"f"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    EXPECT_EQ(read_file_search_options(tools(c.tools)).ranker, c.want);
  }
}

TEST(FileSearchItems, StoreIdsOfEveryFileSearchTool) {
  struct Case {
    std::string_view tools;
    std::vector<std::string> want;
  };
  // Ids from file_search and file_search_preview tools are joined in tool order with duplicates
  // kept; non-string ids, non-array fields, non-object tools and other tool types are skipped.
  const Case cases[] = {
      {R"([{"type":"file_search","vector_store_ids":["x",1,"y","x"]},"junk",{"type":"web_search","vector_store_ids":["z"]}])",
       {"x", "y", "x"}},
      {R"([{"type":"file_search_preview","vector_store_ids":["a",5]},{"type":"file_search","vector_store_ids":["a"]}])",
       {"a", "a"}},
      {R"([{"type":"function","vector_store_ids":["a"]}])", {}},
      {R"([{"type":"file_search"}])", {}},
      {R"([{"type":"file_search","vector_store_ids":"a"}])", {}},
      {R"([{"type":"file_search","vector_store_ids":[]}])", {}},
      {R"([{"type":"file_search","vector_store_ids":[1,null,{}]}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools);
    EXPECT_EQ(read_file_search_options(tools(c.tools)).store_ids, c.want);
  }
}

// The one read of a request's options: nothing unless the request asks for
// a search, by a tool or by an include value.
TEST(FileSearchItems, OptionsOnlyForARequestThatAsksForASearch) {
  struct Case {
    std::string_view request;
    std::optional<std::uint64_t> max_num_results;  // when asked for
    bool asked;
  };
  // Either file search tool type, or an include value naming the file search results, makes the
  // request ask; a function tool carrying max_num_results and an unrelated include value do not.
  const Case cases[] = {
      {R"({"model":"m","tools":[{"type":"file_search","max_num_results":2}]})", 2, true},
      {R"({"model":"m","tools":[{"type":"file_search_preview"}]})", std::nullopt, true},
      {R"({"model":"m","include":["output[*].file_search_call.results"]})", std::nullopt, true},
      {R"({"model":"m","tools":[{"type":"function","name":"f","max_num_results":2}],"include":["usage"]})", std::nullopt,
       false},
      {R"({"model":"m"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<FileSearchOptions> options = file_search_options(testing::request_of(c.request));
    ASSERT_EQ(options.has_value(), c.asked);
    EXPECT_EQ(options.value_or(FileSearchOptions{}).max_num_results, c.max_num_results);
  }
}

TEST(FileSearchItems, StableIdsAndItems) {
  const std::vector<json::Value> results = {
      js(R"({"chunk_id":"file_a:0","end_char":18,"file_id":"file_a","filename":"a.txt","score":4.747,"snippet":"apple banana apple","start_char":0})")};
  // The id is the given prefix, an underscore and a hash that does not depend on the prefix, since
  // both prefixes here share it.
  EXPECT_EQ(stable_file_search_item_id("fs", "apple", {}, results), "fs_00ce2ae0d9a964e9");
  EXPECT_EQ(stable_file_search_item_id("item_fs", "apple", {}, results), "item_fs_00ce2ae0d9a964e9");
  // Every part of the input counts.
  const std::vector<std::string> stores = {"vs_1"};
  EXPECT_NE(stable_file_search_item_id("fs", "apple", stores, results), "fs_00ce2ae0d9a964e9");
  EXPECT_NE(stable_file_search_item_id("fs", "apples", {}, results), "fs_00ce2ae0d9a964e9");

  auto output = local_file_search_call_output_item(results, "apple", stores);
  ASSERT_TRUE(output);
  // Dropping the three characters of fs_ leaves the bare hash, which the input item shares under
  // its item_fs prefix.
  const std::string hash = stable_file_search_item_id("fs", "apple", stores, results).substr(3);
  // The output item renames snippet to text, adds each entry's index, and its keys come out in
  // alphabetical order.
  EXPECT_EQ(json::to_string(*output),
            R"({"id":"fs_)" + hash +
                R"(","queries":[{"query":"apple"}],"results":[{"chunk_id":"file_a:0","end_char":18,"file_id":"file_a","filename":"a.txt","index":0,"score":4.747,"start_char":0,"text":"apple banana apple"}],"status":"completed","type":"file_search_call","vector_store_ids":["vs_1"]})");
  auto input = local_file_search_input_item(results, "apple", stores);
  ASSERT_TRUE(input);
  // The input item carries the results unchanged, beside the query and the store ids.
  EXPECT_EQ(json::to_string(*input),
            R"({"id":"item_fs_)" + hash + R"(","query":"apple","results":[)" + json::to_string(results[0]) +
                R"(],"type":"file_search_context","vector_store_ids":["vs_1"]})");

  // Without results neither builder gives an item.
  EXPECT_FALSE(local_file_search_call_output_item({}, "apple", stores));
  EXPECT_FALSE(local_file_search_input_item({}, "apple", stores));

  // Entries number from 0; keys missing from a result object get defaults.
  auto sparse = local_file_search_call_output_item(std::vector<json::Value>{js("{}"), js("{}")}, "q", {});
  EXPECT_EQ(json::to_string((*sparse)["results"][1]),
            R"({"chunk_id":null,"end_char":null,"file_id":null,"filename":null,"index":1,"score":0,"start_char":null,"text":""})");
}

TEST(FileSearchItems, RecordsTheOptionsInMetadata) {
  std::map<std::string, std::string> metadata = {{"local_file_search_ranker", "client"}, {"k", "v"}};
  // A client value under local_file_search_ranker is overwritten with local_bm25, other client
  // keys stay, and the 1.0 threshold is written as 1.
  record_search_options(FileSearchOptions{.store_ids = {"vs_1", "vs_2"},
                                          .max_num_results = 50,
                                          .score_threshold = 1.0,
                                          .ranker = "auto"},
                        metadata);
  const std::map<std::string, std::string> want = {
      {"k", "v"},
      {"local_file_search_vector_store_ids", R"(["vs_1","vs_2"])"},
      {"local_file_search_max_num_results", "50"},
      {"local_file_search_score_threshold", "1"},
      {"local_file_search_requested_ranker", "auto"},
      {"local_file_search_ranker", "local_bm25"},
      {"local_file_search_ranking_options", "ranker=local_bm25; embeddings unavailable; reranking unavailable"},
  };
  EXPECT_EQ(metadata, want);

  std::map<std::string, std::string> bare;
  record_search_options(FileSearchOptions{}, bare);
  // With nothing set only three keys are written, the store id list among them as an empty JSON
  // array.
  EXPECT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare["local_file_search_vector_store_ids"], "[]");
}

}  // namespace
}  // namespace morlith::search
