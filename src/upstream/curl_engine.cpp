#include "upstream/curl_engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace morlith::upstream::curl {

constexpr long kBuffer = 4096 - 1;
constexpr long kStreamBuffer = 1024;

struct SocketWatch {
  SocketWatch(const asio::any_io_executor& ex, curl_socket_t fd, std::uint64_t gen)
      : descriptor(ex, fd), generation(gen) {}
  asio::posix::stream_descriptor descriptor;
  std::uint64_t generation;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool out_registered = false;  // the reactor watches it for writing too
};

// Clears a transfer's waiter when the waiting coroutine ends, however it
// ends; unless released, also removes the transfer.
struct WaitGuard {
  WaitGuard(Engine& e, std::shared_ptr<Transfer> t, bool remove) : engine(e), transfer(std::move(t)), remove(remove) {}
  ~WaitGuard() {
    transfer->waiter = nullptr;
    if (remove) engine.remove(*transfer);
  }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  Engine& engine;
  std::shared_ptr<Transfer> transfer;
  bool remove;
};

template <class F>
void Engine::drive(F&& f) {
  struct Scope {
    int& depth;
    explicit Scope(int& d) : depth(d) { ++depth; }
    ~Scope() { --depth; }
  };
  {
    Scope scope(driving_);
    f();
  }
  if (driving_ > 0) return;
  // A woken coroutine may drive libcurl itself, or close the engine's
  // last handle on the transfer; each is held until it has run.
  std::vector<std::shared_ptr<Transfer>> woken;
  woken.swap(woken_);
  for (std::size_t i = 0; i < woken.size(); ++i) {
    woken[i]->wake_queued = false;
    if (!woken[i]->waiter) continue;
    try {
      woken[i]->waiter->wake_now();
    } catch (...) {
      // What a coroutine's end throws goes to the lane, as it would from a
      // handler of its own; the others still get their news.
      for (std::size_t j = i + 1; j < woken.size(); ++j) {
        woken[j]->wake_queued = false;
        if (woken[j]->waiter) woken[j]->waiter->wake_later();
      }
      throw;
    }
  }
}

namespace {

Transfer* easy_transfer(CURL* easy) {
  char* p = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  return reinterpret_cast<Transfer*>(p);
}

// The body of a transfer, read from any lane. Bytes that came with the
// head, and the knowledge that the body has ended, are kept here, so that
// a small answer is read, and its transfer let go, without another trip to
// the engine's lane.
class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, Engine::Piece first)
      : engine_(std::move(engine)), t_(std::move(t)), ready_(std::move(first.data)), end_(first.end) {}
  ~CurlBody() override {
    if (end_) return;  // the engine let the finished transfer go already
    if (engine_->here()) {
      engine_->abandon(t_);
    } else {
      asio::post(engine_->executor, [e = engine_, t = t_] { e->abandon(t); });
    }
  }

  asio::awaitable<std::expected<std::optional<std::string>, Error>> read_some() override {
    if (failed_) {
      Error error = std::move(*failed_);
      failed_.reset();
      co_return std::unexpected(std::move(error));
    }
    if (!ready_.empty()) {
      std::string out;
      out.swap(ready_);
      co_return out;
    }
    if (end_) co_return std::nullopt;
    // On the engine's lane already (the usual case) the read needs no
    // wrapper coroutine, whose frame an open stream would hold meanwhile.
    std::expected<Engine::Piece, Error> piece;
    if (engine_->here()) {
      piece = co_await Engine::read(engine_, t_);
    } else {
      piece = co_await on_engine(engine_, Engine::read(engine_, t_));
    }
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    end_ = piece->end;
    if (piece->data.empty()) co_return std::nullopt;
    co_return std::move(piece->data);
  }

  // Not a coroutine on the engine's lane: the wait's frame is the engine's
  // alone. From another lane the wait also takes the piece, so that a piece
  // crosses between the lanes once each way, not twice.
  asio::awaitable<void> wait_ready() override {
    if (!ready_.empty() || end_ || failed_) return Body::wait_ready();
    if (engine_->here()) return Engine::wait(engine_, t_);
    return read_ahead();
  }

 private:
  asio::awaitable<void> read_ahead() {
    auto taken = co_await on_engine(engine_, Engine::wait_and_take(engine_, t_));
    if (!taken) co_return;  // cancelled: nothing taken
    auto& piece = *taken;
    if (!piece) {
      failed_ = std::move(piece.error());
      co_return;
    }
    end_ = piece->end;
    ready_ = std::move(piece->data);
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> t_;
  std::string ready_;
  bool end_;
  std::optional<Error> failed_;  // what a read ahead met, for the next read_some()
};

}  // namespace

