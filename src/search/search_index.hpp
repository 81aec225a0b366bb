// File: search/search_index.hpp
//
// SearchIndex: the keyword index over the uploaded text files that the
// local file search scores against. Every text file (files/file_store.hpp,
// is_text_file) whose content is valid UTF-8 is cut into windows of 1,200
// characters that start every 1,000 characters (so neighbours overlap by
// 200); each window is one chunk. A chunk's token list is the tokens of its
// text followed by the file name's tokens, each three times
// (search/tokenize.hpp).
//
// Example:
//   SearchIndex index = SearchIndex::build(store.snapshot());
//   for (const Posting& p : index.postings("apple"))
//     index.chunk_id(p.chunk);   // "file_1:0"; p.tf counts "apple" in the chunk
//   index.chunk_text(0);         // the window's characters, shared with the store
//
// Chunks are numbered 0..chunk_count()-1 inside one index (files in id
// order, windows in text order); those numbers are what postings hold. The
// text id of a chunk, "<file id>:<window number>", is made on demand. The
// chunk texts point into the stored file contents, which the index keeps
// alive: it copies no text.
//
// An index never changes once built; share it as
// std::shared_ptr<const SearchIndex> (search/index_cache.hpp). Thread-safe
// for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/file_store.hpp"

namespace morlith::search {

// Characters per window, and the step from one window's start to the next.
inline constexpr std::uint64_t kChunkChars = 1200;
inline constexpr std::uint64_t kChunkStep = 1000;

// A window of a text: characters [start, end).
struct CharWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const CharWindow&) const = default;
};

// chunk_windows()
//
// The windows of a text of `length` characters: {0, min(1200, length)},
// then one more starting 1,000 further on as long as the previous one did
// not reach the end. A text of 0 characters has the one window {0, 0}.
//
// Example:
//   chunk_windows(1201);  // {0, 1200}, {1000, 1201}
[[nodiscard]] std::vector<CharWindow> chunk_windows(std::uint64_t length);

// One indexed file.
struct IndexedFile {
  std::string id;
  std::string filename;
  std::shared_ptr<const std::string> bytes;  // the content, shared with the store
  std::vector<std::string> name_tokens;      // distinct tokens of the name, sorted
};

// One chunk: a window of a file.
struct Chunk {
  std::uint32_t file = 0;        // index into files()
  std::uint32_t number = 0;      // the window's number within its file, from 0
  std::uint64_t start_char = 0;  // offsets in characters (Unicode scalar values)
  std::uint64_t end_char = 0;
  std::size_t byte_begin = 0;    // the same window in bytes of the content
  std::size_t byte_end = 0;
  std::uint32_t length = 1;      // entries of its token list, at least 1
};

// One entry of a term's postings: a chunk whose token list holds the term,
// and how often it holds it.
struct Posting {
  std::uint32_t chunk = 0;
  std::uint32_t tf = 0;
};

// A map from term to term number that looks terms up by std::string_view.
struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TermMap = std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>>;

class SearchIndex {
 public:
  // build()
  //
  // Indexes the text files among `files` (any order; the result does not
  // depend on it). Other files and text whose bytes are not valid UTF-8
  // are left out silently. Never fails. Takes time proportional to the
  // size of the text: call it off the request threads.
  [[nodiscard]] static SearchIndex build(std::vector<files::StoredFile> files);

  SearchIndex() = default;

  [[nodiscard]] std::size_t chunk_count() const noexcept { return chunks_.size(); }

  // avg_length()
  //
  // The mean chunk length (sum of the lengths / chunk_count()), or 1.0 for
  // an index without chunks.
  [[nodiscard]] double avg_length() const noexcept { return avg_length_; }

  [[nodiscard]] const Chunk& chunk(std::uint32_t c) const { return chunks_[c]; }
  [[nodiscard]] const IndexedFile& file_of(std::uint32_t c) const { return files_[chunks_[c].file]; }
  [[nodiscard]] std::span<const IndexedFile> files() const noexcept { return files_; }

  // chunk_text(): the window's text, pointing into the file content that
  // this index keeps alive.
  [[nodiscard]] std::string_view chunk_text(std::uint32_t c) const;

  // chunk_id(): "<file id>:<window number>".
  [[nodiscard]] std::string chunk_id(std::uint32_t c) const;

  // postings()
  //
  // The chunks whose token list holds `term`, in ascending chunk order,
  // with the term's count there; empty for a term no chunk holds.
  [[nodiscard]] std::span<const Posting> postings(std::string_view term) const;

  // term_count(): the number of distinct terms.
  [[nodiscard]] std::size_t term_count() const noexcept { return term_offsets_.empty() ? 0 : term_offsets_.size() - 1; }

  // memory_bytes()
  //
  // An estimate of the memory the index holds of its own (terms,
  // postings, chunks, file records), not counting the file contents it
  // shares with the store.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  std::vector<IndexedFile> files_;
  std::vector<Chunk> chunks_;
  TermMap terms_;  // term -> term number
  std::vector<std::size_t> term_offsets_;     // postings of term t: entries_[offsets[t], offsets[t+1])
  std::vector<Posting> entries_;
  double avg_length_ = 1.0;
};

}  // namespace morlith::search
