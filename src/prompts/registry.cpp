/*
 * Finds, reads and lists prompt template files under dir_, validating ids and versions before any
 * path is built from them. load_prompt is the common path: it validates, takes the first existing
 * candidate from find_prompt_file and reads it as UTF-8. It then either keeps Markdown text whole
 * as instructions or decodes JSON into a PromptFile. retrieve_prompt shapes a loaded unversioned
 * template as JSON, while list_prompts only looks at file names.
 */
#include "prompts/registry.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace morlith::prompts {
namespace {

namespace fs = std::filesystem;

// The test is on single bytes, so every byte of a non-ASCII UTF-8 character fails it.
bool is_key_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; an error counts as "no"
}

// Splits a file name at its last dot; a leading dot does not count, so
// ".json" has no extension.
std::optional<std::pair<std::string, std::string>> split_extension(const std::string& name) {
  // Example: "greet.beta.json" gives ("greet.beta", "json"), so list_prompts reports a versioned
  // file under the id "greet.beta".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

json::Value null_or(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

std::expected<void, PromptError> validate_key(std::string_view value, std::string_view label) {
  const bool ok = !value.empty() && value != "." && value != ".." && std::ranges::all_of(value, is_key_char);
  if (!ok) return std::unexpected(invalid_key(value, label));
  return {};
}

std::optional<fs::path> PromptRegistry::find_prompt_file(std::string_view id,
                                                         std::optional<std::string_view> version) const {
  // Candidates in order of preference: the version's files before the unversioned ones, and JSON
  // before Markdown within each pair. Example: id greet, version beta, with only greet.md present,
  // returns greet.md.
  std::vector<std::string> names;
  if (version) {
    const std::string stem = std::string(id) + "." + std::string(*version);
    names.push_back(stem + ".json");
    names.push_back(stem + ".md");
  }
  names.push_back(std::string(id) + ".json");
  names.push_back(std::string(id) + ".md");
  for (const std::string& name : names) {
    fs::path candidate = dir_ / name;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<LoadedPrompt, PromptError> PromptRegistry::load_prompt(std::string_view id,
                                                                     std::optional<std::string_view> version) const {
  // Both keys are checked before find_prompt_file joins them into a path.
  if (auto ok = validate_key(id, "prompt id"); !ok) return std::unexpected(std::move(ok.error()));
  if (version) {
    if (auto ok = validate_key(*version, "prompt version"); !ok) return std::unexpected(std::move(ok.error()));
  }
  const std::optional<fs::path> path = find_prompt_file(id, version);
  if (!path) return std::unexpected(prompt_not_found(id));
  Result<std::string> text = read_utf8_file(*path);
  if (!text) return std::unexpected(prompt_read_failed(id, text.error().message()));

  LoadedPrompt loaded;
  loaded.filename = path->filename().string();
  // The form follows the name of the file found, not its content. A Markdown file fills only
  // instructions, with its text untrimmed.
  if (loaded.filename.ends_with(".md")) {
    loaded.format = LoadedPrompt::Format::kMarkdown;
    loaded.file.instructions = std::move(*text);
    return loaded;
  }
  auto file = decode_prompt_file(*text);
  if (!file) return std::unexpected(prompt_json_invalid(id, file.error().to_string()));
  loaded.file = std::move(*file);
  return loaded;
}

json::Value PromptRegistry::list_prompts() const {
  std::vector<json::Value> prompts;
  std::error_code ec;
  // If opening fails, ec is set and the loop below never runs. An error while advancing also ends
  // it, keeping the entries gathered so far.
  fs::directory_iterator it(dir_, ec);
  // A directory that cannot be listed has no templates.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_regular(path)) continue;
    const std::string name = path.filename().string();
    auto parts = split_extension(name);
    if (!parts || (parts->second != "json" && parts->second != "md")) continue;
    if (!is_valid_utf8(parts->first)) continue;
    prompts.push_back({{"filename", name}, {"format", parts->second}, {"id", parts->first}, {"object", "prompt"}});
  }
  // The sort is stable, so greet.json and greet.md, which share an id, keep their directory order.
  std::ranges::stable_sort(prompts, [](const json::Value& a, const json::Value& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  json::Value data = json::Value::array();
  for (json::Value& p : prompts) data.push_back(std::move(p));
  return {{"data", std::move(data)}, {"object", "list"}, {"root", dir_.string()}};
}

std::expected<json::Value, PromptError> PromptRegistry::retrieve_prompt(std::string_view id) const {
  // Always the unversioned file, JSON before Markdown.
  auto loaded = load_prompt(id, std::nullopt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  PromptFile& file = loaded->file;
  // For the Markdown form, load_prompt always sets instructions, so it holds the whole text here.
  if (loaded->format == LoadedPrompt::Format::kMarkdown) {
    return json::Value{{"filename", loaded->filename},
                       {"format", "md"},
                       {"id", std::string(id)},
                       {"instructions", std::move(*file.instructions)},
                       {"object", "prompt"}};
  }
  // A JSON file's own id wins over the requested one.
  return json::Value{{"filename", loaded->filename},
                     {"format", "json"},
                     {"id", file.id ? *file.id : std::string(id)},
                     {"input_prefix", null_or(file.input_prefix)},
                     {"instructions", null_or(file.instructions)},
                     {"metadata", file.metadata ? std::move(*file.metadata) : json::Value::object()},
                     {"object", "prompt"},
                     {"version", null_or(file.version)}};
}

}  // namespace morlith::prompts
