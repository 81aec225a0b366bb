#include "main/serve.hpp"

namespace morlith::startup {

Result<void> serve(ServeInput /*input*/) {
  return fail("serving is not available in this build yet");
}

}  // namespace morlith::startup
