/*
 * Helpers shared by the upstream clients: error texts, reason phrases, header lookup, the default
 * Body and Client behaviour, and read_all, which gathers a body into one string.
 */
#include "upstream/client.hpp"

#include <boost/beast/http/status.hpp>

#include "common/ascii.hpp"
#include "common/url_text.hpp"

namespace morlith::upstream {

std::string send_error_message(std::string_view url) {
  // The query can carry tokens too: it is left out with the credentials.
  std::string shown = without_userinfo(url);
  if (const auto cut = shown.find_first_of("?#"); cut != std::string::npos) shown.erase(cut);
  return "error sending request for url (" + shown + ")";
}

std::string body_error_message() { return "error reading a body from connection"; }

std::string_view canonical_reason(unsigned status) noexcept {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns this text for codes it does not know; it is turned into an empty view.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Body::wait_ready() { co_return; }

std::optional<std::expected<std::optional<std::string>, Error>> Body::read_ready() { return std::nullopt; }

bool Client::holds_idle_connection(std::size_t) const { return false; }

boost::asio::awaitable<std::expected<std::string, Error>> read_all(Body& body, std::size_t limit) {
  std::string out;
  for (;;) {
    std::expected<std::optional<std::string>, Error> piece;
    // read_ready() is tried first, so pieces already buffered are taken without suspending. Only
    // when it has nothing does the coroutine await read_some().
    if (auto ready = body.read_ready()) {
      piece = std::move(*ready);
    } else {
      piece = co_await body.read_some();
    }
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    // The check runs before appending, so a body of exactly `limit` bytes passes and a body one
    // byte longer fails.
    if (out.size() + (*piece)->size() > limit) {
      co_return std::unexpected(Error{Error::Kind::kBody, body_error_message(), "body exceeds the read limit"});
    }
    // The first piece is moved in rather than copied.
    if (out.empty()) {
      out = std::move(**piece);
    } else {
      out += **piece;
    }
  }
}

}  // namespace morlith::upstream
