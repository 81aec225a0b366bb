/*
 * Locates the tiktoken package directory once per process and serves its encodings and model table
 * through a Registry. Each known encoding has a slot, indexed like kEncodings, whose once-flag
 * guards a single load of its encoder file. The result is kept, failure included, and handed out
 * again on later calls. A model name is looked up first in model_to_encoding.json, which is read
 * once on first use, and then against the prefix rules.
 */
#include "tokenizer/registry.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/read_file.hpp"
#include "json/reader.hpp"

#ifndef MORLITH_TIKTOKEN_DIR
// A relative path, so it is resolved against the process's current directory when it is used.
#define MORLITH_TIKTOKEN_DIR "third_party/npm/node_modules/tiktoken"
#endif

namespace morlith::tokenizer {
namespace {

// Positions in this list are the slot indices in Registry::State::slots.
constexpr std::array<std::string_view, 6> kEncodings = {"o200k_base", "cl100k_base", "p50k_base",
                                                        "p50k_edit",  "r50k_base",   "gpt2"};

// Names that the package's table lists only in their plain form, tried in
// this order after an exact match failed.
struct PrefixRule {
  std::string_view prefix;
  std::string_view encoding;
};
// Order matters where prefixes overlap: "ft:gpt-4o-mini:org::id" also starts with "ft:gpt-4", so
// "ft:gpt-4o" must come first for it to get o200k_base.
constexpr PrefixRule kPrefixRules[] = {
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-mini-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
};

Result<std::shared_ptr<const Encoding>> load_encoding(std::string name, const std::filesystem::path& path) {
  const std::string text = MORLITH_TRY(read_file(path), fmt::format("cannot read {}", path.string()));
  return Encoding::from_json(std::move(name), text);
}

// model_to_encoding.json: {model: encoding}; an unreadable or malformed
// file gives an empty table.
std::map<std::string, std::string> read_model_table(const std::filesystem::path& path) {
  std::map<std::string, std::string> table;
  const Result<std::string> text = read_file(path);
  if (!text) return table;
  json::Reader r(*text);
  // read_string_map may have stored some entries before failing; clearing keeps a partial table
  // from being used.
  if (!r.read_string_map(table) || !r.finish()) table.clear();
  return table;
}

}  // namespace

struct Registry::State {
  struct Slot {
    std::once_flag once;
    // Empty until the slot's call_once has run, and set once after that.
    std::optional<Result<std::shared_ptr<const Encoding>>> result;
  };

  std::filesystem::path dir;
  std::array<Slot, kEncodings.size()> slots;
  std::once_flag table_once;
  std::map<std::string, std::string> table;
};

Registry::Registry(std::filesystem::path package_dir) : state_(std::make_unique<State>()) {
  state_->dir = std::move(package_dir);
}

Registry::~Registry() = default;

PackagePlace find_package_dir(std::optional<std::string_view> variable, const std::filesystem::path& beside,
                              const std::filesystem::path& configured) {
  const auto holds_encoders = [](const std::filesystem::path& dir) {
    std::error_code ec;
    // The error_code overload reports unreadable or missing paths as false instead of throwing.
    return std::filesystem::is_regular_file(dir / "encoders" / "cl100k_base.json", ec);
  };
  PackagePlace place;
  // A set variable is final: there is no fallback, even when that directory lacks the encoders.
  if (variable && !variable->empty()) {
    place.dir = std::filesystem::path(*variable);
    place.looked = {place.dir};
    place.found = holds_encoders(place.dir);
    return place;
  }
  for (const std::filesystem::path& dir : {beside, configured}) {
    // `beside` is empty when /proc/self/exe could not be read.
    if (dir.empty()) continue;
    place.looked.push_back(dir);
    if (holds_encoders(dir)) {
      place.dir = dir;
      place.found = true;
      return place;
    }
  }
  // When neither holds the encoders, `configured` is used with found left false, and `looked`
  // lists what was tried.
  place.dir = configured;
  return place;
}

const PackagePlace& Registry::shared_place() {
  // A function-local static, so the environment and the file system are read once, without races,
  // on the first call.
  static const PackagePlace place = [] {
    const char* variable = std::getenv("MORLITH_TIKTOKEN_DIR");
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return find_package_dir(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                            ec ? std::filesystem::path() : exe.parent_path() / "tiktoken",
                            MORLITH_TIKTOKEN_DIR);
  }();
  return place;
}

Registry& Registry::shared() {
  // Built even when the place was not found; get_encoding then fails when it reads the encoder
  // file.
  static Registry registry(shared_place().dir);
  return registry;
}

const std::filesystem::path& Registry::package_dir() const noexcept { return state_->dir; }

Result<std::shared_ptr<const Encoding>> Registry::get_encoding(std::string_view name) {
  for (std::size_t i = 0; i < kEncodings.size(); ++i) {
    if (kEncodings[i] != name) continue;
    State::Slot& slot = state_->slots[i];
    // Concurrent first callers block until one load finishes. call_once orders that write before
    // every later read of slot.result, so the read needs no lock.
    std::call_once(slot.once, [&] {
      slot.result = load_encoding(std::string(name), state_->dir / "encoders" / fmt::format("{}.json", name));
    });
    return *slot.result;
  }
  // Names outside kEncodings fail without touching the file system.
  return fail(fmt::format("unknown encoding {:?}", name));
}

std::optional<std::string> Registry::encoding_name_for_model(std::string_view model) {
  // After this call the table is only read, so lookups from several threads need no lock.
  std::call_once(state_->table_once, [&] { state_->table = read_model_table(state_->dir / "model_to_encoding.json"); });
  if (const auto it = state_->table.find(std::string(model)); it != state_->table.end()) return it->second;
  for (const PrefixRule& rule : kPrefixRules) {
    if (model.starts_with(rule.prefix)) return std::string(rule.encoding);
  }
  return std::nullopt;
}

Result<std::shared_ptr<const Encoding>> Registry::encoding_for_model(std::string_view model) {
  const std::optional<std::string> name = encoding_name_for_model(model);
  if (!name) return fail(fmt::format("no encoding for model {:?}", model));
  return get_encoding(*name);
}

}  // namespace morlith::tokenizer
