// The quick check's probe for the Playwright driver.

#include "executor/playwright_script.hpp"
#include "proc/child.hpp"
#include "tui/checks.hpp"

namespace morlith::tui {

bool probe_playwright() {
  // Output is captured and dropped: only the exit status counts.
  auto output = proc::capture(playwright_probe_command());
  return output && output->status.success();
}

}  // namespace morlith::tui
