#include "upstream/plain_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// GCC 12 takes an optional in the parser's field handling for unset
// (a known false alarm of its flow analysis in Boost.Optional).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "runtime/lanes.hpp"
#include "upstream/on_lane.hpp"

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What one read from the socket takes at most: an event stream's events are
// small and each open stream holds its buffer while it waits.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kStreamReadSize = 1024;
// The longest head an upstream may send.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

// An answer's head and its body bytes as they are parsed.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the reader sets its own limit
    eager(true);
    headers.reserve(kUsualHeaders);
  }

  static constexpr std::size_t kUsualHeaders = 12;  // room enough for most answers' fields

  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;  // parsed and not yet handed out

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for a response
  }
  void on_response_impl(int code, boost::beast::string_view text, int, error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Idle connections of one client, shared by its lanes. Each lane keeps its
// own list per host, so that a lane taking and giving back its own
// connections contends with no other; a count per host across the lanes
// holds the limit. An idle socket stays registered with the lane that last
// used it; a request on another lane moves it over. No system call runs
// under a lock.
//
// A connection given back while the host has its share of idle ones is a
// surplus of its lane's: the lane's own requests take it first, and once
// the lane rests (runtime::at_rest()) it joins the pool if there is room by
// then, or closes. Under load a lane gives back and takes connections in
// bursts, and this keeps a burst of answers from closing the connections
// the next burst of requests would open again.
//
// Each idle socket waits on its lane to become readable: an idle
// connection that turns readable was closed by its peer (or sent something
// unasked), and leaves the pool at once, so that a request rarely meets a
// stale one. Taking a connection cancels its wait.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  struct Idle {
    std::unique_ptr<tcp::socket> socket;
    tcp protocol;  // kept so that moving it to another lane asks the system nothing
    Clock::time_point since;
    std::uint64_t serial = 0;  // names it to its readability wait
  };

  // The idle connections to one host ("http://host:port"). Lives as long as
  // its pool.
  struct Host {
    explicit Host(std::size_t lanes) : lanes(lanes) {}
    struct alignas(64) Lane {  // a cache line each: lanes touch their own
      std::mutex mu;
      std::vector<Idle> idle;     // the most recently used last
      std::vector<Idle> surplus;  // touched on the lane's thread only, without the lock
    };
    std::atomic<long> idle{0};  // across the lanes
    std::vector<Lane> lanes;
  };

  IdlePool(std::size_t lanes, long max_idle, std::chrono::seconds max_age)
      : lanes_(lanes), max_idle_(max_idle), max_age_(max_age) {}

  // The entry for `key`, made on first use.
  Host& host(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& entry = hosts_[key];
    if (!entry) entry = std::make_unique<Host>(lanes_);
    return *entry;
  }

  // An idle connection to `host` on lane `lane` (moved there when another
  // lane held it), alive as far as can be told without sending: the lane's
  // surplus first, then its own most recent, then the other lanes'. None
  // when there is none.
  std::optional<Idle> take(Host& host, std::size_t lane, asio::io_context& context) {
    for (auto& surplus = host.lanes[lane].surplus; !surplus.empty();) {
      Idle found = std::move(surplus.back());
      surplus.pop_back();
      if (usable(found)) return unwatched(std::move(found));
    }
    for (std::size_t i = 0; i < lanes_; ++i) {
      const std::size_t from = (lane + i) % lanes_;
      while (auto found = pop(host, from)) {
        if (!usable(*found)) continue;  // closed as it goes
        // Moving it to this lane cancels its wait on the other.
        if (from != lane) found->socket = move_to(*found->socket, found->protocol, context);
        else found = unwatched(std::move(*found));
        if (found->socket) return found;
      }
    }
    return std::nullopt;
  }

  // Keeps `socket` (on lane `lane`, whose io_context is `context`), done
  // with its answer, for the next request to `host`. When the pool holds its
  // share of idle connections to that host already, it is the lane's
  // surplus until the lane rests.
  void put(Host& host, std::size_t lane, asio::io_context& context, std::unique_ptr<tcp::socket> socket,
           tcp protocol) {
    Idle idle{std::move(socket), protocol, Clock::now(), next_serial_.fetch_add(1, std::memory_order_relaxed)};
    watch(host, lane, idle);
    if (keep(host, lane, idle)) return;
    auto& surplus = host.lanes[lane].surplus;
    surplus.push_back(std::move(idle));
    if (surplus.size() > 1) return;  // the lane settles them already
    runtime::at_rest(context, [weak = weak_from_this(), &host, lane] {
      if (auto self = weak.lock()) self->settle(host, lane);
    });
  }

  bool holds_idle(std::size_t lane) {
    std::lock_guard lock(mu_);
    for (const auto& [key, host] : hosts_) {
      Host::Lane& l = host->lanes[lane];
      std::lock_guard lane_lock(l.mu);
      if (!l.idle.empty()) return true;
    }
    return false;
  }

 private:
  // Waits for `idle`'s socket, on lane `lane`, to turn readable; then drops
  // it from the pool unless it was taken meanwhile.
  void watch(Host& host, std::size_t lane, const Idle& idle) {
    idle.socket->async_wait(tcp::socket::wait_read,
                            [weak = weak_from_this(), &host, lane, serial = idle.serial](error_code ec) {
                              if (ec) return;  // taken (cancelled), or closed with the pool
                              if (auto self = weak.lock()) self->drop(host, lane, serial);
                            });
  }

  // The connection `serial` of lane `lane`'s was closed by its peer while
  // idle: out of the pool, and closed (outside the lock). On the lane.
  void drop(Host& host, std::size_t lane, std::uint64_t serial) {
    const auto named = [serial](const Idle& i) { return i.serial == serial; };
    Host::Lane& l = host.lanes[lane];
    if (auto it = std::find_if(l.surplus.begin(), l.surplus.end(), named); it != l.surplus.end()) {
      Idle gone = std::move(*it);
      l.surplus.erase(it);
      return;
    }
    std::optional<Idle> gone;
    {
      std::lock_guard lock(l.mu);
      auto it = std::find_if(l.idle.begin(), l.idle.end(), named);
      if (it == l.idle.end()) return;  // taken meanwhile
      gone = std::move(*it);
      l.idle.erase(it);
      host.idle.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // `idle`, taken on its own lane, without its readability wait.
  static Idle unwatched(Idle idle) {
    error_code ignored;
    idle.socket->cancel(ignored);
    return idle;
  }

  // Adds `idle` to lane `lane`'s list for `host` if the host has fewer than
  // its share of idle connections; leaves it as it is otherwise.
  bool keep(Host& host, std::size_t lane, Idle& idle) {
    long n = host.idle.load(std::memory_order_relaxed);
    do {
      if (n >= max_idle_) return false;
    } while (!host.idle.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    Host::Lane& l = host.lanes[lane];
    std::lock_guard lock(l.mu);
    l.idle.push_back(std::move(idle));
    return true;
  }

  // The lane rests: its surplus connections to `host` join the pool where
  // there is room, and the others close.
  void settle(Host& host, std::size_t lane) {
    for (Idle& idle : std::exchange(host.lanes[lane].surplus, {})) (void)keep(host, lane, idle);
  }

  std::optional<Idle> pop(Host& host, std::size_t lane) {
    Host::Lane& l = host.lanes[lane];
    std::lock_guard lock(l.mu);
    if (l.idle.empty()) return std::nullopt;
    Idle out = std::move(l.idle.back());
    l.idle.pop_back();
    host.idle.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

  // Whether an idle connection can carry a request still: not past the age
  // limit, and the peer has neither closed it nor sent anything unasked.
  // One given back moments ago is taken without asking the system: under
  // load that is every request's connection, and its peer would have had to
  // close it within that moment.
  bool usable(const Idle& i) const {
    const auto idle_for = Clock::now() - i.since;
    if (max_age_.count() > 0 && idle_for >= max_age_) return false;
    if (idle_for < kJustReturned) return true;
    char c;
    const auto n = ::recv(i.socket->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The connection of `s` as a socket of `context`'s; null when it cannot
  // be moved (it is closed then).
  //
  // `s` belongs to another lane, whose thread may be working on it at the
  // same time: its readability wait is pending there, or its event has come
  // in and is on its way. Releasing it from this thread is safe:
  // - The lanes' io_contexts are made with concurrency hint 1, which keeps
  //   Asio's locks (only the "unsafe" hints drop them). release() takes the
  //   socket out of that lane's epoll set and its wait out of the queue under
  //   the socket's own reactor lock, and posts the aborted wait to that lane
  //   through its scheduler's locked queue, waking it. The handler then runs
  //   on its own lane and returns at once (operation_aborted).
  // - A wait that completed just before (the peer closed the connection)
  //   has its handler run on that lane: drop() looks for the connection under
  //   the lane list's lock, from which take() popped it before moving it, so
  //   it finds nothing and leaves it alone; a request on a closed connection
  //   then fails as any that meets a stale one does. Surplus lists are never
  //   taken from across lanes.
  // - The reactor's record of the socket goes back to that lane's pool of
  //   records, whose memory lives as long as the io_context. An event the
  //   lane picked up before the release finds the record without operations
  //   and does nothing; should a new socket of that lane have taken the
  //   record meanwhile, the event is a spurious readiness, which Asio meets
  //   on one thread too (a read retries; a watch ends early, and drops one
  //   idle connection that was healthy).
  // - usable() peeks with a plain recv(), and the old socket object, empty
  //   after release(), is destroyed here without touching the reactor.
  static std::unique_ptr<tcp::socket> move_to(tcp::socket& s, tcp protocol, asio::io_context& context) {
    error_code ec;
    const int fd = s.release(ec);
    if (ec) return nullptr;
    auto moved = std::make_unique<tcp::socket>(context);
    moved->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return moved;
  }

  static constexpr std::chrono::milliseconds kJustReturned{1};

  const std::size_t lanes_;
  const long max_idle_;
  const std::chrono::seconds max_age_;
  std::atomic<std::uint64_t> next_serial_{0};
  std::mutex mu_;  // guards hosts_
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts_;
};

// The parts of an "http://" URL a request needs.
struct Target {
  std::string host;  // as written in the URL (an IPv6 address keeps its brackets)
  std::string port;
  bool port_given = false;
  std::string path;  // path and query; "/" at least
  std::string key;   // the pool's key: "http://host:port"
  IdlePool::Host* pool_host = nullptr;  // the pool's entry for `key`
};

std::optional<Target> parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !iequals(u->scheme(), "http") || u->encoded_host().empty()) return std::nullopt;
  Target t;
  t.host = std::string(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6 && t.host.front() != '[') t.host = "[" + t.host + "]";
  t.port_given = u->has_port() && !u->port().empty();
  t.port = t.port_given ? std::string(u->port()) : "80";
  t.path = std::string(u->encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  t.key = "http://" + t.host + ":" + t.port;
  return t;
}

// One request and its answer, from sending the head to the body's end. Lives
// on its lane: every member is touched on the lane's thread.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(asio::io_context& lane, std::size_t lane_index, std::shared_ptr<IdlePool> pool, IdlePool::Host& host,
           std::string url, bool streamed)
      : lane(lane),
        lane_index(lane_index),
        pool(std::move(pool)),
        host(host),
        url(std::move(url)),
        read_size(streamed ? kStreamReadSize : kReadSize),
        deadline(lane) {}

  asio::io_context& lane;
  const std::size_t lane_index;
  const std::shared_ptr<IdlePool> pool;
  IdlePool::Host& host;  // lives as long as the pool
  const std::string url;
  const std::size_t read_size;
  asio::steady_timer deadline;
  std::unique_ptr<tcp::socket> socket;
  tcp protocol = tcp::v4();  // the socket's
  std::optional<ResponseParser> parser;
  std::string in;  // bytes received and not yet parsed
  bool head_request = false;
  bool timed_out = false;
  bool finished = false;  // the answer is complete; the connection is back in the pool or closed
  std::optional<Error> pending_error;  // met while waiting, reported by the next read

  // Starts the total time-out: when it runs out, the socket's operations
  // are cancelled and report it.
  void arm(Clock::duration total) {
    deadline.expires_after(total);
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished) return;
      self->timed_out = true;
      if (self->socket) {
        error_code ignored;
        self->socket->cancel(ignored);
      }
    });
  }

  void new_parser() {
    parser.emplace();
    if (head_request) parser->skip(true);
  }

  // Parses what has been received. An interim answer (1xx other than 101)
  // is passed over.
  error_code parse() {
    while (!in.empty() && !parser->is_done()) {
      error_code ec;
      const std::size_t used = parser->put(asio::buffer(in), ec);
      in.erase(0, used);
      if (ec == http::error::need_more) return {};
      if (ec) return ec;
      if (parser->is_header_done() && parser->status >= 100 && parser->status < 200 && parser->status != 101) {
        new_parser();
        continue;
      }
      if (used == 0) return {};
    }
    return {};
  }

  // Reads some bytes from the socket and parses them. The end of the stream
  // ends an answer that runs until the connection closes.
  asio::awaitable<error_code> receive() {
    if (timed_out) co_return asio::error::timed_out;  // ran out while nobody was reading
    const std::size_t old = in.size();
    in.resize_and_overwrite(old + read_size, [](char*, std::size_t n) { return n; });  // left as it is: read into
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(in.data() + old, read_size), kTuple);
    in.resize(old + n);
    if (ec == asio::error::eof && parser->is_header_done() && parser->need_eof()) {
      error_code end;
      parser->put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
    co_return parse();
  }

  // The answer is complete: the connection goes back to the pool when the
  // peer keeps it open, else it closes.
  void finish() {
    if (finished) return;
    const bool reusable = socket && parser && parser->is_done() && parser->keep_alive() && in.empty();
    if (reusable) pool->put(host, lane_index, lane, std::move(socket), protocol);
    close();
    std::string().swap(in);
  }

  void close() {
    finished = true;
    deadline.cancel();
    drop_socket();
  }

  void drop_socket() {
    if (!socket) return;
    error_code ignored;
    socket->close(ignored);
    socket.reset();
  }

  // The error for `ec`, met before the head (kConnect) or in the body
  // (kBody); a time-out or a cancellation says so.
  Error error_for(const error_code& ec, Error::Kind kind) const {
    std::string message = kind == Error::Kind::kBody ? body_error_message() : send_error_message(url);
    if (timed_out) kind = Error::Kind::kTimeout;
    else if (ec == asio::error::operation_aborted) kind = Error::Kind::kCancelled;
    return Error{kind, std::move(message), timed_out ? "the total time-out ran out" : ec.message()};
  }
};

