/*
 * Runs the start-up checks on the settings and collects their findings as Diagnostic records in
 * one list that every check appends to. validate() calls the data-directory, computer-executor,
 * MCP-executor and upload checks in that order, so the data directory exists before the upload
 * directory under it is read. The checks look at the file system, the process environment and
 * short child processes started through probe(), where a child that cannot be started counts like
 * a non-zero exit. The two MCP functions are public, so one configuration value or one server can
 * be checked on its own.
 */
#include "validate/validate.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/url_text.hpp"
#include "common/utf8.hpp"
#include "executor/playwright_script.hpp"
#include "files/file_store.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc/child.hpp"

namespace morlith::validate {
namespace {

namespace fs = std::filesystem;

// Label for a configuration value that is itself one server rather than a map of labelled servers.
constexpr std::string_view kUnnamed = "(未命名)";

// The category is kept as a view, so callers pass one of the category constants, which outlive the
// list.
void add_error(std::vector<Diagnostic>& list, std::string_view category, std::string message) {
  list.push_back(Diagnostic{std::move(message), category, true});
}

void add_warning(std::vector<Diagnostic>& list, std::string_view category, std::string message) {
  list.push_back(Diagnostic{std::move(message), category, false});
}

// Codes of the generic and system categories go through os_error_text, like the errno texts below;
// any other category keeps its own message.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Runs a short command with its output captured and waits for it; true when
// it started and ended with exit code 0.
bool probe(proc::Command command) {
  auto out = proc::capture(std::move(command));
  return out && out->status.success();
}

bool probe(std::string program, std::vector<std::string> args) {
  return probe(proc::Command{.program = std::move(program), .args = std::move(args)});
}

// A variable of the process environment, trimmed; unset or not UTF-8 reads
// as empty.
std::string env_text(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return std::string(trim_unicode_whitespace(value));
}

// Returns a pointer into `server` itself, valid only while that value lives; a non-object, a
// missing or non-string command and an empty command all give null, so callers treat them alike.
const std::string* nonempty_command(const json::Value& server) {
  if (!server.is_object()) return nullptr;
  const auto it = server.find("command");
  if (it == server.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

void check_data_dir(const fs::path& dir, std::vector<Diagnostic>& list) {
  std::error_code ec;
  // create_directories reports no error when the directory already exists, so a later start passes
  // this step; the stat below then checks what is actually at the path.
  fs::create_directories(dir, ec);
  if (ec) {
    add_error(list, kDataDir, fmt::format("无法创建数据目录 {}: {}", dir.string(), error_text(ec)));
    return;
  }
  struct stat st {};
  // ::stat reports through errno rather than an error_code, hence os_error_text(errno) here.
  if (::stat(dir.c_str(), &st) != 0) {
    add_error(list, kDataDir, fmt::format("无法读取数据目录 {} 的元数据: {}", dir.string(), os_error_text(errno)));
  } else if (!S_ISDIR(st.st_mode)) {
    add_error(list, kDataDir, fmt::format("数据目录 {} 不是目录", dir.string()));
  }
}

void check_playwright(const Args& args, std::vector<Diagnostic>& list) {
  // Without node the driver probe and the state directory are not checked: one error is added and
  // the check ends.
  if (!probe("node", {"-e", "process.exit(0)"})) {
    add_error(list, kComputerExecutor,
              "computer executor 设为 playwright，但 node 命令不可用——Playwright 需要 Node.js 运行时");
    return;
  }
  // The driver as the action script loads it: "playwright" or else
  // "playwright-core", with the build's npm modules on NODE_PATH.
  if (probe(playwright_probe_command())) {
    // A passing probe is still added, as a warning, so the start-up log records that the driver
    // loaded.
    add_warning(list, kComputerExecutor, "Playwright 可用（检测通过）");
  } else {
    add_error(list, kComputerExecutor,
              "computer executor 设为 playwright，但 Node.js 无法 import('playwright')——请确认 playwright 已安装 "
              "(npm install playwright)");
  }
  // An empty state directory setting skips this step; a directory that cannot be created is only a
  // warning, since the message says just that state will not persist.
  if (args.playwright_state_dir.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(args.playwright_state_dir), ec);
  if (ec) {
    add_warning(list, kComputerExecutor,
                fmt::format("Playwright state 目录 {} 无法创建: {}——浏览器状态将不会持久化",
                            args.playwright_state_dir, error_text(ec)));
  }
}

void check_bridge(std::vector<Diagnostic>& list) {
  const std::string url = env_text("MORLITH_BROWSER_USE_BRIDGE_URL");
  const std::string command = env_text("MORLITH_BROWSER_USE_BRIDGE_COMMAND");
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    add_warning(list, kComputerExecutor,
                fmt::format("browser-use bridge URL '{}' 不以 http:// 或 https:// 开头，可能不是有效的 HTTP 地址",
                            without_userinfo(url)));
  }
  // Neither variable set is a warning, not an error: the backend is still selected and its actions
  // fail.
  if (url.empty() && command.empty()) {
    add_warning(list, kComputerExecutor,
                "computer executor 设为 browser-use，但未配置 MORLITH_BROWSER_USE_BRIDGE_URL 和 "
                "MORLITH_BROWSER_USE_BRIDGE_COMMAND——browser-use 操作将返回失败");
  }
  if (!command.empty()) {
    // Only the text before the first whitespace is looked up: for "python3 bridge.py --port 9" the
    // probe runs which with "python3".
    const std::string word = command.substr(0, find_unicode_whitespace(command));
    if (!probe("which", {word})) {
      add_warning(list, kComputerExecutor,
                  fmt::format("browser-use bridge 命令 '{}' 不在 PATH 中——bridge 调用将失败", word));
    }
  }
}

void check_computer_executor(const Args& args, std::vector<Diagnostic>& list) {
  // The keyword is trimmed and lower-cased, so " Playwright " selects the Playwright checks; an
  // empty or "disabled" value checks nothing, and the error for an unknown one quotes the setting
  // as given.
  const std::string keyword = to_ascii_lower(trim_unicode_whitespace(args.computer_executor));
  if (keyword.empty() || keyword == "disabled") return;
  if (keyword == "playwright") {
    check_playwright(args, list);
  } else if (keyword == "browser-use" || keyword == "browser_use" || keyword == "browseruse") {
    check_bridge(list);
  } else {
    add_error(list, kComputerExecutor,
              fmt::format("未知的 computer executor 后端 '{}'，支持: disabled / playwright / browser-use",
                          args.computer_executor));
  }
}

void check_mcp_file(const fs::path& path, std::vector<Diagnostic>& list) {
  // A read failure is one error carrying the reader's own message, and ends the check.
  auto text = read_utf8_file(path);
  if (!text) {
    add_error(list, kMcpExecutor,
              fmt::format("无法读取 MCP executor 配置文件 {}: {}", path.string(), text.error().message()));
    return;
  }
  auto parsed = json::parse(*text);
  // An array is a list of server configurations, each checked on its own; the note with the count
  // comes before their findings.
  if (parsed && parsed->is_array()) {
    add_warning(list, kMcpExecutor,
                fmt::format("MCP executor 配置从文件 {} 加载（{} 个 server）", path.string(), parsed->size()));
    for (const json::Value& element : *parsed) check_mcp_server_config(element, list);
  } else if (parsed && parsed->is_object()) {
    add_warning(list, kMcpExecutor, fmt::format("MCP executor 配置从文件 {} 加载", path.string()));
    check_mcp_server_config(*parsed, list);
  } else {
    add_error(list, kMcpExecutor, fmt::format("MCP executor 配置文件 {} 内容必须是 JSON 对象或数组", path.string()));
  }
}

void check_mcp_executor(const Args& args, std::vector<Diagnostic>& list) {
  const std::string_view text = trim_unicode_whitespace(args.mcp_executor_config);
  if (text.empty()) return;
  // The setting is first taken as inline JSON; only text that does not parse is treated as a file
  // path.
  auto parsed = json::parse(text);
  if (parsed) {
    if (parsed->is_array()) {
      for (const json::Value& element : *parsed) check_mcp_server_config(element, list);
    } else if (parsed->is_object()) {
      check_mcp_server_config(*parsed, list);
    } else {
      // Valid JSON that is neither object nor array, such as 42 or a quoted string, is an error
      // here and is never tried as a path.
      add_error(list, kMcpExecutor, "MCP executor 配置必须是 JSON 对象或数组");
    }
    return;
  }
  const fs::path path{std::string(text)};
  struct stat st {};
  // The path must exist and end in ".json"; otherwise the single error carries the JSON parser's
  // message.
  if (::stat(path.c_str(), &st) != 0 || path.extension() != ".json") {
    add_error(list, kMcpExecutor,
              fmt::format("MCP executor 配置不是有效的 JSON 也不是存在的 .json 文件: {}", parsed.error().to_string()));
    return;
  }
  check_mcp_file(path, list);
}

// The type arrives lower-cased. "text/markdown", "application/ld+json" and
// "application/octet-stream" count as indexable; "application/pdf" and an empty type count as
// binary.
bool indexable(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.find("json") != std::string_view::npos ||
         content_type.find("xml") != std::string_view::npos ||
         content_type.find("javascript") != std::string_view::npos ||
         content_type.find("yaml") != std::string_view::npos || content_type == "application/octet-stream";
}

void check_uploads(const fs::path& data_dir, std::vector<Diagnostic>& list) {
  const fs::path dir = data_dir / "files";
  struct stat st {};
  // Any stat failure, a missing upload directory included, ends the check without a finding.
  if (::stat(dir.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    add_warning(list, kFileSearch, fmt::format("无法读取 file_search 数据目录 {}", dir.string()));
    return;
  }
  std::set<fs::path> entries;  // in name order, so that the findings are stable
  // An error while stepping through the directory stops the loop and keeps the entries read so
  // far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.insert(it->path());

  std::set<std::string> content_stems;
  std::set<std::string> store_content_stems;  // left to the file store
  std::set<std::string> metadata_stems;
  std::size_t indexable_count = 0;
  std::size_t binary_count = 0;
  std::size_t faults = 0;
  for (const fs::path& entry : entries) {
    // For "abc.bin" the stem is "abc" and the extension ".bin"; a name such as ".json" is all stem
    // with no extension, and is skipped like any other name lacking either part or not valid
    // UTF-8.
    const std::string stem = entry.stem().string();
    const std::string extension = entry.extension().string();
    if (stem.empty() || extension.empty() || !is_valid_utf8(stem) || !is_valid_utf8(extension)) continue;
    if (extension == ".bin") {
      // The file store's own content files: it loads each one that metadata
      // names and removes the others at start, saying so itself
      // (FileStore::with_data_dir).
      std::error_code type_ec;
      // symlink_status does not follow links, so a symlink under a store id stays in content_stems
      // only and needs metadata like any other content file.
      if (files::is_made_file_id(stem) && fs::symlink_status(entry, type_ec).type() == fs::file_type::regular) {
        store_content_stems.insert(stem);
      }
      content_stems.insert(stem);
      continue;
    }
    if (extension != ".json") continue;
    // The stem counts as metadata before the file is read, so an unreadable or unparsable file
    // still pairs with its .bin and still counts in the summary's total.
    metadata_stems.insert(stem);
    auto text = read_utf8_file(entry);
    if (!text) {
      add_warning(list, kFileSearch, fmt::format("无法读取文件元数据 {}: {}", entry.string(), text.error().message()));
      ++faults;
      continue;
    }
    auto metadata = json::parse(*text);
    if (!metadata) {
      add_warning(list, kFileSearch, fmt::format("文件元数据 {} 无法解析，索引可能不完整", entry.string()));
      ++faults;
      continue;
    }
    std::string content_type;
    // A non-object, a missing content_type or a non-string one leaves the type empty, which counts
    // as binary.
    if (metadata->is_object()) {
      const auto type = metadata->find("content_type");
      if (type != metadata->end() && type->is_string()) content_type = to_ascii_lower(type->get_ref<const std::string&>());
    }
    ++(indexable(content_type) ? indexable_count : binary_count);
  }
  // Both orphan passes run over sorted sets, so their warnings come in stem order.
  for (const std::string& stem : metadata_stems) {
    if (!content_stems.contains(stem)) {
      add_warning(list, kFileSearch, fmt::format("文件 {} 缺少对应的 .bin 数据（元数据孤立）", stem));
    }
  }
  for (const std::string& stem : content_stems) {
    // A .bin without metadata is reported only when the file store will not handle it: its stem is
    // not a made id, or the entry is not a regular file.
    if (!metadata_stems.contains(stem) && !store_content_stems.contains(stem)) {
      add_warning(list, kFileSearch, fmt::format("文件 {} 缺少对应的 .json 元数据（数据孤立）", stem));
    }
  }
  // No metadata at all means no summary, even when orphan content files were reported above.
  if (metadata_stems.empty()) return;
  // Every metadata file adds to exactly one of indexable, binary or faults: 5 files with one
  // unparsable, 3 text and 1 PDF give total 5, 3 indexable, 1 binary, 1 fault.
  if (faults == 0) {
    add_warning(list, kFileSearch,
                fmt::format("file_search: {} 个文件（{} 可索引，{} 二进制）", metadata_stems.size(), indexable_count,
                            binary_count));
  } else {
    add_warning(list, kFileSearch,
                fmt::format("file_search: {} 个文件（{} 可索引，{} 二进制，{} 个元数据异常）", metadata_stems.size(),
                            indexable_count, binary_count, faults));
  }
}

}  // namespace

std::vector<Diagnostic> validate(const Args& args) {
  std::vector<Diagnostic> list;
  // The order is part of the result: check_data_dir creates the directory that check_uploads then
  // reads, and the findings come grouped by category in this sequence.
  check_data_dir(args.data_dir, list);
  check_computer_executor(args, list);
  check_mcp_executor(args, list);
  check_uploads(args.data_dir, list);
  return list;
}

void check_mcp_server_config(const json::Value& value, std::vector<Diagnostic>& list) {
  // A value with its own non-empty string command is one server even when it has other members, so
  // a map that also holds such a "command" member is read as a single server.
  if (nonempty_command(value) != nullptr) {
    check_single_mcp_server(kUnnamed, value, list);
  } else if (value.is_object()) {
    // Members of the map that are not objects still reach check_single_mcp_server and get the
    // missing-command error.
    for (const auto& [label, server] : value.items()) check_single_mcp_server(label, server, list);
  }
}

void check_single_mcp_server(std::string_view label, const json::Value& server, std::vector<Diagnostic>& list) {
  const std::string* command = nonempty_command(server);
  if (command == nullptr) {
    add_error(list, kMcpExecutor, fmt::format("MCP server '{}' 缺少 command 字段", label));
    return;
  }
  // The command is probed exactly as written, without splitting off any arguments.
  if (!probe("which", {*command})) {
    add_warning(list, kMcpExecutor, fmt::format("MCP server '{}' 的命令 '{}' 不在 PATH 中——工具调用将失败", label, *command));
  }
  const auto read_only = server.find("read_only");
  // Only an explicit boolean false turns read-only off; a missing or non-boolean read_only gets
  // the read-only note, and only in that case are the arguments looked at.
  if (read_only != server.end() && read_only->is_boolean() && !read_only->get<bool>()) return;
  add_warning(list, kMcpExecutor,
              fmt::format("MCP server '{}' 以只读模式运行（read_only=true）——写入/删除类工具将被拒绝", label));
  const auto args = server.find("args");
  if (args == server.end() || !args->is_array() || args->empty()) return;
  // The test runs on the serialized arguments, so any slash or the words root or home anywhere,
  // for example ["--dir", "/tmp"], adds the note.
  const std::string text = json::to_string(*args);
  if (text.find('/') != std::string::npos || text.find("root") != std::string::npos ||
      text.find("home") != std::string::npos) {
    add_warning(list, kMcpExecutor,
                fmt::format("MCP server '{}' args 中包含敏感路径——请确认只读模式下的访问范围符合预期", label));
  }
}

}  // namespace morlith::validate
