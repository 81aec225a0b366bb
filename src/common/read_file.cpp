#include "common/read_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace morlith {

namespace {

// Reads `fd` to its end and closes it.
Result<std::string> read_all(int fd, bool regular_only) {
  std::string text;
  // One allocation of the file's size, so that a large file is not regrown.
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (regular_only && (!known || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (known && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return read_all(fd, false);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return read_all(fd, true);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace morlith
