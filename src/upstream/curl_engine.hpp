// File: upstream/curl_engine.hpp (internal to the upstream module)
//
// Engine: drives one libcurl multi handle on one lane's executor. libcurl's
// socket and timer callbacks become Asio waits; finished transfers wake
// the coroutine waiting for them. The engine keeps the connections it
// opened in its multi handle's cache and tells the client's pool
// (curl_pool.hpp) which of them are idle, so that requests from any lane
// can be sent through it to use them, and closes a connection that goes
// idle while the pool holds enough idle ones to its host. The client
// (curl_client.cpp) holds one engine per lane and sends each request
// through one of them with on_engine().
//
// Example:
//   auto engine = std::make_shared<curl::Engine>(lane, options, pool, 0);
//   if (std::string error; !engine->init(error)) return fail(error);
//   auto host = engine->host_for(request.url);
//   auto response = co_await curl::on_engine(engine, curl::Engine::start(engine, std::move(request), *host, false));
//
// Thread safety: an engine's members are touched only on its executor;
// here(), context, executor and index may be read from any thread.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/curl_client.hpp"
#include "upstream/curl_pool.hpp"
#include "upstream/curl_transfer.hpp"
#include "upstream/on_lane.hpp"

namespace morlith::upstream::curl {

namespace asio = boost::asio;

// pool_key()
//
// The pool key of `url` ("scheme://host:port", the port filled in from the
// scheme); fails with kInvalidUrl when libcurl cannot parse the URL.
[[nodiscard]] std::expected<std::string, Error> pool_key(const std::string& url);

struct SocketWatch;
struct WaitGuard;

// Drives one curl multi handle on a lane's own executor (one thread); a
// caller already on that lane runs the engine's coroutines inline.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::io_context& lane, CurlOptions options, std::shared_ptr<Pool> pool, std::size_t index);

  ~Engine();

  // Whether the calling thread may run this engine's coroutines inline.
  [[nodiscard]] bool here() const { return context->get_executor().running_in_this_thread(); }

  [[nodiscard]] bool init(std::string& error);

  // host_for()
  //
  // The pool's entry for the host of `url` (the last URL's is remembered);
  // fails as pool_key(). On the engine's executor.
  [[nodiscard]] std::expected<PoolHost*, Error> host_for(const std::string& url);

  // Body bytes handed out at once, and whether the body ended with them
  // (the transfer finished cleanly and nothing is left): the reader then
  // needs no further trip to the engine.
  struct Piece {
    std::string data;
    bool end = false;
  };

  // On the engine's executor. `start` hands back the status and headers,
  // with the body bytes that came with them; `read` the next body bytes
  // (empty data only at the end). Both stop at the caller's cancellation.
  // `host` is the pool's entry for the request's URL; `claimed` tells that
  // the pool promised the request one of this engine's idle connections
  // (start() hands the claim back in every case).
  static asio::awaitable<std::expected<Response, Error>> start(std::shared_ptr<Engine> self, Request request,
                                                               PoolHost* host, bool claimed);
  static asio::awaitable<std::expected<Piece, Error>> read(std::shared_ptr<Engine> self, std::shared_ptr<Transfer> t);
  // Returns once `read` would not wait, or at the caller's cancellation
  // (which the next `read` reports); takes nothing.
  static asio::awaitable<void> wait(std::shared_ptr<Engine> self, std::shared_ptr<Transfer> t);
  // Waits as `wait` does, then takes what `read` would return; nothing
  // when cancelled, and the transfer stays as it was.
  static asio::awaitable<std::optional<std::expected<Piece, Error>>> wait_and_take(std::shared_ptr<Engine> self,
                                                                                   std::shared_ptr<Transfer> t);

  // wake()
  //
  // Transfer::notify(): wakes the coroutine waiting for news of `t`, if
  // any, at once when libcurl was driven from a handler of the engine's
  // own (see drive()), else through the lane's queue.
  void wake(Transfer& t);

  // Removes an unfinished transfer (its body was dropped).
  void abandon(const std::shared_ptr<Transfer>& t) { remove(*t); }

  asio::io_context* const context;
  const asio::any_io_executor executor;
  const std::size_t index;  // in the pool's counts

 private:
  friend struct WaitGuard;

