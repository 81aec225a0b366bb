// The file routes over HTTP: uploads as clients send them (whole, in
// pieces, with 100-continue, over the limit, malformed), reads and deletes.

#include "handlers/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/reader.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morlith::testing {
namespace {

using namespace std::string_literals;

// The server's body limit, 65536 bytes. Over-limit cases fill a part with exactly kLimit bytes, so
// the form framing pushes the body just past it.
constexpr std::uint64_t kLimit = 64 * 1024;

struct FilesRig {
  TempDir dir;
  // Members initialise in declaration order, so dir exists before the store opens its path. Moving
  // store above dir would break this.
  std::shared_ptr<files::FileStore> store = *files::FileStore::with_data_dir(dir.path());
  std::unique_ptr<TestServer> server;

  explicit FilesRig(std::uint64_t limit = kLimit) {
    handlers::RouteHandlers h;
    handlers::wire_file_routes(h, store);
    auto router = handlers::build_router(std::move(h), nullptr);
    // The body limit is set per server, which lets a test use a much larger limit.
    server = std::make_unique<TestServer>(std::move(*router), http::ServerOptions{.body_limit = limit});
  }

  [[nodiscard]] std::uint16_t port() const { return server->port(); }

  // The default Content-Type names boundary BND, the delimiter that form() writes.
  TestResponse upload(const std::string& body, const std::string& type = "multipart/form-data; boundary=BND") const {
    return http_request(port(), "POST", "/v1/files", {{"Content-Type", type}}, body);
  }
};

struct Part {
  std::string headers;  // each line ending in \r\n
  std::string content;
};

// Frames each part as "--BND\r\n", its headers, a blank line, its content and a CRLF, then closes
// with "--BND--\r\n". For example, one part {disposition("file"), "x"} gives
// "--BND\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--BND--\r\n".
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) body += "--BND\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  return body + "--BND--\r\n";
}

// The filename parameter is added only when it is non-empty. Omitting it lets a test check the
// server's fallback name "file".
std::string disposition(std::string_view name, std::string_view filename = {}) {
  std::string line = "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (!filename.empty()) line += "; filename=\"" + std::string(filename) + "\"";
  return line + "\r\n";
}

