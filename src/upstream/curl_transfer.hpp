// File: upstream/curl_transfer.hpp (internal to the upstream module)
//
// Transfer: one request in flight on a libcurl easy handle, with what its
// header and write callbacks collected (status, reason, headers, body bytes
// not yet handed out) and the coroutine waiting for news. Also the mapping
// of libcurl's result codes to the client's errors, with the URL's user and
// password kept out of the texts. The engine (curl_engine.hpp) drives the
// transfers.
//
// Example:
//   curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &curl::on_header);
//   curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
//   ...
//   if (!t->head_done) return std::unexpected(curl::send_error(*t, t->result));
//
// Thread safety: a transfer is touched only on its engine's executor.
#pragma once

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "upstream/client.hpp"

namespace morlith::upstream::curl {

// One request in flight. Touched only on the engine's executor (libcurl's
// callbacks run there too, inside curl_multi_socket_action()).
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  std::string url;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t pause_threshold = 0;

  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool head_done = false;

  std::string buffered;  // body bytes not yet handed out
  bool paused = false;
  bool in_multi = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  boost::asio::steady_timer* waiter = nullptr;  // the coroutine waiting for news

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (request_headers) curl_slist_free_all(request_headers);
  }

  void notify() const {
    if (waiter) waiter->cancel();
  }
};

// send_error(): the error of a request that got no answer head: kInvalidUrl,
// kTimeout, kTls or kConnect by libcurl's `code`.
[[nodiscard]] Error send_error(const Transfer& t, CURLcode code);

// body_error(): the error of a body that broke off (kTimeout or kBody).
[[nodiscard]] Error body_error(const Transfer& t, CURLcode code);

// cancelled_error(): the error of a request whose caller gave up.
[[nodiscard]] Error cancelled_error(const Transfer& t);

// libcurl's header and write callbacks; `user` is the Transfer. The write
// callback pauses the transfer once `pause_threshold` bytes wait unread.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_write(char* data, size_t size, size_t count, void* user);

}  // namespace morlith::upstream::curl
