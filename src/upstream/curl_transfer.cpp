/*
 * Maps libcurl result codes to the client's error kinds and texts, blanking the URL's user and
 * password in libcurl's message. The header and write callbacks fill a Transfer: the header
 * callback parses status lines, fields and folded lines and notifies once the final head ends, and
 * the write callback buffers body bytes and pauses the transfer once enough wait unread.
 */
#include "upstream/curl_transfer.hpp"

#include <string_view>

#include "common/ascii.hpp"
#include "common/url_text.hpp"

namespace morlith::upstream::curl {
namespace {

// Only these codes count as TLS failures; send_error() maps every other code it does not name to
// kConnect.
bool is_tls_error(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// libcurl's description of a failure, with the URL's user and password
// blanked out should they appear in it.
std::string describe(const Transfer& t, CURLcode code) {
  // libcurl's detailed error buffer is preferred when it holds text, else the generic text for the
  // code.
  std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  const std::string_view userinfo = url_userinfo(t.url);
  if (!userinfo.empty()) {
    // The whole "user:password" goes first, so it becomes one "***"; then the user and the
    // password alone.
    std::vector<std::string_view> secrets{userinfo};
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      secrets.push_back(userinfo.substr(0, colon));
      secrets.push_back(userinfo.substr(colon + 1));
    }
    for (std::string_view s : secrets) {
      if (s.empty()) continue;
      // The search resumes after the inserted "***", so a secret that matches inside the mask
      // cannot loop forever.
      for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
        text.replace(pos, s.size(), "***");
      }
    }
  }
  return text;
}

}  // namespace

Error send_error(const Transfer& t, CURLcode code) {
  Error::Kind kind = Error::Kind::kConnect;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = Error::Kind::kInvalidUrl;
  else if (code == CURLE_OPERATION_TIMEDOUT) kind = Error::Kind::kTimeout;
  else if (is_tls_error(code)) kind = Error::Kind::kTls;
  return Error{kind, send_error_message(t.url), describe(t, code)};
}

Error body_error(const Transfer& t, CURLcode code) {
  return Error{code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kBody,
               body_error_message(), describe(t, code)};
}

Error cancelled_error(const Transfer& t) {
  return Error{Error::Kind::kCancelled, send_error_message(t.url), "request cancelled"};
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: interim (1xx) answers come before the final one.
    t->headers.clear();
    t->reason.clear();
    t->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      unsigned code = 0;
      std::size_t i = 0;
      // For "HTTP/1.1 204 No Content", rest is "204 No Content": status 204, reason "No Content".
      // Without a space the status stays 0.
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
      t->status = code;
      if (i < rest.size()) t->reason = std::string(trim(rest.substr(i)));
    }
    return len;
  }
  if (line.empty()) {
    // Blank lines after 1xx blocks are passed over; head_done keeps a later blank line, such as
    // after trailers, from notifying again.
    if (t->status >= 200 && !t->head_done) {
      if (t->reason.empty()) t->reason = std::string(canonical_reason(t->status));
      t->head_done = true;
      t->notify();
    }
    return len;
  }
  // A line starting with space or tab continues the previous field's value, joined by one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().value += ' ';
    t->headers.back().value += trim(line);
    return len;
  }
  const auto colon = line.find(':');
  // A line without a colon is dropped.
  if (colon != std::string_view::npos) {
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // Body bytes mark the head done if the header callback has not done so.
  if (!t->head_done) {
    t->head_done = true;
    if (t->reason.empty()) t->reason = std::string(canonical_reason(t->status));
  }
  // Checked before appending, so the buffer can pass the threshold by one chunk: with 16384,
  // buffered 10000 and a 16384-byte chunk it grows to 26384 and the next call pauses. paused tells
  // the engine to resume the transfer once bytes are taken.
  if (t->buffered.size() >= t->pause_threshold) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and delivers them again later
  }
  t->buffered.append(data, len);
  t->notify();
  return len;
}

}  // namespace morlith::upstream::curl
