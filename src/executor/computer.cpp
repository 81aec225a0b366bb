/*
 * Runs one computer-use action on the backend the configuration selects. Playwright runs a node
 * child with the action JSON in MORLITH_COMPUTER_ACTION. browser-use posts bridge_payload to an
 * HTTP bridge when MORLITH_BROWSER_USE_BRIDGE_URL is set, or else passes it to a bridge command in
 * that same variable. Each running backend parses the output as JSON, wraps a non-object under
 * "output", stamps call_id and display, and applies the screenshot limit. A disabled backend or an
 * unset bridge gives ComputerActionOutput::failed instead of an error Result.
 */
#include "executor/computer.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "common/url_text.hpp"
#include "common/utf8.hpp"
#include "executor/child_output.hpp"
#include "executor/playwright_script.hpp"
#include "executor/screenshot.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc/async_child.hpp"
#include "upstream/client.hpp"

namespace morlith {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kActionVariable = "MORLITH_COMPUTER_ACTION";

// A variable's value trimmed; none when unset, empty or not valid UTF-8.
std::optional<std::string> trimmed_variable(const char* name) {
  const char* value = std::getenv(name);
  // A value with invalid UTF-8 is treated as unset rather than as an error, and a value of white
  // space alone counts as unset too.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Runs `command` with its output captured; cancellation kills its group.
asio::awaitable<Result<proc::Output>> run_captured(proc::Command command) {
  try {
    co_return co_await proc::async_capture(std::move(command));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

json::Value bridge_payload(const ComputerActionInvocation& invocation) {
  // The same three-key object is the HTTP bridge's request body and the bridge command's
  // MORLITH_COMPUTER_ACTION value.
  return json::Value{{"action", invocation.action}, {"call_id", invocation.call_id}, {"display", invocation.display}};
}

ComputerActionOutput normalize_browser_use_output(const ComputerActionInvocation& invocation, json::Value value) {
  // A non-object such as "done" becomes {"output": "done"}; backend, call_id and display then
  // overwrite any the bridge sent.
  if (!value.is_object()) value = json::Value{{"output", std::move(value)}};
  value["backend"] = "browser-use";
  value["call_id"] = invocation.call_id;
  value["display"] = invocation.display;
  const auto status = value.find("status");
  // The bridge's status is used only when it is a string, otherwise "completed"; it also stays
  // inside the value.
  std::string status_text = status != value.end() && status->is_string() ? status->get<std::string>() : "completed";
  apply_screenshot_limit(value);
  return ComputerActionOutput{std::move(status_text), std::move(value)};
}

asio::awaitable<Result<ComputerActionOutput>> execute_playwright_action(const ComputerActionInvocation& invocation) {
  proc::Command command = playwright_command();
  // Unlike the browser-use command, Playwright receives only the action, not the call id or
  // display.
  command.env[std::string(kActionVariable)] = json::to_string(invocation.action);
  auto ran = co_await run_captured(std::move(command));
  if (!ran) co_return std::unexpected(std::move(ran.error()).context("failed to start node for Playwright computer executor"));
  if (!ran->status.success()) {
    co_return fail("Playwright computer action failed" + stderr_suffix(lossy_utf8(ran->err)));
  }
  auto value = json::parse(ran->out);
  if (!value) co_return fail("Playwright executor returned non-JSON");
  // A JSON null on stdout becomes an empty object, so the output still carries call_id and
  // display; unlike browser-use, no backend key is added.
  json::Value result = value->is_null() ? json::Value::object() : std::move(*value);
  if (!result.is_object()) result = json::Value{{"output", std::move(result)}};
  result["call_id"] = invocation.call_id;
  result["display"] = invocation.display;
  apply_screenshot_limit(result);
  co_return ComputerActionOutput::succeeded(std::move(result));
}

asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_http_bridge(
    upstream::Client& client, const ComputerActionInvocation& invocation, std::string_view url) {
  // The URL goes back to the model in the message: never with its user and password.
  const std::string call_failed = "failed to call browser-use bridge at " + without_userinfo(url);
  upstream::Request request{.method = "POST",
                            .url = std::string(url),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = json::to_string(bridge_payload(invocation))};
  auto response = co_await client.send(std::move(request));
  // A failure to send gives only the URL message; the error that caused it is not included.
  if (!response) co_return fail(call_failed);
  auto body = co_await upstream::read_all(*response->body);
  // A body that cannot be read counts as empty text; the status is still checked, and a non-2xx
  // reply quotes the body.
  const std::string text = body ? lossy_utf8(*body) : std::string();
  if (response->status < 200 || response->status > 299) {
    co_return fail("browser-use bridge returned " + std::to_string(response->status) + ": " + text);
  }
  auto value = json::parse(text);
  if (!value) co_return fail("browser-use bridge returned non-JSON");
  co_return normalize_browser_use_output(invocation, std::move(*value));
}

asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_command_bridge(
    const ComputerActionInvocation& invocation, std::string_view command_text) {
  proc::Command command{.program = std::string(command_text)};
  command.env[std::string(kActionVariable)] = json::to_string(bridge_payload(invocation));
  auto ran = co_await run_captured(std::move(command));
  if (!ran) {
    co_return std::unexpected(std::move(ran.error())
                                  .context("failed to start browser-use bridge command '" + std::string(command_text) +
                                           "'"));
  }
  if (!ran->status.success()) co_return fail("browser-use bridge command failed" + stderr_suffix(lossy_utf8(ran->err)));
  auto value = json::parse(ran->out);
  if (!value) co_return fail("browser-use bridge returned non-JSON");
  co_return normalize_browser_use_output(invocation, std::move(*value));
}

asio::awaitable<Result<ComputerActionOutput>> execute_browser_use_action(const ComputerExecutorConfig& config,
                                                                         const ComputerActionInvocation& invocation) {
  if (auto url = trimmed_variable("MORLITH_BROWSER_USE_BRIDGE_URL")) {
    // The URL variable is checked first, so it wins when both are set; without an HTTP client the
    // call fails with the same message a send failure gives.
    if (!config.http) co_return fail("failed to call browser-use bridge at " + without_userinfo(*url));
    co_return co_await execute_browser_use_http_bridge(*config.http, invocation, *url);
  }
  if (auto command = trimmed_variable("MORLITH_BROWSER_USE_BRIDGE_COMMAND")) {
    co_return co_await execute_browser_use_command_bridge(invocation, *command);
  }
  co_return ComputerActionOutput::failed(
      "browser-use computer executor is configured but neither MORLITH_BROWSER_USE_BRIDGE_URL nor "
      "MORLITH_BROWSER_USE_BRIDGE_COMMAND is set");
}

asio::awaitable<Result<ComputerActionOutput>> ComputerBackends::run(const ComputerExecutorConfig& config,
                                                                    const ComputerActionInvocation& invocation) {
  switch (config.backend) {
    case ComputerExecutorBackend::Disabled:
      co_return ComputerActionOutput::failed("computer executor is disabled");
    case ComputerExecutorBackend::Playwright:
      co_return co_await execute_playwright_action(invocation);
    case ComputerExecutorBackend::BrowserUse:
      co_return co_await execute_browser_use_action(config, invocation);
  }
  // Reached only when backend holds a value other than the three named cases.
  co_return ComputerActionOutput::failed("computer executor is disabled");
}

}  // namespace morlith
