#include "zorov_config/zorov_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "log/log.hpp"
#include "zorov_config/provider_entry.hpp"
#include "common/utf8.hpp"

namespace morlith::zorov_config {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("morlith::zorov_config");
  return l;
}

constexpr const char* kBackupName = "zorov_model_provider.toml";

// The error and its causes on one line, for the WARN line; a parser message
// keeps its own line breaks.
std::string describe(const Error& e) {
  std::string text = e.message();
  for (const std::string& cause : e.causes()) text += ": " + cause;
  return text;
}

Result<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::from_errno(errno).context("failed to open " + path.string()));
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err).context("failed to read " + path.string()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail(path.string() + " is not valid UTF-8");
  return text;
}

// Rewrites the file that `path` names, following symbolic links so that a
// linked config.toml stays a link; the mode of the file is kept, and so is
// its owner where the process may set it (a gateway started with sudo must
// not leave the user a config.toml owned by root).
Result<void> rewrite(const fs::path& path, std::string_view text) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("failed to resolve {}: {}", path.string(), ec.message()));
  struct stat before {};
  const bool known = ::stat(target.c_str(), &before) == 0;
  MORLITH_TRY(write_file_atomic(target, text));
  if (known && (before.st_uid != ::geteuid() || before.st_gid != ::getegid())) {
    // Best effort: without the privilege to do so, the file simply belongs to
    // the writer, as it would after any editor's save.
    (void)::chown(target.c_str(), before.st_uid, before.st_gid);
  }
  return {};
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The file beside config.json that keeps the user's own "model_provider"
// while the entry replaces it.
fs::path backup_path(const fs::path& data_dir) { return data_dir / kBackupName; }

std::optional<std::string> read_backup(const fs::path& data_dir) {
  const fs::path path = backup_path(data_dir);
  if (!metadata_readable(path)) return std::nullopt;
  const Result<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  return parse_provider_backup(*text);
}

Result<void> write_backup(const fs::path& data_dir, std::string_view value_text) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", data_dir.string(), ec.message()));
  return write_file_atomic(backup_path(data_dir), provider_backup_text(value_text), 0600);
}

void drop_backup(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(backup_path(data_dir), ignored);
}

// The outcome of inject() short of logging. An earlier "model_provider" of
// the user's is saved before the file changes; when the file already names
// our entry (a run that did not stop cleanly), what was saved then stays.
Result<bool> inject_file(const fs::path& path, std::uint16_t port, std::string_view api_key,
                         const fs::path& data_dir) {
  const std::string text = MORLITH_TRY(read_text(path));
  Injected injected = MORLITH_TRY(inject_entry(text, port, api_key, path.string()));
  if (injected.replaced_provider) {
    MORLITH_TRY(write_backup(data_dir, *injected.replaced_provider));
  } else if (!injected.provider_was_ours) {
    drop_backup(data_dir);  // the user has no value of their own now
  }
  if (injected.text != text) MORLITH_TRY(rewrite(path, injected.text));
  return injected.had_entry;
}

// Whether remove() rewrote the file. The saved value goes back in place of
// ours and is then forgotten.
Result<bool> remove_file(const fs::path& path, const fs::path& data_dir) {
  const std::string text = MORLITH_TRY(read_text(path));
  const std::optional<std::string> saved = read_backup(data_dir);
  std::optional<std::string> edited = MORLITH_TRY(
      remove_entry(text, path.string(), saved ? std::optional<std::string_view>(*saved) : std::nullopt));
  if (edited) MORLITH_TRY(rewrite(path, *edited));
  drop_backup(data_dir);
  return edited.has_value();
}

}  // namespace

std::optional<fs::path> zorov_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
  return fs::path(home) / ".zorov" / "config.toml";
}

void inject(std::uint16_t port, std::string_view api_key, const fs::path& data_dir) {
  try {
    const std::optional<fs::path> path = zorov_config_path();
    if (!path) {
      logger().warn("无法确定 zorov config.toml 路径");
      return;
    }
    if (!metadata_readable(*path)) {
      logger().warn("zorov config.toml 未找到: {}", path->string());
      return;
    }
    const Result<bool> had_entry = inject_file(*path, port, api_key, data_dir);
    if (!had_entry) {
      logger().warn("注入 zorov 配置失败: {}", describe(had_entry.error()));
    } else if (*had_entry) {
      logger().info("zorov config.toml 已包含 morlith 配置，已更新端口");
    } else {
      logger().info("已将 morlith 配置注入 zorov config.toml (port={})", port);
    }
  } catch (const std::exception& e) {
    logger().warn("注入 zorov 配置失败: {}", e.what());
  }
}

void remove(const fs::path& data_dir) {
  try {
    const std::optional<fs::path> path = zorov_config_path();
    if (!path || !metadata_readable(*path)) return;
    const Result<bool> rewritten = remove_file(*path, data_dir);
    if (!rewritten) {
      logger().warn("移除 zorov 配置失败: {}", describe(rewritten.error()));
    } else if (*rewritten) {
      logger().info("已从 zorov config.toml 移除 morlith 配置");
    }
  } catch (const std::exception& e) {
    logger().warn("移除 zorov 配置失败: {}", e.what());
  }
}

}  // namespace morlith::zorov_config
