#include "http/event_stream_writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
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

// Writes an event stream. A pump coroutine pulls the source one event at a
// time and writes each as a chunk; the writer itself (run()) sends a
// keep-alive comment after each quiet interval, watches the socket so that
// a client that goes away cancels the pump's pending pull, and notices the
// server's stop. Everything here runs on the connection's lane; the
// completion handlers below only set flags and wake a coroutine.
//
// The pump writes each chunk straight to the socket when it fits (the usual
// case), and pulls the next event at once: an event costs no trip through
// the lane's queue beyond the one that brings it from the upstream.
class EventStreamWriter {
 public:
  EventStreamWriter(Wire& wire, beast::flat_buffer& buffer, EventSourcePtr source, const ServerOptions& options)
      : wire_(wire),
        buffer_(buffer),
        source_(std::move(source)),
        options_(options),
        wake_(wire.socket.get_executor()),
        keep_alive_(wire.socket.get_executor()) {}

  // Returns whether the connection is still usable afterwards. `stopped`:
  // the server has stopped already, so the source is not pulled at all.
  asio::awaitable<bool> run(bool stopped) {
    error_code ignored;
    wire_.socket.non_blocking(true, ignored);  // for the pump's direct writes
    start_watch();
    last_write_ = Clock::now();
    arm_keep_alive(last_write_ + options_.keep_alive_interval);
    server_stopping_ = stopped;
    if (stopped) {
      pump_done_ = true;
    } else {
      start_pump();
    }
    while (!pump_done_) {
      if ((client_gone_ || server_stopping_) && !pump_cancelled_) {
        pump_cancelled_ = true;
        pump_cancel_.emit(asio::cancellation_type::terminal);
      }
      if (quiet_ && !client_gone_ && !server_stopping_ && !pump_writing_) {
        quiet_ = false;
        keep_alive_writing_ = true;
        if (!co_await write_chunk(kKeepAliveComment)) client_gone_ = true;
        keep_alive_writing_ = false;
        wake_.cancel();  // a pump waiting to write goes on
        // A stop that came during the write (which it does not cut short).
        if (co_await cancelled()) server_stopping_ = true;
        continue;
      }
      // Woken by the pump's end, the watch, the keep-alive timer or a stop.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwait);
      if (co_await cancelled()) server_stopping_ = true;
    }
    // A pump that we cancelled may end in the cancellation's exception:
    // that is the stream's quiet end, not a failure.
    if (pump_error_ && !(pump_cancelled_ && is_cancellation(pump_error_))) log_source_failure();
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
    finished_ = true;
    keep_alive_.cancel();
    co_await stop_watch();
    source_.reset();
    co_return !client_gone_;
  }

 private:
  void start_pump() {
    auto ex = wire_.socket.get_executor();
    asio::co_spawn(ex, pump(),
                   asio::bind_cancellation_slot(pump_cancel_.slot(),
                                                asio::bind_executor(ex, [this](std::exception_ptr e) {
                                                  pump_done_ = true;
                                                  pump_error_ = e;
                                                  wake_.cancel();
                                                })));
  }

  // Pulls and writes events until the source ends, the client goes away or
  // the server stops. A write is never cut short by the pump's
  // cancellation: a stopping server still ends the stream on a whole chunk.
  asio::awaitable<void> pump() {
    while (!client_gone_ && !server_stopping_) {
      std::optional<std::string> event = co_await source_->next();
      if (!event || client_gone_) co_return;
      // While run() writes a keep-alive comment it does not wait on `wake_`:
      // the pump waits there for the write to end.
      while (keep_alive_writing_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kAwait);
      }
      pump_writing_ = true;
      const bool written = co_await write_chunk(*event);
      pump_writing_ = false;
      if (!written) {
        client_gone_ = true;
        co_return;
      }
    }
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

  // Writes `data` as one chunk: at once when the socket takes it whole, the
  // rest (if any) by an asynchronous write that the pump's cancellation
  // does not reach.
  asio::awaitable<bool> write_chunk(std::string_view data) {
    const auto chunk = bhttp::make_chunk(asio::buffer(data));
    error_code ec;
    const std::size_t sent = wire_.socket.write_some(chunk, ec);
    if (!ec && sent == beast::buffer_bytes(chunk)) {
      last_write_ = Clock::now();
      co_return true;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    beast::buffers_suffix<decltype(chunk)> rest(chunk);
    rest.consume(ec ? 0 : sent);
    Armed armed(wire_.watchdog, options_.io_timeout);
    auto [wec, n] = co_await asio::async_write(wire_.socket, rest,
                                               asio::bind_cancellation_slot(asio::cancellation_slot(), kAwait));
    last_write_ = Clock::now();
    co_return !wec;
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

  void log_source_failure() { log().error("event stream failed: {}", exception_text(pump_error_)); }

  Wire& wire_;
  beast::flat_buffer& buffer_;
  EventSourcePtr source_;
  const ServerOptions& options_;
  asio::steady_timer wake_;  // wakes run(), or the pump while run() writes a keep-alive comment
  asio::steady_timer keep_alive_;
  Clock::time_point last_write_;
  bool quiet_ = false;  // a keep-alive interval passed without a write
  bool finished_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>();  // watched by the keep-alive handler
  asio::cancellation_signal pump_cancel_;
  asio::cancellation_signal watch_cancel_;
  bool pump_done_ = false;
  bool pump_cancelled_ = false;
  bool pump_writing_ = false;
  bool keep_alive_writing_ = false;
  std::exception_ptr pump_error_;
  bool watching_ = false;
  bool watch_stopping_ = false;
  bool client_gone_ = false;
  bool server_stopping_ = false;  // the drain time ran out (or the stream ends at the stop)
};

}  // namespace

asio::awaitable<bool> write_event_stream(Wire& wire, beast::flat_buffer& buffer, EventSourcePtr source,
                                         const ServerOptions& options, bool stopped) {
  EventStreamWriter writer(wire, buffer, std::move(source), options);
  co_return co_await writer.run(stopped);
}

}  // namespace morlith::http::detail