std::expected<std::string, Error> pool_key(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  std::string key;
  if (uc == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  if (u) curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return std::unexpected(Error{Error::Kind::kInvalidUrl, send_error_message(url), curl_url_strerror(uc)});
  }
  return key;
}

Engine::Engine(asio::io_context& lane, CurlOptions options, std::shared_ptr<Pool> pool, std::size_t index)
    : context(&lane),
      executor(lane.get_executor()),
      index(index),
      options_(options),
      pool_(std::move(pool)),
      timer_(executor) {}

Engine::~Engine() {
  closing_ = true;
  for (auto& [easy, t] : transfers_) {
    if (t->in_multi) curl_multi_remove_handle(multi_, easy);
    t->in_multi = false;
  }
  transfers_.clear();
  for (auto& [fd, w] : sockets_) w->descriptor.release();
  sockets_.clear();
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
  spare_.clear();
  if (multi_) curl_multi_cleanup(multi_);  // closes pooled connections through on_close_socket()
}

bool Engine::init(std::string& error) {
  multi_ = curl_multi_init();
  if (!multi_) {
    error = "curl_multi_init failed";
    return false;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // The pool decides which idle connections stay (went_idle()); libcurl's
  // own limit, which closes the oldest idle connection of the cache, is
  // set out of reach.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L << 20);
  return true;
}

std::expected<PoolHost*, Error> Engine::host_for(const std::string& url) {
  if (url != last_url_ || !last_host_) {
    auto key = pool_key(url);
    if (!key) return std::unexpected(std::move(key.error()));
    last_host_ = &pool_->host(*key);
    last_url_ = url;
  }
  return last_host_;
}

void Engine::remove(Transfer& t) {
  if (t.in_multi) {
    curl_multi_remove_handle(multi_, t.easy);  // may close the connection (an unfinished transfer's)
    t.in_multi = false;
  }
  if (t.claimed) {
    t.claimed = false;
    drop_claim(*t.host);
  }
  for (const auto& [fd, id] : t.connections) {
    const auto it = connections_.find(fd);
    if (it == connections_.end() || it->second.id != id) continue;  // closed meanwhile
    if (--it->second.users == 0) went_idle(fd, it->second);
  }
  t.connections.clear();
  transfers_.erase(t.easy);
}

void Engine::went_idle(curl_socket_t fd, Connection& c) {
  if (closing_ || c.state != Connection::State::kBusy) return;
  if (pool_->keep(*c.host, index)) {
    c.state = Connection::State::kIdle;
    return;
  }
  c.state = Connection::State::kClosing;
  ::shutdown(fd, SHUT_RDWR);
}

void Engine::drop_claim(PoolHost& host) {
  if (!pool_->release_claim(host, index)) return;
  for (auto& [fd, c] : connections_) {
    if (c.host != &host || c.state != Connection::State::kIdle) continue;
    c.state = Connection::State::kClosing;
    pool_->closed_idle(host, index);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

void Engine::note_use(Transfer& t, curl_socket_t fd) {
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;  // not a connection (the resolver's)
  Connection& c = it->second;
  for (const auto& [used, id] : t.connections) {
    if (used == fd && id == c.id) return;
  }
  t.connections.emplace_back(fd, c.id);
  ++c.users;
  if (c.state == Connection::State::kIdle) {
    c.state = Connection::State::kBusy;
    pool_->reused(*c.host, index, t.claimed);
    t.claimed = false;
  }
}

int Engine::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    // A connection going idle stays registered with the reactor until
    // libcurl closes it; other sockets (the resolver's) are let go.
    if (self->connections_.contains(fd)) {
      self->park(fd);
    } else {
      self->forget(fd);
    }
    return 0;
  }
  if (auto* t = easy_transfer(easy)) self->note_use(*t, fd);
  auto& w = self->sockets_[fd];
  if (!w) {
    w = std::make_unique<SocketWatch>(self->executor, fd, ++self->generation_);
  } else if (w->out_registered && !(what & CURL_POLL_OUT)) {
    self->watch_reads_only(*w, fd);
  }
  w->what = what;
  self->arm(fd);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Engine*>(user);
  if (timeout_ms < 0) {
    self->deadline_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    self->deadline_.reset();
    if (!self->kick_pending_) {
      self->kick_pending_ = true;
      asio::post(self->executor, [weak = self->weak_from_this()] {
        if (auto e = weak.lock()) e->drive([&] { e->kick(); });
      });
    }
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->deadline_ = due;
  if (!self->armed_ || due < *self->armed_) self->arm_timer(due);
  return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point due) {
  armed_ = due;
  timer_.expires_at(due);
  timer_.async_wait([weak = weak_from_this(), due](boost::system::error_code ec) {
    auto e = weak.lock();
    if (!e || ec || e->armed_ != due) return;  // cancelled, or replaced by an earlier time
    e->armed_.reset();
    if (!e->deadline_) return;
    if (*e->deadline_ > std::chrono::steady_clock::now()) {
      e->arm_timer(*e->deadline_);
      return;
    }
    e->deadline_.reset();
    e->drive([&] { e->on_timeout(); });
  });
}

void Engine::kick() {
  if (!kick_pending_) return;
  kick_pending_ = false;
  on_timeout();
}

void Engine::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  check_done();
}

curl_socket_t Engine::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    Engine* self = t->engine;
    self->connections_.insert_or_assign(fd, Connection{++self->next_connection_, t->host});
  }
  return fd;
}