class PlainBody final : public Body {
 public:
  explicit PlainBody(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}

  ~PlainBody() override {
    if (x_->finished) return;
    // Not read to its end: the connection cannot be reused.
    if (x_->lane.get_executor().running_in_this_thread()) {
      x_->close();
    } else {
      asio::post(x_->lane, [x = x_] { x->close(); });
    }
  }

  asio::awaitable<std::expected<std::optional<std::string>, Error>> read_some() override {
    return on_lane(x_->lane, read_here(x_));
  }

  asio::awaitable<void> wait_ready() override { return on_lane(x_->lane, wait_here(x_)); }

  std::optional<std::expected<std::optional<std::string>, Error>> read_ready() override {
    if (!x_->lane.get_executor().running_in_this_thread()) return std::nullopt;
    return ready_piece(*x_);
  }

 private:
  // What a read gives without receiving: a pending error, a parsed piece,
  // the end, or the failure of a connection closed before the end; nothing
  // when it has to receive first.
  static std::optional<std::expected<std::optional<std::string>, Error>> ready_piece(Exchange& x) {
    using Piece = std::expected<std::optional<std::string>, Error>;
    if (x.pending_error) return Piece(std::unexpected(*std::exchange(x.pending_error, std::nullopt)));
    if (!x.parser->body.empty() || x.parser->is_done()) return Piece(take(x));
    if (x.finished) {
      return Piece(std::unexpected(Error{Error::Kind::kBody, body_error_message(), "the connection was closed"}));
    }
    return std::nullopt;
  }

