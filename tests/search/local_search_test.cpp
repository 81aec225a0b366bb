/*
 * Checks the local keyword search: how chunks are scored, ranked, filtered and capped, how
 * snippets are cut around a match, how query text is gathered from a request, and how results are
 * written into a request's instructions and metadata. Each case builds a small index from
 * in-memory files and runs search() on the terms that query_terms gives for a query string.
 */
#include "search/local_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "json/writer.hpp"
#include "search/fixtures.hpp"
#include "search/tokenize.hpp"

namespace morlith::search {
namespace {

using testing::index_of;
using testing::request_of;
using testing::text_file;

// Tokenizes the query and searches; a null filter means every file, and an unset limit or
// threshold takes the search's defaults.
std::vector<SearchResult> run(const SearchIndex& index, std::string_view query,
                              const std::unordered_set<std::string>* filter = nullptr,
                              std::optional<std::uint64_t> max = std::nullopt,
                              std::optional<double> threshold = std::nullopt) {
  return search(index, query_terms(query), filter, max, threshold);
}

TEST(LocalSearch, WorkedScores) {
  const SearchIndex apple = index_of({text_file("file_a", "a.txt", "apple banana apple")});
  auto found = run(apple, "apple");
  ASSERT_EQ(found.size(), 1u);
  // The one chunk of a short file has id file_a:0 and spans characters 0 to 18, the whole text.
  EXPECT_EQ(found[0], (SearchResult{.file_id = "file_a",
                                    .filename = "a.txt",
                                    .chunk_id = "file_a:0",
                                    .snippet = "apple banana apple",
                                    .start_char = 0,
                                    .end_char = 18,
                                    .score = 4.747}));
  EXPECT_EQ(json::to_string(found[0].to_object()),
            R"({"chunk_id":"file_a:0","end_char":18,"file_id":"file_a","filename":"a.txt","score":4.747,"snippet":"apple banana apple","start_char":0})");

  // A term only in the file name: tf 3 from the weighted name plus the 2.5
  // name bonus; the snippet starts at the chunk's first character.
  const SearchIndex notes = index_of({text_file("file_n", "notes.md", "alpha")});
  found = run(notes, "notes");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].score, 7.925);
  EXPECT_EQ(found[0].snippet, "alpha");
}

TEST(LocalSearch, RanksByScoreThenFileName) {
  const SearchIndex index = index_of({
      text_file("file_1", "zeta.txt", "apple"),
      text_file("file_2", "beta.txt", "apple"),
      text_file("file_3", "alpha.txt", "apple apple apple banana"),
      text_file("file_4", "gamma.txt", "banana"),
  });
  // The query matches regardless of case; gamma.txt lacks the term and drops out, and the tie
  // between beta and zeta is broken by file name.
  auto found = run(index, "Apple");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].filename, "alpha.txt");
  EXPECT_EQ(found[1].filename, "beta.txt");
  EXPECT_EQ(found[2].filename, "zeta.txt");
  EXPECT_GT(found[0].score, found[1].score);
  EXPECT_EQ(found[1].score, found[2].score);
}

TEST(LocalSearch, WithoutTermsEveryChunkScoresOneInFileNameOrder) {
  std::vector<files::StoredFile> files;
  for (std::string name : {"g.md", "b.md", "f.md", "a.md", "e.md", "c.md", "d.md"}) {
    files.push_back(text_file("file_" + name.substr(0, 1), name, "some text"));
  }
  const SearchIndex index = index_of(std::move(files));
  // None of these tokens becomes a term, so each chunk scores 1 and the default limit of 5 keeps
  // the first five names in order.
  auto found = run(index, "a b ! ? x");
  ASSERT_EQ(found.size(), 5u);
  std::string names;
  for (const auto& r : found) {
    names += r.filename + " ";
    EXPECT_EQ(r.score, 1.0);
    EXPECT_EQ(r.snippet, "some text");
  }
  EXPECT_EQ(names, "a.md b.md c.md d.md e.md ");
}