int Engine::on_close_socket(void* user, curl_socket_t fd) {
  auto* self = static_cast<Engine*>(user);
  self->forget(fd);
  if (const auto it = self->connections_.find(fd); it != self->connections_.end()) {
    if (it->second.state == Connection::State::kIdle) self->pool_->closed_idle(*it->second.host, self->index);
    self->connections_.erase(it);
  }
  return ::close(fd);
}

void Engine::park(curl_socket_t fd) {
  const auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  SocketWatch& w = *it->second;
  w.what = 0;
  w.reading = false;
  w.writing = false;
  w.generation = ++generation_;
  boost::system::error_code ignored;
  w.descriptor.cancel(ignored);
}

// Asio re-arms a descriptor with every event it has ever waited for each
// time a wait starts, and an edge-triggered socket that is writable then
// reports so at once: a socket that waited to write once (to connect)
// would report itself writable after each read of its answer. Registering
// it afresh drops the write interest.
void Engine::watch_reads_only(SocketWatch& w, curl_socket_t fd) {
  w.reading = false;
  w.writing = false;
  w.out_registered = false;
  w.generation = ++generation_;  // the cancelled waits' completions find a new generation
  boost::system::error_code ignored;
  w.descriptor.release();
  w.descriptor.assign(fd, ignored);
}

void Engine::forget(curl_socket_t fd) {
  const auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->descriptor.release();  // cancels its waits; libcurl owns the descriptor
  sockets_.erase(it);
}