  // Receives until a piece of the body is in or the answer has ended.
  // A cancelled wait leaves the exchange as it was when `keep` is set.
  static asio::awaitable<std::optional<Error>> fill(Exchange& x, bool keep) {
    while (x.parser->body.empty() && !x.parser->is_done() && !x.finished) {
      const error_code ec = co_await x.receive();
      if (!ec) continue;
      if (keep && ec == asio::error::operation_aborted && !x.timed_out) co_return std::nullopt;
      Error error = x.error_for(ec, Error::Kind::kBody);
      x.close();
      co_return error;
    }
    co_return std::nullopt;
  }

  static asio::awaitable<std::expected<std::optional<std::string>, Error>> read_here(std::shared_ptr<Exchange> x) {
    if (auto ready = ready_piece(*x)) co_return std::move(*ready);
    if (auto error = co_await fill(*x, false)) co_return std::unexpected(std::move(*error));
    co_return take(*x);
  }

  static asio::awaitable<void> wait_here(std::shared_ptr<Exchange> x) {
    if (!x->parser->body.empty() || x->finished || x->pending_error) co_return;
    // An error is kept for the next read_some(): it is reported there.
    if (auto error = co_await fill(*x, true)) x->pending_error = std::move(*error);
  }

  static std::optional<std::string> take(Exchange& x) {
    std::optional<std::string> piece;
    if (!x.parser->body.empty()) piece.emplace(std::exchange(x.parser->body, {}));
    if (x.parser->is_done()) x.finish();
    return piece;
  }

