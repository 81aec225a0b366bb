#include "upstream/curl_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One request in flight. Touched only on the engine's strand (libcurl's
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

  asio::steady_timer* waiter = nullptr;  // the coroutine waiting for news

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
  std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  const auto scheme_end = t.url.find("://");
  if (scheme_end != std::string::npos) {
    const auto start = scheme_end + 3;
    const auto end = t.url.find_first_of("/?#", start);
    const std::string authority = t.url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    if (at != std::string::npos) {
      const std::string userinfo = authority.substr(0, at);
      std::vector<std::string> secrets{userinfo};
      const auto colon = userinfo.find(':');
      if (colon != std::string::npos) {
        secrets.push_back(userinfo.substr(0, colon));
        secrets.push_back(userinfo.substr(colon + 1));
      }
      for (const auto& s : secrets) {
        if (s.empty()) continue;
        for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
          text.replace(pos, s.size(), "***");
        }
      }
    }
  }
  return text;
}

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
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
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
      t->status = code;
      if (i < rest.size()) t->reason = std::string(trim(rest.substr(i)));
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 && !t->head_done) {
      if (t->reason.empty()) t->reason = std::string(canonical_reason(t->status));
      t->head_done = true;
      t->notify();
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().value += ' ';
    t->headers.back().value += trim(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->head_done) {
    t->head_done = true;
    if (t->reason.empty()) t->reason = std::string(canonical_reason(t->status));
  }
  if (t->buffered.size() >= t->pause_threshold) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and delivers them again later
  }
  t->buffered.append(data, len);
  t->notify();
  return len;
}

struct SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t fd, std::uint64_t gen)
      : descriptor(strand, fd), generation(gen) {}
  asio::posix::stream_descriptor descriptor;
  std::uint64_t generation;
  int what = 0;
  bool reading = false;
  bool writing = false;
};

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// Drives one curl multi handle on a strand.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::io_context& io, CurlOptions options)
      : strand(asio::make_strand(io)), options_(options), timer_(strand) {}

  ~Engine() {
    for (auto& [easy, t] : transfers_) {
      if (t->in_multi) curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
    }
    transfers_.clear();
    for (auto& [fd, w] : sockets_) w->descriptor.release();
    sockets_.clear();
    if (multi_) curl_multi_cleanup(multi_);  // closes pooled connections through on_close_socket()
  }

  [[nodiscard]] bool init(std::string& error) {
    multi_ = curl_multi_init();
    if (!multi_) {
      error = "curl_multi_init failed";
      return false;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_per_host);
    return true;
  }

  static asio::awaitable<std::expected<Response, Error>> start(std::shared_ptr<Engine> self, Request request);
  static asio::awaitable<std::expected<std::optional<std::string>, Error>> read(std::shared_ptr<Engine> self,
                                                                               std::shared_ptr<Transfer> t);

  // Removes an unfinished transfer (its body was dropped).
  void abandon(const std::shared_ptr<Transfer>& t) { remove(*t); }

  Strand strand;

 private:
  std::expected<std::shared_ptr<Transfer>, Error> prepare(Request& request);
  void remove(Transfer& t) {
    if (t.in_multi) {
      curl_multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
    }
    transfers_.erase(t.easy);
  }
  void note_host(const std::string& key) {
    if (hosts_.insert(key).second) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_per_host * static_cast<long>(hosts_.size()));
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& w = self->sockets_[fd];
    if (!w) w = std::make_unique<SocketWatch>(self->strand, fd, ++self->generation_);
    w->what = what;
    self->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto e = weak.lock()) {
        int running = 0;
        curl_multi_socket_action(e->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        e->check_done();
      }
    });
    return 0;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    static_cast<Engine*>(user)->forget(fd);
    return ::close(fd);
  }

  void forget(curl_socket_t fd) {
    const auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->descriptor.release();  // cancels its waits; libcurl owns the descriptor
    sockets_.erase(it);
  }

  void arm(curl_socket_t fd) {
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
      w.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                              [weak = weak_from_this(), fd, gen](boost::system::error_code ec) {
                                if (auto e = weak.lock()) e->on_ready(fd, gen, CURL_CSELECT_OUT, ec);
                              });
    }
  }

  void on_ready(curl_socket_t fd, std::uint64_t gen, int direction, boost::system::error_code ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->generation != gen) return;  // a stale wait
    (direction == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
    if (ec) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, direction, &running);
    check_done();
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->generation == gen) arm(fd);
  }

  void check_done() {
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
      t->notify();
    }
  }

  CurlOptions options_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::set<std::string> hosts_;
  std::uint64_t generation_ = 0;
};

