// File: search/tokenize.hpp
//
// The search tokens of a text: its runs of letters and digits (Unicode
// Alphabetic, or general category Nd, Nl or No) that take at least two
// bytes of UTF-8, each lower-cased with the full Unicode mapping, in text
// order, repeats kept. Everything else separates, "_" and "-" included.
//
// Example:
//   tokenize("Hello, W0rld! a_b x");          // {"hello", "w0rld"}
//   tokenize("ÉCOLE 中");                      // {"école", "中"}
//   weighted_filename_terms("Q3 report.md");   // q3 q3 q3 report report report md md md
//
// Used for chunk texts, file names and queries alike (search/search_index.hpp,
// search/local_search.hpp). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morlith::search {

// for_each_token()
//
// Calls `fn(std::string_view token)` for each token of `text` in order. The
// view is valid only during the call. Bytes that are not valid UTF-8
// separate like punctuation.
using TokenSink = void (*)(void* context, std::string_view token);
void for_each_token(std::string_view text, TokenSink sink, void* context);

template <class F>
void for_each_token(std::string_view text, F&& fn) {
  for_each_token(
      text, [](void* context, std::string_view token) { (*static_cast<std::remove_reference_t<F>*>(context))(token); },
      static_cast<void*>(&fn));
}

// tokenize()
//
// The tokens of `text` as a list.
[[nodiscard]] std::vector<std::string> tokenize(std::string_view text);

// weighted_filename_terms()
//
// The tokens of a file name, each written three times in a row.
[[nodiscard]] std::vector<std::string> weighted_filename_terms(std::string_view filename);

// to_lower_full()
//
// `text` lower-cased with the full Unicode mapping (one character may give
// several; a final capital sigma becomes 'ς'). Meant for valid UTF-8:
// ill-formed bytes are not lower-cased.
[[nodiscard]] std::string to_lower_full(std::string_view text);

// Filename tokens count this many times in a chunk's token list.
inline constexpr int kFilenameWeight = 3;

}  // namespace morlith::search