  std::shared_ptr<Exchange> x_;
};

class PlainClient final : public Client {
 public:
  PlainClient(std::vector<asio::io_context*> lanes, CurlOptions options)
      : lanes_(std::move(lanes)),
        options_(options),
        pool_(std::make_shared<IdlePool>(lanes_.size(), options.max_idle_per_host, options.max_idle_age)),
        last_target_(lanes_.size()) {}

  asio::awaitable<std::expected<Response, Error>> send(Request request) override {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      if (lanes_[i]->get_executor().running_in_this_thread()) return send_here(std::move(request), i);
    }
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
    return on_lane(*lanes_[i], send_here(std::move(request), i));
  }

  bool holds_idle_connection(std::size_t lane) const override { return pool_->holds_idle(lane); }

 private:
  asio::awaitable<std::expected<Response, Error>> send_here(Request request, std::size_t lane_index) {
    const std::shared_ptr<const Target> target = target_for(request.url, lane_index);
    if (!target) co_return std::unexpected(Error{Error::Kind::kInvalidUrl, send_error_message(request.url), "not an http URL"});
    for (const Header& h : request.headers) {
      if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
        co_return std::unexpected(
            Error{Error::Kind::kInvalidUrl, send_error_message(request.url), "a header holds a line break"});
      }
    }
    const std::string head = request_head(request, *target);
    asio::io_context& lane = *lanes_[lane_index];
    auto x = std::make_shared<Exchange>(lane, lane_index, pool_, *target->pool_host, std::move(request.url),
                                        request.streamed);
    x->head_request = request.method == "HEAD";
    x->arm(options_.total_timeout);
    // A reused connection the peer closed meanwhile may refuse the request
    // outright: when not a byte of it could be written, it goes once more on
    // a new connection. A request that went out is never sent again, as the
    // upstream may have run it: its failure is the caller's to retry.
    for (int attempt = 0;; ++attempt) {
      x->socket = nullptr;
      if (attempt == 0) {
        if (auto idle = pool_->take(x->host, lane_index, lane)) {
          x->socket = std::move(idle->socket);
          x->protocol = idle->protocol;
        }
      }
      const bool reused = x->socket != nullptr;
      if (!reused) {
        if (auto error = co_await connect(*x, *target)) co_return std::unexpected(std::move(*error));
      }
      x->new_parser();
      x->in.clear();
      const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request.body)};
      auto [wec, written] = co_await asio::async_write(*x->socket, out, kTuple);
      error_code ec = wec;
      while (!ec && !x->parser->is_header_done()) ec = co_await x->receive();
      if (!ec) break;
      const bool stale = reused && attempt == 0 && wec && written == 0 && !x->timed_out &&
                         ec != asio::error::operation_aborted;
      Error error = x->error_for(ec, Error::Kind::kConnect);
      x->drop_socket();
      if (!stale) co_return std::unexpected(std::move(error));
    }
    Response response;
    response.status = x->parser->status;
    response.reason = x->parser->reason.empty() ? std::string(canonical_reason(response.status))
                                                : std::move(x->parser->reason);
    response.headers = std::move(x->parser->headers);
    if (x->parser->is_done() && x->parser->body.empty()) x->finish();
    response.body = std::make_unique<PlainBody>(std::move(x));
    co_return response;
  }

  asio::awaitable<std::optional<Error>> connect(Exchange& x, const Target& target) {
    x.socket = std::make_unique<tcp::socket>(x.lane);
    std::string host = target.host;
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      const unsigned long port = std::strtoul(target.port.c_str(), nullptr, 10);
      if (port == 0 || port > 65535) co_return x.error_for(asio::error::invalid_argument, Error::Kind::kConnect);
      const tcp::endpoint peer(address, static_cast<unsigned short>(port));
      x.protocol = peer.protocol();
      auto [cec] = co_await x.socket->async_connect(peer, kTuple);
      ec = cec;
    } else {
      tcp::resolver resolver(x.lane);
      auto [rec, found] = co_await resolver.async_resolve(host, target.port, kTuple);
      ec = rec;
      if (!ec) {
        auto [cec, ep] = co_await asio::async_connect(*x.socket, found, kTuple);
        ec = cec;
        x.protocol = ep.protocol();
      }
    }
    if (ec) {
      Error error = x.error_for(ec, Error::Kind::kConnect);
      x.drop_socket();
      co_return error;
    }
    error_code ignored;
    x.socket->set_option(tcp::no_delay(true), ignored);
    x.socket->set_option(asio::socket_base::keep_alive(true), ignored);
    co_return std::nullopt;
  }

  static std::string request_head(const Request& request, const Target& target) {
    std::string head;
    head.reserve(128 + target.path.size() + request.headers.size() * 48);
    head += request.method;
    head += ' ';
    head += target.path;
    head += " HTTP/1.1\r\nHost: ";
    head += target.host;
    if (target.port_given) {
      head += ':';
      head += target.port;
    }
    head += "\r\nAccept: */*\r\n";
    for (const Header& h : request.headers) {
      head += h.name;
      head += h.value.empty() ? ":" : ": ";
      head += h.value;
      head += "\r\n";
    }
    const std::string& m = request.method;
    if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      head += "Content-Length: ";
      head += std::to_string(request.body.size());
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // The parts of `url` and its pool entry; null when it is not an
  // "http://" URL. Each lane remembers its last URL's, as most requests go
  // to one upstream. On lane `lane_index`.
  std::shared_ptr<const Target> target_for(const std::string& url, std::size_t lane_index) {
    LastTarget& last = last_target_[lane_index];
    if (last.target && last.url == url) return last.target;
    std::optional<Target> parsed = parse_target(url);
    if (!parsed) return nullptr;
    parsed->pool_host = &pool_->host(parsed->key);
    last.url = url;
    last.target = std::make_shared<const Target>(std::move(*parsed));
    return last.target;
  }

  struct LastTarget {
    std::string url;
    std::shared_ptr<const Target> target;
  };

  const std::vector<asio::io_context*> lanes_;
  const CurlOptions options_;
  const std::shared_ptr<IdlePool> pool_;
  std::vector<LastTarget> last_target_;  // by lane, each touched on its lane only
  std::atomic<std::size_t> next_{0};
};

