/*
 * Formats Error values. os_error_text turns an errno into text with its number, from_errno wraps
 * that text in an Error, and report lays out the message and its cause chain. report uses
 * append_indented to keep causes that span several lines aligned.
 */
#include "common/error.hpp"

#include <cstring>
#include <string_view>

namespace morlith {
namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    // For the last line nl is npos, and the rest of the text is taken whole.
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

Error Error::from_errno(int errnum) { return Error(os_error_text(errnum)); }

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes_.size() > 1;
  for (size_t i = 0; i < causes_.size(); ++i) {
    out += '\n';
    if (numbered) {
      // Numbers are right-aligned in five columns, so cause 0 starts "    0: " and its
      // continuation lines are indented by seven spaces to match.
      std::string number = std::to_string(i);
      if (number.size() < 5) out.append(5 - number.size(), ' ');
      out += number;
      out += ": ";
      append_indented(out, causes_[i], "       ");
    } else {
      out += "    ";
      append_indented(out, causes_[i], "    ");
    }
  }
  return out;
}

}  // namespace morlith
