#include "upstream/client.hpp"

#include <boost/beast/http/status.hpp>

namespace morlith::upstream {
namespace {

bool iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority =
      url.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                          : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += url.substr(authority_end);
  return out;
}

std::string send_error_message(std::string_view url) {
  // The query can carry tokens too: it is left out with the credentials.
  std::string shown = redact_url(url);
  if (const auto cut = shown.find_first_of("?#"); cut != std::string::npos) shown.erase(cut);
  return "error sending request for url (" + shown + ")";
}

std::string body_error_message() { return "error reading a body from connection"; }

std::string_view canonical_reason(unsigned status) noexcept {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const Header& h : headers) {
    if (iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, Error>> read_all(Body& body, std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await body.read_some();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    if (out.size() + (*piece)->size() > limit) {
      co_return std::unexpected(Error{Error::Kind::kBody, body_error_message(), "body exceeds the read limit"});
    }
    out += **piece;
  }
}

}  // namespace morlith::upstream
