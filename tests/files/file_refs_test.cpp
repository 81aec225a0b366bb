/*
 * Tests how resolve_request_files rewrites file references in a request's input items in place.
 * The fixture adds uploads to a FileStore in a temporary directory. A JSON array is parsed into
 * the request's input, and resolution inlines each referenced file. Text files become input_text
 * items whose text opens with a header naming the file and its id; images become base64 data URLs.
 * The first bad reference in input order decides the error, and a byte limit caps the total
 * inlined across the whole request.
 */
#include "files/file_refs.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "support/temp_dir.hpp"

namespace morlith::files {
namespace {

using namespace std::string_literals;

// The most that one request inlines, in these tests.
constexpr std::size_t kInlineLimit = 4096;

// On a parse failure this records a test failure naming the text and returns an empty Value, so
// the caller's own assertions still run.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

class FileRefs : public ::testing::Test {
 protected:
  // Each test gets a fresh store rooted in its own temporary directory.
  void SetUp() override { store_ = *FileStore::with_data_dir(dir_.path()); }

  std::string add(std::string name, std::string type, std::string bytes) {
    auto object = store_->insert(std::move(name), "assistants", std::move(type), std::move(bytes), 1);
    EXPECT_TRUE(object.has_value());
    // Only the generated id is returned, since the tests splice it into reference JSON.
    return (*object)["id"];
  }

  ResponsesRequest request_with(json::Value items) {
    ResponsesRequest r;
    // The input is set to the parsed array's elements as separate items, which is the form
    // resolution walks.
    r.input.value = std::vector<json::Value>(items.begin(), items.end());
    return r;
  }