TEST(LocalSearch, FilterLimitAndThreshold) {
  std::vector<files::StoredFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(text_file("file_" + std::to_string(i), "f" + std::to_string(i) + ".txt", "apple"));
  }
  files.push_back(text_file("file_x", "x.txt", "apple apple apple"));
  const SearchIndex index = index_of(std::move(files));
  const double top = run(index, "apple")[0].score;

  const std::unordered_set<std::string> none;
  const std::unordered_set<std::string> two = {"file_3", "file_x", "file_nope"};
  struct Case {
    std::string_view name;
    const std::unordered_set<std::string>* filter;
    std::optional<std::uint64_t> max;
    std::optional<double> threshold;
    std::size_t want;
  };
  // Five is both the default and the largest number of results, and a limit of 0 still gives one;
  // an empty filter set matches nothing where a null one matches all, unknown ids in a filter are
  // ignored, and a threshold equal to a score lets that result through.
  const Case cases[] = {
      {"no filter, default limit", nullptr, std::nullopt, std::nullopt, 5},
      {"empty filter finds nothing", &none, std::nullopt, std::nullopt, 0},
      {"filter", &two, std::nullopt, std::nullopt, 2},
      {"limit 0 gives 1", nullptr, 0, std::nullopt, 1},
      {"limit 2", nullptr, 2, std::nullopt, 2},
      {"limit 9 gives 5", nullptr, 9, std::nullopt, 5},
      {"threshold equal to the top score passes", nullptr, std::nullopt, top, 1},
      {"threshold above every score", nullptr, std::nullopt, top + 0.001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = run(index, "apple", c.filter, c.max, c.threshold);
    EXPECT_EQ(found.size(), c.want);
    if (!found.empty()) {
      EXPECT_EQ(found[0].file_id, "file_x");
    }
  }
}

TEST(LocalSearch, OnlyTheFirst32QueryTokensCount) {
  std::string query;
  for (int i = 0; i < 32; ++i) query += "filler" + std::to_string(i) + " ";
  // Query tokens past the 32nd are dropped, so apple as the 33rd token is never searched for.
  EXPECT_EQ(query_terms(query + "apple").size(), 32u);
  const SearchIndex index = index_of({text_file("file_a", "a.txt", "apple")});
  EXPECT_TRUE(run(index, query + "apple").empty());
  EXPECT_EQ(run(index, "apple " + query).size(), 1u);
}

TEST(LocalSearch, Snippets) {
  const std::string chunk1200 = std::string(1000, 'x') + " needle " + std::string(192, 'y');
  const std::string kelvin = "\xE2\x84\xAA" + std::string(300, '.') + "needle";
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> terms;
    std::string want;
  };
  // A match opens a window 240 characters before it, marked with a leading ellipsis: needle at
  // 1001 starts the snippet at 761, and the 439 characters to the end fit whole. Without a match
  // the first 960 characters are kept with a trailing ellipsis. Terms match inside longer words
  // (cat at 303 starts at 63, leaving 237 dashes), a match in upper-case text keeps the text's own
  // case, and NUL bytes are removed.
  const Case cases[] = {
      {"whole short text", "apple banana apple", {"banana"}, "apple banana apple"},
      {"match at character 1001", chunk1200, {"needle"}, "..." + chunk1200.substr(761)},
      {"no match starts at the beginning", std::string(1000, 'z'), {"nope"}, std::string(960, 'z') + "..."},
      {"no terms", "abc", {}, "abc"},
      {"inside a longer word", std::string(300, '-') + "concatenate", {"cat"}, "..." + std::string(237, '-') + "concatenate"},
      {"characters of the lower-cased text", kelvin, {"needle"}, "..." + std::string(240, '.') + "needle"},
      {"upper-case text matches", std::string(250, ' ') + "NEEDLE", {"needle"}, "..." + std::string(240, ' ') + "NEEDLE"},
      {"NUL removed", std::string("a\0b\0c", 5), {}, "abc"},
      {"earliest of several terms", "one two three", {"three", "two"}, "one two three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snippet(c.text, c.terms), c.want);
  }
}

TEST(LocalSearch, NumberText) {
  // Numbers are written in plain decimal, without a trailing .0 or an exponent, as 1e-7 shows.
  EXPECT_EQ(number_text(1.0), "1");
  EXPECT_EQ(number_text(4.75), "4.75");
  EXPECT_EQ(number_text(0.5), "0.5");
  EXPECT_EQ(number_text(7.925), "7.925");
  EXPECT_EQ(number_text(1e-7), "0.0000001");
}

