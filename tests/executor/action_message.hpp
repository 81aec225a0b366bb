// Test helper of the computer-use tests: the error message of an action's
// output, empty when it succeeded.
#pragma once

#include <string>

#include "executor/invocation.hpp"

namespace morlith::testing {

inline std::string message_of(const ComputerActionOutput& out) {
  return out.output.contains("error") ? out.output["error"].value("message", "") : "";
}

}  // namespace morlith::testing
