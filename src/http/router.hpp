// File: http/router.hpp
//
// The route table: path patterns made of literal segments and `:name`
// parameter segments, one handler per method, a fallback for paths that no
// pattern matches, and guards that screen every request on its header before
// any handler runs or any body is read.
//
// Matching: a path is split at '/'; a literal segment wins over a parameter
// segment, and when the literal branch leads nowhere the parameter branch is
// tried. A parameter matches one non-empty segment. A path that matches a
// pattern whose methods do not include the request's method gets 405 with an
// "allow" field; HEAD is served by the GET handler when there is no HEAD
// handler. Paths compare byte for byte: "/v1/" does not match "/v1".
//
// Example:
//   Router r;
//   r.add(Method::kGet, "/v1/files/:file_id", get_file);
//   r.set_fallback(not_found);
//   r.add_guard([](const Request& q) -> std::optional<Response> { ... });
//   RouteMatch m = r.match(Method::kGet, "/v1/files/file_1");
//   // m.kind == RouteMatch::Kind::kFound, m.params == {{"file_id","file_1"}}
//
// A Router is built once and then only read: match() and screen() are safe
// to call from any number of threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morlith::http {

// A route handler. The request stays valid until the returned coroutine
// completes. Exceptions are caught by the server, logged and answered 500.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A guard screens a request on its method, target and header fields: it
// returns a response to refuse the request, or nothing to let it through.
using Guard = std::function<std::optional<Response>(const Request&)>;

enum class BodyMode {
  kBuffered,  // the server reads the whole body into Request::body first
  kStreamed,  // the handler reads it from Request::body_reader
};

struct RouteMatch {
  enum class Kind { kFound, kMethodNotAllowed, kNotFound };
  Kind kind = Kind::kNotFound;
  const Handler* handler = nullptr;  // kFound: the route's; kNotFound: the fallback (or null)
  BodyMode body_mode = BodyMode::kBuffered;
  std::vector<std::pair<std::string, std::string>> params;  // raw (still percent-encoded)
  std::string allow;  // kMethodNotAllowed: "GET, DELETE"
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // add()
  //
  // Registers `handler` for `method` on `pattern` (which starts with '/').
  // Fails, leaving the table unchanged, when the pattern is malformed (no
  // leading '/', an empty parameter name), when the method is already
  // registered on that pattern, or when the same position already holds a
  // parameter of another name. Not thread-safe; build the table before
  // serving.
  [[nodiscard]] std::expected<void, std::string> add(Method method, std::string_view pattern,
                                                     Handler handler,
                                                     BodyMode body_mode = BodyMode::kBuffered);

  // set_fallback()
  //
  // The handler for paths that no pattern matches (any method). Without
  // one, such requests get 404 with an empty body.
  void set_fallback(Handler handler);

  // add_guard()
  //
  // Appends a guard; screen() runs the guards in the order added, for every
  // request, matched or not.
  void add_guard(Guard guard);

  // match()
  //
  // Finds the route for `method` and raw `path` (without the query).
  [[nodiscard]] RouteMatch match(Method method, std::string_view path) const;

  // screen()
  //
  // Runs the guards; returns the first refusal, or nothing.
  [[nodiscard]] std::optional<Response> screen(const Request& request) const;

  struct Node;  // opaque; defined in router.cpp

 private:
  std::unique_ptr<Node> root_;
  Handler fallback_;
  std::vector<Guard> guards_;
};

}  // namespace morlith::http
