// The ".env" loader, the legacy variable copies and the home joins.

#include "main/env.hpp"
#include "common/utf8.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace morlith::startup {

// Returns a copy of the bytes getenv points at. An unset variable gives nullopt, while a variable
// set to the empty string gives an empty value.
std::optional<std::string> ProcessEnv::get(const std::string& name) const {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The final argument 1 makes setenv replace an existing value, which matches MapEnv::set.
void ProcessEnv::set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> MapEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// operator[] inserts or overwrites, so after repeated sets only the last value remains.
void MapEnv::set(const std::string& name, const std::string& value) { vars_[name] = value; }

namespace {

// A name starts with a letter, '_' or '.', and digits may follow. So "1A=x" reads an empty name
// and fails the parse.
bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool is_name_char(char c) { return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c)); }
// '\r' counts as blank so files with CRLF line ends parse: the '\r' before each '\n' is skipped
// like trailing spaces.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A cursor over the whole text; quoted values may run across lines.
class DotenvParser {
 public:
  DotenvParser(std::string_view text, const EnvAccess& env) : s_(text), env_(env) {}

  // Walks the text line by line. Blanks, empty lines and '#' lines are skipped, and every other
  // line must be an assignment. The first bad line makes the whole result nullopt, discarding the
  // assignments already collected.
  std::optional<std::vector<std::pair<std::string, std::string>>> run() {
    while (pos_ < s_.size()) {
      skip_blanks();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '\n') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '#') {
        skip_to_line_end();
        continue;
      }
      if (!assignment()) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  // After a value: only blanks and an optional comment up to the line end.
  bool line_end() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') skip_to_line_end();
    // Any other character after a quoted value, such as the x in 'a'x, makes the line malformed;
    // the end of the text counts as a line end.
    if (pos_ < s_.size() && s_[pos_] != '\n') return false;
    if (pos_ < s_.size()) ++pos_;
    return true;
  }

  std::string read_name() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && is_name_start(s_[pos_])) {
      ++pos_;
      while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  bool assignment() {
    std::string name = read_name();
    // "export FOO=1" reads FOO, but "export=1" keeps the name export, because '=' rather than a
    // blank follows it.
    if (name == "export" && pos_ < s_.size() && is_blank(s_[pos_])) {
      skip_blanks();
      name = read_name();
    }
    if (name.empty()) return false;
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') return false;
    ++pos_;
    skip_blanks();
    std::string value;
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      // The closing quote may sit on a later line. The text between the quotes is taken literally,
      // with no escapes or expansion, so 'a$b' keeps all its characters.
      const std::size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return false;
      value = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      if (!line_end()) return false;
    } else if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      bool closed = false;
      while (pos_ < s_.size()) {
        const char c = s_[pos_++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash as the very last character is appended as a plain character, and the loop
        // then ends with the quote unclosed.
        if (c == '\\' && pos_ < s_.size()) {
          const char e = s_[pos_++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '"': case '\\': case '$': value += e; break;
            // Unknown escapes keep the backslash: "\q" gives the two characters \q.
            default: value += '\\'; value += e; break;
          }
          continue;
        }
        if (c == '$') {
          expand(value);
          continue;
        }
        value += c;
      }
      if (!closed || !line_end()) return false;
    } else {
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        const char c = s_[pos_];
        // '#' starts a comment only at the value's start or after a blank. "a#b" keeps #b, while
        // "a #b" stops at the '#' and the trim below leaves "a".
        if (c == '#' && (value.empty() || is_blank(value.back()))) break;
        ++pos_;
        // Only "\$" is an escape in unquoted values; any other backslash stays in the value.
        if (c == '\\' && pos_ < s_.size() && s_[pos_] == '$') {
          value += '$';
          ++pos_;
        } else if (c == '$') {
          expand(value);
        } else {
          value += c;
        }
      }
      while (!value.empty() && is_blank(value.back())) value.pop_back();
      skip_to_line_end();
      if (pos_ < s_.size()) ++pos_;
    }
    // Duplicate names are all kept in order. load_file then sets only the first, because the later
    // ones find the name already set.
    out_.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // At the character after '$': appends the expansion of "NAME" or
  // "{NAME}", or a literal '$' when neither follows.
  void expand(std::string& value) {
    std::string name;
    // With no closing brace, '$' is kept literally and the '{' and what follows are read as
    // ordinary value characters.
    if (pos_ < s_.size() && s_[pos_] == '{') {
      const std::size_t close = s_.find('}', pos_ + 1);
      if (close == std::string_view::npos) {
        value += '$';
        return;
      }
      name = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      // Without braces the name is letters, digits and '_' only, so "$A.B" expands A and keeps
      // ".B".
      while (pos_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
        name += s_[pos_++];
      }
      if (name.empty()) {
        value += '$';
        return;
      }
    }
    // The environment takes priority over the text: with HOME set, "${HOME}" gives its value even
    // if the file assigned HOME earlier. Among earlier assignments the latest one counts, hence
    // the reverse search. A name found nowhere adds nothing.
    if (auto v = env_.get(name)) {
      value += *v;
      return;
    }
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->first == name) {
        value += it->second;
        return;
      }
    }
  }

  std::string_view s_;
  // Held by reference, so the parser must not outlive the EnvAccess it was built with.
  const EnvAccess& env_;
  std::size_t pos_ = 0;
  std::vector<std::pair<std::string, std::string>> out_;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps every byte, including '\r', unchanged for the UTF-8 check and the parser.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// Parsing finishes before any set, so a file that cannot be read or parsed leaves env untouched
