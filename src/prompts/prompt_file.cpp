#include "prompts/prompt_file.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"

namespace morlith::prompts {
namespace {

constexpr std::string_view kFields[] = {"id", "version", "instructions", "input_prefix", "metadata"};
constexpr json::RecordShape kShape{"PromptFile", kFields, 0, 0};

bool read_text(json::Reader& r, std::optional<std::string>& out) {
  return json::read_optional(r, out, [&](std::string& s) { return r.read_string(s); });
}

}  // namespace

std::expected<PromptFile, json::DecodeError> decode_prompt_file(std::string_view text) {
  json::Reader r(text);
  PromptFile file;
  const bool ok = json::decode_record(r, kShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return read_text(r, file.id);
      case 1: return read_text(r, file.version);
      case 2: return read_text(r, file.instructions);
      case 3: return read_text(r, file.input_prefix);
      default: return json::read_optional(r, file.metadata, [&](json::Value& v) { return r.read_value(v); });
    }
  });
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return file;
}

}  // namespace morlith::prompts
