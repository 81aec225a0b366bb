#include "toml/editor.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "toml/outline.hpp"

namespace morlith::toml {
namespace {

struct Splice {
  Span span;
  std::string replacement;
};

std::unexpected<EditError> edit_error(std::string message) {
  return std::unexpected(EditError{std::move(message)});
}

std::string apply(std::string_view text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.span.begin < b.span.begin; });
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  for (const Splice& s : splices) {
    out.append(text.substr(pos, s.span.begin - pos));
    out.append(s.replacement);
    pos = s.span.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string apply_one(std::string_view text, Span span, std::string replacement) {
  std::vector<Splice> splices;
  splices.push_back({span, std::move(replacement)});
  return apply(text, std::move(splices));
}

bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

KeyPath names_of(const Key& key) {
  KeyPath names;
  names.reserve(key.parts.size());
  for (const KeyPart& part : key.parts) names.push_back(part.name);
  return names;
}

KeyPath concat(const KeyPath& a, const KeyPath& b) {
  KeyPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A key/value pair together with where it sits in the key space.
struct PairSite {
  KeyPath base;  // the path of the table (or inline table) that holds it
  KeyPath full;  // base plus the pair's own key parts
  const Pair* pair = nullptr;
  const Value* owner = nullptr;  // the inline table holding it; null for a line
  std::size_t index = 0;         // position among owner->members
};

// A parsed document with its key space laid out. Holds pointers into `doc_`;
// not copyable or movable.
class DocumentView {
 public:
  DocumentView(std::string_view text, Document doc) : text_(text), doc_(std::move(doc)) {
    for (const Table& table : doc_.tables) {
      names_.push_back(names_of(table.name));
      if (table.is_array) arrays_.push_back(names_.back());
    }
    collect(doc_.root, {}, nullptr);
    for (std::size_t k = 0; k < doc_.tables.size(); ++k) {
      if (!in_array(k)) collect(doc_.tables[k].pairs, names_[k], nullptr);
    }
  }
  DocumentView(const DocumentView&) = delete;
  DocumentView& operator=(const DocumentView&) = delete;

  // Refuses paths that run through an array of tables (which element would
  // be meant is not addressable by a path); `allow_equal` admits the array
  // itself.
  std::optional<EditError> check_arrays(const KeyPath& path, bool allow_equal) const {
    for (const KeyPath& array : arrays_) {
      if (has_prefix(path, array) && (array.size() < path.size() || !allow_equal)) {
        return EditError{"\"" + format_path(array) + "\" is an array of tables"};
      }
    }
    return std::nullopt;
  }

  const PairSite* find_pair(const KeyPath& path) const {
    for (const PairSite& site : pairs_) {
      if (site.full == path) return &site;
    }
    return nullptr;
  }

  // True when `path` is written as a table: a header of it or of a
  // sub-table, or dotted keys that run through it.
  bool has_table_sites(const KeyPath& path) const {
    for (const KeyPath& name : names_) {
      if (has_prefix(name, path)) return true;
    }
    return last_crossing(path) != nullptr;
  }

  // set_value() for a path without a key/value pair of its own.
  std::expected<std::string, EditError> add(const KeyPath& parent, const KeyPath& rel,
                                            const std::string& value) const {
    if (parent.empty()) return insert_top_level(rel, value);
    if (auto err = check_arrays(parent, /*allow_equal=*/false)) return std::unexpected(*err);

    if (const PairSite* site = find_pair(parent)) {
      if (site->pair->value.kind != ValueKind::kInlineTable) {
        return edit_error("\"" + format_path(parent) + "\" is not a table");
      }
      return add_member(site->pair->value, format_path(rel), value);
    }
    for (std::size_t k = 0; k < doc_.tables.size(); ++k) {
      if (names_[k] == parent) {
        const Table& table = doc_.tables[k];
        if (table.pairs.empty()) return insert_line(table.header.end, "", format_path(rel), value);
        const Pair& last = table.pairs.back();
        return insert_line(last.line.end, indentation(last), format_path(rel), value);
      }
    }
    if (const PairSite* site = last_crossing(parent)) {
      // Written as dotted keys: add one more next to the last of them.
      const KeyPath dotted(site->full.begin() + static_cast<std::ptrdiff_t>(site->base.size()),
                           site->full.begin() + static_cast<std::ptrdiff_t>(parent.size()));
      const std::string key = format_path(concat(dotted, rel));
      if (site->owner != nullptr) {
        return apply_one(text_, {site->pair->value.span.end, site->pair->value.span.end},
                         ", " + key + " = " + value);
      }
      return insert_line(site->pair->line.end, indentation(*site->pair), key, value);
    }
    const KeyPath grandparent(parent.begin(), parent.end() - 1);
    for (const KeyPath& name : names_) {
      if (has_prefix(name, parent)) {
        // Only sub-tables exist: define the parent with a dotted key one
        // level up, which keeps the new key in one removable line.
        return add(grandparent, concat({parent.back()}, rel), value);
      }
    }
    // The parent does not exist: create it as an inline table.
    return add(grandparent, {parent.back()}, "{ " + format_path(rel) + " = " + value + " }");
  }

  std::string remove(const KeyPath& path) const {
    std::vector<Span> spans;
    for (std::size_t k = 0; k < doc_.tables.size(); ++k) {
      if (has_prefix(names_[k], path)) spans.push_back(table_removal(k));
    }
    std::map<const Value*, std::vector<std::size_t>> members;
    for (const PairSite& site : pairs_) {
      const bool defines = site.full == path ||
                           (site.base.size() < path.size() && has_prefix(site.full, path));
      if (!defines) continue;
      if (site.owner == nullptr) {
        spans.push_back(site.pair->line);
      } else {
        members[site.owner].push_back(site.index);
      }
    }
    for (const auto& [owner, indices] : members) member_removals(*owner, indices, spans);
    return remove_spans(std::move(spans));
  }

 private:
  bool in_array(std::size_t k) const {
    for (const KeyPath& array : arrays_) {
      if (has_prefix(names_[k], array)) return true;
    }
    return false;
  }

  void collect(const std::vector<Pair>& pairs, const KeyPath& base, const Value* owner) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& pair = pairs[i];
      PairSite site{base, concat(base, names_of(pair.key)), &pair, owner, i};
      pairs_.push_back(site);
      if (pair.value.kind == ValueKind::kInlineTable) {
        collect(pair.value.members, site.full, &pair.value);
      }
    }
  }

  // The last pair whose dotted key runs through `path` (defines it
  // implicitly), e.g. `b.c = 1` in [a] for the path a.b.
  const PairSite* last_crossing(const KeyPath& path) const {
    const PairSite* found = nullptr;
    for (const PairSite& site : pairs_) {
      if (site.base.size() < path.size() && site.full.size() > path.size() &&
          has_prefix(site.full, path)) {
        found = &site;
      }
    }
    return found;
  }

  std::string indentation(const Pair& pair) const {
    return std::string(text_.substr(pair.line.begin, pair.key.span.begin - pair.line.begin));
  }

  // Inserts the line `key = value` at `pos`, a line start or the end of the
  // text.
  std::string insert_line(std::size_t pos, const std::string& indent, const std::string& key,
                          const std::string& value) const {
    std::string line;
    const std::size_t start = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // byte order mark
    if (pos > start && text_[pos - 1] != '\n') line += doc_.newline;
    line += indent + key + " = " + value + doc_.newline;
    return apply_one(text_, {pos, pos}, std::move(line));
  }

  std::string add_member(const Value& table, const std::string& key,
                         const std::string& value) const {
    if (table.members.empty()) {
      return apply_one(text_, {table.span.begin + 1, table.span.end - 1},
                       " " + key + " = " + value + " ");
    }
    const std::size_t at = table.members.back().value.span.end;
    return apply_one(text_, {at, at}, ", " + key + " = " + value);
  }

  std::string insert_top_level(const KeyPath& rel, const std::string& value) const {
    if (!doc_.root.empty()) {
      const Pair& last = doc_.root.back();
      return insert_line(last.line.end, indentation(last), format_path(rel), value);
    }
    if (!doc_.tables.empty()) {
      // Before the first header and the comments that introduce it, with a
      // blank line to keep them apart.
      const std::size_t at = leading_comments_start(0);
      return apply_one(text_, {at, at},
                       format_path(rel) + " = " + value + doc_.newline + doc_.newline);
    }
    return insert_line(text_.size(), "", format_path(rel), value);
  }

  // Where the content before header `k` ends: the previous header block or
  // the last top-level pair. Lines after it are comments or blank.
  std::size_t content_end_before(std::size_t k) const {
    if (k > 0) return doc_.tables[k - 1].block().end;
    return doc_.root.empty() ? 0 : doc_.root.back().line.end;
  }

  // The start of the line before `line_start` (which must be > 0).
  std::size_t previous_line_start(std::size_t line_start) const {
    if (line_start < 2) return 0;
    const std::size_t nl = text_.rfind('\n', line_start - 2);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  // The start of the comment lines directly above header `k`.
  std::size_t leading_comments_start(std::size_t k) const {
    const std::size_t limit = content_end_before(k);
    std::size_t start = doc_.tables[k].header.begin;
    while (start > limit) {
      const std::size_t prev = previous_line_start(start);
      if (prev < limit) break;
      std::string_view line = text_.substr(prev, start - prev);
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      if (line.empty() || line.front() != '#') break;
      start = prev;
    }
    return start;
  }

  std::size_t line_end(std::size_t pos) const {
    const std::size_t nl = text_.find('\n', pos);
    return nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  // Header block `k` plus the blank lines after it when it also follows a
  // blank line, so that removing it does not leave two blank lines where
  // there was one.
  Span table_removal(std::size_t k) const {
    const Span block = doc_.tables[k].block();
    std::size_t end = block.end;
    while (end < text_.size()) {
      const std::size_t next = line_end(end);
      if (!is_blank(text_.substr(end, next - end))) break;
      end = next;
    }
    if (end == text_.size()) return {block.begin, end};
    return {block.begin, blank_line_before(block.begin) || block.begin == 0 ? end : block.end};
  }

  bool blank_line_before(std::size_t line_start) const {
    if (line_start == 0) return false;
    const std::size_t prev = previous_line_start(line_start);
    return is_blank(text_.substr(prev, line_start - prev));
  }

  // Spans that remove the members `indices` (ascending) of an inline table,
  // each run of neighbours together with one separating comma.
  static void member_removals(const Value& table, std::vector<std::size_t> indices,
                              std::vector<Span>& spans) {
    std::sort(indices.begin(), indices.end());
    const std::vector<Pair>& m = table.members;
    std::size_t r = 0;
    while (r < indices.size()) {
      const std::size_t i = indices[r];
      std::size_t j = i;
      while (r + 1 < indices.size() && indices[r + 1] == j + 1) {
        ++r;
        ++j;
      }
      ++r;
      if (j + 1 < m.size()) {
        spans.push_back({m[i].key.span.begin, m[j + 1].key.span.begin});
      } else if (i > 0) {
        spans.push_back({m[i - 1].value.span.end, m[j].value.span.end});
      } else {
        spans.push_back({table.span.begin + 1, table.span.end - 1});
      }
    }
  }

  std::string remove_spans(std::vector<Span> spans) const {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Splice> merged;
    for (const Span& s : spans) {
      if (!merged.empty() && s.begin <= merged.back().span.end) {
        merged.back().span.end = std::max(merged.back().span.end, s.end);
      } else {
        merged.push_back({s, ""});
      }
    }
    // What reaches the end of the text takes the blank lines before it too.
    if (!merged.empty() && merged.back().span.end == text_.size()) {
      std::size_t& begin = merged.back().span.begin;
      while (blank_line_before(begin)) begin = previous_line_start(begin);
    }
    return apply(text_, std::move(merged));
  }

  std::string_view text_;
  Document doc_;
  std::vector<KeyPath> names_;   // of doc_.tables, by index
  std::vector<KeyPath> arrays_;  // names of [[array]] headers
  std::vector<PairSite> pairs_;  // in text order, inline members after their pair
};

std::unexpected<EditError> outline_failure(const SyntaxError& e) {
  return edit_error("cannot edit the document: " + e.message + " at byte " +
                    std::to_string(e.offset));
}

}  // namespace

std::expected<std::string, EditError> remove_key(std::string_view text, const KeyPath& path) {
  if (path.empty()) return edit_error("empty key");
  auto doc = parse_outline(text);
  if (!doc) return outline_failure(doc.error());
  const DocumentView view(text, std::move(*doc));
  if (auto err = view.check_arrays(path, /*allow_equal=*/true)) return std::unexpected(*err);
  return view.remove(path);
}

std::expected<std::string, EditError> set_value(std::string_view text, const KeyPath& path,
                                                std::string_view value) {
  if (path.empty()) return edit_error("empty key");
  auto doc = parse_outline(text);
  if (!doc) return outline_failure(doc.error());
  const DocumentView view(text, std::move(*doc));
  if (auto err = view.check_arrays(path, /*allow_equal=*/false)) return std::unexpected(*err);
  if (const PairSite* site = view.find_pair(path)) {
    return apply_one(text, site->pair->value.span, std::string(value));
  }
  const KeyPath parent(path.begin(), path.end() - 1);
  if (!view.has_table_sites(path)) return view.add(parent, {path.back()}, std::string(value));

  // A table written with headers or dotted keys: take it out, then add the
  // key afresh.
  const std::string removed = view.remove(path);
  auto redoc = parse_outline(removed);
  if (!redoc) return outline_failure(redoc.error());
  const DocumentView again(removed, std::move(*redoc));
  if (again.find_pair(path) != nullptr || again.has_table_sites(path)) {
    return edit_error("cannot replace the table \"" + format_path(path) + "\"");
  }
  return again.add(parent, {path.back()}, std::string(value));
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_key(std::string_view name) {
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  return bare ? std::string(name) : quote_string(name);
}

std::string format_path(const KeyPath& path) {
  std::string out;
  for (const std::string& part : path) {
    if (!out.empty()) out += '.';
    out += format_key(part);
  }
  return out;
}

}  // namespace morlith::toml
