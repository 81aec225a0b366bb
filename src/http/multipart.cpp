/*
 * Parses multipart/form-data bodies as they arrive. The free helpers take the boundary from a
 * Content-Type value. MultipartParser appends each fed piece to buf_ and runs a state machine
 * (preamble, after a delimiter, headers, content, epilogue, error); its step functions move pos_
 * through buf_ and return false when they need more bytes. Parsing starts with "\r\n" already in
 * buf_, so a delimiter at the very start of the body still matches "\r\n--boundary". finish() must
 * follow the last feed() to tell a complete body from one that broke off.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <utility>

#include "common/ascii.hpp"

namespace morlith::http {
namespace {

// Longest boundary accepted. It also bounds delimiter_, and so the bytes the parser holds back
// between feeds.
constexpr std::size_t kMaxBoundary = 200;

bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

// Reads one parameter value at the start of `rest` (quoted or a token up to
// the next ';') and removes it from `rest`.
std::string take_param_value(std::string_view& rest) {
  std::string out;
  if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next byte literal, so \" stays in the value; a lone backslash at the
      // very end is kept as it is.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out += rest[i];
    }
    // Drops the closing quote, or everything when the quote never closes (i has reached
    // rest.size()).
    rest.remove_prefix(std::min(i + 1, rest.size()));
    // Bytes between the closing quote and the next ';' are discarded, so rest again starts at a
    // ';' or is empty.
    const std::size_t semi = rest.find(';');
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
    return out;
  }
  const std::size_t semi = rest.find(';');
  out = trim_ows(rest.substr(0, semi));
  rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
  return out;
}

}  // namespace

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Starting at the first ';' means the leading token (media type or disposition) is never read as
  // a parameter. Within the loop, rest always begins at a ';' or is empty.
  std::size_t semi = value.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    const std::size_t end = rest.find_first_of(";=");
    const std::string_view key = trim_ows(rest.substr(0, end));
    // A key followed by ';' or by the end has no '=' and is skipped; in "a; x; name=b", x is
    // skipped.
    if (end == std::string_view::npos || rest[end] == ';') {
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      continue;  // a parameter without a value
    }
    rest.remove_prefix(end + 1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // The value is read even when the key does not match, so that a quoted value holding ';' does
    // not start a false parameter.
    std::string v = take_param_value(rest);
    if (iequals(key, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  // The media type is the text before the first ';', trimmed and compared without regard to case.
  const std::string_view media = trim_ows(content_type.substr(0, content_type.find(';')));
  if (!iequals(media, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  // A missing, empty or longer-than-200-byte boundary gives nothing.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

// For boundary "xyz" the delimiter is "\r\n--xyz", 7 bytes.
MultipartParser::MultipartParser(std::string_view boundary) : delimiter_("\r\n--") {
  delimiter_.append(boundary);
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

MultipartParser::Status MultipartParser::feed(std::string_view data, MultipartSink& sink) {
  if (state_ == State::kError) return Status::kError;
  if (state_ == State::kEpilogue) return Status::kDone;
  // Bytes before pos_ were consumed by the previous call. Erasing them only here keeps buf_ from
  // moving while the steps hand the sink views into it.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
  // A step that enters kError or kEpilogue returns true, so the next pass clears the buffer and
  // reports the final status.
  for (;;) {
    bool progressed = false;
    switch (state_) {
      case State::kPreamble: progressed = step_preamble(); break;
      case State::kAfterDelimiter: progressed = step_after_delimiter(); break;
      case State::kHeaders: progressed = step_headers(sink); break;
      case State::kContent: progressed = step_content(sink); break;
      case State::kEpilogue:
        buf_.clear();
        pos_ = 0;
        return Status::kDone;
      case State::kError:
        buf_.clear();
        pos_ = 0;
        return Status::kError;
    }
    if (!progressed) return Status::kMore;
  }
}

MultipartParser::Status MultipartParser::finish() {
  // Any other state means the closing delimiter never arrived; entering kError makes later feed()
  // calls fail too.
  if (state_ == State::kEpilogue) return Status::kDone;
  state_ = State::kError;
  return Status::kError;
}

bool MultipartParser::step_preamble() {
  const std::size_t found = buf_.find(delimiter_, pos_);
  if (found == std::string::npos) {
    // Keep only what could still begin a delimiter.
    const std::size_t keep = delimiter_.size() - 1;
    // For "\r\n--xyz" the last 6 bytes are kept, so a delimiter split across two feeds is still
    // found; the rest of the preamble is erased at the next feed.
    if (buf_.size() - pos_ > keep) pos_ = buf_.size() - keep;
    return false;
  }
  pos_ = found + delimiter_.size();
  state_ = State::kAfterDelimiter;
  return true;
}

bool MultipartParser::step_after_delimiter() {
  // Transport padding (blanks) may follow a delimiter; then a line break,
  // or "--" for the closing delimiter.
  while (pos_ < buf_.size() && is_space(buf_[pos_])) ++pos_;
  // Two bytes past any padding are needed to tell "--" from a line break.
  if (buf_.size() - pos_ < 2) return false;
  const std::string_view next(buf_.data() + pos_, 2);
  if (next == "--") {
    pos_ += 2;
    state_ = State::kEpilogue;
    return true;
  }
  // A delimiter followed by anything else, such as "\r\n--xyzq" for boundary "xyz", is an error.
  if (next != "\r\n") {
    state_ = State::kError;
    return true;
  }
  pos_ += 2;
  // Each part starts with an empty head and a fresh header byte count.
  head_ = PartHead{};
  header_bytes_ = 0;
  state_ = State::kHeaders;
  return true;
}

bool MultipartParser::step_headers(MultipartSink& sink) {
  const std::size_t eol = buf_.find("\r\n", pos_);
  if (eol == std::string::npos) {
    // With no complete line, this fails only once the pending bytes already exceed the limit;
    // returning true on error lets feed() report it.
    if (header_bytes_ + (buf_.size() - pos_) > kMaxPartHeader) state_ = State::kError;
    return state_ == State::kError;
  }
  const std::string_view line(buf_.data() + pos_, eol - pos_);
  // The counted size includes the line's CRLF.
  header_bytes_ += line.size() + 2;
  pos_ = eol + 2;
  if (header_bytes_ > kMaxPartHeader) {
    state_ = State::kError;
    return true;
  }
  // A blank line ends the header; the head moves to the sink and is reset.
  if (line.empty()) {
    state_ = State::kContent;
    sink.on_part_begin(std::move(head_));
    head_ = PartHead{};
    return true;
  }
  if (!parse_header_line(line)) state_ = State::kError;
  return true;
}

bool MultipartParser::parse_header_line(std::string_view line) {
  // line is never empty here, because step_headers() handles the blank line first.
  if (is_space(line.front())) return false;  // folded lines are not allowed in forms
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = trim_ows(line.substr(0, colon));
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (name.empty()) return false;
  if (iequals(name, "content-disposition")) {
    // A repeated Content-Disposition replaces the earlier name and filename.
    head_.name = header_param(value, "name").value_or(std::string());
    head_.filename = header_param(value, "filename");
  } else if (iequals(name, "content-type")) {
    head_.content_type = std::string(value);
  }
  return true;
}

// Content ends at the delimiter, so the CRLF before it is not part of the content.
bool MultipartParser::step_content(MultipartSink& sink) {
  const std::size_t found = buf_.find(delimiter_, pos_);
  if (found == std::string::npos) {
    // Everything but a possible beginning of the delimiter is content.
    const std::size_t keep = delimiter_.size() - 1;
    // With 100 bytes past pos_ and a 7-byte delimiter, 94 go to the sink and 6 stay. The strict
    // '>' keeps each piece non-empty, as the sink expects.
    if (buf_.size() - pos_ > keep) {
      const std::size_t end = buf_.size() - keep;
      sink.on_part_data(std::string_view(buf_.data() + pos_, end - pos_));
      pos_ = end;
    }
    return false;
  }
  // An empty content gives no on_part_data() call, only on_part_end().
  if (found > pos_) sink.on_part_data(std::string_view(buf_.data() + pos_, found - pos_));
  pos_ = found + delimiter_.size();
  state_ = State::kAfterDelimiter;
  sink.on_part_end();
  return true;
}

}  // namespace morlith::http
