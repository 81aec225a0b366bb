/*
 * Tests for SearchIndex, built from fixture files through index_of and text_file. They cover how a
 * text is cut into overlapping character windows and how each chunk's terms are counted, with the
 * file name's tokens added three times. They also check that files that are not text, or not valid
 * UTF-8, are left out, and which chunks the postings of a term list.
 */
#include "search/search_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "search/fixtures.hpp"

namespace morlith::search {
namespace {

using testing::index_of;
using testing::text_file;

// Windows are at most 1200 characters long and start every 1000, and a new one begins only when
// the text runs past the last end. For 2201 characters that gives [0,1200], [1000,2200] and
// [2000,2201]. Even a length of 0 gives one empty window.
TEST(SearchIndex, WindowsOf1200CharactersEvery1000) {
  struct Case {
    std::uint64_t length;
    std::vector<CharWindow> want;
  };
  const Case cases[] = {
      {0, {{0, 0}}},
      {5, {{0, 5}}},
      {1200, {{0, 1200}}},
      {1201, {{0, 1200}, {1000, 1201}}},
      {2200, {{0, 1200}, {1000, 2200}}},
      {2201, {{0, 1200}, {1000, 2200}, {2000, 2201}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(chunk_windows(c.length), c.want);
  }
}

TEST(SearchIndex, ChunksCountCharactersNotBytes) {
  std::string text;
  // 1300 characters take 2600 bytes, so character 1000 is byte 2000 and character 1200 is byte
  // 2400, which is what the substr checks below use.
  for (int i = 0; i < 1300; ++i) text += "é";  // two bytes each
  const SearchIndex index = index_of({text_file("file_a", "a.txt", text)});
  ASSERT_EQ(index.chunk_count(), 2u);
  EXPECT_EQ(index.chunk_id(1), "file_a:1");
  EXPECT_EQ(index.chunk(1).start_char, 1000u);
  EXPECT_EQ(index.chunk(1).end_char, 1300u);
  EXPECT_EQ(index.chunk_text(1), text.substr(2000));
  EXPECT_EQ(index.chunk_text(0), text.substr(0, 2400));
}

TEST(SearchIndex, ChunkTokensAreTextThenWeightedFileName) {
  const SearchIndex index = index_of({text_file("file_n", "notes.md", "alpha")});
  ASSERT_EQ(index.chunk_count(), 1u);
  // The length is 7: one text token, plus "notes" and "md" three times each.
  EXPECT_EQ(index.chunk(0).length, 7u);
  EXPECT_DOUBLE_EQ(index.avg_length(), 7.0);
  struct Case {
    std::string_view term;
    std::uint32_t tf;
  };
  for (const Case c : {Case{"alpha", 1}, Case{"notes", 3}, Case{"md", 3}}) {
    SCOPED_TRACE(c.term);
    auto postings = index.postings(c.term);
    ASSERT_EQ(postings.size(), 1u);
    EXPECT_EQ(postings[0].chunk, 0u);
    EXPECT_EQ(postings[0].tf, c.tf);
  }
  EXPECT_TRUE(index.postings("beta").empty());
  // The name's tokens are listed as md before notes, not in the order they stand in the name.
  EXPECT_EQ(index.files()[0].name_tokens, (std::vector<std::string>{"md", "notes"}));
}

TEST(SearchIndex, EmptyTextIsOneChunkOfFileNameTokens) {
  const SearchIndex index = index_of({text_file("file_e", "empty.txt", ""), text_file("file_x", "x", "")});
  ASSERT_EQ(index.chunk_count(), 2u);
  EXPECT_EQ(index.chunk_id(0), "file_e:0");
  EXPECT_EQ(index.chunk_text(0), "");
  EXPECT_EQ(index.chunk(0).start_char, 0u);
  EXPECT_EQ(index.chunk(0).end_char, 0u);
  EXPECT_EQ(index.chunk(0).length, 6u);  // "empty" and "txt", three times each
  // The single-byte "x" gives no token, so the average is (6 + 1) / 2 = 3.5.
  EXPECT_EQ(index.chunk(1).length, 1u);  // no tokens at all: stored as 1
  EXPECT_DOUBLE_EQ(index.avg_length(), 3.5);
  EXPECT_EQ(index.postings("empty").size(), 1u);
}

// The png type excludes the first file and the lone \xC3 byte makes the second invalid, while the
// json type is indexed despite the .bin name. An empty index reports an average length of 1.0.
TEST(SearchIndex, LeavesOutBinaryAndInvalidText) {
  const SearchIndex index = index_of({
      text_file("file_bin", "photo.png", "pixels here", "image/png"),
      text_file("file_bad", "bad.txt", "caf\xC3 broken"),
      text_file("file_ok", "data.bin", "json words", "application/json"),
  });
  ASSERT_EQ(index.chunk_count(), 1u);
  EXPECT_EQ(index.file_of(0).id, "file_ok");
  EXPECT_TRUE(index.postings("pixels").empty());
  EXPECT_TRUE(index.postings("broken").empty());
  EXPECT_EQ(index_of({}).chunk_count(), 0u);
  EXPECT_DOUBLE_EQ(index_of({}).avg_length(), 1.0);
}

TEST(SearchIndex, PostingsCountEveryChunkThatHoldsATerm) {
  // "needle" at the start of a long text appears in chunk 0 only; "tail"
  // in the 200 overlapping characters appears in chunks 0 and 1.
  std::string text = "needle " + std::string(1000 - 7, '.') + "tail " + std::string(400, '.');
  // file_a is 1405 characters, so its windows are [0,1200] and [1000,1405], and "tail" at
  // character 1000 falls in both. file_b is chunk 2, with tf 2.
  const SearchIndex index = index_of({text_file("file_a", "a.txt", text), text_file("file_b", "b.txt", "tail tail")});
  ASSERT_EQ(index.chunk_count(), 3u);
  auto tail = index.postings("tail");
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].chunk, 0u);
  EXPECT_EQ(tail[1].chunk, 1u);
  EXPECT_EQ(tail[2].chunk, 2u);
  EXPECT_EQ(tail[2].tf, 2u);
  EXPECT_EQ(index.postings("needle").size(), 1u);
  EXPECT_GT(index.memory_bytes(), 0u);
}

}  // namespace
}  // namespace morlith::search

namespace morlith::search {
namespace {

TEST(SearchIndex, ManyDistinctTermsAreAllFound) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "w" + std::to_string(i) + " ";
  const SearchIndex index = testing::index_of({testing::text_file("file_a", "a.txt", text)});
  EXPECT_GE(index.term_count(), 3001u);  // and "txt", and pieces of words cut at window edges
  for (int i = 10; i < 3000; i += 7) {
    SCOPED_TRACE(i);
    const auto postings = index.postings("w" + std::to_string(i));
    ASSERT_FALSE(postings.empty());
    // The word is matched with its trailing space so that a piece of a longer word cut at a window
    // edge cannot count.
    EXPECT_EQ(index.chunk_text(postings[0].chunk).find("w" + std::to_string(i) + " ") != std::string_view::npos, true);
  }
}

}  // namespace
}  // namespace morlith::search
