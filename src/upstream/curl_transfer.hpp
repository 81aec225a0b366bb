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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upstream/client.hpp"
#include "upstream/waiter.hpp"

namespace morlith::upstream::curl {

class Engine;
class Pool;
struct PoolHost;

// One request in flight. Touched only on the engine's executor (libcurl's
// callbacks run there too, inside curl_multi_socket_action()).
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  std::string url;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t pause_threshold = 0;

  Engine* engine = nullptr;
  std::shared_ptr<Pool> pool;  // outlives the easy handle, which uses its share object
  PoolHost* host = nullptr;    // the pool's entry for the URL's host
  bool claimed = false;        // holds a claim on one of the engine's idle connections
  // The connections the transfer has used: socket and the engine's number
  // for that connection (a socket number can come back for a new one).
  std::vector<std::pair<curl_socket_t, std::uint64_t>> connections;

  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool head_done = false;

  std::string buffered;  // body bytes not yet handed out
  bool paused = false;
  bool in_multi = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  Waiter* waiter = nullptr;  // the coroutine waiting for news
  bool wake_queued = false;  // in the engine's list of waiters to wake

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (request_headers) curl_slist_free_all(request_headers);
  }

  // Tells the waiting coroutine, if any, that there is news (through the
  // engine: Engine::wake()).
  void notify();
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
