/*
 * Builds the keyword index. Each accepted file's text gets a character-to-byte map at a
 * 200-character grain, is cut into overlapping windows, and each window is tokenized. A Builder
 * numbers terms as it first sees them and gathers postings chunk by chunk. It then packs them into
 * one flat array that per-term offsets address. Lookups afterwards only read the packed arrays,
 * the term map, the chunk records and the shared file contents.
 */
#include "search/search_index.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "search/tokenize.hpp"

namespace morlith::search {
namespace {

// Byte offsets of every 200th character of `text` (the grain of all window
// bounds), plus the character count. `text` is valid UTF-8.
constexpr std::uint64_t kGrain = 200;

// Window bounds are always multiples of 200 characters or the text's end, since starts advance by
// 1,000 and ends are start plus 1,200 or the length. One byte offset per 200 characters is
// therefore enough to find each bound.
struct CharMap {
  std::vector<std::size_t> grain_bytes;  // byte offset of character k * 200
  std::uint64_t length = 0;              // characters
  std::size_t bytes = 0;

  [[nodiscard]] std::size_t byte_at(std::uint64_t chars) const {
    // The end is returned directly for chars == length, which also covers an empty text:
    // grain_bytes is then empty and byte_at(0) gives 0. Any other chars must be a multiple of 200.
    return chars == length ? bytes : grain_bytes[chars / kGrain];
  }
};

CharMap map_chars(std::string_view text) {
  CharMap map;
  map.bytes = text.size();
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (chars % kGrain == 0) map.grain_bytes.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // The step comes from the lead byte alone, which relies on the text being valid UTF-8. For
    // example, lead 0xC3 steps 2 bytes and 0xE4 steps 3.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  map.length = chars;
  return map;
}

// Collects the postings of one build: terms are numbered as they are first
// seen (an open-addressing table of hashes and numbers over the term
// texts), and a chunk's distinct terms are counted in a scratch array.
class Builder {
 public:
  Builder() : slots_(1024) {}

  // Probes linearly from hash & mask, and a hit needs both the stored hash and the text to match.
  // A new term gets the next number and an empty posting list. The table doubles once more than
  // half its slots would be used, and the term is then placed in the possibly regrown table.
  std::uint32_t intern(std::string_view term) {
    const std::size_t hash = std::hash<std::string_view>{}(term);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) break;
      if (slot.hash == hash && texts_[slot.id] == term) return slot.id;
    }
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(term);
    lists_.emplace_back();
    counts_.push_back(0);
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    slots_[i] = Slot{hash, id};
    return id;
  }

  void add(std::uint32_t term, std::uint32_t times) {
    // touched_ lists each term once per chunk, at its first count. finish_chunk() then visits only
    // that chunk's terms and resets each count to zero for the next chunk.
    if (counts_[term] == 0) touched_.push_back(term);
    counts_[term] += times;
  }

  // Ends the current chunk: records its postings, returns its length.
  std::uint32_t finish_chunk(std::uint32_t chunk) {
    std::uint32_t length = 0;
    for (std::uint32_t term : touched_) {
      // Chunks are finished in increasing number, so each term's list stays in ascending chunk
      // order. A term added several times in one chunk gets one posting with the summed count.
      lists_[term].push_back(Posting{chunk, counts_[term]});
      length += counts_[term];
      counts_[term] = 0;
    }
    touched_.clear();
    return length;
  }

