/*
 * Edits the Zorov CLI's config.toml text to add or take out the gateway's "custom" provider entry.
 * Each change goes through the span-preserving editor one key at a time, each call working on the
 * previous result. Alongside, a toml++ copy of the parsed original is changed the same way into an
 * expected table. check_reads_back then reparses the edited text and compares it with that table
 * through same(), and any mismatch fails the call. The backup helpers wrap a lone value as
 * `model_provider = <value>` so toml++ can read and print it.
 */
#include "zorov_config/provider_entry.hpp"

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "toml/editor.hpp"

namespace morlith::zorov_config {
namespace {

// This module's namespace holds the span-preserving editor under the name
// `toml`; toml++ is ::toml.
namespace edit = morlith::toml;
namespace tpp = ::toml;

// Used both as the value of "model_provider" and as the key under "model_providers".
constexpr std::string_view kProvider = "custom";
constexpr std::string_view kHeaders = "http_headers";
constexpr std::string_view kAuthorization = "Authorization";
// The key that older entries held; it is only ever removed.
constexpr std::string_view kOldKey = "api_key";

// A toml++ parse_error is caught and turned into a failed Result, so callers get the message
// instead of an exception.
Result<tpp::table> parse_document(std::string_view text, std::string_view source) {
  try {
    return tpp::parse(text, source);
  } catch (const tpp::parse_error& e) {
    std::ostringstream message;
    message << e;  // the description and "(error occurred at line L, column C of 'source')"
    return fail(message.str());
  }
}

// Deep equality of two documents; unlike toml++'s operator==, a NaN equals
// a NaN, so that a document holding `nan` can still be checked.
bool same(const tpp::node& a, const tpp::node& b) {
  // Different node types never match, so integer 1 and float 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case tpp::node_type::table: {
      const tpp::table& ta = *a.as_table();
      const tpp::table& tb = *b.as_table();
      // Equal sizes plus every key of `a` found in `b` with an equal value means the key sets are
      // the same.
      if (ta.size() != tb.size()) return false;
      for (auto&& [key, value] : ta) {
        const tpp::node* other = tb.get(key.str());
        if (other == nullptr || !same(value, *other)) return false;
      }
      return true;
    }
    case tpp::node_type::array: {
      const tpp::array& xa = *a.as_array();
      const tpp::array& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (!same(xa[i], xb[i])) return false;
      }
      return true;
    }
    case tpp::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      // IEEE comparison makes NaN unequal to itself; the isnan clause lets two NaNs match.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case tpp::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case tpp::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case tpp::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case tpp::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case tpp::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case tpp::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    case tpp::node_type::none:
      return true;
  }
  // Reached only for a node type the switch does not list.
  return false;
}

Result<std::string> edited_text(std::expected<std::string, edit::EditError> edited) {
  if (!edited) return fail(std::move(edited.error().message));
  return std::move(*edited);
}

// The edited text must parse and mean exactly `expected`.
Result<void> check_reads_back(std::string_view edited, std::string_view source,
                              const tpp::table& expected) {
  // The same source name is used so that a parse failure of the edited text names the file.
  auto actual = parse_document(edited, source);
  if (!actual) {
    return std::unexpected(
        std::move(actual).error().context("the edited document is no longer valid TOML"));
  }
  if (!same(expected, *actual)) return fail("the edited document does not read back as intended");
  return {};
}

// The TOML text of a value, for writing it back with the editor; nothing for
// a table, which has no value text of its own.
std::optional<std::string> value_text(const tpp::node& node) {
  if (node.is_table()) return std::nullopt;
  // Strings are quoted with the editor's own quoting; other values are printed by toml++'s
  // formatter.
  if (const auto* s = node.as_string()) return edit::quote_string(s->get());
  std::ostringstream out;
  out << tpp::toml_formatter(node);
  return out.str();
}

