/*
 * Implements the blocking test client: a TestConnection owns one loopback socket and an Impl
 * holding a buffer of received bytes, which fill(), line() and take() feed and consume.
 * read_header() parses the status line and header fields. read_response() then picks the body
 * framing from those fields: chunks through read_chunk(), a Content-Length through take(), or
 * everything until the peer closes. A failure to connect, send or read a full header is reported
 * with ADD_FAILURE() rather than thrown, so the test goes on and sees status 0. http_request()
 * builds one request and reads one response on a fresh connection.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/ascii.hpp"

namespace morlith::testing {
std::optional<std::string> TestResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct TestConnection::Impl {
  int fd = -1;
  std::string buf;  // received, not yet consumed
  bool eof = false;
  bool last_chunk = false;

  // Reads more bytes into buf; false at end of stream, error or time-out.
  bool fill() {
    if (eof) return false;
    char tmp[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      eof = true;
      return false;
    }
  }

  // Only CRLF ends a line, and a bare LF stays inside it; bytes left without a CRLF at the end of
  // the stream stay in buf.
  std::optional<std::string> line() {
    for (;;) {
      const auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        std::string out = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Appends to `out` rather than replacing it; on a short stream it returns false, leaves `out`
  // unchanged and keeps the partial bytes in buf.
  bool take(std::size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

// The ten-second receive time-out bounds every recv in fill(), and TCP_NODELAY sends small writes
// at once; a failed connect only records a test failure and still builds the object.
TestConnection::TestConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{};
  tv.tv_sec = 10;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
  }
}

TestConnection::~TestConnection() { close(); }

void TestConnection::set_read_timeout(int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Setting fd to -1 makes a second call, including the one from the destructor, do nothing.
void TestConnection::close() {
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

// Shuts only the write side, so reads still receive the answer.
void TestConnection::finish_sending() {
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_WR);
}

// Loops because send may write fewer bytes than asked; MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE.
void TestConnection::send(std::string_view raw) {
  while (!raw.empty()) {
    const ssize_t n = ::send(impl_->fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
}

TestResponse TestConnection::read_header() {
  TestResponse r;
  auto status_line = impl_->line();
  if (!status_line) {
    ADD_FAILURE() << "connection ended before a response";
    return r;
  }
  // "HTTP/1.1 200 OK"
  const auto sp = status_line->find(' ');
  // atoi stops at the next space, so "HTTP/1.1 404 Not Found" gives 404; a line with no space
  // leaves status at 0.
  if (sp != std::string::npos) r.status = static_cast<unsigned>(std::atoi(status_line->c_str() + sp + 1));
  const bool http10 = status_line->starts_with("HTTP/1.0");
  for (;;) {
    auto l = impl_->line();
    if (!l) {
      ADD_FAILURE() << "connection ended inside a response header";
      return r;
    }
    if (l->empty()) break;
    const auto colon = l->find(':');
    std::string name = l->substr(0, colon);
    // A line without a colon becomes a field named by the whole line, with an empty value.
    std::string value = colon == std::string::npos ? std::string() : l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  const auto conn = r.header("connection");
  // HTTP/1.0 keeps the connection only with "Connection: keep-alive"; HTTP/1.1 keeps it unless
  // "Connection: close".
  r.keep_alive = http10 ? (conn && iequals(*conn, "keep-alive")) : !(conn && iequals(*conn, "close"));
  return r;
}

std::optional<std::string> TestConnection::read_chunk() {
  for (;;) {
    auto size_line = impl_->line();
    if (!size_line) return std::nullopt;
    // Reads hex digits and stops at anything else, so "1a;ext" gives 26.
    const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
    // A zero size marks the last chunk only when the line starts with '0'; a blank or non-hex line
    // also gives 0 but ends reading without setting last_chunk.
    if (size == 0 && !size_line->empty() && (*size_line)[0] == '0') {
      impl_->last_chunk = impl_->line().has_value();  // the empty line after the last chunk
      return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    std::string data;
    if (!impl_->take(size, data)) return std::nullopt;
    // Consumes the CRLF after the data, without checking it.
    impl_->line();  // CRLF after the data
    return data;
  }
}

std::optional<std::string> TestConnection::read_chunks_until(std::string_view text) {
  std::string seen;
  // The search runs over the joined text, so a marker split over chunks ("[DO" then "NE]") is
  // still found.
  while (seen.find(text) == std::string::npos) {
    std::optional<std::string> chunk = read_chunk();
    if (!chunk) return std::nullopt;
    seen += *chunk;
  }
  return seen;
}

bool TestConnection::saw_last_chunk() const { return impl_->last_chunk; }

TestResponse TestConnection::read_response() {
  TestResponse r = read_header();
  if (r.status == 0) return r;
  // These statuses carry no body, so reading stops after the header and the next response starts
  // right there.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  const auto te = r.header("transfer-encoding");
  const auto cl = r.header("content-length");
  if (te && iequals(*te, "chunked")) {
    while (auto c = read_chunk()) r.body += *c;
  } else if (cl) {
    if (!impl_->take(std::strtoul(cl->c_str(), nullptr, 10), r.body)) {
      ADD_FAILURE() << "connection ended inside a response body";
    }
  } else {
    // With neither chunked coding nor a length, the body runs until the peer closes or a read
    // times out.
    while (impl_->fill()) {
    }
    r.body = std::move(impl_->buf);
    impl_->buf.clear();
  }
  return r;
}

bool TestConnection::closed_by_peer() {
  // Unread bytes mean the peer is still sending, so it is not reported closed; otherwise one
  // blocking read decides, waiting up to the time-out on a silent open connection and keeping any
  // bytes it gets in buf.
  if (!impl_->buf.empty()) return false;
  return !impl_->fill();
}

TestResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body) {
  std::string raw;
  raw += method;
  raw += ' ';
  raw += target;
  raw += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // The caller's headers are copied as given, so a caller that adds its own Content-Length to a
  // non-empty body sends two.
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  TestConnection c(port);
  c.send(raw);
  return c.read_response();
}

}  // namespace morlith::testing
