/*
 * Finds the source tree's npm packages and builds reference token lists by running a node script
 * under the tiktoken package. reference_tokens writes the encodings and texts to a temporary JSON
 * file, runs the script on it through a shell pipe, and parses the script's JSON output into a map
 * from encoding name to one token list per text. Tests call reference_missing first, because
 * reference_tokens only reports failure after the run. The failure reason goes to the caller's
 * `why` string.
 */
#include "support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith::testing {
namespace {

std::filesystem::path source_dir() {
  // The environment variable, when set, wins over the source directory compiled into the build.
  if (const char* dir = std::getenv("MORLITH_SOURCE_DIR")) return dir;
  return MORLITH_BUILT_SOURCE_DIR;
}

}  // namespace

std::filesystem::path npm_dir() { return source_dir() / "third_party" / "npm"; }

std::filesystem::path tiktoken_dir() { return npm_dir() / "node_modules" / "tiktoken"; }

std::optional<std::string> reference_missing() {
  if (!std::filesystem::exists(tiktoken_dir() / "package.json")) {
    return "the npm package tiktoken is missing: run scripts/setup";
  }
  // The shell's `command -v` exits nonzero when node is not on the PATH.
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

std::optional<std::map<std::string, std::vector<std::vector<tokenizer::Rank>>>> reference_tokens(
    const std::vector<std::string>& encodings, const std::vector<std::string>& texts, std::string& why) {
  json::Value input{{"encodings", encodings}, {"texts", texts}};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("morlith-tokens-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << json::to_string(input);
  // The script finds the npm modules through MORLITH_NPM_DIR and takes the input file as its only
  // argument. Its whole stdout is read as the answer.
  const std::string command = "MORLITH_NPM_DIR='" + npm_dir().string() + "' node '" +
                              (source_dir() / "tests" / "tokenizer" / "reference_tokens.cjs").string() + "' '" +
                              file.string() + "'";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    std::array<char, 65536> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  }
  // A failed popen is given status -1, so it takes the same failure path as a nonzero exit from
  // node. Any output already read goes into `why`.
  const int status = pipe == nullptr ? -1 : ::pclose(pipe);
  // The temporary file is removed before every return that follows, on success and on failure.
  std::filesystem::remove(file);
  if (status != 0) {
    why = "node failed: " + out;
    return std::nullopt;
  }
  auto parsed = json::parse(out);
  if (!parsed) {
    why = "unreadable node output: " + parsed.error().to_string();
    return std::nullopt;
  }
  std::map<std::string, std::vector<std::vector<tokenizer::Rank>>> result;
  // Each key of node's output object is an encoding name. Its value is an array of token arrays,
  // one per text, in the order the texts were sent.
  for (const auto& [name, lists] : parsed->items()) {
    auto& mine = result[name];
    for (const auto& list : lists) mine.push_back(list.get<std::vector<tokenizer::Rank>>());
  }
  return result;
}

}  // namespace morlith::testing
