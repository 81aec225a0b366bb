#include "common/free_memory.hpp"

// tcmalloc's C interface; unresolved (null) when the process uses another
// allocator.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace morlith {

void release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
}

}  // namespace morlith