  // A connection socket opened through on_open_socket(), until libcurl
  // closes it.
  struct Connection {
    std::uint64_t id;
    PoolHost* host;
    long users = 0;  // transfers in the multi handle that have used it
    enum class State { kBusy, kIdle, kClosing } state = State::kBusy;
  };

  std::expected<std::shared_ptr<Transfer>, Error> prepare(Request& request, PoolHost* host);
  // The bytes `t` has buffered, taken: resumes a paused transfer.
  Piece take(Transfer& t);
  // Frees the request body of `t` once libcurl needs it no more.
  static void release_sent_body(Transfer& t);
  void remove(Transfer& t);

  // The transfer's connection `fd` has no transfer left: counted idle by
  // the pool, or, when the pool has enough idle connections to its host,
  // shut down. libcurl has no call to close one cached connection; once
  // its socket is shut down the peer sees the close at once and libcurl
  // drops the connection the next time it looks at it.
  void went_idle(curl_socket_t fd, Connection& c);

  // Hands back a claim on an idle connection to `host` that no connection
  // answered; when that leaves one idle connection too many, shuts one of
  // this engine's down.
  void drop_claim(PoolHost& host);

  // Records that `t` uses connection `fd`; an idle connection taken again
  // is handed back to the pool's count (with the transfer's claim).
  void note_use(Transfer& t, curl_socket_t fd);

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);

  // libcurl's timer. A due time of now runs on the next turn of the
  // executor; a later one is kept in `deadline_` and the Asio timer is only
  // re-armed when the new due time comes before the armed one (when an
  // earlier armed time fires it re-arms for the deadline), so the frequent
  // moves of libcurl's timer rarely reach the kernel's timer.
  static int on_timer(CURLM*, long timeout_ms, void* user);

  void arm_timer(std::chrono::steady_clock::time_point due);

  // Runs libcurl's due timer action unless that already happened since it
  // was asked for.
  void kick();

  void on_timeout();

  // Connection sockets are opened and closed through these two, so that
  // their reactor registration can outlive a transfer: libcurl closes
  // every socket it opened here through on_close_socket().
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address);

  static int on_close_socket(void* user, curl_socket_t fd);

  // Stops watching `fd` but keeps it registered; completions of the
  // cancelled waits find a new generation and do nothing.
  void park(curl_socket_t fd);

  void forget(curl_socket_t fd);

  // Registers `fd` with the reactor again, for reading only.
  void watch_reads_only(SocketWatch& w, curl_socket_t fd);

  void arm(curl_socket_t fd);

  void on_ready(curl_socket_t fd, std::uint64_t gen, int direction, boost::system::error_code ec);

  // Where libcurl is driven from a handler of the engine's own (a socket
  // event, the timer, a queued kick), the coroutines that its callbacks
  // woke run at once, after libcurl has returned and the engine is done
  // with its state (drive()); elsewhere (a coroutine that drives libcurl
  // itself) they are queued on the lane. wake() is Transfer::notify().
  template <class F>
  void drive(F&& f);

  void check_done();

  CurlOptions options_;
  std::shared_ptr<Pool> pool_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's due time
  std::optional<std::chrono::steady_clock::time_point> armed_;     // timer_'s
  bool kick_pending_ = false;
  int driving_ = 0;                                // drive() scopes open
  std::vector<std::shared_ptr<Transfer>> woken_;  // to wake once they close
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  std::unordered_map<curl_socket_t, Connection> connections_;
  std::uint64_t next_connection_ = 0;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::string last_url_;           // of the last request with a valid URL
  PoolHost* last_host_ = nullptr;  // its host
  bool closing_ = false;
  std::uint64_t generation_ = 0;
  // Easy handles of finished transfers, reset and used again for the next
  // ones: making and freeing a handle (5 KB and its setup) for each request
  // costs more than resetting one. A few only, so a burst of streams does
  // not leave its handles behind.
  static constexpr std::size_t kSpareHandles = 4;
  std::vector<CURL*> spare_;
};

// Runs `inner` on the engine's executor: inline when the caller is already
// on the engine's lane, else spawned there.
template <class T>
asio::awaitable<T> on_engine(const std::shared_ptr<Engine>& engine, asio::awaitable<T> inner) {
  return on_lane(*engine->context, std::move(inner));
}

}  // namespace morlith::upstream::curl
