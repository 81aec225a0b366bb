// File: bench/nginx.hpp
//
// nginx as a child process, for the benchmarks that put the gateway beside
// nginx configured as a plain reverse proxy (the floor for any forwarding
// hop on this machine).
//
// Example:
//   if (const auto exe = find_program("nginx")) {
//     Nginx proxy(*exe, "proxy", reverse_proxy_block(listen_port, upstream_port), 1);
//     if (proxy.wait_ready(listen_port)) ... proxy.cpu_seconds() ...
//   }
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "child.hpp"

namespace morlith::bench {

// The path of program `name` in the usual directories, if it is there.
inline std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// An nginx instance in a directory of its own, in the foreground as our
// child; stopped with SIGQUIT (graceful) when destroyed.
class Nginx {
 public:
  Nginx(const std::string& exe, const std::string& name, const std::string& http_block, int workers) {
    dir_ = std::filesystem::temp_directory_path() / ("morlith-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "logs");
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    {
      std::ofstream conf(dir_ / "nginx.conf");
      conf << "daemon off;\nworker_processes " << workers << ";\npid " << (dir_ / "nginx.pid").string()
           << ";\nerror_log " << (dir_ / "logs/error.log").string() << " error;\n"
           << "events { worker_connections 4096; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
           << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
           << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n" << http_block << "}\n";
    }
    pid_ = spawn({exe, "-p", dir_.string(), "-e", (dir_ / "logs/error.log").string(), "-c",
                  (dir_ / "nginx.conf").string()},
                 {"PATH=/usr/sbin:/usr/bin:/bin"}, "/dev/null", dir_.string());
  }
  ~Nginx() {
    stop_child(pid_, SIGQUIT);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool wait_ready(std::uint16_t port) const { return wait_accepting(pid_, port, std::chrono::seconds(5)); }

  // CPU seconds of the master and its workers.
  [[nodiscard]] double cpu_seconds() const {
    double total = process_cpu_seconds(pid_);
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t child = 0; children >> child;) total += process_cpu_seconds(child);
    return total;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The http-block lines of a reverse proxy on 127.0.0.1:`port` to the
// upstream on 127.0.0.1:`upstream_port`: HTTP/1.1 to the upstream, at most
// `keepalive` idle upstream connections per worker (the gateway keeps at
// most 4 per host in all), answers passed on as they come (no buffering).
inline std::string reverse_proxy_block(std::uint16_t port, std::uint16_t upstream_port, int keepalive = 4) {
  return "  upstream up {\n    server 127.0.0.1:" + std::to_string(upstream_port) + ";\n    keepalive " +
         std::to_string(keepalive) + ";\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    location / {\n      proxy_pass http://up;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n";
}

}  // namespace morlith::bench
