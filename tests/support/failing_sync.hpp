// File: support/failing_sync.hpp
//
// Makes fsync() of directories fail with EIO while a FailDirectorySync
// lives, after letting the first `pass` of them through: a write that
// replaces a file by rename then fails only after the new file took the old
// one's place. Regular files still sync. Root ignores file modes, so this
// is how a test reaches that late failure. `while_failing`, when given,
// runs on the writing thread each time a sync is about to fail: a test
// looks there at what others see while the write fails.
//
// Link the library morlith_test_fault: it replaces the C library's fsync()
// in the test executable (a pass-through while no guard lives).
//
// Example:
//   {
//     testing::FailDirectorySync fail(1);  // the first directory sync passes
//     auto r = write_file_atomic(...);     // fails after its rename
//   }
//   testing::FailDirectorySync watched(0, [&] { seen = registry.list(); });
#pragma once

#include <functional>

namespace morlith::testing {

class FailDirectorySync {
 public:
  explicit FailDirectorySync(int pass = 0, std::function<void()> while_failing = {});
  ~FailDirectorySync();
  FailDirectorySync(const FailDirectorySync&) = delete;
  FailDirectorySync& operator=(const FailDirectorySync&) = delete;
};

}  // namespace morlith::testing
