#include "executor/stdio_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "executor/child_output.hpp"
#include "executor/mcp_session.hpp"
#include "executor/mcp_wire.hpp"
#include "proc/async_child.hpp"

namespace morlith {
namespace {

namespace asio = boost::asio;

// How long standard error may still bring text once the server has ended:
// a process the server left behind (outside its group) can hold the pipe
// open for as long as it lives.
constexpr auto kStderrGrace = std::chrono::milliseconds(200);

// The server's standard error, read by a task of its own that lives until
// the pipe closes or result() gives up on it.
struct StderrDrain {
  StderrDrain(asio::posix::stream_descriptor&& pipe, const asio::any_io_executor& ex)
      : pipe(std::move(pipe)), finished(ex, asio::steady_timer::time_point::max()) {}

  asio::posix::stream_descriptor pipe;
  asio::steady_timer finished;  // cancelled once `text` is final
  std::string text;
  bool done = false;

  static std::shared_ptr<StderrDrain> start(asio::posix::stream_descriptor&& pipe, const asio::any_io_executor& ex) {
    auto drain = std::make_shared<StderrDrain>(std::move(pipe), ex);
    if (!drain->pipe.is_open()) {
      drain->done = true;
      return drain;
    }
    asio::co_spawn(
        ex,
        [drain]() -> asio::awaitable<void> {
          drain->text = co_await read_limited_stderr(drain->pipe, kMcpStderrLimit);
          boost::system::error_code ignored;
          drain->pipe.close(ignored);
          drain->done = true;
          drain->finished.cancel();
        },
        asio::detached);
    return drain;
  }

  // Closes the pipe `grace` from now unless it has closed by then, so the
  // reading task ends with what it has; returns at once. For a call that
  // ends without taking the text.
  static void end_within(const std::shared_ptr<StderrDrain>& drain, asio::steady_timer::duration grace) {
    if (drain->done) return;
    drain->finished.expires_after(grace);
    drain->finished.async_wait([drain](const boost::system::error_code&) {
      if (drain->done) return;  // the pipe closed first
      boost::system::error_code ignored;
      drain->pipe.close(ignored);
    });
  }

  // The text once the pipe has closed, or what came within `grace`: then
  // the pipe is closed under the reading task, which ends with what it has.
  asio::awaitable<std::string> result(asio::steady_timer::duration grace) {
    if (!done) {
      finished.expires_after(grace);
      (void)co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!done) {
      boost::system::error_code ignored;
      pipe.close(ignored);  // a read already done comes back; the next one fails
      finished.expires_at(asio::steady_timer::time_point::max());
      (void)co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return text;
  }
};

// Gives the drain its grace when the call ends without taking the text:
// a failure, or the call abandoned. A process the server left behind may
// hold the pipe open for as long as it lives.
class DrainGrace {
 public:
  explicit DrainGrace(std::shared_ptr<StderrDrain> drain) : drain_(std::move(drain)) {}
  ~DrainGrace() { StderrDrain::end_within(drain_, kStderrGrace); }
  DrainGrace(const DrainGrace&) = delete;
  DrainGrace& operator=(const DrainGrace&) = delete;

 private:
  std::shared_ptr<StderrDrain> drain_;
};

}  // namespace

asio::awaitable<Result<McpToolOutput>> execute_stdio_mcp_tool(const McpServerConfig& server,
                                                              const McpToolInvocation& invocation) {
  proc::Command command{.program = server.command, .args = server.args, .env = server.env};
  if (server.cwd) command.cwd = *server.cwd;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = proc::Stdio::kPipe;
  const auto executor = co_await asio::this_coro::executor;
  auto child = proc::AsyncChild::spawn(executor, command);
  if (!child) {
    co_return std::unexpected(std::move(child).error().context("failed to start MCP server '" + server.label + "'"));
  }
  if (!child->stdin_pipe().is_open()) co_return fail("failed to open stdin for MCP server '" + server.label + "'");
  if (!child->stdout_pipe().is_open()) co_return fail("failed to open stdout for MCP server '" + server.label + "'");
  auto drain = StderrDrain::start(std::move(child->stderr_pipe()), executor);
  const DrainGrace grace(drain);

  // Any failure up to the answer returns at once: dropping `child` kills the
  // server's group, and the drain ends when the pipe closes, within its
  // grace at the latest.
  mcp::McpReader reader(child->stdout_pipe());
  auto answer = co_await mcp::call_tool(child->stdin_pipe(), reader, server, invocation);
  if (!answer) co_return std::unexpected(std::move(answer).error());

  child->kill_group();
  (void)co_await child->wait();
  const std::string stderr_text = co_await drain->result(kStderrGrace);
  co_return mcp::tool_output_from_answer(*answer, stderr_text);
}

asio::awaitable<Result<McpToolOutput>> StdioMcpRunner::run(const McpServerConfig& server,
                                                           const McpToolInvocation& invocation) {
  return execute_stdio_mcp_tool(server, invocation);
}

}  // namespace morlith
