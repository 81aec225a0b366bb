// Whole-program figures of the gateway binary: the time from starting the
// process until GET /health answers on its port, and the resident memory of
// the idle server afterwards.
//
// The binary is taken from MORLITH_EXE, else from src/main/morlith beside
// this benchmark's build directory. Each run uses a fresh temporary HOME.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace {

namespace fs = std::filesystem;

fs::path binary() {
  if (const char* exe = std::getenv("MORLITH_EXE")) return exe;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "main" / "morlith";
}

// One GET /health; true when a 200 status line comes back.
bool health_ok(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ok = ::read(fd, buf, sizeof buf - 1) > 12 && std::string_view(buf).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void BM_StartToHealthAndIdleRss(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("morlith-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::string exe = binary().string();
  double rss_total = 0;
  for (auto _ : state) {
    const uint16_t port = morlith::bench::free_port();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = morlith::bench::spawn({exe, "--port", std::to_string(port), "--upstream", "http://127.0.0.1:9/v1"},
                                            {"HOME=" + home.string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"},
                                            "/dev/null", {});
    if (pid < 0) {
      state.SkipWithError("cannot start the binary");
      break;
    }
    while (!health_ok(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rss_total += static_cast<double>(rss_kib(pid));
    morlith::bench::stop_child(pid, SIGTERM);
  }
  state.counters["idle_rss_MiB"] =
      benchmark::Counter(rss_total / 1024.0 / static_cast<double>(state.iterations()));
  fs::remove_all(home);
}
BENCHMARK(BM_StartToHealthAndIdleRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
