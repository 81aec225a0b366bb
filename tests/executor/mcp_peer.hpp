// A scripted MCP peer for the wire and session tests: the server side of a
// socket pair that has already written everything it will ever say (and,
// unless asked to stay open, closed its sending half), so every answer is
// in place before the client asks. After the client's work has run, what
// the client wrote can be read back.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace morlith::testing {

class ScriptedPeer {
 public:
  // `says`: the peer's whole output. `stay_open`: keep its sending half
  // open, so the client waits instead of seeing the end of the stream.
  explicit ScriptedPeer(std::string says, bool stay_open = false) : says_(std::move(says)) {
    ::signal(SIGPIPE, SIG_IGN);  // as the gateway does
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer_ = fds[1];
    client_.assign(fds[0]);
    // A writer thread, so outputs larger than the socket buffer work too.
    writer_ = std::thread([this, stay_open] {
      std::size_t done = 0;
      while (done < says_.size()) {
        const ssize_t n = ::send(peer_, says_.data() + done, says_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (!stay_open) ::shutdown(peer_, SHUT_WR);
    });
  }
  ~ScriptedPeer() {
    writer_.join();
    ::close(peer_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The client's end: read the peer's output from it, write to the peer.
  boost::asio::posix::stream_descriptor& client() { return client_; }
  boost::asio::io_context& io() { return io_; }

  // Everything the client has written so far.
  std::string heard() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Closes the peer entirely (the client's writes then fail).
  void hang_up() {
    writer_.join();
    writer_ = std::thread([] {});
    ::shutdown(peer_, SHUT_RDWR);
  }

  // Runs `work` on the peer's io_context to the end and gives its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

 private:
  std::string says_;
  int peer_ = -1;
  boost::asio::io_context io_;
  boost::asio::posix::stream_descriptor client_{io_};
  std::thread writer_;
};

}  // namespace morlith::testing
