/*
 * Compiles an encoding's pre-split pattern with PCRE2 after rewriting every `\s` and `\S` into an
 * explicit White_Space class, then finds the pieces of a text one match at a time. Each Pattern
 * owns its compiled code and a flag for whether JIT compilation succeeded. Match state lives per
 * thread, so one const Pattern can serve many threads. find() tries the JIT matcher, falls back to
 * the interpreter, and steps past empty matches.
 */
#include "tokenizer/pattern.hpp"

// Must come before the include so the generic pcre2_* names resolve to the 8-bit functions that
// match UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace morlith::tokenizer {
namespace {

// The Unicode White_Space set as members of a PCRE2 class.
constexpr std::string_view kWhiteSpace =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Per-thread match state: one match block (the whole match is all we read),
// and a JIT stack that long runs of one class can grow into.
struct MatchState {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  // Starts at 32 KiB and may grow to 1 MiB. When either this or the context failed to allocate, no
  // stack is assigned.
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);

  MatchState() {
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& match_state() {
  // One per thread, because each match writes into the match data; this is what lets find() be
  // const and run concurrently.
  thread_local MatchState state;
  return state;
}

}  // namespace

struct Pattern::Code {
  pcre2_code* code = nullptr;
  bool jit = false;

  ~Code() { pcre2_code_free(code); }
};

std::string unicode_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  std::size_t class_start = 0;  // index in `out` just after '[' or "[^"
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is copied together with its next character, so `\[` or `\]` never opens or closes
    // a class, and `\S` inside a class stays as written.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        if (in_class) {
          out += kWhiteSpace;
        } else {
          out += '[';
          out += kWhiteSpace;
          out += ']';
        }
      } else if (e == 'S' && !in_class) {
        out += "[^";
        out += kWhiteSpace;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      class_start = out.size();
    } else if (in_class && c == ']' && out.size() - 1 > class_start) {
      in_class = false;
    }
  }
  return out;
}

Pattern::Pattern(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

Result<Pattern> Pattern::compile(std::string_view pattern) {
  const std::string source = unicode_white_space(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_unique<Code>();
  // PCRE2_UCP makes \w, \d and the POSIX classes use Unicode properties rather than ASCII.
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail(fmt::format("pattern rejected at offset {}: {}", offset, reinterpret_cast<const char*>(message)));
  }
  // A failed JIT compile is not an error: find() then uses the interpreter alone.
  code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  return Pattern(std::move(code));
}

bool Pattern::find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) const {
  MatchState& state = match_state();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  for (;;) {
    // A `from` equal to the size is still searched, since a pattern may match empty at the end;
    // that empty match moves `from` past the size and ends the loop.
    if (from > text.size()) return false;
    int rc = PCRE2_ERROR_NOMATCH;
    if (code_->jit) rc = pcre2_jit_match(code_->code, subject, text.size(), from, 0, state.data, state.context);
    if (!code_->jit || (rc < 0 && rc != PCRE2_ERROR_NOMATCH)) {
      // The interpreter also covers a JIT stack that ran out.
      rc = pcre2_match(code_->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, state.data, state.context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      // A resource limit: the rest of the text becomes one piece.
      begin = from;
      end = text.size();
      return from < text.size();
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
    begin = ovector[0];
    end = ovector[1];
    // An empty match is never returned, since a caller resuming at `end` would not advance. The
    // retry skips continuation bytes (10xxxxxx) to land on a character boundary: an empty match at
    // 0 before "é" (C3 A9) retries at 2.
    if (end > begin) return true;
    // An empty match: search again after the character it sits on.
    from = begin + 1;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  }
}

}  // namespace morlith::tokenizer