// An "http://" URL without a user or password (libcurl sends those as
// basic authentication).
bool plain_url(std::string_view url) {
  if (url.size() < 8 || !iequals(url.substr(0, 7), "http://")) return false;
  const std::string_view authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
  return authority.find('@') == std::string_view::npos;
}

// Sends "http://" URLs through the plain client and the rest through
// libcurl.
class RoutingClient final : public Client {
 public:
  RoutingClient(ClientPtr plain, ClientPtr curl) : plain_(std::move(plain)), curl_(std::move(curl)) {}

  asio::awaitable<std::expected<Response, Error>> send(Request request) override {
    return (plain_url(request.url) ? plain_ : curl_)->send(std::move(request));
  }

  bool holds_idle_connection(std::size_t lane) const override {
    return plain_->holds_idle_connection(lane) || curl_->holds_idle_connection(lane);
  }

 private:
  ClientPtr plain_;
  ClientPtr curl_;
};

bool proxy_for_http() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

std::expected<ClientPtr, std::string> make_plain_client(std::span<asio::io_context* const> lanes,
                                                        CurlOptions options) {
  if (lanes.empty()) return std::unexpected(std::string("no lanes to run the upstream client on"));
  return std::make_shared<PlainClient>(std::vector<asio::io_context*>(lanes.begin(), lanes.end()), options);
}

std::expected<ClientPtr, std::string> make_client(std::span<asio::io_context* const> lanes, CurlOptions options) {
  auto curl = make_curl_client(lanes, options);
  if (!curl || proxy_for_http()) return curl;
  auto plain = make_plain_client(lanes, options);
  if (!plain) return plain;
  return std::make_shared<RoutingClient>(std::move(*plain), std::move(*curl));
}

}  // namespace morlith::upstream
