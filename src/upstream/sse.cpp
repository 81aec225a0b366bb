/*
 * SseParser turns server-sent-event bytes into events. feed() checks UTF-8, holds back an
 * unfinished trailing sequence and passes the valid prefix to parse(), which splits lines on CR,
 * LF or CRLF and hands each to take_line(). A blank line turns the collected fields into an event
 * queued for next_event(). The first error is kept in failed_ and returned again by every later
 * feed() or finish(). SseReader::next() reads from the body only when no event is queued, and
 * calls finish() at the body's end.
 */
#include "upstream/sse.hpp"

#include <charconv>
#include <string>

#include "common/ascii.hpp"
#include "common/utf8_prefix.hpp"

namespace morlith::upstream {
namespace {

SseError utf8_error(std::size_t bad_length, std::uint64_t index) {
  return SseError{SseError::Kind::kUtf8, "UTF8 error: invalid utf-8 sequence of " + std::to_string(bad_length) +
                                             " bytes from index " + std::to_string(index)};
}

}  // namespace

std::expected<void, SseError> SseParser::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  std::string joined;
  std::string_view input = bytes;
  // Index in the whole stream of input's first byte, since the carried bytes were already counted
  // into offset_: with offset_ 10 and two carried bytes, base is 8.
  const std::uint64_t base = offset_ - utf8_carry_.size();
  if (!utf8_carry_.empty()) {
    joined = std::move(utf8_carry_);
    joined += bytes;
    utf8_carry_.clear();
    input = joined;
  }
  offset_ += bytes.size();
  const Utf8Prefix scan = utf8_valid_prefix(input);
  auto parsed = parse(input.substr(0, scan.valid));
  if (!parsed) return parsed;
  // Only a sequence cut off at the end waits for the next feed; any other bad byte fails the
  // stream at once.
  if (scan.valid < input.size()) {
    if (scan.truncated_tail) {
      utf8_carry_.assign(input.substr(scan.valid));
    } else {
      failed_ = utf8_error(scan.bad_length, base + scan.valid);
      return std::unexpected(*failed_);
    }
  }
  return {};
}

std::expected<void, SseError> SseParser::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (!utf8_carry_.empty()) {
    failed_ = SseError{SseError::Kind::kUtf8, "UTF8 error: incomplete utf-8 byte sequence from index " +
                                                  std::to_string(offset_ - utf8_carry_.size())};
    return std::unexpected(*failed_);
  }
  // A line without its end still counts as a line; but without the blank
  // line that dispatches it, the event it belongs to is dropped.
  line_.clear();
  data_.clear();
  has_data_ = false;
  event_.clear();
  retry_.reset();
  return {};
}

std::optional<SseEvent> SseParser::next_event() {
  if (ready_.empty()) return std::nullopt;
  return ready_.take_front();
}

std::expected<void, SseError> SseParser::parse(std::string_view text) {
  if (at_start_ && !text.empty()) {
    // A byte-order mark is dropped only at the very start of the stream.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    at_start_ = false;
  }
  while (!text.empty()) {
    // A CR that ended the last line may be followed by its LF in the next piece; that LF is
    // skipped rather than read as a blank line that would dispatch an event.
    if (after_cr_) {
      after_cr_ = false;
      if (text.front() == '\n') {
        text.remove_prefix(1);
        continue;
      }
    }
    const auto end = find_line_break(text);
    const std::string_view piece = text.substr(0, end);
    // Checked before appending, against the part of the line already held plus this piece.
    if (line_.size() + piece.size() > max_event_bytes_) {
      failed_ = SseError{SseError::Kind::kParse,
                         "Parse error: line longer than " + std::to_string(max_event_bytes_) + " bytes"};
      return std::unexpected(*failed_);
    }
    if (end == std::string_view::npos) {
      line_ += piece;  // the line goes on in the next piece
      break;
    }
    after_cr_ = text[end] == '\r';
    text.remove_prefix(end + 1);
    std::expected<void, SseError> done;
    // Nothing is held from earlier pieces, so the line is read in place without copying.
    if (line_.empty()) {
      done = take_line(piece);  // the line lies whole in this piece: taken where it is
    } else {
      line_ += piece;
      done = line_done();
    }
    if (!done) return done;
  }
  return {};
}

std::expected<void, SseError> SseParser::line_done() {
  auto taken = take_line(line_);
  line_.clear();  // keeps its capacity for the next line
  return taken;
}

std::expected<void, SseError> SseParser::take_line(std::string_view line) {
  if (line.empty()) {
    if (has_data_) {
      // Each data line adds a newline; only the last is dropped, so "data: a" then "data: b" give
      // "a\nb".
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      ready_.push_back(SseEvent{std::move(event_), std::move(data_), last_id_, retry_});
    }
    data_.clear();
    has_data_ = false;
    event_.clear();
    retry_.reset();
    return {};
  }
  if (line.front() == ':') return {};  // comment
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // The +1 counts the newline appended below.
    if (data_.size() + value.size() + 1 > max_event_bytes_) {
      failed_ = SseError{SseError::Kind::kParse,
                         "Parse error: event data longer than " + std::to_string(max_event_bytes_) + " bytes"};
      return std::unexpected(*failed_);
    }
    data_ += value;
    data_ += '\n';
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id containing NUL is ignored. last_id_ is not cleared on dispatch, so it carries into
    // later events.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    std::uint64_t ms = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Only a non-empty, all-digit value that fits in 64 bits sets retry; anything else leaves it
    // unchanged.
    if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) retry_ = ms;
  }
  return {};
}

boost::asio::awaitable<std::expected<std::optional<SseEvent>, SseError>> SseReader::next() {
  for (;;) {
    if (auto ev = parser_.next_event()) co_return std::move(*ev);
    // An error waits until events parsed before it have been handed out.
    if (pending_error_) co_return std::unexpected(*pending_error_);
    if (ended_) co_return std::nullopt;
    auto piece = co_await body_->read_some();
    if (!piece) {
      pending_error_ = SseError{SseError::Kind::kTransport, "Transport error: " + piece.error().message};
      continue;
    }
    // An empty piece marks the end of the body.
    if (!*piece) {
      ended_ = true;
      if (auto fin = parser_.finish(); !fin) pending_error_ = std::move(fin.error());
      continue;
    }
    if (auto fed = parser_.feed(**piece); !fed) pending_error_ = std::move(fed.error());
  }
}

}  // namespace morlith::upstream
