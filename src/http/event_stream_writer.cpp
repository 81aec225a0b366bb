#include "http/event_stream_writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/exception_text.hpp"
#include "http/log.hpp"

namespace morlith::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// Bytes a client may send ahead (pipelining) while an event stream runs;
// beyond this the server stops watching the socket until the stream ends.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
// One read of the watch: small, as the buffer it grows lives as long as
// the stream, and a client rarely sends anything while a stream runs.
constexpr std::size_t kWatchPiece = 1024;
constexpr std::string_view kKeepAliveComment = ":\n\n";
using Clock = std::chrono::steady_clock;

// Writes an event stream: pulls the source one chunk at a time, sends a
// keep-alive comment after each quiet interval, watches the socket so that a
// client that goes away cancels the pending pull. Everything here runs on the
// connection's lane; the completion handlers below only set flags and wake
// the writer through `wake`.
class EventStreamWriter {
 public:
  EventStreamWriter(Wire& wire, beast::flat_buffer& buffer, EventSourcePtr source, const ServerOptions& options)
      : wire_(wire),
        buffer_(buffer),
        source_(std::move(source)),
        options_(options),
        wake_(wire.socket.get_executor()),
        keep_alive_(wire.socket.get_executor()) {}

  // Returns whether the connection is still usable afterwards.
  asio::awaitable<bool> run() {
    start_watch();
    last_write_ = Clock::now();
    arm_keep_alive(last_write_ + options_.keep_alive_interval);
    bool ok = true;
    for (;;) {
      start_pull();
      while (!pull_done_) {
        if ((client_gone_ || server_stopping_) && !pull_cancelled_) {
          pull_cancelled_ = true;
          pull_cancel_.emit(asio::cancellation_type::terminal);
        }
        if (quiet_ && !client_gone_ && !server_stopping_) {
          quiet_ = false;
          if (!co_await write_chunk(kKeepAliveComment)) client_gone_ = true;
          continue;
        }
        // Woken by the pull, the watch, the keep-alive timer or a stop.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kAwait);
        if (co_await cancelled()) server_stopping_ = true;
      }
      if (pull_error_) {
        // A pull that we cancelled may end in the cancellation's exception:
        // that is the stream's quiet end, not a failure.
        if (!(pull_cancelled_ && is_cancellation(pull_error_))) log_source_failure();
        break;
      }
      if (client_gone_ || !pull_value_) break;
      if (!co_await write_chunk(*pull_value_)) {
        client_gone_ = true;
        break;
      }
      if (server_stopping_ || co_await cancelled()) {
        server_stopping_ = true;
        break;
      }
    }
    if (server_stopping_ && !client_gone_) {
      // The server stops with the stream still open: tell the client why it
      // ends, then end the body properly.
      if (auto last = source_->on_server_stop()) {
        if (!co_await write_chunk(*last)) client_gone_ = true;
      }
    }
    if (!client_gone_) {
      Armed armed(wire_.watchdog, options_.io_timeout);
      auto [ec, n] = co_await asio::async_write(wire_.socket, bhttp::make_chunk_last(), kAwait);
      if (ec) client_gone_ = true;
    }
    ok = !client_gone_;
    finished_ = true;
    keep_alive_.cancel();
    co_await stop_watch();
    source_.reset();
    co_return ok && !client_gone_;
  }

 private:
  void start_pull() {
    pull_done_ = false;
    pull_value_.reset();
    pull_error_ = nullptr;
    auto ex = wire_.socket.get_executor();
    asio::co_spawn(ex, source_->next(),
                   asio::bind_cancellation_slot(
                       pull_cancel_.slot(),
                       asio::bind_executor(ex, [this](std::exception_ptr e, std::optional<std::string> v) {
                         pull_done_ = true;
                         pull_error_ = e;
                         pull_value_ = std::move(v);
                         wake_.cancel();
                       })));
  }

  // The watch waits until the socket is readable and only then reads, so
  // that no read buffer is held while the client sends nothing (the whole
  // stream, as a rule).
  void start_watch() {
    if (buffer_.size() >= kMaxReadAhead) return;
    watching_ = true;
    wire_.socket.async_wait(asio::socket_base::wait_read,
                            asio::bind_cancellation_slot(watch_cancel_.slot(), [this](error_code ec) {
                              if (ec) {
                                watch_ended(ec, 0);
                              } else {
                                read_watched();
                              }
                            }));
  }

  void read_watched() {
    wire_.socket.async_read_some(
        buffer_.prepare(kWatchPiece),
        asio::bind_cancellation_slot(watch_cancel_.slot(),
                                     [this](error_code ec, std::size_t n) { watch_ended(ec, n); }));
  }

  void watch_ended(error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);
      if (!watch_stopping_) start_watch();
    } else if (!watch_stopping_) {
      client_gone_ = true;
    }
    wake_.cancel();
  }

  asio::awaitable<void> stop_watch() {
    watch_stopping_ = true;
    if (watching_) watch_cancel_.emit(asio::cancellation_type::terminal);
    while (watching_) {
      wake_.expires_after(std::chrono::seconds(1));
      co_await wake_.async_wait(kAwait);
    }
  }

  asio::awaitable<bool> write_chunk(std::string_view data) {
    Armed armed(wire_.watchdog, options_.io_timeout);
    auto [ec, n] = co_await asio::async_write(wire_.socket, bhttp::make_chunk(asio::buffer(data)), kAwait);
    last_write_ = Clock::now();
    co_return !ec;
  }

  // The keep-alive timer runs apart from the waits above and is set again
  // only when it fires, once per quiet interval: setting a timer for each
  // chunk would reprogram the lane's timer (a system call) per event.
  void arm_keep_alive(Clock::time_point due) {
    keep_alive_.expires_at(due);
    keep_alive_.async_wait([this, alive = std::weak_ptr<void>(alive_)](error_code ec) {
      if (alive.expired() || ec || finished_) return;
      const auto quiet_until = last_write_ + options_.keep_alive_interval;
      const auto now = Clock::now();
      if (now < quiet_until) {
        arm_keep_alive(quiet_until);
        return;
      }
      quiet_ = true;
      wake_.cancel();
      arm_keep_alive(now + options_.keep_alive_interval);
    });
  }

  static bool is_cancellation(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      return error.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  void log_source_failure() { log().error("event stream failed: {}", exception_text(pull_error_)); }

  Wire& wire_;
  beast::flat_buffer& buffer_;
  EventSourcePtr source_;
  const ServerOptions& options_;
  asio::steady_timer wake_;
  asio::steady_timer keep_alive_;
  Clock::time_point last_write_;
  bool quiet_ = false;  // a keep-alive interval passed without a write
  bool finished_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>();  // watched by the keep-alive handler
  asio::cancellation_signal pull_cancel_;
  asio::cancellation_signal watch_cancel_;
  bool pull_done_ = false;
  bool pull_cancelled_ = false;
  std::optional<std::string> pull_value_;
  std::exception_ptr pull_error_;
  bool watching_ = false;
  bool watch_stopping_ = false;
  bool client_gone_ = false;
  bool server_stopping_ = false;  // the drain time ran out
};

}  // namespace

asio::awaitable<bool> write_event_stream(Wire& wire, beast::flat_buffer& buffer, EventSourcePtr source,
                                         const ServerOptions& options) {
  EventStreamWriter writer(wire, buffer, std::move(source), options);
  co_return co_await writer.run();
}

}  // namespace morlith::http::detail