// The "model_provider" value of `model_provider = <value_text>`, or nothing
// when that is not TOML.
std::optional<tpp::table> parse_value_text(std::string_view value_text) {
  // The value text is wrapped into a one-line document, so "\"other\"" becomes `model_provider =
  // "other"`; a document lacking that key counts as not TOML.
  auto doc = parse_document(provider_backup_text(value_text), "model_provider");
  if (!doc || doc->get("model_provider") == nullptr) return std::nullopt;
  return std::move(*doc);
}

tpp::table& child_table(tpp::table& parent, std::string_view key) {
  // Inserts an empty table when the key is absent, then returns the table stored under it.
  if (parent.get(key) == nullptr) parent.insert(key, tpp::table{});
  return *parent.get(key)->as_table();
}

}  // namespace

Result<Injected> inject_entry(std::string_view text, std::uint16_t port,
                              std::string_view api_key, std::string_view source) {
  // Text that is not TOML ends the call with the parser's message before any edit.
  const tpp::table original = MORLITH_TRY(parse_document(text, source));

  Injected result;
  // A "custom" string marks a provider already ours; any other value has its TOML text kept for
  // restoring, which a table value does not have.
  if (const tpp::node* provider = original.get("model_provider")) {
    if (provider->value<std::string_view>() == kProvider) {
      result.provider_was_ours = true;
    } else {
      result.replaced_provider = value_text(*provider);
    }
  }
  if (const tpp::node* providers = original.get("model_providers")) {
    // These shape checks run before any edit, so a malformed providers value leaves the text
    // untouched.
    if (!providers->is_table()) return fail("\"model_providers\" is not a table");
    if (const tpp::node* entry = providers->as_table()->get(kProvider)) {
      if (!entry->is_table()) return fail("\"model_providers.custom\" is not a table");
      result.had_entry = true;
    }
  }

  const std::string base_url = fmt::format("http://127.0.0.1:{}/v1", port);
  const std::string bearer = fmt::format("Bearer {}", api_key);
  const edit::KeyPath entry_path = {"model_providers", std::string(kProvider)};
  // Appends keys below the entry, so {"base_url"} gives model_providers.custom.base_url.
  const auto in_entry = [&](std::initializer_list<std::string_view> keys) {
    edit::KeyPath path = entry_path;
    for (std::string_view key : keys) path.emplace_back(key);
    return path;
  };
  struct Setting {
    edit::KeyPath path;
    std::string value;  // as TOML text
  };
  std::vector<Setting> settings = {
      {in_entry({"base_url"}), edit::quote_string(base_url)},
      {in_entry({"name"}), edit::quote_string(kProvider)},
      {in_entry({"requires_openai_auth"}), "false"},
  };
  // The CLI sends the entry's static headers with every request; it does not
  // read a key of the entry itself.
  if (!api_key.empty()) {
    settings.push_back({in_entry({kHeaders, kAuthorization}), edit::quote_string(bearer)});
  }
  settings.push_back({in_entry({"wire_api"}), edit::quote_string("responses")});

  // "model_provider" is set first, then each setting in list order; any editor failure returns at
  // once.
  std::string out = MORLITH_TRY(
      edited_text(edit::set_value(text, {"model_provider"}, edit::quote_string(kProvider))));
  for (const Setting& s : settings) {
    out = MORLITH_TRY(edited_text(edit::set_value(out, s.path, s.value)));
  }

  // The expected table repeats every edit on a copy of the parsed original; the final text must
  // read back as exactly this.
  tpp::table expected = original;
  expected.insert_or_assign("model_provider", kProvider);
  tpp::table& entry = child_table(child_table(expected, "model_providers"), kProvider);
  entry.insert_or_assign("base_url", base_url);
  entry.insert_or_assign("name", kProvider);
  entry.insert_or_assign("requires_openai_auth", false);
  entry.insert_or_assign("wire_api", std::string_view("responses"));

  // What an earlier run wrote for the key goes: the plain "api_key" of older
  // entries, and a bearer header once the key is empty (the header of a key
  // that no longer applies). The headers table goes with its last member.
  out = MORLITH_TRY(edited_text(edit::remove_key(out, in_entry({kOldKey}))));
  // The expected table drops the key in step with the text, so the read-back check still matches.
  entry.erase(kOldKey);
  if (api_key.empty()) {
    // Something is removed only when a headers table exists and holds Authorization.
    if (tpp::table* headers = entry[kHeaders].as_table(); headers && headers->contains(kAuthorization)) {
      out = MORLITH_TRY(edited_text(edit::remove_key(out, in_entry({kHeaders, kAuthorization}))));
      headers->erase(kAuthorization);
      if (headers->empty()) {
        out = MORLITH_TRY(edited_text(edit::remove_key(out, in_entry({kHeaders}))));
        entry.erase(kHeaders);
      }
    }
  } else {
    // With a key "k" the expected header is "Bearer k", matching what was written into the text.
    child_table(entry, kHeaders).insert_or_assign(kAuthorization, bearer);
  }
  // A mismatch here fails the call, so the edited text is never returned.
  MORLITH_TRY(check_reads_back(out, source, expected));

  result.text = std::move(out);
  return result;
}

