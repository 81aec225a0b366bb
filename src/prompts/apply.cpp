/*
 * Turns a request's "prompt" into edits of its instructions, input and metadata. read_prompt_ref
 * decodes the reference, and build_template loads the named file through the registry or wraps the
 * inline texts. apply_to_request then lets the reference's texts override the template's, renders
 * variables into both under one shared byte budget and trims them. Only after that does it change
 * the request. The rendering, trimming and joining helpers are also called on their own, and
 * prefix_content and is_user_message serve prepend_input_prefix.
 */
#include "prompts/apply.hpp"

#include <utility>

#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "prompts/registry.hpp"
#include "types/request.hpp"

namespace morlith::prompts {
namespace {

// Field names in the order decode_record numbers them; the switch in read_prompt_ref maps each
// index to the matching PromptRef member.
constexpr std::string_view kRefFields[] = {"id", "version", "variables", "instructions", "input_prefix"};
constexpr json::RecordShape kRefShape{"PromptRef", kRefFields, 0, 0};

bool read_variables(json::Reader& r, json::Value& out) {
  if (!r.enter_object("a map")) return false;
  out = json::Value::object();
  for (;;) {
    std::string_view key;
    bool more;
    if (!r.object_next_key(key, more)) return false;
    // more is false once the closing brace is read, which ends the map successfully.
    if (!more) return true;
    // The key is copied before the reader moves on to the colon and the value.
    std::string name(key);
    json::Value value;
    if (!r.object_colon() || !r.read_value(value)) return false;
    out[std::move(name)] = std::move(value);
  }
}

// The template as applied: a file's record with its id and version
// completed, or the inline texts of the reference.
using Template = PromptFile;

std::expected<Template, PromptError> build_template(const PromptRegistry& registry, const PromptRef& ref) {
  if (!ref.id) {
    Template inline_template;
    inline_template.version = ref.version;
    inline_template.instructions = ref.instructions;
    inline_template.input_prefix = ref.input_prefix;
    return inline_template;
  }
  auto loaded = registry.load_prompt(*ref.id, ref.version);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Template t = std::move(loaded->file);
  if (!t.id) t.id = *ref.id;
  if (!t.version) t.version = ref.version;
  return t;
}

bool is_string(const json::Value& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A message the prefix may go to: "type" "message" and a "role" that is
// "user", absent or not a string.
bool is_user_message(const json::Value& item) {
  if (!item.is_object() || !is_string(item, "type", "message")) return false;
  auto role = item.find("role");
  return role == item.end() || !role->is_string() || role->get_ref<const std::string&>() == "user";
}

// A string content gets the prefix joined ahead of it, and an array gets it in its first text part
// or as a new leading part. Any other value is replaced by the prefix.
void prefix_content(json::Value& content, const std::string& prefix) {
  if (content.is_string()) {
    content = join_prompt_text(prefix, content.get_ref<const std::string&>());
    return;
  }
  if (!content.is_array()) {
    content = prefix;
    return;
  }
  for (json::Value& part : content) {
    // Parts of other types are skipped; only the first text or input_text part is considered.
    if (!part.is_object() || !(is_string(part, "type", "text") || is_string(part, "type", "input_text"))) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) {
      *text = join_prompt_text(prefix, text->get_ref<const std::string&>());
      return;
    }
    // A text-like part without a string "text" ends the search, so a new input_text part goes
    // first instead.
    break;
  }
  content.insert(content.begin(), json::Value{{"text", prefix}, {"type", "input_text"}});
}

}  // namespace

// A string is taken as a bare id, with no variables or texts.
std::expected<PromptRef, PromptError> read_prompt_ref(const json::Value& prompt) {
  if (prompt.is_string()) {
    PromptRef ref;
    ref.id = prompt.get<std::string>();
    return ref;
  }
  if (!prompt.is_object()) return std::unexpected(prompt_not_id_or_object());
  // Decoded from its text so that a mismatch reads as the reader tells it.
  const std::string text = json::to_string(prompt);
  json::Reader r(text);
  PromptRef ref;
  const bool ok = json::decode_record(r, kRefShape, [&](std::size_t i) -> bool {
    switch (i) {
      // Each case follows kRefFields; the default case is index 4, input_prefix.
      case 0: return json::read_optional_string(r, ref.id);
      case 1: return json::read_optional_string(r, ref.version);
      case 2: return read_variables(r, ref.variables);
      case 3: return json::read_optional_string(r, ref.instructions);
      default: return json::read_optional_string(r, ref.input_prefix);
    }
  });
  if (!ok) return std::unexpected(invalid_prompt_object(r.error().message));
  return ref;
}

// Each variable works on the whole current text. A replacement that contains a later variable's
// placeholder is therefore rendered again when that variable comes up.
std::optional<std::string> render_variables_within(std::string_view text, const json::Value& variables,
                                                   std::size_t limit) {
  std::string out(text);
  for (const auto& [name, value] : variables.items()) {
    const std::string placeholder = "{{" + name + "}}";
    std::size_t count = 0;
    // Counting first lets an unused variable skip serialization and lets the size check run before
    // any copy is built.
    for (std::size_t at = 0; (at = out.find(placeholder, at)) != std::string::npos; at += placeholder.size()) ++count;
    if (count == 0) continue;
    const std::string replacement = value.is_string() ? value.get<std::string>() : json::to_string(value);
    // Each occurrence trades the placeholder for the replacement; a text
    // that grows must stay within the limit.
    const std::size_t kept = out.size() - count * placeholder.size();
    // Only a replacement longer than its placeholder can grow the text. Checking out.size() first
    // keeps limit - kept from going below zero, and dividing instead of multiplying keeps count *
    // replacement.size() from overflowing. The divisor exceeds the placeholder size, so it is
    // never zero. Example: "{{n}}{{n}}" with n "abcdefgh" and limit 15 gives kept 0 and 15 / 8 =
    // 1; count 2 > 1, so nothing is returned, since the result would be 16 bytes.
    if (replacement.size() > placeholder.size() &&
        (out.size() > limit || count > (limit - kept) / replacement.size())) {
      return std::nullopt;
    }
    std::string next;
    next.reserve(kept + count * replacement.size());
    std::size_t from = 0;
    // Finds the same non-overlapping matches the count found, copying the text between them.
    for (std::size_t at; (at = out.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
      next.append(out, from, at - from);
      next += replacement;
    }
    next.append(out, from);
    out = std::move(next);
  }
  // Catches a text that never grew but was over the limit already, such as one with no
  // placeholders at all.
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Example: (" a ", nothing) gives "a"; ("  ", "b") gives "b"; both blank gives "".
std::string join_prompt_text(std::optional<std::string_view> first, std::optional<std::string_view> second) {
  std::optional<std::string> a = non_empty(first);
  std::optional<std::string> b = non_empty(second);
  if (a && b) return *a + "\n\n" + *b;
  if (a) return std::move(*a);
  if (b) return std::move(*b);
  return {};
}

void prepend_input_prefix(ResponsesInput& input, const std::string& prefix) {
  if (input.is_text()) {
    input.value = join_prompt_text(prefix, input.text());
    return;
  }
  std::vector<json::Value>& items = input.items();
  // Only the first matching message gets the prefix; later user messages are untouched.
  for (json::Value& item : items) {
    if (!is_user_message(item)) continue;
    prefix_content(item["content"], prefix);
    return;
  }
  items.insert(items.begin(), json::Value{{"content", prefix}, {"role", "user"}, {"type", "message"}});
}

std::expected<void, PromptError> PromptRegistry::apply_to_request(ResponsesRequest& request,
                                                                  std::size_t max_rendered) const {
  // The prompt is taken out before anything can fail, so after any return, success or error, the
  // request no longer carries it.
  const std::optional<json::Value> prompt = std::exchange(request.prompt, std::nullopt);
  if (!prompt || prompt->is_null()) return {};
  auto ref = read_prompt_ref(*prompt);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto built = build_template(*this, *ref);
  if (!built) return std::unexpected(std::move(built.error()));
  Template& t = *built;

  // An override replaces the template's text even when it is empty; an empty text then trims to
  // nothing below.
  if (ref->instructions) t.instructions = ref->instructions;
  if (ref->input_prefix) t.input_prefix = ref->input_prefix;
  // The two texts share one bound.
  std::size_t room = max_rendered;
  // Instructions render first, then the input prefix, each limited by the room the previous one
  // left. Example: max_rendered 100 and instructions rendering to 60 bytes leave room 40 for the
  // prefix. room cannot underflow, because a rendered text is at most room bytes. The error names
  // max_rendered, not the room that was left.
  for (std::optional<std::string>* text : {&t.instructions, &t.input_prefix}) {
    if (!*text) continue;
    std::optional<std::string> rendered = render_variables_within(**text, ref->variables, room);
    if (!rendered) return std::unexpected(prompt_too_large(max_rendered));
    room -= rendered->size();
    *text = std::move(*rendered);
  }

  // Trimming comes after rendering, so a text whose variables render to white space counts as
  // absent.
  const std::optional<std::string> instructions = non_empty(t.instructions);
  const std::optional<std::string> prefix = non_empty(t.input_prefix);
  if (!instructions && !prefix) return std::unexpected(prompt_unresolved());

  // From here on nothing fails.
  if (instructions) {
    // The request's own instructions are preferred; its system text is taken out only when there
    // are none. The joined result puts the template's text first.
    std::optional<std::string> own = std::exchange(request.instructions, std::nullopt);
    if (!own) own = std::exchange(request.system, std::nullopt);
    request.instructions = join_prompt_text(*instructions, own);
  }
  if (prefix) prepend_input_prefix(request.input, *prefix);

  // Inline templates carry neither id nor metadata, so they leave the request's metadata as it
  // was.
  if (!t.id && !t.metadata) return {};
  auto& metadata = request.metadata ? *request.metadata : request.metadata.emplace();
  // The template's metadata is stored as its JSON text, not as a nested value.
  if (t.metadata) metadata["prompt_metadata"] = json::to_string(*t.metadata);
  if (t.id) metadata["prompt_id"] = *t.id;
  // A version is recorded only alongside an id.
  if (t.version && t.id) metadata["prompt_version"] = *t.version;
  return {};
}

}  // namespace morlith::prompts
