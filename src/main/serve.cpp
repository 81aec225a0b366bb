// Serving: the listener, the provider entry, the signal-triggered drain and
// the clean-up after a clean stop.

#include "main/serve.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "common/free_memory.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "jobs/background_jobs.hpp"
#include "main/log.hpp"
#include "main/logging.hpp"
#include "main/routes.hpp"
#include "main/state.hpp"
#include "runtime/lanes.hpp"
#include "upstream/client.hpp"
#include "zorov_config/zorov_config.hpp"

namespace morlith::startup {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kDrainLimit{30};
constexpr const char* kListenAddress = "127.0.0.1";

Error os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

// Raises the soft limit of open files to the hard limit: every open stream
// takes two descriptors (the client's connection and the upstream's), and
// the usual soft limit of 1024 would cap the gateway at about 500 streams.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    log().warn("could not raise the open-file limit from {}", static_cast<unsigned long long>(before));
  }
}

// Free memory the allocator holds beyond this goes back to the system at
// the next look, every kTrimPeriod: a request that needed much memory for
// a moment (a large expansion, a tool that flooded its output) would
// otherwise leave the process at its peak. Requests pay nothing for it.
constexpr std::size_t kKeepFree = 32 * 1048576;
constexpr std::chrono::seconds kTrimPeriod{2};

void trim_free_memory_every_period(asio::steady_timer& timer) {
  timer.expires_after(kTrimPeriod);
  timer.async_wait([&timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (free_memory_held() >= kKeepFree) release_free_memory();
    trim_free_memory_every_period(timer);
  });
}

// Runs the lanes while in scope. On destruction it stops them and lets
// them finish (Lanes::finish(): every handler they have ready runs, what
// is left pending is dropped), so that what is declared before it (the
// state, the router, the server) goes after the last work that uses it.
// After connections were abandoned at the drain limit (`abandoned`) the
// lanes are only stopped: that work ends with the process.
class Running {
 public:
  Running(runtime::Lanes& lanes, const bool& abandoned) : lanes_(lanes), abandoned_(abandoned) { lanes_.start(); }
  ~Running() {
    if (abandoned_) {
      lanes_.stop();
    } else {
      lanes_.finish();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  runtime::Lanes& lanes_;
  const bool& abandoned_;
};

// How long the background jobs told to stop at exit may take to end.
constexpr std::chrono::seconds kJobStopLimit{5};

// The background jobs are dropped at exit: each is told to stop and ends on
// its own lane, while the lanes still run; a job that ends within
// kJobStopLimit leaves its response failed ("the server is shutting
// down"). A job still running then (one waiting where a stop does not
// reach it) is dropped with the lanes' work without settling anything: its
// response stays as it was, "in_progress", and goes with the process.
void stop_background_jobs(BackgroundJobs& jobs) {
  if (jobs.stop_all() == 0) return;
  const auto limit = std::chrono::steady_clock::now() + kJobStopLimit;
  while (jobs.size() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Serves until the stop signal; the clean stop's clean-up is the caller's.
// Sets `abandoned` when connections were still open at the drain limit.
Result<void> serve_until_stopped(ServeInput& input, runtime::Lanes& lanes, bool& abandoned) {
  const Args& args = input.args;
  asio::io_context& io = lanes.at(0);  // the accept loop and the signals
  std::shared_ptr<AppState> state = MORLITH_TRY(build_state(input, lanes.contexts()));
  log_summary(*state, args);
  std::shared_ptr<upstream::Client> upstream_client = state->http_client;
  std::shared_ptr<BackgroundJobs> jobs = state->background_jobs;
  auto router = std::make_shared<const http::Router>(MORLITH_TRY(make_router(std::move(state))));
  http::Server server(io, lanes.contexts(), router,
                      http::ServerOptions{.body_limit = http::body_limit_bytes(args.max_body_mb)});
  // A new client connection goes to a lane that holds an idle upstream
  // connection, when one of the least busy lanes does: its requests then
  // reuse that connection without moving to another lane.
  server.prefer_lanes([upstream_client](std::size_t lane) { return upstream_client->holds_idle_connection(lane); });

  log().info("listening {}:{} -> {} | body:{}MB", kListenAddress, args.port,
             display_url(input.upstream), args.max_body_mb);
  // The signals are caught from here on, so that none can end the process
  // between registering the provider entry and serving.
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(io, SIGINT, SIGTERM);
  } catch (const std::exception& e) {
    log().warn("cannot install the interrupt handler: {}", e.what());
  }
  auto port = server.listen(kListenAddress, args.port);
  if (!port) return std::unexpected(os_error(port.error()));

  zorov_config::inject(*port, args.client_api_key, args.data_dir);
  log().info("graceful shutdown: draining in-flight requests (timeout: 30s)...");

  std::promise<void> stopped;
  auto begin_shutdown = [&server, &stopped] {
    log().info("Ctrl+C received, starting graceful shutdown...");
    server.shutdown(kDrainLimit, [&stopped] { stopped.set_value(); });
  };
  if (signals) {
    signals->async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) begin_shutdown();
    });
  } else {
    begin_shutdown();  // no way to be told to stop: stop at once
  }
  asio::steady_timer trim(io);
  trim_free_memory_every_period(trim);
  Running running(lanes, abandoned);
  stopped.get_future().wait();
  abandoned = server.connection_count() > 0;
  stop_background_jobs(*jobs);
  if (signals) asio::post(io, [&signals] { signals->cancel(); });
  return {};  // the lanes stop and finish here, before the server and the state go
}

}  // namespace

Result<void> serve(ServeInput input) {
  raise_open_file_limit();
  // Declared first so that the server, the router and the state (with the
  // upstream client running on them) are gone before the lanes' io_contexts:
  // they go once the lanes have finished, their io_contexts last.
  auto lanes = std::make_unique<runtime::Lanes>(std::thread::hardware_concurrency());
  bool abandoned = false;
  Result<void> served;
  try {
    served = serve_until_stopped(input, *lanes, abandoned);
  } catch (const std::exception& e) {
    served = fail(e.what());
  }
  if (abandoned) {
    // Connections cut off at the drain limit still hold the state inside the
    // lanes' io_contexts; they end with the process, so they are not torn down.
    (void)lanes.release();
  }
  if (!served) return served;
  zorov_config::remove(input.args.data_dir);
  (void)remove_own_pid_file(input.args.data_dir, ::getpid());
  return {};
}

}  // namespace morlith::startup