void Engine::arm(curl_socket_t fd) {
  const auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  SocketWatch& w = *it->second;
  const auto gen = w.generation;
  if ((w.what & CURL_POLL_IN) && !w.reading) {
    w.reading = true;
    w.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak = weak_from_this(), fd, gen](boost::system::error_code ec) {
                              if (auto e = weak.lock()) e->on_ready(fd, gen, CURL_CSELECT_IN, ec);
                            });
  }
  if ((w.what & CURL_POLL_OUT) && !w.writing) {
    w.writing = true;
    w.out_registered = true;
    w.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                            [weak = weak_from_this(), fd, gen](boost::system::error_code ec) {
                              if (auto e = weak.lock()) e->on_ready(fd, gen, CURL_CSELECT_OUT, ec);
                            });
  }
}

void Engine::on_ready(curl_socket_t fd, std::uint64_t gen, int direction, boost::system::error_code ec) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second->generation != gen) return;  // a stale wait
  (direction == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
  if (ec) return;
  drive([&] {
    int running = 0;
    curl_multi_socket_action(multi_, fd, direction, &running);
    check_done();
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->generation == gen) arm(fd);
  });
}

void Engine::wake(Transfer& t) {
  if (!t.waiter) return;
  if (driving_ == 0) {
    t.waiter->wake_later();
    return;
  }
  if (t.wake_queued) return;
  t.wake_queued = true;
  woken_.push_back(t.shared_from_this());
}

void Transfer::notify() {
  if (engine) engine->wake(*this);
}

void Engine::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const auto it = transfers_.find(msg->easy_handle);
    if (it == transfers_.end()) continue;
    const std::shared_ptr<Transfer> t = it->second;
    t->finished = true;
    t->result = msg->data.result;
    if (t->result == CURLE_OK && !t->head_done) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<unsigned>(code);
      if (t->reason.empty()) t->reason = std::string(canonical_reason(t->status));
      t->head_done = true;
    }
    remove(*t);
    // The finished transfer needs its handle no more (its results are in
    // the Transfer): keep the handle for the next request.
    if (spare_.size() < kSpareHandles) spare_.push_back(std::exchange(t->easy, nullptr));
    t->notify();
  }
}

std::expected<std::shared_ptr<Transfer>, Error> Engine::prepare(Request& request, PoolHost* host) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->pause_threshold = options_.pause_threshold;
  t->engine = this;
  t->pool = pool_;
  t->host = host;

  if (!spare_.empty()) {
    t->easy = spare_.back();
    spare_.pop_back();
    curl_easy_reset(t->easy);
  } else {
    t->easy = curl_easy_init();
  }
  if (!t->easy) return std::unexpected(Error{Error::Kind::kConnect, send_error_message(t->url), "curl_easy_init failed"});
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A 4 KB receive buffer instead of libcurl's 16 KB, and libcurl's least
  // for an event stream: each open transfer holds one for its whole life.
  // libcurl allocates one byte more than it is told, so the larger size is
  // one byte short of 4 KB; 1 KB is the least libcurl takes.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, request.streamed ? kStreamBuffer : kBuffer);
  // Idle pooled connections never expire by age (a century stands for never).
  constexpr long kNoIdleExpiry = 100L * 365 * 24 * 3600;
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   options_.max_idle_age.count() > 0 ? static_cast<long>(options_.max_idle_age.count()) : kNoIdleExpiry);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  const std::string& method = request.method;
  const bool sends_body = !t->body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    if (method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }

  bool has_content_type = false;
  for (const Header& h : request.headers) {
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": " + h.value;
    t->request_headers = curl_slist_append(t->request_headers, line.c_str());
    if (h.name.size() == 12 && curl_strnequal(h.name.c_str(), "content-type", 12)) has_content_type = true;
  }
  if (sends_body) {
    t->request_headers = curl_slist_append(t->request_headers, "Expect:");
    if (!has_content_type) t->request_headers = curl_slist_append(t->request_headers, "Content-Type:");
  }
  if (t->request_headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);
  return t;
}

