/*
 * Writes a whole file by way of a uniquely named temporary sibling: write_file_atomic creates it
 * with O_EXCL, writes every byte, sets the mode, syncs and closes it, renames it over the target
 * and then syncs the directory. TempFile ties the temporary's descriptor and name to scope, so an
 * early return closes the descriptor and unlinks the file. release() is called only once the
 * rename has moved the name. temp_sibling_stem and remove_temp_siblings recognise leftovers of the
 * same naming scheme.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/ids.hpp"

namespace morlith {
namespace {

// Builds an error whose message names the step and the path, e.g. "failed to create
// files/file_1.tmp-...", with the system's text for errnum as its cause.
Error os_failure(int errnum, std::string_view what, const std::filesystem::path& path) {
  return Error::from_errno(errnum).context(fmt::format("failed to {} {}", what, path.string()));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; returns errno on failure, else 0.
  int close() {
    const int rc = ::close(fd_);
    // Cleared whether or not close succeeded, so the destructor never closes the same descriptor a
    // second time.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void release() { released_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool released_ = false;
};

// Loops because write() may take fewer bytes than asked; an interrupted call is retried, any other
// failure returns its errno, and 0 means every byte was written.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int sync_directory(const std::filesystem::path& dir) {
  // A target with no directory part, such as "config.json", has an empty parent path, which stands
  // for the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // Some file systems cannot sync a directory; the rename is then as durable
  // as they make it.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

std::filesystem::path temp_sibling_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp-" + uuid_v4_hex());
  return tmp;
}

std::optional<std::string_view> temp_sibling_stem(std::string_view file_name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 32;
  // At least one stem character is required: "file_1.tmp-" plus 32 digits is 43 bytes, so the stem
  // ends at 43 - 5 - 32 = 6.
  if (file_name.size() <= kMark.size() + kDigits) return std::nullopt;
  const std::size_t stem = file_name.size() - kMark.size() - kDigits;
  if (file_name.substr(stem, kMark.size()) != kMark) return std::nullopt;
  for (const char c : file_name.substr(stem + kMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return file_name.substr(0, stem);
}

std::size_t remove_temp_siblings(const std::filesystem::path& dir,
                                 const std::function<bool(std::string_view stem)>& ours) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::string_view> stem = temp_sibling_stem(name);
    if (!stem || !ours(*stem)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a symlink whose target is a regular file is passed over by
    // the second test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<mode_t> mode) {
  std::optional<mode_t> final_mode = mode;
  if (!final_mode) {
    struct stat st {};
    // Masked to the permission, set-id and sticky bits, so the replacement carries what the old
    // file had.
    if (::stat(target.c_str(), &st) == 0) final_mode = st.st_mode & 07777;
  }

  const std::filesystem::path tmp_path = temp_sibling_path(target);
  // Created owner-only so that nothing can read the bytes before the mode is
  // set; without a requested or inherited mode, 0644 less the umask.
  const mode_t create_mode = final_mode ? 0600 : 0644;
  // O_EXCL makes creation fail rather than open a file already present at that path.
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) return std::unexpected(os_failure(errno, "create", tmp_path));
  TempFile tmp(fd, tmp_path);

  if (int err = write_all(tmp.fd(), bytes)) {
    return std::unexpected(os_failure(err, "write", tmp_path));
  }
  // fchmod sets the exact mode, unaffected by the umask that was applied to create_mode.
  if (final_mode && ::fchmod(tmp.fd(), *final_mode) != 0) {
    return std::unexpected(os_failure(errno, "set the mode of", tmp_path));
  }
  if (::fsync(tmp.fd()) != 0) return std::unexpected(os_failure(errno, "sync", tmp_path));
  if (int err = tmp.close()) return std::unexpected(os_failure(err, "close", tmp_path));

  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    return std::unexpected(os_failure(errno, "replace", target));
  }
  // After the rename the temporary name no longer exists, so the destructor must not unlink it;
  // the descriptor was already closed above.
  tmp.release();

  if (int err = sync_directory(target.parent_path())) {
    return std::unexpected(os_failure(err, "sync the directory of", target));
  }
  return {};
}

}  // namespace morlith
