/*
 * Decodes the JSON text of a prompt template file into a PromptFile through the shared record
 * decoder, which calls back once per field index.
 */
#include "prompts/prompt_file.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"

namespace morlith::prompts {
namespace {

constexpr std::string_view kFields[] = {"id", "version", "instructions", "input_prefix", "metadata"};
constexpr json::RecordShape kShape{"PromptFile", kFields, 0, 0};

}  // namespace

std::expected<PromptFile, json::DecodeError> decode_prompt_file(std::string_view text) {
  json::Reader r(text);
  PromptFile file;
  const bool ok = json::decode_record(r, kShape, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return json::read_optional_string(r, file.id);
      case 1: return json::read_optional_string(r, file.version);
      case 2: return json::read_optional_string(r, file.instructions);
      case 3: return json::read_optional_string(r, file.input_prefix);
      // metadata accepts any JSON value, not only an object.
      default: return json::read_optional(r, file.metadata, [&](json::Value& v) { return r.read_value(v); });
    }
  });
  // A record that decodes but leaves other content after it still fails at finish(); both failures
  // answer with the reader's stored error.
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return file;
}

}  // namespace morlith::prompts