  testing::TempDir dir_;
  std::shared_ptr<FileStore> store_;
};

TEST_F(FileRefs, TextAndImageReferencesBecomeInlineContent) {
  // The content type here is not a text type, so notes.md counts as text by its .md name;
  // data.json below counts as text by its name despite its PDF type.
  const std::string notes = add("notes.md", "application/octet-stream", "hi");
  const std::string data = add("data.json", "application/pdf", "{\"a\":1}");
  const std::string png = add("p.png", "image/png", "\x89PNG\r\n"s);
  // The cases are a stale text member that gets replaced, an image that keeps its detail but loses
  // its URL, an inline file_data item and a non-string file_id that are both left as they are, and
  // a reference at top level outside any message.
  ResponsesRequest request = request_with(parsed(R"([
    {"type": "message", "role": "user", "content": [
      {"type": "input_file", "file_id": ")" + notes + R"(", "text": "old"},
      {"type": "input_image", "file_id": ")" + png + R"(", "detail": "low", "image_url": "https://x"},
      {"type": "input_file", "filename": "inline.txt", "file_data": "aGk="},
      {"type": "input_image", "file_id": 5}
    ]},
    {"type": "input_file", "file_id": ")" + data + R"("}
  ])"));
  ASSERT_TRUE(resolve_request_files(*store_, request, kInlineLimit).has_value());
  const auto& items = request.input.items();
  // The text reference becomes input_text and keeps its file_id. The image's stored bytes come
  // back as a data URL built from its stored content type.
  EXPECT_EQ(items[0]["content"], parsed(R"([
    {"type": "input_text", "file_id": ")" + notes + R"(", "text": "File notes.md ()" + notes + R"() content:\nhi"},
    {"type": "input_image", "file_id": ")" + png + R"(", "detail": "low", "image_url": "data:image/png;base64,iVBORw0K"},
    {"type": "input_file", "filename": "inline.txt", "file_data": "aGk="},
    {"type": "input_image", "file_id": 5}
  ])"));
  EXPECT_EQ(items[1]["text"], "File data.json (" + data + ") content:\n{\"a\":1}");
}

TEST_F(FileRefs, ErrorsNameTheFirstBadReference) {
  const std::string pdf = add("report.pdf", "application/pdf", "%PDF");
  // These bytes are not valid UTF-8, so a text content type alone does not make a file inlinable.
  const std::string utf16 = add("u.txt", "text/plain", "\xFF\xFEh\0"s);
  // Image detection matches the content type case-sensitively, so this upper-case type is refused
  // as an image.
  const std::string caps = add("c.png", "IMAGE/PNG", "x");
  const std::string text = add("t.txt", "text/plain", "x");
  // 1,000 bytes inline as about 1,040; 3,000 image bytes as 4,022.
  const std::string kilo = add("k.txt", "text/plain", std::string(1000, 'k'));
  const std::string photo = add("p.png", "image/png", std::string(3000, 'p'));
  const auto refs = [](std::string_view type, const std::string& id, int n) {
    std::string items = "[";
    // Doubled braces are literal braces in fmt, and only the first item goes without a leading
    // comma.
    for (int i = 0; i < n; ++i) items += fmt::format(R"({}{{"type":"{}","file_id":"{}"}})", i ? "," : "", type, id);
    return items + "]";
  };
  struct Case {
    std::string items;
    FileError error;
  };
  // Every case expects one exact error. A hundred repeats of the text file, or two of the image,
  // go past 4096 in total even though one copy fits. With the text file first and the image
  // second, the error names the image, because it is the reference that crosses the limit.
  const Case cases[] = {
      {R"([{"type":"input_file","file_id":"file_nope"}])", file_not_found("file_nope")},
      {R"([{"type":"input_file","file_id":")" + pdf + R"("}])",
       {pdf + " is not a text file", "file_id", "invalid_file_type", 400}},
      {R"([{"type":"input_file","file_id":")" + utf16 + R"("}])",
       {utf16 + " is not valid UTF-8 text", "file_id", "invalid_file_encoding", 400}},
      {R"([{"type":"input_image","file_id":")" + caps + R"("}])",
       {caps + " is not an image file", "file_id", "invalid_file_type", 400}},
      {R"([{"type":"input_image","file_id":")" + text + R"("}])",
       {text + " is not an image file", "file_id", "invalid_file_type", 400}},
      // The earlier item decides; within an object, members go in key order.
      {R"([{"type":"input_image","file_id":")" + text + R"("}, {"type":"input_file","file_id":"file_nope"}])",
       {text + " is not an image file", "file_id", "invalid_file_type", 400}},
      {R"([{"type":"message","content":[{"type":"input_file","file_id":"file_b"}],
            "attachments":{"type":"input_file","file_id":"file_a"}}])",
       file_not_found("file_a")},
      // What one request inlines is bounded, however often it names a file.
      {refs("input_file", kilo, 100), file_too_large(kilo, kInlineLimit)},
      {refs("input_image", photo, 2), file_too_large(photo, kInlineLimit)},
      {R"([{"type":"input_file","file_id":")" + kilo + R"("},{"type":"input_image","file_id":")" + photo + R"("}])",
       file_too_large(photo, kInlineLimit)},
  };
  // SCOPED_TRACE prints the failing case's JSON with any assertion failure below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    ResponsesRequest request = request_with(parsed(c.items));
    auto result = resolve_request_files(*store_, request, kInlineLimit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(FileRefs, RepeatedReferencesFitUpToTheBound) {
  const std::string kilo = add("k.txt", "text/plain", std::string(1000, 'k'));
  const std::string one = R"({"type":"input_file","file_id":")" + kilo + R"("})";
  ResponsesRequest request = request_with(parsed("[" + one + "," + one + "," + one + "]"));
  // Each reference costs its header plus 1000 bytes. With the store's 37-character ids the header
  // is 12 + 37 + 11 = 60 characters, so each is 1060 and three copies need 3180. At 3179 the third
  // reference fails, and the error reports the bound it was given.
  const std::size_t each = ("File k.txt (" + kilo + ") content:\n").size() + 1000;
  ASSERT_TRUE(resolve_request_files(*store_, request, 3 * each).has_value());
  EXPECT_EQ(request.input.items()[2]["text"], "File k.txt (" + kilo + ") content:\n" + std::string(1000, 'k'));
  // The request is rebuilt because the first resolution already replaced its references with text.
  request = request_with(parsed("[" + one + "," + one + "," + one + "]"));
  EXPECT_EQ(resolve_request_files(*store_, request, 3 * each - 1).error(), file_too_large(kilo, 3 * each - 1));
}

TEST_F(FileRefs, PlainTextInputIsLeftAlone) {
  ResponsesRequest request;
  // Input given as one string is never scanned for references, so even a missing file id passes
  // through unchanged.
  request.input.value = std::string(R"({"type":"input_file","file_id":"file_nope"})");
  EXPECT_TRUE(resolve_request_files(*store_, request, kInlineLimit).has_value());
  EXPECT_EQ(request.input.text(), R"({"type":"input_file","file_id":"file_nope"})");
}

}  // namespace
}  // namespace morlith::files
