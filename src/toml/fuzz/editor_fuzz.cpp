// libFuzzer target for the TOML editor, checked against toml++: for every
// input toml++ accepts, setting or removing keys (the document's own keys,
// keys below them and a few fixed ones) must either be refused for a reason
// the editor documents, or give a text that toml++ accepts and that means
// exactly the original document with that one change.
//
//   build/fuzz/fuzz/toml/fuzz_toml_editor -dict=src/toml/fuzz/toml.dict \
//       -max_len=2048 -max_total_time=300 corpus/ src/toml/fuzz/seeds/
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "toml/editor.hpp"

namespace {

namespace edit = morlith::toml;
namespace tpp = ::toml;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const tpp::node& a, const tpp::node& b) {
  if (a.type() != b.type()) return false;
  if (const tpp::table* ta = a.as_table()) {
    const tpp::table& tb = *b.as_table();
    if (ta->size() != tb.size()) return false;
    for (auto&& [key, value] : *ta) {
      const tpp::node* other = tb.get(key.str());
      if (other == nullptr || !same(value, *other)) return false;
    }
    return true;
  }
  if (const tpp::array* xa = a.as_array()) {
    const tpp::array& xb = *b.as_array();
    if (xa->size() != xb.size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i) {
      if (!same((*xa)[i], xb[i])) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get();
    const double y = b.as_floating_point()->get();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
  if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (const auto* v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
  if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

// Paths of the document's tables and keys (depth at most 3), each also with
// a fresh last part.
void collect_paths(const tpp::table& table, edit::KeyPath& prefix,
                   std::vector<edit::KeyPath>& out) {
  for (auto&& [key, value] : table) {
    if (out.size() >= 24) return;
    prefix.emplace_back(key.str());
    out.push_back(prefix);
    prefix.emplace_back("zz");
    out.push_back(prefix);
    prefix.pop_back();
    if (const tpp::table* sub = value.as_table(); sub && prefix.size() < 3) {
      collect_paths(*sub, prefix, out);
    }
    prefix.pop_back();
  }
}

// The table that holds `path`'s last part, created on the way when
// `create`; null when a part on the way is missing or is not a table.
tpp::table* holder(tpp::table& root, const edit::KeyPath& path, bool create) {
  tpp::table* t = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    tpp::node* n = t->get(path[i]);
    if (n == nullptr) {
      if (!create) return nullptr;
      t->insert(path[i], tpp::table{});
      n = t->get(path[i]);
    }
    t = n->as_table();
    if (t == nullptr) return nullptr;
  }
  return t;
}

// Fails unless the refusal is one the editor documents.
void check_refusal(const edit::EditError& e) {
  const std::string& m = e.message;
  check(m.ends_with("is an array of tables") || m.ends_with("is not a table") ||
        m.starts_with("cannot replace the table"));
}

// Drops empty tables, innermost first: a table that existed only through
// the headers of a removed sub-table goes with it.
void prune_empty(tpp::table& table) {
  std::vector<std::string> empty;
  for (auto&& [key, value] : table) {
    if (tpp::table* sub = value.as_table()) {
      prune_empty(*sub);
      if (sub->empty()) empty.emplace_back(key.str());
    }
  }
  for (const std::string& key : empty) table.erase(key);
}

std::optional<tpp::table> parse(std::string_view text) {
  try {
    return tpp::parse(text);
  } catch (const tpp::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<tpp::table> original = parse(text);
  if (!original) return 0;

  std::vector<edit::KeyPath> paths = {{"model_provider"},
                                      {"model_providers", "custom", "base_url"},
                                      {"a", "b"}};
  edit::KeyPath prefix;
  collect_paths(*original, prefix, paths);

  for (const edit::KeyPath& path : paths) {
    // Set.
    auto set = edit::set_value(text, path, "\"v\"");
    if (!set) {
      check_refusal(set.error());
    } else {
      const std::optional<tpp::table> actual = parse(*set);
      check(actual.has_value());
      tpp::table expected = *original;
      tpp::table* t = holder(expected, path, /*create=*/true);
      check(t != nullptr);
      t->insert_or_assign(path.back(), "v");
      check(same(expected, *actual));
    }
    // Remove.
    auto removed = edit::remove_key(text, path);
    if (!removed) {
      check_refusal(removed.error());
    } else {
      std::optional<tpp::table> actual = parse(*removed);
      check(actual.has_value());
      tpp::table expected = *original;
      if (tpp::table* t = holder(expected, path, /*create=*/false)) t->erase(path.back());
      prune_empty(expected);
      prune_empty(*actual);
      check(same(expected, *actual));
    }
  }
  return 0;
}