Result<std::optional<std::string>> remove_entry(std::string_view text, std::string_view source,
                                                std::optional<std::string_view> restore) {
  const tpp::table original = MORLITH_TRY(parse_document(text, source));
  tpp::table expected = original;
  std::string out(text);
  bool removed = false;

  // Only a string equal to "custom" counts as ours; any other value stays.
  if (original["model_provider"].value<std::string_view>() == kProvider) {
    if (restore) {
      // The saved value is parsed first, so the expected table holds the restored node and a bad
      // backup fails before any edit.
      const std::optional<tpp::table> value = parse_value_text(*restore);
      if (!value) return fail("the saved \"model_provider\" value is not TOML");
      out = MORLITH_TRY(edited_text(edit::set_value(out, {"model_provider"}, *restore)));
      expected.insert_or_assign("model_provider", *value->get("model_provider"));
    } else {
      out = MORLITH_TRY(edited_text(edit::remove_key(out, {"model_provider"})));
      expected.erase("model_provider");
    }
    removed = true;
  }
  // A non-table "model_providers" is skipped instead of being an error.
  if (const tpp::node* node = original.get("model_providers"); node && node->is_table()) {
    const tpp::table& providers = *node->as_table();
    // `expected` is a copy of `original`, so this node exists and is a table too.
    tpp::table& expected_providers = *expected.get("model_providers")->as_table();
    if (providers.contains(kProvider)) {
      out = MORLITH_TRY(
          edited_text(edit::remove_key(out, {"model_providers", std::string(kProvider)})));
      expected_providers.erase(kProvider);
      removed = true;
    }
    // Checked whether or not "custom" was present, so an already empty providers table also goes
    // and counts as a change.
    if (expected_providers.empty()) {
      out = MORLITH_TRY(edited_text(edit::remove_key(out, {"model_providers"})));
      expected.erase("model_providers");
      removed = true;
    }
  }
  // Nothing touched: nullopt tells the caller that no rewrite is needed.
  if (!removed) return std::nullopt;

  MORLITH_TRY(check_reads_back(out, source, expected));
  return out;
}

std::string provider_backup_text(std::string_view value_text) {
  return "model_provider = " + std::string(value_text) + "\n";
}

std::optional<std::string> parse_provider_backup(std::string_view text) {
  // A parse failure or a missing key makes the backup count as absent.
  const auto doc = parse_document(text, "model_provider");
  if (!doc) return std::nullopt;
  const tpp::node* node = doc->get("model_provider");
  if (node == nullptr) return std::nullopt;
  return value_text(*node);
}

}  // namespace morlith::zorov_config
