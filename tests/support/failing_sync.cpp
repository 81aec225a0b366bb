#include "support/failing_sync.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

namespace {

// -1: every sync passes; otherwise how many directory syncs still pass.
std::atomic<int> g_directory_syncs_left{-1};
// Runs before each failing sync; set and cleared while no sync fails.
std::function<void()> g_while_failing;

bool is_directory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int fsync(int fd) {
  if (g_directory_syncs_left.load() >= 0 && is_directory(fd) && g_directory_syncs_left.fetch_sub(1) <= 0) {
    g_directory_syncs_left.store(0);
    if (g_while_failing) g_while_failing();
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace morlith::testing {

FailDirectorySync::FailDirectorySync(int pass, std::function<void()> while_failing) {
  g_while_failing = std::move(while_failing);
  g_directory_syncs_left.store(pass);
}

FailDirectorySync::~FailDirectorySync() {
  g_directory_syncs_left.store(-1);
  g_while_failing = nullptr;
}

}  // namespace morlith::testing