TEST(LocalSearch, QueryTextJoinsInstructionsAndInputTexts) {
  struct Case {
    std::string_view request;
    std::string want;
  };
  // Instructions, even an empty one, win over system, which is used only when instructions are
  // absent; input texts come from a plain string, input_text parts, bare string parts and items
  // with a text field, all joined by newlines.
  const Case cases[] = {
      {R"({"model":"m","instructions":"inst","system":"sys","input":"hi"})", "inst\nhi"},
      {R"({"model":"m","instructions":"","input":"hi"})", "\nhi"},
      {R"({"model":"m","system":"sys","input":[{"role":"user","content":[{"type":"input_text","text":"a"},"b"]},{"text":"c"}]})",
       "sys\na\nb\nc"},
      {R"({"model":"m"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(local_file_search_query(request_of(c.request)), c.want);
  }
}

TEST(LocalSearch, InjectsTheResultsIntoInstructionsAndMetadata) {
  const SearchIndex index = index_of({text_file("file_a", "a.txt", "apple banana apple")});
  // Each result is headed by its number in brackets, starting at 1, with its id, name and score on
  // one line and its snippet on the next.
  const std::string block =
      "Local file_search results:\n\n[1] file_id=file_a filename=a.txt score=4.747\napple banana apple\n";
  struct Case {
    std::string_view name;
    std::string_view request;
    std::optional<std::string> instructions;
    bool system_left;
  };
  // The block follows existing instructions after a blank line; a system value takes the place of
  // missing instructions, and system is then cleared.
  const Case cases[] = {
      {"no instructions", R"({"model":"m","input":"apple","tools":[{"type":"file_search"}]})", block, false},
      {"instructions", R"({"model":"m","instructions":"Be brief.","input":"apple","tools":[{"type":"file_search_preview"}]})",
       "Be brief.\n\n" + block, false},
      {"system only", R"({"model":"m","system":"Sys.","input":"apple","include":["file_search_call.results"]})",
       "Sys.\n\n" + block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesRequest request = request_of(c.request);
    auto results =
        inject_file_search_context(index, request, local_file_search_query(request), nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["score"], 4.747);
    EXPECT_EQ(request.instructions, c.instructions);
    EXPECT_EQ(request.system.has_value(), c.system_left);
    ASSERT_TRUE(request.metadata);
    // The results go into metadata as a JSON array, beside the query that found them.
    EXPECT_EQ((*request.metadata)["local_file_search_results"], "[" + json::to_string(results[0]) + "]");
    EXPECT_EQ((*request.metadata)["local_file_search_query"], local_file_search_query(request_of(c.request)));
  }
}

TEST(LocalSearch, LeavesTheRequestAloneWithoutResults) {
  const SearchIndex index = index_of({text_file("file_a", "a.txt", "apple")});
  const std::string_view requests[] = {
      // The search runs and finds nothing. (A request that asks for no
      // search never gets here: file_search_options() gives it none.)
      R"({"model":"m","input":"pear","instructions":"x","tools":[{"type":"file_search"}],"metadata":{"local_file_search_query":"mine"}})",
  };
  for (std::string_view text : requests) {
    SCOPED_TRACE(text);
    ResponsesRequest request = request_of(text);
    const ResponsesRequest before = request;
    EXPECT_TRUE(
        inject_file_search_context(index, request, local_file_search_query(request), nullptr, std::nullopt, std::nullopt)
            .empty());
    // With no results, instructions and metadata are left exactly as they were, the client's own
    // query key included.
    EXPECT_EQ(request.instructions, before.instructions);
    EXPECT_EQ(request.metadata, before.metadata);
  }
  // With results, the client's own values under the two keys are replaced.
  ResponsesRequest request = request_of(
      R"({"model":"m","input":"apple","tools":[{"type":"file_search"}],"metadata":{"local_file_search_query":"mine","k":"v"}})");
  // Searching for apple finds the one file, so the injection runs and overwrites the client's
  // query key while k stays.
  EXPECT_EQ(inject_file_search_context(index, request, "apple", nullptr, std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ((*request.metadata)["local_file_search_query"], "apple");
  EXPECT_EQ((*request.metadata)["k"], "v");
}

}  // namespace
}  // namespace morlith::search
