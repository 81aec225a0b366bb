/*
 * Tests MultipartParser, which takes a multipart/form-data body in any pieces and reports each
 * part to a MultipartSink: begin with the name, filename and type from its headers, data in one or
 * more pieces, then end. feed returns kMore until the closing delimiter gives kDone, or kError
 * once the input is bad. finish gives kError if the body stopped early. multipart_boundary and
 * header_param, which read the boundary and named parameters out of header values, are tested as
 * well.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlith::http {
namespace {

// Writes what the parser reports as one line per event.
class Transcript final : public MultipartSink {
 public:
  std::string text;
  void on_part_begin(PartHead head) override {
    text += "begin name=" + head.name + " filename=" + head.filename.value_or("-") +
            " type=" + head.content_type.value_or("-") + "\n";
  }
  void on_part_data(std::string_view bytes) override {
    // The parser must never hand over an empty piece.
    EXPECT_FALSE(bytes.empty());
    data_ += bytes;
  }
  void on_part_end() override {
    text += "data=" + data_ + "\nend\n";
    data_.clear();
  }

 private:
  std::string data_;
};

struct Outcome {
  std::string transcript;
  MultipartParser::Status status;
};

// Feeds `body` in pieces of `piece` bytes, then ends it.
Outcome parse(std::string_view body, std::size_t piece) {
  MultipartParser parser("XyZ");
  Transcript sink;
  auto status = MultipartParser::Status::kMore;
  for (std::size_t at = 0; at < body.size() && status == MultipartParser::Status::kMore; at += piece) {
    status = parser.feed(body.substr(at, piece), sink);
  }
  if (status != MultipartParser::Status::kError) status = parser.finish();
  return {sink.text, status};
}

// Each body goes in whole, then one, two and seven bytes at a time, and must give the same events
// and status every time.
TEST(MultipartParser, SameEventsHoweverTheBodyIsCut) {
  using S = MultipartParser::Status;
  struct Case {
    const char* name;
    std::string body;
    std::string transcript;
    S status;
  };
  const std::vector<Case> cases = {
      {"two parts",
       "--XyZ\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nassistants\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\n"
       "Content-Type:  text/plain \r\n\r\nline1\r\nline2\r\n--XyZ--\r\n",
       "begin name=purpose filename=- type=-\ndata=assistants\nend\n"
       "begin name=file filename=a b.txt type=text/plain\ndata=line1\r\nline2\nend\n",
       S::kDone},
      {"preamble, padding and epilogue",
       "ignored\r\n--XyZ  \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ-- trailing junk",
       "begin name=a filename=- type=-\ndata=v\nend\n", S::kDone},
      {"delimiter look-alikes stay content",
       "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\n\r\n--XyA\r\n-XyZ\n--XyZ\r--X\r\n--XyZ--",
       "begin name=f filename=- type=-\ndata=\r\n--XyA\r\n-XyZ\n--XyZ\r--X\nend\n", S::kDone},
      {"no headers, empty content",
       "--XyZ\r\n\r\n\r\n--XyZ--", "begin name= filename=- type=-\ndata=\nend\n", S::kDone},
      {"body breaks off in content",
       "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nhalf", "begin name=file filename=- type=-\n",
       S::kError},
      {"no closing delimiter", "--XyZ\r\n\r\nx\r\n--XyZ\r\n", "begin name= filename=- type=-\ndata=x\nend\n",
       S::kError},
      {"header line without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--", "", S::kError},
      {"folded header line", "--XyZ\r\nA: b\r\n c\r\n\r\nx\r\n--XyZ--", "", S::kError},
      {"junk after a delimiter", "--XyZ\r\n\r\nx\r\n--XyZjunk\r\n", "begin name= filename=- type=-\ndata=x\nend\n",
       S::kError},
      {"header over the limit",
       "--XyZ\r\nX-Long: " + std::string(MultipartParser::kMaxPartHeader, 'a') + "\r\n\r\nx\r\n--XyZ--", "",
       S::kError},
      {"empty body", "", "", S::kError},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      const Outcome got = parse(c.body, piece);
      EXPECT_EQ(got.transcript, c.transcript);
      EXPECT_EQ(got.status, c.status);
    }
  }
}

// in_part_content turns true once a part's headers end, so a caller can tell a cut inside content
// from a broken head. After an error, later input still gives kError.
TEST(MultipartParser, ReportsWhetherAFailureCameInsideContent) {
  MultipartParser parser("b");
  Transcript sink;
  EXPECT_EQ(parser.feed("--b\r\nContent-Disposition: form-data; name=file\r\n", sink), MultipartParser::Status::kMore);
  EXPECT_FALSE(parser.in_part_content());
  EXPECT_EQ(parser.feed("\r\nabc", sink), MultipartParser::Status::kMore);
  EXPECT_TRUE(parser.in_part_content());
  EXPECT_EQ(parser.finish(), MultipartParser::Status::kError);
  EXPECT_EQ(parser.feed("\r\n--b--", sink), MultipartParser::Status::kError);
}

// 64 pieces of 64 KiB, 4,194,304 bytes in all, reach the sink in full. There is at least one data
// call per feed, so content is not held back until the delimiter.
TEST(MultipartParser, LargeContentStreamsThroughInPieces) {
  MultipartParser parser("bnd");
  struct Counter final : MultipartSink {
    std::size_t bytes = 0;
    std::size_t calls = 0;
    void on_part_begin(PartHead) override {}
    void on_part_data(std::string_view b) override {
      bytes += b.size();
      ++calls;
    }
    void on_part_end() override {}
  } sink;
  ASSERT_EQ(parser.feed("--bnd\r\n\r\n", sink), MultipartParser::Status::kMore);
  const std::string piece(65536, '\r');  // worst case for the delimiter search
  for (int i = 0; i < 64; ++i) ASSERT_EQ(parser.feed(piece, sink), MultipartParser::Status::kMore);
  ASSERT_EQ(parser.feed("\r\n--bnd--", sink), MultipartParser::Status::kDone);
  EXPECT_EQ(sink.bytes, 64u * 65536u);
  EXPECT_GE(sink.calls, 64u);  // handed on piece by piece, not held back
}

// The type and the parameter name match in any case. A quoted boundary may hold spaces and
// semicolons. An empty boundary, one of 201 bytes, and other multipart subtypes give nothing.
TEST(MultipartBoundary, AcceptsOnlyFormDataWithABoundary) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(201, 'a'), std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
  }
}

// Quoted values may hold semicolons and backslash-escaped quotes, and names match in any case with
// spaces around "=". filename* does not count as filename, bare flags are skipped, the first
// duplicate wins, and an unterminated quote yields the rest of the value.
TEST(HeaderParam, ReadsQuotedAndPlainValues) {
  struct Case {
    std::string_view value;
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(form-data; name="file"; filename="a;b.txt")", "filename", "a;b.txt"},
      {R"(form-data; name="file"; filename="say \"hi\".txt")", "filename", R"(say "hi".txt)"},
      {R"(form-data; NAME = file ; filename*=UTF-8''x)", "name", "file"},
      {R"(form-data; filename*=UTF-8''x)", "filename", std::nullopt},
      {R"(text/plain; charset=UTF-16LE)", "charset", "UTF-16LE"},
      {R"(form-data; flag; name="a")", "name", "a"},
      {R"(form-data; name="a"; name="b")", "name", "a"},
      {R"(form-data; name="unterminated)", "name", "unterminated"},
      {"form-data", "name", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(header_param(c.value, c.name), c.want);
  }
}

}  // namespace
}  // namespace morlith::http
