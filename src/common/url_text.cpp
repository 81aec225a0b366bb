/*
 * Finds the authority of a URL by text position alone and uses its last '@' to return or remove
 * the userinfo; both functions share authority_of, so they agree on where the authority ends.
 */
#include "common/url_text.hpp"

namespace morlith {
namespace {

// The authority of `url` and its offset in `url`.
struct Authority {
  std::size_t start = 0;
  std::string_view text;
};

Authority authority_of(std::string_view url) noexcept {
  const std::size_t scheme_end = url.find("://");
  // Without "://" the authority starts at offset 0, so "u:p@host:1" is handled whole.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return {start, url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)};
}

}  // namespace

std::string_view url_userinfo(std::string_view url) noexcept {
  const Authority authority = authority_of(url);
  // The last '@' is taken, so in "a@b@host" the userinfo is "a@b".
  const std::size_t at = authority.text.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : authority.text.substr(0, at);
}

std::string without_userinfo(std::string_view url) {
  const Authority authority = authority_of(url);
  const std::size_t at = authority.text.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority.start));
  out += url.substr(authority.start + at + 1);
  return out;
}

}  // namespace morlith
