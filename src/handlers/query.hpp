// File: handlers/query.hpp
//
// The query strings of the stored-response and item-listing routes, decoded
// the way the router's query extractor decodes them, with its messages:
//
//   RetrieveResponseQuery   GET /v1/responses/:id   (stream, include,
//                           include_obfuscation, starting_after)
//   InputItemsQuery         the two item listings    (after, limit, order,
//                           include)
//   query_rejection()       400, plain text "Failed to deserialize query
//                           string: <message>"
//
// Decoding: the query is split at "&" into name=value pairs (a pair without
// "=" has the empty value; empty pieces are skipped), "+" is a space and
// %XX escapes are decoded (bytes that are not UTF-8 become U+FFFD). Unknown
// names are ignored. A known name given twice fails with "duplicate field
// `<name>`". Booleans are exactly "true" or "false" ("provided string was
// not `true` or `false`"); integers are decimal with an optional leading
// "+" ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type"). Pairs are read in
// order and the first failure is the answer. The messages are part of the
// contract: clients see them.
//
// Example:
//   auto q = RetrieveResponseQuery::decode("stream=true&starting_after=3");
//   // q->stream == true, q->starting_after == 3
//   RetrieveResponseQuery::decode("stream=1").error();
//   // "provided string was not `true` or `false`"
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/response.hpp"

namespace morlith::handlers {

// One include value as a client may give it: one text or a list of texts.
// A query string can only carry the text form.
using IncludeQueryValue = std::variant<std::string, std::vector<std::string>>;

// deserialize_optional_include()
//
// The include list of `value`: a text becomes a list of one, a list is
// taken unchanged; nothing stays nothing.
[[nodiscard]] std::optional<std::vector<std::string>> deserialize_optional_include(
    std::optional<IncludeQueryValue> value);

struct RetrieveResponseQuery {
  bool stream = false;
  std::optional<std::vector<std::string>> include;
  std::optional<bool> include_obfuscation;
  std::optional<std::uint64_t> starting_after;

  // decode()
  //
  // The record of `query` (the text after "?", without it), or the
  // decoder's message (see the file block).
  [[nodiscard]] static std::expected<RetrieveResponseQuery, std::string> decode(std::string_view query);
};

struct InputItemsQuery {
  std::optional<std::string> after;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> order;
  std::optional<std::vector<std::string>> include;  // decoded, never used

  // decode(): as RetrieveResponseQuery::decode().
  [[nodiscard]] static std::expected<InputItemsQuery, std::string> decode(std::string_view query);
};

// query_rejection()
//
// Status 400, "text/plain; charset=utf-8", body "Failed to deserialize
// query string: " followed by `message`.
[[nodiscard]] http::Response query_rejection(std::string_view message);

}  // namespace morlith::handlers
