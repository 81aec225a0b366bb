// File: tokenizer/registry.hpp
//
// The encodings of the npm package `tiktoken` found in one package
// directory, each built on first use and then shared, and the package's
// model table (model_to_encoding.json) with the prefix rules for dated,
// versioned and fine-tuned model names ("gpt-4o-2024-08-06",
// "ft:gpt-4o:org::id").
//
// Example:
//   Registry& reg = Registry::shared();
//   reg.encoding_name_for_model("gpt-4o-mini");   // "o200k_base"
//   auto enc = reg.encoding_for_model("gpt-4");   // cl100k_base, built once
//   if (enc) (*enc)->count("hello");             // 1
//
// The package directory of shared() is the variable MORLITH_TIKTOKEN_DIR
// when it is set and not empty, else the folder "tiktoken" beside the
// executable when it holds the encoders, else the directory the build was
// configured with (by default the source tree's
// third_party/npm/node_modules/tiktoken, which scripts/setup fills); see
// find_package_dir().
//
// Every member is safe to call from several threads at once. The first
// use of an encoding or of the model table reads its file (blocking) and
// builds it; later uses only look it up.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tokenizer/encoding.hpp"

namespace morlith::tokenizer {

// Where a package directory was looked for, and what was found.
struct PackagePlace {
  std::filesystem::path dir;                   // the directory used
  bool found = false;                          // it holds the encoders
  std::vector<std::filesystem::path> looked;   // every directory tried, in order
};

// find_package_dir()
//
// `variable` (the value of MORLITH_TIKTOKEN_DIR) when it is given and not
// empty: that directory alone, as the user chose it. Else the first of
// `beside` (the folder beside the executable) and `configured` (the
// build's) that holds the encoders ("encoders/cl100k_base.json"); when
// neither does, `configured`, not found. Reads the file system.
//
// Example:
//   find_package_dir(std::nullopt, "/opt/m/bin/tiktoken", "/src/tiktoken")
//     -> {"/opt/m/bin/tiktoken", true, {"/opt/m/bin/tiktoken"}}   // when it holds them
[[nodiscard]] PackagePlace find_package_dir(std::optional<std::string_view> variable,
                                            const std::filesystem::path& beside,
                                            const std::filesystem::path& configured);

class Registry {
 public:
  explicit Registry(std::filesystem::path package_dir);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // shared()
  //
  // The process-wide registry over the package directory described above,
  // chosen on the first call.
  [[nodiscard]] static Registry& shared();

  // shared_place()
  //
  // Where shared() reads its package: find_package_dir() of the process's
  // variable, the folder "tiktoken" beside /proc/self/exe and the build's
  // directory, chosen on the first call. Start-up reports a place that was
  // not found.
  [[nodiscard]] static const PackagePlace& shared_place();

  [[nodiscard]] const std::filesystem::path& package_dir() const noexcept;

  // get_encoding()
  //
  // The encoding `name` (o200k_base, cl100k_base, p50k_base, p50k_edit,
  // r50k_base or gpt2), built on the first call and shared afterwards.
  // Fails for another name, or when its encoder file is missing or
  // malformed; that failure is kept and returned again on later calls.
  [[nodiscard]] Result<std::shared_ptr<const Encoding>> get_encoding(std::string_view name);

  // encoding_name_for_model()
  //
  // The encoding of `model`: the package's table when it names the model
  // exactly, else the first prefix rule the name starts with, else none
  // (also when the table cannot be read and no rule matches).
  //
  // Example:
  //   encoding_name_for_model("gpt-4.1-mini-2025-04-14")  -> "o200k_base"
  //   encoding_name_for_model("ft:gpt-3.5-turbo:acme::1") -> "cl100k_base"
  //   encoding_name_for_model("llama-3")                   -> nullopt
  [[nodiscard]] std::optional<std::string> encoding_name_for_model(std::string_view model);

  // encoding_for_model()
  //
  // get_encoding() of encoding_name_for_model(); fails also when the model
  // has no encoding.
  [[nodiscard]] Result<std::shared_ptr<const Encoding>> encoding_for_model(std::string_view model);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morlith::tokenizer
