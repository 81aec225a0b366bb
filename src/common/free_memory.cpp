/*
 * Calls tcmalloc's extension functions through weak declarations and tests each for null first, so
 * the process still links and runs with another allocator.
 */
#include "common/free_memory.hpp"

#include <cstddef>

// tcmalloc's C interface; unresolved (null) when the process uses another
// allocator.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, std::size_t* value) __attribute__((weak));

namespace morlith {

std::size_t free_memory_held() {
  std::size_t bytes = 0;
  // A zero return means the property was not reported, and it is treated as nothing held.
  if (MallocExtension_GetNumericProperty == nullptr ||
      MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes) == 0) {
    return 0;
  }
  return bytes;
}

void release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
}

}  // namespace morlith
