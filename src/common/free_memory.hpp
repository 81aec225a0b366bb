// File: common/free_memory.hpp
//
// Handing memory the allocator keeps for reuse back to the system. The
// release executable allocates through tcmalloc, which keeps freed pages:
// after one very large request the process would otherwise stay at that
// request's peak for good.
//
// Example:
//   if (body_bytes >= kLargeBody) release_free_memory();
//   if (free_memory_held() >= kKeepFree) release_free_memory();  // now and then
#pragma once

#include <cstddef>

namespace morlith {

// free_memory_held()
//
// The bytes of free pages the allocator keeps mapped for reuse (tcmalloc's
// page heap); 0 when the process does not allocate through tcmalloc.
// Cheap: a short lock of the page heap. Thread-safe.
[[nodiscard]] std::size_t free_memory_held();

// release_free_memory()
//
// Returns the allocator's free pages to the system when the process
// allocates through tcmalloc; does nothing otherwise. Takes the allocator's
// page-heap lock for as long as the release takes (a few milliseconds for
// hundreds of megabytes); call it rarely. Thread-safe.
void release_free_memory();

}  // namespace morlith
