// Upload throughput of the real executable: one 50 MB file sent as a
// multipart/form-data body (as curl -F sends it), stored (written to the
// data directory with fsync) and answered, then deleted again. Reports MB/s
// and the gateway's peak resident set size; the goal for the peak is twice
// the file size plus 20 MB.
//
//   BM_Upload/50   MB/s as bytes_per_second; peak_rss_MB (VmHWM over the
//                  whole run), idle_rss_MB (before the first upload)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "child.hpp"

namespace {

// One request on a fresh connection; returns the response (header and body)
// or "" on failure. Reads until the peer closes or Content-Length is met.
std::string exchange(std::uint16_t port, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  auto send_all = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  std::string response;
  if (send_all(head) && send_all(body)) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      response.append(buf, static_cast<std::size_t>(n));
      const auto end = response.find("\r\n\r\n");
      const auto cl = response.find("content-length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end &&
          response.size() >= end + 4 + std::stoul(response.substr(cl + 16))) {
        break;
      }
    }
  }
  ::close(fd);
  return response;
}

void BM_Upload(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  // No upstream is called; any closed port will do.
  morlith::bench::GatewayProcess gateway(morlith::bench::free_port(), {"--max-body-mb", std::to_string(mb + 1)});
  const double idle_kb = gateway.status_kb("VmRSS");

  std::string content(mb * 1048576, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string body = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nassistants\r\n"
                           "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--BOUNDARY--\r\n";
  content = std::string();
  const std::string head = "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                           "boundary=BOUNDARY\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    const std::string response = exchange(gateway.port(), head, body);
    state.PauseTiming();
    const auto id_at = response.find("\"id\":\"");
    if (!response.starts_with("HTTP/1.1 200") || id_at == std::string::npos) {
      state.SkipWithError("upload failed");
      break;
    }
    const std::string id = response.substr(id_at + 6, 37);
    (void)exchange(gateway.port(), "DELETE /v1/files/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mb * 1048576));
  state.counters["peak_rss_MB"] = gateway.peak_rss_kb() / 1024.0;
  state.counters["idle_rss_MB"] = idle_kb / 1024.0;
  state.counters["goal_MB"] = 2.0 * static_cast<double>(mb) + 20.0;
}

}  // namespace

BENCHMARK(BM_Upload)->Arg(50)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
