// File: http/multipart.hpp
//
// A streaming reader of multipart/form-data bodies (uploads). The body is
// pushed in as it arrives, in pieces of any size; the parser reports each
// part's header, then its content in pieces, then its end, to a sink. It
// never holds more than one part header (at most kMaxPartHeader bytes) and
// the few bytes that could begin the next delimiter, so a large file streams
// through without being buffered here.
//
// Example:
//   auto boundary = multipart_boundary(*request.header("content-type"));
//   if (!boundary) return refuse();
//   MultipartParser parser(*boundary);
//   while (auto piece = next_piece()) {
//     if (parser.feed(*piece, sink) == MultipartParser::Status::kError) return fail();
//   }
//   if (parser.finish() != MultipartParser::Status::kDone) return fail();
//
// The body's size limit is the reader's business (the server's body reader
// counts it); the parser only bounds what it keeps itself.
//
// The parser and the helpers use the standard library only (no exceptions
// escape them except std::bad_alloc), so the fuzz build compiles this file on
// its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morlith::http {

// multipart_boundary()
//
// The boundary of a Content-Type value that names multipart/form-data
// (type and subtype in any case) with a "boundary" parameter of 1 to 200
// bytes, quoted or not. Nothing for any other value.
// Example: multipart_boundary("multipart/form-data; boundary=xyz") == "xyz"
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// header_param()
//
// The parameter `name` (compared without regard to ASCII case) of a header
// value made of a leading token and "; key=value" parameters, as
// Content-Type and Content-Disposition are: the value unquoted (a backslash
// takes the next byte literally). The first parameter of that name wins.
// Example: header_param(R"(form-data; name="file"; filename="a b.txt")", "filename") == "a b.txt"
[[nodiscard]] std::optional<std::string> header_param(std::string_view value, std::string_view name);

// The header of one part, as the sink sees it.
struct PartHead {
  std::string name;                        // the "name" of Content-Disposition; "" when none
  std::optional<std::string> filename;     // the "filename" of Content-Disposition
  std::optional<std::string> content_type; // the part's Content-Type, trimmed
};

// MultipartSink: receives what the parser finds, in body order.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part begins; its content follows through on_part_data().
  virtual void on_part_begin(PartHead head) = 0;
  // The next piece of the current part's content (never empty). The view is
  // valid only during the call.
  virtual void on_part_data(std::string_view bytes) = 0;
  // The current part's content is complete.
  virtual void on_part_end() = 0;
};

class MultipartParser {
 public:
  static constexpr std::size_t kMaxPartHeader = 16 * 1024;

  enum class Status {
    kMore,   // fine so far; more body expected
    kDone,   // the closing delimiter was read; what follows is ignored
    kError,  // the body is not a well-formed form; every later call fails again
  };

  // MultipartParser()
  //
  // A parser for bodies delimited by `boundary` (as multipart_boundary()
  // returns it).
  explicit MultipartParser(std::string_view boundary);

  // feed()
  //
  // Parses the next piece of the body, calling `sink` for what it completes.
  // Returns kMore while the form is open, kDone once it has ended, kError on
  // a malformed form (no delimiter where one must be, a header line without
  // ':', a part header over kMaxPartHeader). Not thread-safe; one parser per
  // body.
  Status feed(std::string_view data, MultipartSink& sink);

  // finish()
  //
  // The body has ended: kDone when the closing delimiter was read, kError
  // otherwise (a body that breaks off).
  [[nodiscard]] Status finish();

  // in_part_content()
  //
  // True while a part's content is being read: between on_part_begin() and
  // on_part_end(). Tells a failure inside a part from one between parts.
  [[nodiscard]] bool in_part_content() const noexcept { return state_ == State::kContent; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue, kError };

  // Each step works on buf_ from pos_; returns false when it needs more bytes.
  bool step_preamble();
  bool step_after_delimiter();
  bool step_headers(MultipartSink& sink);
  bool step_content(MultipartSink& sink);
  bool parse_header_line(std::string_view line);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;        // unparsed bytes; the part of it before pos_ is consumed
  std::size_t pos_ = 0;
  State state_ = State::kPreamble;
  PartHead head_;
  std::size_t header_bytes_ = 0;
};

}  // namespace morlith::http
