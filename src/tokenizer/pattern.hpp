// File: tokenizer/pattern.hpp
//
// The pre-split of an encoding: its pattern compiled with PCRE2 (UTF and
// Unicode properties, JIT-compiled when the platform allows) finds the
// pieces of a text, each of which is then merged into tokens on its own.
// `\s` and `\S` keep the meaning the encodings were trained with: the
// Unicode White_Space characters (PCRE2's own `\s` also takes U+180E).
//
// Example:
//   auto p = Pattern::compile(R"('s|\p{L}+|\s+)");
//   std::size_t b, e;
//   p->find("it's", 0, b, e);   // true, b == 0, e == 2 ("it")
//
// Texts handed to find() must be valid UTF-8; they are not checked again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace morlith::tokenizer {

class Pattern {
 public:
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // compile()
  //
  // Fails with PCRE2's message and offset for a pattern it rejects.
  [[nodiscard]] static Result<Pattern> compile(std::string_view pattern);

  // find()
  //
  // The first match in `text` at or after byte `from`: true with its
  // bounds in [begin, end), false when there is none. Lookarounds see only
  // `text`. Safe to call from several threads at once.
  [[nodiscard]] bool find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) const;

 private:
  struct Code;
  explicit Pattern(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

// unicode_white_space()
//
// `pattern` with every `\s` and `\S` spelled as the Unicode White_Space
// set: outside brackets as a class of its own, inside brackets (`\s` only)
// as the set's members.
//
// Example:
//   unicode_white_space(R"(\s+(?!\S))")  -> "[\t-\r ...]+(?![^\t-\r ...])"
[[nodiscard]] std::string unicode_white_space(std::string_view pattern);

}  // namespace morlith::tokenizer
