// zorov_config.hpp
//
// Registers the gateway as a model provider in the Zorov CLI's
// configuration file, ~/.zorov/config.toml, while it serves: inject() after
// the listener is bound, remove() after a clean stop and from the `stop`
// command. The file belongs to the Zorov CLI: it is never created, only the
// keys of the entry change (provider_entry.hpp), and it is rewritten
// atomically (temporary sibling, fsync, rename) with its mode kept, so a
// crash leaves either the old or the new file. A symbolic link is followed
// and the file it points to is rewritten.
//
// Neither operation fails its caller: every outcome ends in one log line
// (target "morlith::zorov_config", INFO or WARN) or in silence.
//
// Example:
//   zorov_config::inject(listener_port, args.client_api_key, args.data_dir);
//   ... serve ...
//   zorov_config::remove(args.data_dir);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace morlith::zorov_config {

// zorov_config_path()
//
// $HOME/.zorov/config.toml, or nullopt when HOME is unset, empty or not
// valid UTF-8. Does not look at the file system.
// Thread safety: reads the environment; safe unless the environment is
// being changed concurrently.
[[nodiscard]] std::optional<std::filesystem::path> zorov_config_path();

// inject()
//
// Writes the provider entry for `port` and `api_key` (the client API key,
// written even when empty) into an existing config.toml. A "model_provider"
// of the user's that the entry replaces is first saved in `data_dir` (the
// file "zorov_model_provider.toml", mode 0600), for remove() to put back;
// when the file already names our entry, an earlier saved value is kept.
// Logs exactly one line:
//   WARN "无法确定 zorov config.toml 路径" without a location;
//   WARN "zorov config.toml 未找到: <path>" when the file's metadata cannot
//        be read (in particular when it does not exist);
//   INFO "已将 morlith 配置注入 zorov config.toml (port=<port>)" when the file
//        had no "custom" provider before;
//   INFO "zorov config.toml 已包含 morlith 配置，已更新端口" when it had;
//   WARN "注入 zorov 配置失败: <message>" when reading, parsing, editing or
//        writing fails; the file is then left as it was.
// Blocking (file I/O); not thread-safe against concurrent edits of the same
// file by anyone (the last writer wins).
void inject(std::uint16_t port, std::string_view api_key, const std::filesystem::path& data_dir);

// remove()
//
// Takes the provider entry out of config.toml, putting back the
// "model_provider" value that inject() saved in `data_dir` (or deleting the
// key when none was saved), and forgets the saved value. Silent when there is no
// location, no file, or nothing to remove; otherwise logs
//   INFO "已从 zorov config.toml 移除 morlith 配置" after rewriting the file, or
//   WARN "移除 zorov 配置失败: <message>" (the file is left as it was).
// Blocking (file I/O); same concurrency caveat as inject().
void remove(const std::filesystem::path& data_dir);

}  // namespace morlith::zorov_config
