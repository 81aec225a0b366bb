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
// when it is set and not empty, else the directory the build was
// configured with (by default the source tree's
// third_party/npm/node_modules/tiktoken, which scripts/setup fills).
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

#include "common/error.hpp"
#include "tokenizer/encoding.hpp"

namespace morlith::tokenizer {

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