// When parsing fails, it records a test failure and returns a default Value, so later comparisons
// fail instead of dereferencing an empty optional.
json::Value body_json(const TestResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

TEST(FileRoutes, UploadListReadAndDelete) {
  FilesRig rig;
  // The content has a line that starts like the delimiter but is not it, plus an embedded NUL. The
  // s suffix keeps the bytes after \0, so its size counts them.
  const std::string content = "# Notes\r\n--BN not a delimiter\r\n\0binary"s;
  TestResponse up = rig.upload(form({{disposition("purpose"), "fine-tune"},
                                     {disposition("file", "notes.md") + "Content-Type: text/markdown\r\n", content},
                                     {disposition("other"), "ignored"}}));
  ASSERT_EQ(up.status, 200u) << up.body;
  json::Value object = body_json(up);
  const std::string id = object["id"];
  EXPECT_EQ(object["filename"], "notes.md");
  EXPECT_EQ(object["purpose"], "fine-tune");
  EXPECT_EQ(object["content_type"], "text/markdown");
  // The byte count includes the NUL and everything after it.
  EXPECT_EQ(object["bytes"], content.size());
  EXPECT_EQ(object["object"], "file");

  TestResponse got = http_request(rig.port(), "GET", "/v1/files/" + id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(body_json(got), object);
  EXPECT_EQ(got.header("content-type"), "application/json");

  TestResponse raw = http_request(rig.port(), "GET", "/v1/files/" + id + "/content");
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.body, content);
  EXPECT_EQ(raw.header("content-type"), "text/markdown");

  // The list is asked with purpose=none and still returns the fine-tune file.
  TestResponse list = http_request(rig.port(), "GET", "/v1/files?purpose=none");
  EXPECT_EQ(body_json(list)["data"], json::Value::array({object}));

  EXPECT_EQ(http_request(rig.port(), "DELETE", "/v1/files/" + id).status, 200u);
  TestResponse again = http_request(rig.port(), "DELETE", "/v1/files/" + id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(body_json(again), (json::Value{{"error",
                                            {{"code", "not_found"},
                                             {"message", "No file found with id " + id},
                                             {"param", "file_id"},
                                             {"type", "invalid_request_error"}}}}));
  EXPECT_EQ(http_request(rig.port(), "GET", "/v1/files/" + id + "/content").status, 404u);
}

TEST(FileRoutes, FormValuesAndTheirDefaults) {
  FilesRig rig;
  struct Case {
    const char* name;
    std::string body;
    std::string filename, content_type, purpose, content;
  };
  // Covers how the purpose is decoded: a UTF-16LE BOM overrides the charset=utf-8 label, latin1
  // byte E9 becomes UTF-8 C3 A9, and an invalid byte becomes U+FFFD (EF BF BD). Part names match
  // only with exact case.
  const std::vector<Case> cases = {
      {"defaults", form({{disposition("file"), "x"}}), "file", "application/octet-stream", "assistants", "x"},
      {"second file part wins, name falls back",
       form({{disposition("file", "first.txt") + "Content-Type: text/plain\r\n", "one"}, {disposition("file"), "two"}}),
       "file", "application/octet-stream", "assistants", "two"},
      {"purpose in UTF-16LE with a BOM",
       form({{disposition("purpose") + "Content-Type: text/plain; charset=utf-8\r\n", "\xFF\xFE" "b\0a\0t\0c\0h\0"s},
             {disposition("file"), "x"}}),
       "file", "application/octet-stream", "batch", "x"},
      {"purpose by its charset label",
       form({{disposition("purpose") + "Content-Type: text/plain; charset=latin1\r\n", "caf\xE9"},
             {disposition("file"), "x"}}),
       "file", "application/octet-stream", "caf\xC3\xA9", "x"},
      {"invalid UTF-8 purpose", form({{disposition("purpose"), "a\xFF"}, {disposition("file"), "x"}}), "file",
       "application/octet-stream", "a\xEF\xBF\xBD", "x"},
      {"names compare exactly",
       form({{disposition("PURPOSE"), "nope"}, {disposition("File"), "nope"}, {disposition("file", "a.txt"), "y"}}),
       "a.txt", "application/octet-stream", "assistants", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse r = rig.upload(c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    json::Value object = body_json(r);
    EXPECT_EQ(object["filename"], c.filename);
    EXPECT_EQ(object["content_type"], c.content_type);
    EXPECT_EQ(object["purpose"], c.purpose);
    // Reads the stored bytes from the store directly instead of over HTTP.
    EXPECT_EQ(rig.store->get(object["id"].get<std::string>())->content(), c.content);
  }
}

TEST(FileRoutes, BadUploadsAnswerTheirErrors) {
  FilesRig rig;
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string code;  // empty: plain-text answer
  };
  const std::string type = "multipart/form-data; boundary=BND";
  const std::vector<Case> cases = {
      {"no file part", form({{disposition("purpose"), "assistants"}}), type, 400, "missing_file"},
      {"empty file part", form({{disposition("file"), ""}}), type, 400, "empty_file"},
      {"form breaks off in the file", "--BND\r\n" + disposition("file") + "\r\npartial", type, 400, "invalid_file"},
      {"form breaks off between parts", "--BND\r\n" + disposition("file") + "\r\nx\r\n--BND\r\n", type, 400,
       "invalid_multipart"},
      {"no delimiter at all", "just bytes", type, 400, "invalid_multipart"},
      {"empty body", "", type, 400, "invalid_multipart"},
      // Refused before any of it is read, wherever the limit would fall (a
      // chunked body names the part where it fell: ChunkedUploadOverTheLimit).
      {"declared length over the limit in the file", form({{disposition("file"), std::string(kLimit, 'a')}}), type,
       400, "invalid_multipart"},
      {"declared length over the limit before the file",
       form({{disposition("notes"), std::string(kLimit, 'n')}, {disposition("file"), "x"}}), type, 400,
       "invalid_multipart"},
      {"not multipart", "x", "application/json", 400, ""},
      {"no boundary", "x", "multipart/form-data", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse r = rig.upload(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    // A Content-Type that is not multipart, or that has no boundary, gets a plain-text answer.
    // Every other case gets a JSON error on param file.
    if (c.code.empty()) {
      EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
      continue;
    }
    json::Value error = body_json(r)["error"];
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["param"], "file");
    EXPECT_EQ(error["type"], "invalid_request_error");
    if (c.code == "invalid_file") {
      EXPECT_EQ(error["message"], "Failed to read uploaded file: Error parsing `multipart/form-data` request");
    }
  }
  // No refused upload leaves a store entry or a file on disk.
  EXPECT_EQ(rig.store->list()["data"].size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir.path() / "files"));
}

// Sends `body` chunked, in pieces of 999 bytes, after "100 Continue".
void send_chunked_upload(TestConnection& c, const std::string& body) {
  c.send("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=BND\r\n"
         "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  TestResponse interim = c.read_header();
  EXPECT_EQ(interim.status, 100u);
  for (std::size_t at = 0; at < body.size(); at += 999) {
    const std::string piece = body.substr(at, 999);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    c.send(size + piece + "\r\n");
  }
  // The zero-length chunk ends the chunked body.
  c.send("0\r\n\r\n");
}

// A chunked body declares no length, so the limit is only reached while the file part is being
// read. The answer is therefore invalid_file rather than invalid_multipart.
TEST(FileRoutes, ChunkedUploadOverTheLimit) {
  FilesRig rig;
  TestConnection c(rig.port());
  send_chunked_upload(c, form({{disposition("file"), std::string(kLimit, 'a')}}));
  TestResponse r = c.read_response();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body_json(r)["error"]["code"], "invalid_file");
  EXPECT_EQ(rig.store->list()["data"].size(), 0u);
}

TEST(FileRoutes, ChunkedUploadInPiecesWithContinue) {
  FilesRig rig;
  TestConnection c(rig.port());
  // The 40000-byte file stays under the 65536 limit, so the upload succeeds.
  send_chunked_upload(c, form({{disposition("file", "big.bin"), std::string(40000, 'z')}}));
  TestResponse r = c.read_response();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_json(r)["bytes"], 40000);
  // The connection stays usable.
  c.send("GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200u);
}

TEST(FileRoutes, RefusedUploadDoesNotAskForTheBody) {
  FilesRig rig;
  TestConnection c(rig.port());
  c.send("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
         "Expect: 100-continue\r\n\r\n");
  TestResponse r = c.read_response();
  EXPECT_EQ(r.status, 400u);  // no "100 Continue" before it
  TestConnection big(rig.port());
  // The declared length of 65537 is over the limit, so the upload is refused from its headers
  // alone, with no 100 Continue.
  big.send("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           "Content-Length: " + std::to_string(kLimit + 1) + "\r\nExpect: 100-continue\r\n\r\n");
  TestResponse over = big.read_response();
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(body_json(over)["error"]["code"], "invalid_multipart");
}

// A file part reserves no memory for what the request only announces: an
// upload that claims far more than this machine holds, under a limit as
// large, fails only when its body ends early.
TEST(FileRoutes, AnnouncedLengthIsNotReservedUpFront) {
  // kHuge is 2^46 bytes. The limit is twice that, so the declared length passes the limit check.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 46;
  FilesRig rig(2 * kHuge);
  TestConnection c(rig.port());
  c.send("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=BND\r\n"
         "Content-Length: " + std::to_string(kHuge) + "\r\n\r\n--BND\r\n" + disposition("file") + "\r\nthe start");
  // Closing the sending side ends the body right after "the start", far short of its declared
  // length.
  c.finish_sending();
  TestResponse r = c.read_response();
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(body_json(r)["error"]["code"], "invalid_file");
}

TEST(FileRoutes, ContentTypeThatCannotBeAHeaderAnswers500) {
  FilesRig rig;
  // The stored content type contains CRLF, which would add a header if it were served as given.
  auto object = rig.store->insert("a.txt", "assistants", "text/plain\r\nX-Injected: 1", "x", 1);
  ASSERT_TRUE(object.has_value());
  const std::string id = (*object)["id"];
  TestResponse r = http_request(rig.port(), "GET", "/v1/files/" + id + "/content");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "failed to parse header value");
  EXPECT_FALSE(r.header("x-injected").has_value());
  // is_header_value accepts a tab and bytes above 0x7F but rejects DEL (0x7F).
  EXPECT_TRUE(handlers::is_header_value("text/plain;\tcharset=\xC3\xA9"));
  EXPECT_FALSE(handlers::is_header_value("a\x7F"));
}

}  // namespace
}  // namespace morlith::testing
