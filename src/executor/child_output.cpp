/*
 * Turns a child's standard error into bounded text. read_limited_stderr drains the descriptor
 * while keeping at most limit plus kSlack bytes, then limit_stderr_text converts and cuts the
 * text, and stderr_suffix formats the result for error messages.
 */
#include "executor/child_output.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utf8.hpp"

namespace morlith {
namespace {

namespace asio = boost::asio;

// Bytes kept beyond the limit: enough for the character that crosses it and
// to know that the text is longer.
constexpr std::size_t kSlack = 8;

}  // namespace

std::string limit_stderr_text(std::string_view bytes, std::size_t limit) {
  std::string text = lossy_utf8(bytes);
  if (text.size() <= limit) return text;
  // The limit is measured after lossy conversion, so it counts output bytes, with each U+FFFD
  // taking three.
  text.resize(utf8_prefix(text, limit).size());
  text += kTruncatedMarker;
  return text;
}

asio::awaitable<std::string> read_limited_stderr(asio::posix::stream_descriptor& in, std::size_t limit) {
  std::string kept;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    const std::size_t room = limit + kSlack > kept.size() ? limit + kSlack - kept.size() : 0;
    // Bytes past the room are dropped but reading continues, keeping the pipe drained; bytes
    // returned together with an error are kept before the loop ends.
    kept.append(chunk.data(), std::min(n, room));
    if (ec) break;
  }
  co_return limit_stderr_text(kept, limit);
}

std::string stderr_suffix(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  return "; stderr: " + std::string(trimmed);
}

}  // namespace morlith
