/*
 * Installs the program's log output: standard output in the foreground, or a log file in the data
 * directory in the background, where the process id is then recorded in a PID file.
 * remove_own_pid_file deletes that file only when it holds the given id.
 */
#include "main/logging.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/atomic_file.hpp"
#include "log/setup.hpp"
#include "main/service.hpp"

namespace morlith::startup {

Result<void> set_up_logging(const std::filesystem::path& data_dir, bool background) {
  const log::Filter filter = log::Filter::from_env();
  if (!background) {
    log::install(std::make_shared<log::FdSink>(STDOUT_FILENO, false, log::colours_for(STDOUT_FILENO)), filter);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));
  const std::filesystem::path log_path = data_dir / kLogFileName;
  // O_APPEND adds these lines after those of earlier runs, and O_CLOEXEC keeps the descriptor out
  // of child processes.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  log::install(std::make_shared<log::FdSink>(fd, true, log::colours_for(fd)), filter);
  return write_pid_file(data_dir, ::getpid());
}

Result<void> write_pid_file(const std::filesystem::path& data_dir, pid_t pid) {
  return write_file_atomic(data_dir / kPidFileName, std::to_string(pid));
}

bool remove_own_pid_file(const std::filesystem::path& data_dir, pid_t pid) {
  const auto held = read_pid(data_dir);
  // A missing or unreadable file, or one holding another id, stays in place.
  if (!held || *held != static_cast<std::uint32_t>(pid)) return false;
  std::error_code rm;
  return std::filesystem::remove(data_dir / kPidFileName, rm);
}

}  // namespace morlith::startup