class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t)
      : engine_(std::move(engine)), t_(std::move(t)) {}
  ~CurlBody() override {
    asio::post(engine_->strand, [e = engine_, t = t_] { e->abandon(t); });
  }

  asio::awaitable<std::expected<std::optional<std::string>, Error>> read_some() override {
    co_return co_await asio::co_spawn(engine_->strand, Engine::read(engine_, t_), asio::use_awaitable);
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> t_;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Client
  asio::awaitable<std::expected<Response, Error>> send(Request request) override {
    co_return co_await asio::co_spawn(engine_->strand, Engine::start(engine_, std::move(request)),
                                      asio::use_awaitable);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

std::expected<std::shared_ptr<Transfer>, Error> Engine::prepare(Request& request) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->pause_threshold = options_.pause_threshold;

  // Check the URL and learn its pool key.
  CURLU* u = curl_url();
  const CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, t->url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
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
    return std::unexpected(Error{Error::Kind::kInvalidUrl, send_error_message(t->url), curl_url_strerror(uc)});
  }

  t->easy = curl_easy_init();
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
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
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
  note_host(key);
  return t;
}

asio::awaitable<std::expected<Response, Error>> Engine::start(std::shared_ptr<Engine> self, Request request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto prepared = self->prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<Transfer> t = std::move(*prepared);

  asio::steady_timer wake(self->strand);
  t->waiter = &wake;
  self->transfers_.emplace(t->easy, t);
  const CURLMcode mc = curl_multi_add_handle(self->multi_, t->easy);
  if (mc != CURLM_OK) {
    t->waiter = nullptr;
    self->transfers_.erase(t->easy);
    co_return std::unexpected(Error{Error::Kind::kConnect, send_error_message(t->url), curl_multi_strerror(mc)});
  }
  t->in_multi = true;

  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      t->waiter = nullptr;
      self->remove(*t);
      co_return std::unexpected(cancelled_error(*t));
    }
    if (t->head_done || t->finished) break;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(kAwait);
  }
  t->waiter = nullptr;
  if (!t->head_done) co_return std::unexpected(send_error(*t, t->result));

  Response response;
  response.status = t->status;
  response.reason = t->reason;
  response.headers = std::move(t->headers);
  response.body = std::make_unique<CurlBody>(self, t);
  co_return response;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Engine::read(std::shared_ptr<Engine> self,
                                                                              std::shared_ptr<Transfer> t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (t->buffered.empty() && !t->finished) {
    asio::steady_timer wake(self->strand);
    t->waiter = &wake;
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        t->waiter = nullptr;
        self->remove(*t);
        co_return std::unexpected(cancelled_error(*t));
      }
      if (!t->buffered.empty() || t->finished) break;
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(kAwait);
    }
    t->waiter = nullptr;
  }
  if (!t->buffered.empty()) {
    std::string out;
    out.swap(t->buffered);
    if (t->paused && t->in_multi) {
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    co_return out;
  }
  if (t->result == CURLE_OK) co_return std::nullopt;
  co_return std::unexpected(body_error(*t, t->result));
}

}  // namespace

std::expected<ClientPtr, std::string> make_curl_client(asio::io_context& io, CurlOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_curl_init_result)));
  auto engine = std::make_shared<Engine>(io, options);
  std::string error;
  if (!engine->init(error)) return std::unexpected(error);
  return std::make_shared<CurlClient>(std::move(engine));
}

}  // namespace morlith::upstream
