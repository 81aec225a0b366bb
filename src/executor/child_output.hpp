// File: executor/child_output.hpp
//
// What the executors keep of a child process's standard error: at most a
// limit of bytes as text (invalid UTF-8 replaced by U+FFFD, a longer text
// cut at a character boundary and marked "...[truncated]"), and the suffix
// that error messages carry.
//
// Example:
//   limit_stderr_text(std::string(5000, 'x'), 4096);  // 4096 "x" + "...[truncated]"
//   stderr_suffix("  boom\n");                         // "; stderr: boom"
//   stderr_suffix(" \n");                              // ""
//   std::string text = co_await read_limited_stderr(child_stderr, 4096);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace morlith {

inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

// limit_stderr_text()
//
// `bytes` as text: invalid UTF-8 becomes U+FFFD; a text longer than `limit`
// bytes is cut to at most `limit` bytes (never inside a character) and
// followed by kTruncatedMarker. Never fails; thread-safe.
[[nodiscard]] std::string limit_stderr_text(std::string_view bytes, std::size_t limit);

// read_limited_stderr()
//
// Reads `in` to its end (a read error ends it too) and gives
// limit_stderr_text() of what was read. Keeps only what the result can
// show, so a chatty child costs at most `limit` plus a few bytes. Never
// fails; cancelling the awaiting coroutine ends the reading with what was
// read so far.
[[nodiscard]] boost::asio::awaitable<std::string> read_limited_stderr(boost::asio::posix::stream_descriptor& in,
                                                                      std::size_t limit);

// stderr_suffix()
//
// "; stderr: " and `text` trimmed, or "" when only white space is left.
[[nodiscard]] std::string stderr_suffix(std::string_view text);

}  // namespace morlith