// and gives false.
bool load_file(const std::filesystem::path& path, EnvAccess& env) {
  auto text = read_file(path);
  if (!text) return false;
  auto vars = parse_dotenv(*text, env);
  if (!vars) return false;
  for (auto& [name, value] : *vars) {
    if (!env.get(name)) env.set(name, value);
  }
  return true;
}

// An unset variable and one whose bytes are not valid UTF-8 are both treated as absent.
std::optional<std::string> utf8_var(const EnvAccess& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_dotenv(
    std::string_view text, const EnvAccess& env) {
  // The UTF-8 check runs before the byte-order mark is dropped. Left in place, the mark would make
  // read_name fail on the first name.
  if (!is_valid_utf8(text)) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark
  return DotenvParser(text, env).run();
}

DotenvPlaces dotenv_places(const EnvAccess& env) {
  DotenvPlaces places;
  std::error_code ec;
  places.working_dir = std::filesystem::current_path(ec);
  // If the working directory cannot be determined, the search starts from the relative path ".".
  if (ec) places.working_dir = ".";
  // An empty HOME is treated as unset, so no home candidate is formed.
  if (auto home = utf8_var(env, "HOME"); home && !home->empty()) places.home = *home;
  // /proc/self/exe is the Linux symlink to the running executable; when it cannot be read, exe_dir
  // stays empty.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.exe_dir = exe.parent_path();
  return places;
}

std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& dir,
                                                  std::string_view name) {
  std::error_code ec;
  // When making the path absolute fails, the walk uses dir as given.
  std::filesystem::path current = std::filesystem::absolute(dir, ec);
  if (ec) current = dir;
  for (;;) {
    std::filesystem::path candidate = current / std::string(name);
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // Stops at the root, whose parent path equals itself: for /a/b the tries are /a/b/.env,
    // /a/.env and /.env. An error from is_regular_file counts as not found.
    if (!current.has_parent_path() || current.parent_path() == current) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<std::filesystem::path> load_dotenv(const DotenvPlaces& places, EnvAccess& env) {
  std::vector<std::filesystem::path> candidates;
  // Only the working directory is searched upward; the home and executable places are each checked
  // once.
  if (auto found = find_upwards(places.working_dir, ".env")) candidates.push_back(*found);
  if (places.home) candidates.push_back(*places.home / ".morlith" / ".env");
  if (places.exe_dir) candidates.push_back(*places.exe_dir / ".env");
  for (const auto& path : candidates) {
    // A later candidate is tried only when the earlier one fails to read or parse, so variables
    // never come from two files.
    if (load_file(path, env)) return path;
  }
  return std::nullopt;
}

void copy_legacy_variables(EnvAccess& env) {
  for (std::string_view suffix : kLegacySuffixes) {
    const std::string current = "MORLITH_" + std::string(suffix);
    // A MORLITH_ value that is set and valid UTF-8 is kept. For example, TALMERE_PORT=8080 is
    // copied only when MORLITH_PORT is absent or invalid.
    if (utf8_var(env, current)) continue;
    if (auto legacy = utf8_var(env, "TALMERE_" + std::string(suffix))) env.set(current, *legacy);
  }
}

void join_home(Args& args, const EnvAccess& env) {
  // Pointers let one loop rewrite both fields in place.
  for (std::filesystem::path* dir : {&args.data_dir, &args.prompts_dir}) {
    if (dir->is_absolute()) continue;
    // Example: data_dir "data" with HOME=/home/u becomes /home/u/data.
    if (auto home = utf8_var(env, "HOME")) *dir = std::filesystem::path(*home) / *dir;
  }
}

void export_computer_settings(const Args& args, EnvAccess& env) {
  // Pointers avoid copying the strings, which only need to live through this loop.
  const std::pair<const char*, const std::string*> settings[] = {
      {"MORLITH_BROWSER_USE_BRIDGE_URL", &args.browser_use_bridge_url},
      {"MORLITH_BROWSER_USE_BRIDGE_COMMAND", &args.browser_use_bridge_command},
      {"MORLITH_PLAYWRIGHT_STATE_DIR", &args.playwright_state_dir},
  };
  for (const auto& [name, value] : settings) {
    if (!value->empty()) env.set(name, *value);
  }
}

}  // namespace morlith::startup