asio::awaitable<std::expected<Response, Error>> Engine::start(std::shared_ptr<Engine> self, Request request,
                                                              PoolHost* host, bool claimed) {
  auto prepared = self->prepare(request, host);
  if (!prepared) {
    if (claimed) self->drop_claim(*host);
    co_return std::unexpected(std::move(prepared.error()));
  }
  std::shared_ptr<Transfer> t = std::move(*prepared);
  t->claimed = claimed;

  self->transfers_.emplace(t->easy, t);
  const CURLMcode mc = curl_multi_add_handle(self->multi_, t->easy);
  if (mc != CURLM_OK) {
    self->remove(*t);
    co_return std::unexpected(Error{Error::Kind::kConnect, send_error_message(t->url), curl_multi_strerror(mc)});
  }
  t->in_multi = true;
  // libcurl asks to be driven at once after an add; doing it here rather
  // than on the next turn of the executor sends the request sooner. This
  // is also where libcurl takes an idle connection (note_use() hands the
  // claim back with it); a claim still held found none.
  self->kick();
  if (t->claimed) {
    t->claimed = false;
    self->drop_claim(*host);
  }

  Waiter wake(*self->context);
  t->waiter = &wake;
  WaitGuard guard(*self, t, true);
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(cancelled_error(*t));
    if (t->head_done || t->finished) break;
    co_await wake.wait(asio::use_awaitable);
  }
  if (!t->head_done) co_return std::unexpected(send_error(*t, t->result));
  release_sent_body(*t);

  guard.remove = false;  // the body owns the transfer from here
  Response response;
  response.status = t->status;
  response.reason = t->reason;
  response.headers = std::move(t->headers);
  response.body = std::make_unique<CurlBody>(self, t, self->take(*t));
  co_return response;
}

// Once the answer's head is in, libcurl no longer retries the request on a
// fresh connection; with all of the body sent it does not read it again, so
// a stream that stays open for minutes holds no copy of its request.
void Engine::release_sent_body(Transfer& t) {
  if (t.body.empty()) return;
  if (!t.finished) {
    curl_off_t sent = 0;
    if (t.easy == nullptr || curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK ||
        sent < static_cast<curl_off_t>(t.body.size())) {
      return;
    }
  }
  std::string().swap(t.body);
}

Engine::Piece Engine::take(Transfer& t) {
  Piece piece;
  piece.data.swap(t.buffered);
  if (t.paused && t.in_multi && !piece.data.empty()) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  // A finished transfer has left the multi handle and the engine's map
  // (check_done()); with everything taken, a clean end ends the body.
  piece.end = t.finished && t.result == CURLE_OK;
  return piece;
}

asio::awaitable<std::optional<std::expected<Engine::Piece, Error>>> Engine::wait_and_take(
    std::shared_ptr<Engine> self, std::shared_ptr<Transfer> t) {
  co_await wait(self, t);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  co_return co_await read(std::move(self), std::move(t));  // does not wait now
}

asio::awaitable<std::expected<Engine::Piece, Error>> Engine::read(std::shared_ptr<Engine> self,
                                                                  std::shared_ptr<Transfer> t) {
  if (t->buffered.empty() && !t->finished) {
    co_await wait(self, t);
    // A wait ends early only when cancelled: the transfer goes with it.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      Error error = cancelled_error(*t);
      self->remove(*t);
      co_return std::unexpected(std::move(error));
    }
  }
  if (!t->buffered.empty() || t->result == CURLE_OK) co_return self->take(*t);
  co_return std::unexpected(body_error(*t, t->result));
}

asio::awaitable<void> Engine::wait(std::shared_ptr<Engine> self, std::shared_ptr<Transfer> t) {
  if (!t->buffered.empty() || t->finished) co_return;
  Waiter wake(*self->context);
  t->waiter = &wake;
  WaitGuard guard(*self, t, false);
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!t->buffered.empty() || t->finished) co_return;
    co_await wake.wait(asio::use_awaitable);
  }
}

}  // namespace morlith::upstream::curl
