#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "common/exception_text.hpp"
#include "http/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "http/connection.hpp"

namespace morlith::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ConnectionControl;
using detail::log;

// How long connections cancelled at the end of the drain may take to say
// goodbye (an event stream's last event) before their sockets are closed.
constexpr std::chrono::milliseconds kFarewellGrace{1000};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io_, std::span<asio::io_context* const> lanes_, std::shared_ptr<const Router> router_,
       ServerOptions options_)
      : lanes(lanes_.begin(), lanes_.end()),
        router(std::move(router_)),
        options(options_),
        acceptor_strand(asio::make_strand(io_)),
        acceptor(acceptor_strand),
        drain_timer(acceptor_strand) {}

  std::vector<asio::io_context*> lanes;      // never empty
  std::size_t next_lane = 0;                 // on acceptor_strand
  std::function<bool(std::size_t)> preferred;  // set before listen()
  std::shared_ptr<const Router> router;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> acceptor_strand;
  tcp::acceptor acceptor;
  asio::steady_timer drain_timer;  // on acceptor_strand

  struct Open {
    std::shared_ptr<ConnectionControl> control;
    std::size_t lane;
  };

  mutable std::mutex mu;  // guards the members below
  std::unordered_map<std::uint64_t, Open> connections;
  std::vector<std::size_t> lane_load = std::vector<std::size_t>(lanes.size());  // open connections by lane
  std::uint64_t next_id = 0;
  // Set once, in shutdown() under `mu`, before any connection is told;
  // every connection reads it as it answers (ConnectionControl::stopping()).
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> on_stopped;
  std::atomic<bool> stopped_reported{false};

  // Waits for connections and takes each on the lane chosen for it at that
  // moment (accepting with a socket of that lane's).
  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      while (!ec) {
        const std::size_t lane = choose_lane();
        tcp::socket socket(lanes[lane]->get_executor());
        acceptor.accept(socket, ec);
        if (!ec) start_connection(std::move(socket), lane);
      }
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      log().error("accept failed: {}", ec.message());
      if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
        asio::steady_timer pause(acceptor_strand, std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // Where the next connection runs. A lane that holds what the connection's
  // requests will want (preferred(): an idle upstream connection) may take
  // one connection more than the least busy lanes: a client often opens a
  // second connection at once beside its first, and which of the two it
  // then uses is up to it. Among such lanes the least busy goes first, else
  // one of the least busy lanes, in turn (a lane has one thread, so its
  // plain executor keeps the connection's work in order).
  std::size_t choose_lane() {
    std::vector<std::size_t> load;
    {
      std::lock_guard lock(mu);
      load = lane_load;
    }
    const std::size_t least = *std::min_element(load.begin(), load.end());
    std::optional<std::size_t> first;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::size_t lane = (next_lane + i) % lanes.size();
      if (load[lane] == least && !first) first = lane;
      if (load[lane] > least + 1 || (chosen && load[*chosen] <= load[lane])) continue;
      if (preferred && preferred(lane)) chosen = lane;
    }
    return chosen ? *chosen : *first;
  }

  void start_connection(tcp::socket socket, std::size_t lane) {
    next_lane = lane + 1;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto control = std::make_shared<ConnectionControl>(socket.get_executor(), stopping);
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      if (stopping->load()) return;  // the socket closes here
      id = next_id++;
      connections.emplace(id, Open{control, lane});
      ++lane_load[lane];
    }
    auto ex = control->executor;
    asio::co_spawn(ex, detail::serve_connection(std::move(socket), router, options, control),
                   asio::bind_cancellation_slot(
                       control->cancel.slot(), [self = shared_from_this(), id](std::exception_ptr e) {
                         if (e) log().error("connection failed: {}", exception_text(e));
                         self->connection_closed(id);
                       }));
  }

  void connection_closed(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      if (const auto it = connections.find(id); it != connections.end()) {
        --lane_load[it->second.lane];
        connections.erase(it);
      }
      last = stopping->load() && connections.empty();
    }
    if (last) report_stopped();
  }

  void report_stopped() {
    if (stopped_reported.exchange(true)) return;
    asio::post(acceptor_strand, [self = shared_from_this()] {
      self->drain_timer.cancel();
      std::function<void()> cb;
      {
        std::lock_guard lock(self->mu);
        cb = std::move(self->on_stopped);
      }
      if (cb) cb();
    });
  }

  std::vector<std::shared_ptr<ConnectionControl>> snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ConnectionControl>> out;
    out.reserve(connections.size());
    for (auto& [id, c] : connections) out.push_back(c.control);
    return out;
  }

  void begin_shutdown(std::chrono::milliseconds drain) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const auto open = snapshot();
    if (open.empty()) {
      report_stopped();
      return;
    }
    // The stop flag is set already: whatever a connection answers from now
    // on says that it closes. What waits on the socket or on others learns
    // of the stop here, on the connection's own executor.
    for (const auto& c : open) {
      asio::post(c->executor, [c] {
        if (c->idle && c->socket) {
          boost::system::error_code ec;
          c->socket->cancel(ec);
        }
        // A stream that only waits on others ends now, with its last words.
        if (c->stream_ends_at_stop) c->cancel.emit(asio::cancellation_type::terminal);
      });
    }
    drain_timer.expires_after(drain);
    drain_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // everything closed in time
      // Cancel what is left; an open event stream then sends its last event
      // and ends its body. After a short grace the sockets close regardless.
      for (const auto& c : self->snapshot()) {
        asio::post(c->executor, [c] { c->cancel.emit(asio::cancellation_type::terminal); });
      }
      self->drain_timer.expires_after(kFarewellGrace);
      self->drain_timer.async_wait([self](boost::system::error_code ec2) {
        if (ec2) return;  // everything closed during the grace
        for (const auto& c : self->snapshot()) {
          asio::post(c->executor, [c] {
            if (c->socket) {
              boost::system::error_code ignored;
              c->socket->close(ignored);
            }
          });
        }
        self->report_stopped();
      });
    });
  }
};

Server::Server(asio::io_context& io, std::span<asio::io_context* const> lanes, std::shared_ptr<const Router> router,
               ServerOptions options) {
  if (lanes.empty()) throw std::invalid_argument("http::Server needs at least one lane");
  impl_ = std::make_shared<Impl>(io, lanes, std::move(router), options);
}

Server::~Server() = default;

std::expected<std::uint16_t, std::error_code> Server::listen(std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(std::error_code(ec));
  const tcp::endpoint endpoint(addr, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // the accept loop takes what is waiting, then waits
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(std::error_code(ec));
  }
  const auto bound = acceptor.local_endpoint(ec).port();
  asio::co_spawn(impl_->acceptor_strand, impl_->accept_loop(), [](std::exception_ptr e) {
    if (e) log().error("accept loop failed: {}", exception_text(e));
  });
  return bound;
}

void Server::prefer_lanes(std::function<bool(std::size_t lane)> preferred) {
  impl_->preferred = std::move(preferred);
}

void Server::shutdown(std::chrono::milliseconds drain, std::function<void()> on_stopped) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping->exchange(true)) return;
    impl_->on_stopped = std::move(on_stopped);
  }
  asio::post(impl_->acceptor_strand, [self = impl_, drain] { self->begin_shutdown(drain); });
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace morlith::http
