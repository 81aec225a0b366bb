/*
 * Builds an encoding from a JSON encoder file and uses it to encode, count and decode text.
 * from_json reads the three required fields, compiles the pattern, fills the rank table, and
 * checks the single bytes and special tokens; any failure is returned with the encoding's name in
 * the message. Impl::split serves both encode and count. It cuts the text at special tokens and
 * runs the pattern over the stretches between them, and each piece it yields is merged by the rank
 * table. The result is handed out as a shared pointer to a const Encoding.
 */
#include "tokenizer/encoding.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "tokenizer/pattern.hpp"

namespace morlith::tokenizer {
namespace {

struct Special {
  std::string text;
  Rank rank;
};

struct Fields {
  std::string pattern;
  std::vector<Special> specials;
  std::string ranks;
  // The flags record which fields appeared, since an empty string or map is still a present field.
  bool has_pattern = false, has_specials = false, has_ranks = false;
};

// Reads {"pat_str": text, "special_tokens": {text: rank}, "bpe_ranks": text}
// (other keys are skipped).
Result<Fields> read_fields(std::string_view text) {
  json::Reader r(text);
  Fields f;
  bool more = true;
  std::string_view key;
  const auto failed = [&] { return fail(r.error().to_string()); };
  if (!r.enter_object("an encoder object")) return failed();
  while (true) {
    if (!r.object_next_key(key, more)) return failed();
    if (!more) break;
    const std::string name(key);
    if (!r.object_colon()) return failed();
    if (name == "pat_str") {
      if (!r.read_string(f.pattern)) return failed();
      f.has_pattern = true;
    } else if (name == "bpe_ranks") {
      if (!r.read_string(f.ranks)) return failed();
      f.has_ranks = true;
    } else if (name == "special_tokens") {
      if (!r.enter_object("a map")) return failed();
      while (true) {
        if (!r.object_next_key(key, more)) return failed();
        if (!more) break;
        // The rank starts at 0 only until read_u32 fills it.
        Special s{std::string(key), 0};
        if (!r.object_colon() || !r.read_u32(s.rank)) return failed();
        f.specials.push_back(std::move(s));
      }
      f.has_specials = true;
    } else if (!r.skip_value()) {
      return failed();
    }
  }
  if (!r.finish()) return failed();
  if (!f.has_pattern) return fail("missing field `pat_str`");
  if (!f.has_ranks) return fail("missing field `bpe_ranks`");
  if (!f.has_specials) return fail("missing field `special_tokens`");
  return f;
}

// The whole word must be digits ("12x" stops before the x and fails), and kNoRank itself is
// refused because it means "no rank".
bool parse_rank(std::string_view s, Rank& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out != kNoRank;
}

// Fills `table` from the rank text: lines "! <first rank> <token> <token>
// ..." (consecutive ranks) or "<token> <rank>", tokens in base64.
Result<void> read_ranks(std::string_view text, RankTable& table) {
  // A two-word line has one space per entry and a "!" line one more space than its tokens, so this
  // count covers every entry when words are separated by single spaces.
  table.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')));
  std::string bytes;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line with no newline takes the rest of the text.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto bad = [&](std::string_view what) { return fail(fmt::format("rank line {}: {}", line_no, what)); };
    std::vector<std::string_view> words;
    // Runs of spaces give no empty words, because a word is kept only when sp > at.
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t sp = std::min(line.find(' ', at), line.size());
      if (sp > at) words.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    // A line "! 5" with no tokens lands here and adds nothing, rather than being read as the token
    // "!" with rank 5.
    if (words.size() >= 2 && words[0] == "!") {
      Rank rank = 0;
      if (!parse_rank(words[1], rank)) return bad("invalid first rank");
      for (std::size_t i = 2; i < words.size(); ++i, ++rank) {
        // Ranks count up from the first rank, so a line starting at 4294967294 may hold one token;
        // a second would reach kNoRank and fail.
        if (rank == kNoRank) return bad("rank out of range");
        // A token that decodes to no bytes is refused here, since add would refuse it anyway.
        if (!base64_decode(words[i], bytes) || bytes.empty()) return bad("invalid token");
        if (!table.add(bytes, rank)) return bad("repeated token or rank");
      }
    } else if (words.size() == 2) {
      Rank rank = 0;
      if (!parse_rank(words[1], rank)) return bad("invalid rank");
      if (!base64_decode(words[0], bytes) || bytes.empty()) return bad("invalid token");
      if (!table.add(bytes, rank)) return bad("repeated token or rank");
    } else {
      return bad("expected a token and a rank");
    }
  }
  return {};
}

}  // namespace

struct Encoding::Impl {
  std::string name;
  Pattern pattern;
  RankTable ranks;
  std::vector<Special> specials;

