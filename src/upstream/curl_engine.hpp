// File: upstream/curl_engine.hpp (internal to the upstream module)
//
// Engine: drives one libcurl multi handle on one lane's executor. libcurl's
// socket and timer callbacks become Asio waits; finished transfers wake
// the coroutine waiting for them; the connection cache keeps the busy
// connections and the engine's share of idle ones (PoolShare). The client
// (curl_client.cpp) holds one engine per lane and sends each request
// through one of them with on_engine().
//
// Example:
//   auto engine = std::make_shared<curl::Engine>(lane, options, pool);
//   if (std::string error; !engine->init(error)) return fail(error);
//   auto response = co_await curl::on_engine(engine, curl::Engine::start(engine, std::move(request)));
//
// Thread safety: an engine's members are touched only on its executor;
// here(), context and executor may be read from any thread.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "upstream/curl_client.hpp"
#include "upstream/curl_transfer.hpp"

namespace morlith::upstream::curl {

namespace asio = boost::asio;

// What the engines of one client share: the idle-connection budget and the
// hosts seen.
struct PoolShare {
  PoolShare(long per_host, std::size_t engines) : idle_per_host(per_host), engines(static_cast<long>(engines)) {}
  const long idle_per_host;
  const long engines;
  std::atomic<long> host_count{0};
  std::mutex mu;  // guards hosts
  std::set<std::string> hosts;

  // Idle connections one engine may keep: its part of `idle_per_host` per
  // host seen, and at least one.
  [[nodiscard]] long engine_share() const {
    const long budget = idle_per_host * std::max(1L, host_count.load(std::memory_order_relaxed));
    return std::max(1L, budget / engines);
  }
};

struct SocketWatch;
struct WaitGuard;

// Drives one curl multi handle on a lane's own executor (one thread); a
// caller already on that lane runs the engine's coroutines inline.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::io_context& lane, CurlOptions options, std::shared_ptr<PoolShare> pool);

  ~Engine();

  // Whether the calling thread may run this engine's coroutines inline.
  [[nodiscard]] bool here() const { return context->get_executor().running_in_this_thread(); }

  [[nodiscard]] bool init(std::string& error);

  // On the engine's executor. `start` hands back the status and headers;
  // `read` the next body bytes. Both stop at the caller's cancellation.
  static asio::awaitable<std::expected<Response, Error>> start(std::shared_ptr<Engine> self, Request request);
  static asio::awaitable<std::expected<std::optional<std::string>, Error>> read(std::shared_ptr<Engine> self,
                                                                               std::shared_ptr<Transfer> t);

  // Removes an unfinished transfer (its body was dropped).
  void abandon(const std::shared_ptr<Transfer>& t) { remove(*t); }

  asio::io_context* const context;
  const asio::any_io_executor executor;

 private:
  friend struct WaitGuard;

  std::expected<std::shared_ptr<Transfer>, Error> prepare(Request& request);
  void remove(Transfer& t);
  void note_host(const std::string& key);

  // libcurl closes the oldest idle connection when a finished transfer
  // returns its connection to a cache holding more than MAXCONNECTS
  // connections, busy ones included. Set to the busy count plus this
  // engine's share of idle connections, the cache keeps busy connections
  // however many there are and at most the share of idle ones.
  void update_limit();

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

  void arm(curl_socket_t fd);

  void on_ready(curl_socket_t fd, std::uint64_t gen, int direction, boost::system::error_code ec);

  void check_done();

  CurlOptions options_;
  std::shared_ptr<PoolShare> pool_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's due time
  std::optional<std::chrono::steady_clock::time_point> armed_;     // timer_'s
  bool kick_pending_ = false;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  std::unordered_set<curl_socket_t> connection_fds_;  // opened by on_open_socket(), not yet closed
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::set<std::string> hosts_;
  std::string last_url_;  // of the last request with a valid URL
  std::string last_key_;  // its pool key
  long busy_ = 0;   // transfers in the multi handle
  long limit_ = 0;  // MAXCONNECTS as last set
  bool closing_ = false;
  std::uint64_t generation_ = 0;
};

// Runs `inner` on the engine's executor: inline when the caller is already
// on the engine's lane, else spawned there.
template <class T>
asio::awaitable<T> on_engine(const std::shared_ptr<Engine>& engine, asio::awaitable<T> inner) {
  if (engine->here()) co_return co_await std::move(inner);
  co_return co_await asio::co_spawn(
      engine->executor,
      [](asio::awaitable<T> a) -> asio::awaitable<T> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await std::move(a);
      }(std::move(inner)),
      asio::use_awaitable);
}

}  // namespace morlith::upstream::curl
