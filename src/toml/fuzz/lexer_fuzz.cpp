// libFuzzer target for the TOML lexer and outline. Any input must lex and
// outline without crashing; what is accepted must satisfy the invariants the
// editor relies on (tokens tile the text; every span lies inside the text and
// inside the span of what contains it).
//
//   CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DMORLITH_FUZZ=ON
//   ninja -C build/fuzz fuzz_toml_lexer
//   build/fuzz/fuzz/toml/fuzz_toml_lexer -dict=src/toml/fuzz/toml.dict \
//       -max_total_time=300 corpus/ src/toml/fuzz/seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toml/lexer.hpp"
#include "toml/outline.hpp"

namespace {

using morlith::toml::Pair;
using morlith::toml::Span;
using morlith::toml::Value;
using morlith::toml::ValueKind;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(Span inner, Span outer) {
  return outer.begin <= inner.begin && inner.begin <= inner.end && inner.end <= outer.end;
}

void check_pair(const Pair& pair, Span outer, int depth) {
  check(depth < 200);
  check(inside(pair.line, outer));
  check(inside(pair.key.span, pair.line));
  check(inside(pair.value.span, pair.line));
  check(pair.key.span.end <= pair.value.span.begin);
  check(!pair.key.parts.empty());
  for (const auto& part : pair.key.parts) check(inside(part.span, pair.key.span));
  const Value& v = pair.value;
  check(v.span.size() > 0);
  check(v.kind == ValueKind::kInlineTable || v.members.empty());
  std::size_t last = v.span.begin;
  for (const Pair& m : v.members) {
    check(m.line.begin >= last);
    check_pair(m, v.span, depth + 1);
    last = m.line.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Span all{0, text.size()};

  auto tokens = morlith::toml::lex(text);
  if (tokens) {
    std::size_t pos = 0;
    for (const auto& t : *tokens) {
      check(t.span.begin == pos && t.span.end > t.span.begin);
      pos = t.span.end;
    }
    check(pos == text.size());
  } else {
    check(tokens.error().offset <= text.size());
  }

  auto doc = morlith::toml::parse_outline(text);
  check(doc.has_value() <= tokens.has_value());
  if (!doc) return 0;
  std::size_t last = 0;
  for (const Pair& p : doc->root) {
    check(p.line.begin >= last);
    check_pair(p, all, 0);
    last = p.line.end;
  }
  for (const auto& table : doc->tables) {
    check(table.header.begin >= last);
    check(inside(table.header, all));
    check(inside(table.name.span, table.header));
    last = table.header.end;
    for (const Pair& p : table.pairs) {
      check(p.line.begin >= last);
      check_pair(p, all, 0);
      last = p.line.end;
    }
    check(inside(table.block(), all));
  }
  return 0;
}
