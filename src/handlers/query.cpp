/*
 * Decodes the query strings of the stored-response and item-listing routes. split_query() splits
 * and form-decodes the pairs. walk() matches names against a fixed table, refuses repeats and
 * hands each known value to a per-route callback. parse_bool() and parse_u64() turn values into
 * booleans or unsigned integers with fixed messages. Each decode() fills its record through its
 * callback and returns the first message met; query_rejection() wraps it in the 400 plain-text
 * answer.
 */
#include "handlers/query.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/request.hpp"

namespace morlith::handlers {
namespace {

// Form decoding of one name or value: "+" is a space, %XX an escaped byte
// (a "%" without two hex digits stays), bytes that are not UTF-8 become
// U+FFFD.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For example "%41" gives 65, 'A'; bytes above 127 go in raw and lossy_utf8() replaces any
      // invalid sequence afterwards.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return lossy_utf8(out);
}

// The query's pairs, form-decoded; lossy decoding never refuses a piece.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view query) {
  return *http::split_query(query, [](std::string_view text) -> std::optional<std::string> { return form_decode(text); });
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

// Decimal with an optional leading "+", read digit by digit so that the
// first fault met decides the message.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // A lone "+" is kept, so it fails as an invalid digit rather than turning into the empty text.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is tested before multiplying. With value 1844674407370955161 and digit 6, the bound
    // (2^64-1-6)/10 is 1844674407370955160, so "18446744073709551616" is refused. Digit 5 passes
    // and gives the maximum.
    if (value > (kMax - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

// Walks the pairs of `query`; `field` gets each known pair (its index in
// `names` and value) and may fail. Duplicates of a known name fail.
template <std::size_t N, class F>
std::expected<void, std::string> walk(std::string_view query, const std::array<std::string_view, N>& names,
                                      F&& field) {
  // One flag per name index; a second "limit=" fails even when its value equals the first.
  std::array<bool, N> seen{};
  for (auto& [name, value] : split_query(query)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name != names[i]) continue;
      // The repeat check comes before field(), so a duplicate fails even if its value is valid;
      // names not in the table match no index and are skipped.
      if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
      seen[i] = true;
      // A failing value ends the walk at once, so later pairs, repeats included, are never looked
      // at.
      if (auto ok = field(i, std::move(value)); !ok) return ok;
      break;
    }
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> deserialize_optional_include(std::optional<IncludeQueryValue> value) {
  if (!value) return std::nullopt;
  if (auto* one = std::get_if<std::string>(&*value)) return std::vector<std::string>{std::move(*one)};
  return std::move(std::get<std::vector<std::string>>(*value));
}

std::expected<RetrieveResponseQuery, std::string> RetrieveResponseQuery::decode(std::string_view query) {
  static constexpr std::array<std::string_view, 4> kNames = {"stream", "include", "include_obfuscation",
                                                             "starting_after"};
  RetrieveResponseQuery out;
  auto ok = walk(query, kNames, [&](std::size_t field, std::string value) -> std::expected<void, std::string> {
    switch (field) {
      case 0: {
        auto b = parse_bool(value);
        if (!b) return std::unexpected(std::move(b.error()));
        out.stream = *b;
        break;
      }
      case 1:
        // A second include is refused as a duplicate, so from a query string the list always holds
        // exactly one text.
        out.include = deserialize_optional_include(IncludeQueryValue(std::move(value)));
        break;
      case 2: {
        auto b = parse_bool(value);
        if (!b) return std::unexpected(std::move(b.error()));
        out.include_obfuscation = *b;
        break;
      }
      default: {
        auto n = parse_u64(value);
        if (!n) return std::unexpected(std::move(n.error()));
        out.starting_after = *n;
        break;
      }
    }
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<InputItemsQuery, std::string> InputItemsQuery::decode(std::string_view query) {
  static constexpr std::array<std::string_view, 4> kNames = {"after", "limit", "order", "include"};
  InputItemsQuery out;
  auto ok = walk(query, kNames, [&](std::size_t field, std::string value) -> std::expected<void, std::string> {
    switch (field) {
      // `after` is kept as decoded, the empty text included; list_items_response() is where it
      // must match an item id.
      case 0:
        out.after = std::move(value);
        break;
      case 1: {
        auto n = parse_u64(value);
        if (!n) return std::unexpected(std::move(n.error()));
        out.limit = *n;
        break;
      }
      case 2:
        // `order` is not checked here; list_items_response() refuses anything but "asc" and
        // "desc".
        out.order = std::move(value);
        break;
      default:
        out.include = deserialize_optional_include(IncludeQueryValue(std::move(value)));
        break;
    }
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

http::Response query_rejection(std::string_view message) {
  return http::text(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace morlith::handlers
