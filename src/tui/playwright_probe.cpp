// The quick check's probe for the Playwright package.

#include "proc/child.hpp"
#include "tui/checks.hpp"

namespace morlith::tui {

bool probe_playwright() {
  proc::Command command;
  command.program = "node";
  command.args = {"-e", "require('playwright')"};
  // Output is captured and dropped: only the exit status counts.
  auto output = proc::capture(std::move(command));
  return output && output->status.success();
}

}  // namespace morlith::tui
