/*
 * Builds and searches a trie of path segments. Each Node holds its literal children in insertion
 * order, at most one parameter child with its name, and the routes that end there. add() walks the
 * trie twice: first read-only, to reject conflicts and duplicates, then creating nodes. match()
 * splits the path and uses find(), which tries a literal branch before the parameter branch and
 * collects parameter values on the way, then picks the method's route, the GET route for HEAD, or
 * a 405 with its allow list.
 */
#include "http/router.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

namespace morlith::http {

struct Router::Node {
  struct Route {
    Method method;
    Handler handler;
    BodyMode body_mode;
  };
  // Searched linearly; add() reuses an equal literal, so each literal appears at most once per
  // node.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // Set only when `param` is created; it stays fixed for every later pattern through this
  // position.
  std::string param_name;
  std::unique_ptr<Node> param;
  std::vector<Route> routes;  // empty: no pattern ends here
};

namespace {

// A path's segments; the API's paths have up to five, held without an
// allocation.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Splits "/a/b" into {"a","b"}; "/" gives {""}.
Segments segments_of(std::string_view path) {
  Segments out;
  // Drops the leading '/', which callers check first. Example: "/v1/files/" gives
  // {"v1","files",""}, so a trailing slash is an extra empty segment.
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Walk {
  const Segments& segs;
  std::vector<std::pair<std::string, std::string>>& params;
};

const Router::Node* find(const Router::Node* node, const Walk& w, std::size_t i) {
  // A node that no pattern ends at is no match, so the caller can go on to the parameter branch.
  if (i == w.segs.size()) return node->routes.empty() ? nullptr : node;
  const std::string_view seg = w.segs[i];
  for (const auto& [lit, child] : node->literals) {
    if (lit == seg) {
      if (const auto* hit = find(child.get(), w, i + 1)) return hit;
      // Literals are unique, so no other literal can match; the parameter branch is tried next.
      break;
    }
  }
  // An empty segment never binds a parameter: "/v1/files/" does not match "/v1/files/:file_id".
  if (node->param && !seg.empty()) {
    w.params.emplace_back(node->param_name, std::string(seg));
    if (const auto* hit = find(node->param.get(), w, i + 1)) return hit;
    // Undoes this binding when the branch fails, so `params` holds only the bindings of the path
    // found.
    w.params.pop_back();
  }
  return nullptr;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::expected<void, std::string> Router::add(Method method, std::string_view pattern, Handler handler,
                                             BodyMode body_mode) {
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected(fmt::format("route pattern must start with '/': {}", pattern));
  }
  const auto segs = segments_of(pattern);
  for (const auto seg : segs) {
    // A segment of ":" alone would create a parameter with an empty name.
    if (seg == ":") return std::unexpected(fmt::format("empty parameter name in {}", pattern));
  }
  // Check first, then build, so a failure leaves the table unchanged.
  {
    const Node* node = root_.get();
    for (const auto seg : segs) {
      // From here on the pattern is new, so nothing below can conflict.
      if (!node) break;
      if (!seg.empty() && seg.front() == ':') {
        // A position holds one parameter child: after "/f/:id", "/f/:name/x" is refused.
        if (node->param && node->param_name != seg.substr(1)) {
          return std::unexpected(fmt::format("parameter :{} conflicts with :{} in {}", seg.substr(1),
                                             node->param_name, pattern));
        }
        node = node->param.get();
      } else {
        const Node* next = nullptr;
        for (const auto& [lit, child] : node->literals) {
          if (lit == seg) next = child.get();
        }
        node = next;
      }
    }
    if (node) {
      for (const auto& r : node->routes) {
        if (r.method == method) {
          return std::unexpected(fmt::format("{} {} registered twice", method_name(method), pattern));
        }
      }
    }
  }
  Node* node = root_.get();
  for (const auto seg : segs) {
    if (!seg.empty() && seg.front() == ':') {
      // When the child exists, the check pass has already proved the names equal.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      }
      node = node->param.get();
    } else {
      Node* next = nullptr;
      for (auto& [lit, child] : node->literals) {
        if (lit == seg) next = child.get();
      }
      if (!next) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
  }
  // Routes keep their registration order, which is also the order of a 405's allow list.
  node->routes.push_back({method, std::move(handler), body_mode});
  return {};
}

void Router::set_fallback(Handler handler) { fallback_ = std::move(handler); }

void Router::add_guard(Guard guard) { guards_.push_back(std::move(guard)); }

RouteMatch Router::match(Method method, std::string_view path) const {
  RouteMatch m;
  // An empty target is treated as "/", which splits to {""} and matches a "/" pattern.
  if (path.empty()) path = "/";
  if (path.front() != '/') {
    m.handler = fallback_ ? &fallback_ : nullptr;
    return m;
  }
  const auto segs = segments_of(path);
  const Node* node = find(root_.get(), Walk{segs, m.params}, 0);
  if (!node) {
    m.params.clear();
    m.handler = fallback_ ? &fallback_ : nullptr;
    return m;
  }
  const Node::Route* get = nullptr;
  for (const auto& r : node->routes) {
    if (r.method == method) {
      m.kind = RouteMatch::Kind::kFound;
      m.handler = &r.handler;
      m.body_mode = r.body_mode;
      return m;
    }
    // Used only if no route for the method itself is found.
    if (r.method == Method::kGet) get = &r;
  }
  if (method == Method::kHead && get) {
    m.kind = RouteMatch::Kind::kFound;
    m.handler = &get->handler;
    m.body_mode = get->body_mode;
    return m;
  }
  // Example: routes GET then DELETE give "GET, HEAD, DELETE".
  m.kind = RouteMatch::Kind::kMethodNotAllowed;
  m.params.clear();
  for (const auto& r : node->routes) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += method_name(r.method);
    if (r.method == Method::kGet) m.allow += ", HEAD";
  }
  return m;
}

std::optional<Response> Router::screen(const Request& request) const {
  for (const auto& g : guards_) {
    // The first refusal ends the screening; later guards do not run.
    if (auto refusal = g(request)) return refusal;
  }
  return std::nullopt;
}

}  // namespace morlith::http