  // Calls on_piece(bytes) for each ordinary piece and on_special(rank) for
  // each special token, in text order.
  template <class OnPiece, class OnSpecial>
  void split(std::string_view text, OnPiece&& on_piece, OnSpecial&& on_special) const {
    std::string fixed;
    // The repaired copy lives in `fixed` for the whole call, so the `text` view stays valid.
    if (!is_valid_utf8(text)) {
      fixed = lossy_utf8(text);
      text = fixed;
    }
    // Where each special token next occurs at or after the cursor; a
    // position behind the cursor is searched again, so each token's search
    // moves forward only.
    constexpr std::size_t kUnsearched = std::string_view::npos - 1;
    std::vector<std::size_t> next_at(specials.size(), kUnsearched);
    std::size_t start = 0;
    for (;;) {
      std::size_t found = std::string_view::npos;
      const Special* special = nullptr;
      for (std::size_t i = 0; i < specials.size(); ++i) {
        // A hit behind the cursor was swallowed by an earlier special token, so it is searched
        // again from the cursor; npos stays npos because a token absent after one position is
        // absent after any later one.
        if (next_at[i] == kUnsearched || (next_at[i] != std::string_view::npos && next_at[i] < start)) {
          next_at[i] = text.find(specials[i].text, start);
        }
        // At the same position the longer special token wins; between equal lengths the one listed
        // first is kept.
        if (next_at[i] < found || (next_at[i] == found && found != std::string_view::npos &&
                                   specials[i].text.size() > special->text.size())) {
          found = next_at[i];
          special = &specials[i];
        }
      }
      // The ordinary text runs up to the special token, or to the end when none is left.
      const std::string_view segment = text.substr(start, std::min(found, text.size()) - start);
      std::size_t b = 0, e = 0;
      for (std::size_t at = 0; pattern.find(segment, at, b, e); at = e) on_piece(segment.substr(b, e - b));
      if (special == nullptr) break;
      on_special(special->rank);
      // Scanning resumes just after the special token's text.
      start = found + special->text.size();
    }
  }
};

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoding::~Encoding() = default;

Result<std::shared_ptr<const Encoding>> Encoding::from_json(std::string name, std::string_view text) {
  Fields fields = MORLITH_TRY(read_fields(text), fmt::format("invalid encoder file of {}", name));
  Pattern pattern = MORLITH_TRY(Pattern::compile(fields.pattern), fmt::format("invalid pattern of {}", name));
  RankTable ranks;
  MORLITH_TRY(read_ranks(fields.ranks, ranks), fmt::format("invalid ranks of {}", name));
  // encode_piece needs every single byte to have a rank, so that any piece ends as tokens.
  if (!ranks.has_every_byte()) return fail(fmt::format("invalid ranks of {}: a single byte has no rank", name));
  for (const Special& s : fields.specials) {
    // A special token needs non-empty text, a rank no ordinary token has, and text that is not
    // itself an ordinary token.
    if (s.text.empty() || !ranks.bytes_of(s.rank).empty() || ranks.rank_of(s.text) != kNoRank) {
      return fail(fmt::format("invalid special token {:?} of {}", s.text, name));
    }
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(name), std::move(pattern), std::move(ranks), std::move(fields.specials)});
  return std::shared_ptr<const Encoding>(new Encoding(std::move(impl)));
}

const std::string& Encoding::name() const noexcept { return impl_->name; }

std::vector<Rank> Encoding::encode(std::string_view text) const {
  std::vector<Rank> out;
  // The reservation guesses about four bytes per token, plus one so that an empty text still
  // reserves.
  out.reserve(text.size() / 4 + 1);
  impl_->split(
      text, [&](std::string_view piece) { impl_->ranks.encode_piece(piece, out); },
      [&](Rank special) { out.push_back(special); });
  return out;
}

std::size_t Encoding::count(std::string_view text) const {
  std::size_t n = 0;
  impl_->split(
      text, [&](std::string_view piece) { n += impl_->ranks.count_piece(piece); }, [&](Rank) { ++n; });
  return n;
}

std::optional<std::string> Encoding::decode(std::span<const Rank> tokens) const {
  std::string out;
  for (const Rank t : tokens) {
    std::string_view bytes = impl_->ranks.bytes_of(t);
    // An empty view means the rank is not an ordinary token, so the special tokens are searched
    // linearly; a rank found in neither makes the whole decode nullopt.
    if (bytes.empty()) {
      const auto it = std::find_if(impl_->specials.begin(), impl_->specials.end(),
                                   [&](const Special& s) { return s.rank == t; });
      if (it == impl_->specials.end()) return std::nullopt;
      bytes = it->text;
    }
    out += bytes;
  }
  return out;
}

}  // namespace morlith::tokenizer