  // Packs the lists back to back, so term t's postings end where term t+1's begin. offsets gets
  // one extra final entry so that offsets[t + 1] exists for the last term. Each list's memory is
  // released as soon as it is copied.
  void move_into(TermMap& terms, std::vector<std::size_t>& offsets, std::vector<Posting>& entries) {
    std::size_t total = 0;
    for (const auto& list : lists_) total += list.size();
    entries.reserve(total);
    offsets.reserve(lists_.size() + 1);
    offsets.push_back(0);
    for (auto& list : lists_) {
      entries.insert(entries.end(), list.begin(), list.end());
      offsets.push_back(entries.size());
      std::vector<Posting>().swap(list);
    }
    terms.reserve(texts_.size());
    for (std::size_t id = 0; id < texts_.size(); ++id) {
      terms.emplace(std::move(texts_[id]), static_cast<std::uint32_t>(id));
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t id = kEmpty;
  };

  void grow() {
    // Doubling keeps the size a power of two, so hash & mask stays a valid slot index. Entries are
    // re-placed from their stored hashes.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;          // a power of two, at most half full
  std::vector<std::string> texts_;   // by term number
  std::vector<std::vector<Posting>> lists_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace

std::vector<CharWindow> chunk_windows(std::uint64_t length) {
  std::vector<CharWindow> out;
  std::uint64_t start = 0;
  for (;;) {
    // Example with length 2500: the first window is {0, 1200}. The next start, 1200 - 200 = 1000,
    // gives {1000, 2200}, then {2000, 2500}. Since 2000 + 1200 >= 2500, the loop ends. Length 0
    // gives the single window {0, 0}.
    const std::uint64_t end = std::min(start + kChunkChars, length);
    out.push_back({start, end});
    if (start + kChunkChars >= length) break;
    start = end - (kChunkChars - kChunkStep);
  }
  return out;
}

SearchIndex SearchIndex::build(std::vector<files::StoredFile> stored) {
  // Sorting by id fixes the file and chunk numbering, so the index does not depend on the input
  // order.
  std::sort(stored.begin(), stored.end(),
            [](const files::StoredFile& a, const files::StoredFile& b) { return a.id < b.id; });
  SearchIndex index;
  Builder builder;
  std::uint64_t length_sum = 0;
  std::vector<std::uint32_t> name_terms;
  for (files::StoredFile& file : stored) {
    if (!files::is_text_file(file) || !is_valid_utf8(file.content())) continue;
    const auto file_number = static_cast<std::uint32_t>(index.files_.size());
    IndexedFile& indexed = index.files_.emplace_back(
        IndexedFile{std::move(file.id), std::move(file.filename), std::move(file.bytes), {}});

    name_terms.clear();
    for_each_token(indexed.filename, [&](std::string_view token) {
      // name_terms keeps repeats, so a name token that appears twice adds 2 x kFilenameWeight to
      // every chunk. name_tokens is reduced to distinct sorted tokens.
      name_terms.push_back(builder.intern(token));
      indexed.name_tokens.emplace_back(token);
    });
    std::sort(indexed.name_tokens.begin(), indexed.name_tokens.end());
    indexed.name_tokens.erase(std::unique(indexed.name_tokens.begin(), indexed.name_tokens.end()),
                              indexed.name_tokens.end());

    const std::string_view text = *indexed.bytes;
    const CharMap chars = map_chars(text);
    std::uint32_t number = 0;
    for (const CharWindow& w : chunk_windows(chars.length)) {
      const auto chunk = static_cast<std::uint32_t>(index.chunks_.size());
      Chunk c{.file = file_number,
              .number = number++,
              .start_char = w.start,
              .end_char = w.end,
              .byte_begin = chars.byte_at(w.start),
              .byte_end = chars.byte_at(w.end)};
      for_each_token(text.substr(c.byte_begin, c.byte_end - c.byte_begin),
                     [&](std::string_view token) { builder.add(builder.intern(token), 1); });
      for (std::uint32_t term : name_terms) builder.add(term, kFilenameWeight);
      // finish_chunk() sums the counts, filename weight included. The floor of 1 keeps a chunk
      // without tokens at length 1.
      c.length = std::max<std::uint32_t>(builder.finish_chunk(chunk), 1);
      length_sum += c.length;
      index.chunks_.push_back(c);
    }
  }
  builder.move_into(index.terms_, index.term_offsets_, index.entries_);
  // With no chunks, avg_length_ keeps its default of 1.0.
  if (!index.chunks_.empty()) {
    index.avg_length_ = static_cast<double>(length_sum) / static_cast<double>(index.chunks_.size());
  }
  return index;
}

std::string_view SearchIndex::chunk_text(std::uint32_t c) const {
  const Chunk& chunk = chunks_[c];
  return std::string_view(*files_[chunk.file].bytes).substr(chunk.byte_begin, chunk.byte_end - chunk.byte_begin);
}

std::string SearchIndex::chunk_id(std::uint32_t c) const {
  const Chunk& chunk = chunks_[c];
  return files_[chunk.file].id + ':' + std::to_string(chunk.number);
}

std::span<const Posting> SearchIndex::postings(std::string_view term) const {
  auto it = terms_.find(term);
  if (it == terms_.end()) return {};
  const std::size_t t = it->second;
  return std::span<const Posting>(entries_).subspan(term_offsets_[t], term_offsets_[t + 1] - term_offsets_[t]);
}

std::size_t SearchIndex::memory_bytes() const noexcept {
  // Each hash node: the key's string (with its heap text when longer than
  // the small-string buffer), the value, the next pointer and the cached hash.
  std::size_t bytes = sizeof(*this);
  bytes += terms_.bucket_count() * sizeof(void*);
  for (const auto& [term, id] : terms_) {
    bytes += sizeof(std::string) + sizeof(id) + 2 * sizeof(void*);
    if (term.capacity() > 15) bytes += term.capacity() + 1;
  }
  bytes += term_offsets_.capacity() * sizeof(std::size_t);
  bytes += entries_.capacity() * sizeof(Posting);
  bytes += chunks_.capacity() * sizeof(Chunk);
  for (const IndexedFile& f : files_) {
    bytes += sizeof(IndexedFile) + f.id.capacity() + f.filename.capacity();
    for (const std::string& t : f.name_tokens) bytes += sizeof(std::string) + t.capacity();
  }
  return bytes;
}

}  // namespace morlith::search
