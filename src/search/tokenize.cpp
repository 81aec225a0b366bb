/*
 * Splits text into tokens by scanning code points. ASCII bytes are classed directly and other
 * sequences are decoded with ICU. Each non-alphanumeric code point ends the current piece, and
 * each piece of at least two bytes is lower-cased into one reused buffer before it goes to the
 * sink.
 */
#include "search/tokenize.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace morlith::search {
namespace {

bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(UChar32 c) noexcept {
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// The root-locale case map of this thread (no language-specific rules).
UCaseMap* case_map() {
  // thread_local gives each thread its own case map, created on first use and closed when the
  // thread exits.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("root", 0, &status));
  }();
  return map.get();
}

// Lower-cases `text` into `out` (replacing it).
void lower_into(std::string_view text, std::string& out) {
  out.clear();
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Pure ASCII only needs A-Z shifted down, with no ICU call.
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  // Lower-casing grows a text by at most three times (one character to
  // three); one retry covers any estimate that falls short.
  out.resize(text.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt gets a buffer of
      // exactly that size. Any further failure falls through to the unchanged copy below.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return;
  }
  out.assign(text);
}

}  // namespace

void for_each_token(std::string_view text, TokenSink sink, void* context) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string lowered;
  int32_t piece_begin = 0;
  int32_t i = 0;
  auto flush = [&](int32_t piece_end) {
    // Pieces shorter than two bytes (empty, one ASCII letter or digit) drop.
    if (piece_end - piece_begin >= 2) {
      lower_into(text.substr(static_cast<std::size_t>(piece_begin), static_cast<std::size_t>(piece_end - piece_begin)),
                 lowered);
      sink(context, lowered);
    }
  };
  while (i < length) {
    const int32_t at = i;
    bool alnum;
    if (bytes[i] < 0x80) {
      alnum = is_ascii_alnum(bytes[i]);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      // U8_NEXT sets c negative for an ill-formed sequence, which then separates like punctuation.
      alnum = c >= 0 && is_alnum(c);
    }
    if (!alnum) {
      flush(at);
      // The next piece starts right after the separator, whatever its byte length.
      piece_begin = i;
    }
  }
  flush(length);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

std::vector<std::string> weighted_filename_terms(std::string_view filename) {
  std::vector<std::string> out;
  for_each_token(filename, [&](std::string_view token) {
    // Example: "a bb" gives bb bb bb, because "a" is too short to be a token.
    for (int i = 0; i < kFilenameWeight; ++i) out.emplace_back(token);
  });
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

}  // namespace morlith::search
