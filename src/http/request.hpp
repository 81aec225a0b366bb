// File: http/request.hpp
//
// What a route handler sees of an HTTP request: method, target split into
// path and query, the header fields in arrival order, the decoded path
// parameters of the matched route and the body.
//
// A buffered route (the default) finds the whole body in `body`, read under
// the server's body limit before the handler runs. A streamed route finds
// `body` empty and pulls the body from `body_reader` instead, piece by piece,
// with the limit enforced as it reads (for uploads). A request that
// expects "100 Continue" gets it at the first read, so a handler that
// refuses without reading spares the client from sending the body.
//
// Example:
//   asio::awaitable<Response> get_file(Request& req) {
//     auto id = req.param("file_id");          // "file_1" for /v1/files/file_1
//     auto auth = req.header("authorization");  // first such header, any case
//     for (auto& [k, v] : parse_query(req.query)) { ... }
//   }
//
// See router.hpp for how routes and parameters are declared, response.hpp for
// answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morlith::http {

enum class Method : std::uint8_t { kGet, kHead, kPost, kPut, kDelete, kPatch, kOptions, kOther };

// method_name()
//
// The upper-case name of `m` ("GET"); "OTHER" for kOther (use
// Request::method_text for the name as sent).
[[nodiscard]] std::string_view method_name(Method m) noexcept;

// parse_method()
//
// The method named by `text` (exact, case-sensitive, as HTTP requires);
// kOther for anything else.
[[nodiscard]] Method parse_method(std::string_view text) noexcept;

struct Header {
  std::string name;
  std::string value;
};

// A failure while reading a streamed body.
struct BodyError {
  enum class Kind { kTooLarge, kIo };
  Kind kind;
  std::string message;  // for people and logs; never parse it
};

// BodyReader: the body of a request on a streamed route.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // read_some()
  //
  // Returns the next piece of the body (never empty), or an empty optional
  // once the body has ended. Fails with kTooLarge when the body goes beyond
  // the server's limit (at the first call, before anything is read, when
  // its announced length does) and with kIo when the client breaks off; after a
  // failure every call fails again. Call it only from the handler's own
  // coroutine, one call at a time.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>>
  read_some() = 0;
};

struct Request {
  Method method = Method::kGet;
  std::string method_text;  // as sent, e.g. "POST"
  std::string target;       // request target as sent
  std::string path;         // target without the query, still percent-encoded; "/" when empty
  std::string query;        // after the first '?', without it; empty when none
  unsigned version = 11;    // 10 or 11
  std::vector<Header> headers;
  std::vector<std::pair<std::string, std::string>> params;  // decoded path parameters
  std::string body;                     // buffered routes
  BodyReader* body_reader = nullptr;    // streamed routes; owned by the server

  // header()
  //
  // The value of the first header field named `name` (compared without
  // regard to ASCII case), or nothing when there is none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;

  // param()
  //
  // The decoded value of path parameter `name`, or nothing when the route
  // has no such parameter.
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const noexcept;
};

// percent_decode()
//
// Decodes %XX escapes in `text` (and '+' as a space when `plus_as_space`).
// A '%' not followed by two hexadecimal digits stays as it is. Returns
// nothing when the decoded bytes are not valid UTF-8.
// Example: percent_decode("a%20b", false) == "a b"
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

// parse_query()
//
// Splits a query string in the form encoding (name=value pairs joined by '&',
// '+' for space, %XX escapes) into decoded pairs in order. A pair without '='
// gets an empty value; empty pieces are skipped. Returns nothing when a
// decoded name or value is not valid UTF-8.
// Example: parse_query("limit=10&order=desc") == {{"limit","10"},{"order","desc"}}
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(
    std::string_view query);

// split_query()
//
// The splitting under parse_query() with the decoding left to the caller:
// each name and value (empty for a pair without '=') goes through `decode`;
// empty pieces are skipped. Returns nothing as soon as `decode` refuses one.
// Example: split_query("a=1&b", decode) == {{decode("a"), decode("1")}, {decode("b"), decode("")}}
using QueryDecoder = std::optional<std::string> (*)(std::string_view);
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> split_query(std::string_view query,
                                                                                          QueryDecoder decode);

// split_target()
//
// Splits a request target into its raw path and query. An origin-form target
// ("/a/b?x=1") splits at the first '?'; an absolute-form target
// ("http://host/a?x") yields its path; "*" and an empty path give "/".
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace morlith::http
