// Uploaded files through the real executable: curl -F uploads, the openai
// SDK's file calls, files surviving a restart, and a create-response request
// whose input names uploaded files reaching the upstream inlined.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "json/reader.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// One gateway run over the data directory under `root`.
struct FilesGateway {
  // Declared before child, so the port is chosen before the constructor's initialiser uses it in
  // args().
  std::uint16_t port = free_port();
  Child child;
  FilesGateway(const fs::path& root, const std::string& upstream, std::vector<std::string> extra_args = {})
      : child({args(upstream, extra_args), {{"HOME", (root / "home").string()}, {"NO_COLOR", "1"}}, root}) {
    // A failure is recorded but construction goes on, and the destructor still sends SIGTERM.
    EXPECT_TRUE(child.wait_for_output("graceful shutdown: draining")) << child.out() << child.err();
  }
  std::vector<std::string> args(const std::string& upstream, std::vector<std::string> extra) const {
    std::vector<std::string> all = {"--port", std::to_string(port), "--upstream", upstream, "--client-api-key",
                                    std::string(kKey)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // SIGTERM asks for a graceful shutdown and exit status 0 is expected. Waiting for the exit also
  // means the data is on disk before another gateway starts over the same root.
  ~FilesGateway() {
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }

  TestResponse call(std::string_view method, const std::string& target, std::string_view body = {}) const {
    // Every call carries the client key; a request without it goes through http_request directly.
    return http_request(port, method, target, {{"Authorization", "Bearer " + std::string(kKey)}}, body);
  }

  // Uploads `path` with curl -F; returns the answer's JSON.
  json::Value curl_upload(const fs::path& path, std::string_view type, std::string_view purpose) const {
    // -sS hides progress but keeps error messages, and ;type= sets the part's content type, which
    // the gateway reports back as content_type.
    const ShellOutput r = run_shell("curl -sS -H 'Authorization: Bearer " + std::string(kKey) + "' -F 'purpose=" +
                                    std::string(purpose) + "' -F 'file=@" + path.string() + ";type=" +
                                    std::string(type) + "' http://127.0.0.1:" + std::to_string(port) + "/v1/files");
    EXPECT_EQ(r.status, 0) << r.out;
    return json_of(r.out);
  }
};

TEST(Files, CurlUploadsSurviveARestart) {
  FakeUpstream upstream;
  TempDir root;
  fs::create_directories(root.path() / "home");
  write_text(root.path() / "notes.md", "# Notes\nline two\n");
  std::string id;
  {
    FilesGateway gateway(root.path(), upstream.url("/v1"));
    // notes.md holds 17 bytes: 8 for the first line and 9 for the second, newlines included.
    json::Value object = gateway.curl_upload(root.path() / "notes.md", "text/markdown", "assistants");
    id = object["id"];
    EXPECT_EQ(object["filename"], "notes.md");
    EXPECT_EQ(object["bytes"], 17);
    EXPECT_EQ(object["content_type"], "text/markdown");
    EXPECT_EQ(gateway.call("GET", "/v1/files/" + id + "/content").body, "# Notes\nline two\n");
    EXPECT_EQ(gateway.call("GET", "/v1/files").status, 200u);
    // Without the bearer header, the same listing is refused with 401.
    EXPECT_EQ(http_request(gateway.port, "GET", "/v1/files").status, 401u);  // the client key holds
  }
  // Leaving the block stopped the first gateway. Each upload is kept as <id>.bin for the content
  // and <id>.json for its metadata.
  const fs::path files = root.path() / "home" / ".morlith" / "files";
  EXPECT_TRUE(fs::exists(files / (id + ".bin")));
  EXPECT_TRUE(fs::exists(files / (id + ".json")));

  FilesGateway again(root.path(), upstream.url("/v1"));
  json::Value list = json_of(again.call("GET", "/v1/files").body);
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["id"], id);
  TestResponse content = again.call("GET", "/v1/files/" + id + "/content");
  EXPECT_EQ(content.body, "# Notes\nline two\n");
  EXPECT_EQ(content.header("content-type"), "text/markdown");
  // A second delete of the same id gives 404, and the content file is gone from disk.
  EXPECT_EQ(again.call("DELETE", "/v1/files/" + id).status, 200u);
  EXPECT_EQ(again.call("DELETE", "/v1/files/" + id).status, 404u);
  EXPECT_FALSE(fs::exists(files / (id + ".bin")));
}

TEST(Files, StartUpRemovesLeftoversOfUnfinishedWritesOnly) {
  FakeUpstream upstream;
  TempDir root;
  const fs::path data = root.path() / "home" / ".morlith";
  const fs::path files = data / "files";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Ids are file_ followed by 32 hexadecimal digits; these three are built to hit different cases.
  const std::string id_cut = "file_" + hex;                           // cut between content and metadata
  const std::string id_broken = "file_" + std::string(32, '1');       // its metadata cannot be read
  const std::string id_renamed = "file_" + std::string(32, '2');      // named by metadata of another name
  enum class Fate { kKept, kTemp, kSnapshotTemp, kUnacknowledged };
  struct Leftover {
    fs::path path;
    std::string content;
    Fate fate;
  };
  // Temporary files end in .tmp- plus 32 hex digits. A content file without metadata counts as
  // unacknowledged and is removed, while content named by any metadata, even unreadable or
  // differently named metadata, is kept. The vector_stores file with one digit more does not
  // follow the gateway's naming and must stay.
  const std::vector<Leftover> leftovers = {
      // What a kill between creating and renaming a temporary file leaves:
      // of an upload, of a snapshot.
      {files / (id_cut + ".tmp-" + hex), "half an upload", Fate::kTemp},
      {data / ("vector_stores.tmp-" + hex), "{\"schema_version\": 1, \"sto", Fate::kSnapshotTemp},
      // An upload killed after its content landed and before its metadata:
      // never acknowledged.
      {files / (id_cut + ".bin"), "never acknowledged", Fate::kUnacknowledged},
      // Content that metadata names, loaded or not, may be acknowledged data.
      {files / (id_broken + ".bin"), "kept", Fate::kKept},
      {files / (id_broken + ".json"), "{\"id\": ", Fate::kKept},
      {files / (id_renamed + ".bin"), "kept", Fate::kKept},
      {files / "renamed.json",
       "{\"id\": \"" + id_renamed +
           "\", \"filename\": \"a.txt\", \"purpose\": \"assistants\", \"content_type\": \"text/plain\", "
           "\"created_at\": 1}",
       Fate::kKept},
      // Not named as the gateway names its own files: possibly the user's.
      {files / "notes.bin", "keep", Fate::kKept},
      {files / ("notes.tmp-" + hex), "keep", Fate::kKept},
      {data / ("settings.tmp-" + hex), "keep", Fate::kKept},
      {data / ("vector_stores.tmp-" + hex + "0"), "keep", Fate::kKept},
  };
  for (const Leftover& l : leftovers) write_text(l.path, l.content);
  // Counts the leftovers of one fate. With this table each removed fate has exactly one file, so
  // every removal line should report 1.
  const auto count = [&](Fate fate) {
    return std::count_if(leftovers.begin(), leftovers.end(), [&](const Leftover& l) { return l.fate == fate; });
  };
  {
    FilesGateway gateway(root.path(), upstream.url("/v1"));
    const std::string out = gateway.child.out();
    const std::string lines[] = {
        fmt::format("removed {} leftover temporary file(s) of unfinished writes from {}", count(Fate::kTemp),
                    files.string()),
        fmt::format("removed {} leftover temporary file(s) of unfinished snapshot writes from {}",
                    count(Fate::kSnapshotTemp), data.string()),
        fmt::format("removed {} content file(s) of uploads that were never acknowledged from {}",
                    count(Fate::kUnacknowledged), files.string()),
        "failed to load persisted file " + (files / (id_broken + ".json")).string(),
    };
    for (const std::string& line : lines) {
      const std::size_t at = out.find(line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << out;
      // Searching again after the first match checks that each line is logged only once.
      EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "said once";
    }
    // Only id_renamed loads: the broken metadata fails, and id_cut's content was removed.
    const json::Value listed = json_of(gateway.call("GET", "/v1/files").body)["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id_renamed);
  }
  // After the gateway stops, exactly the files marked kept are still on disk.
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(l.path), l.fate == Fate::kKept) << l.path;

  FilesGateway again(root.path(), upstream.url("/v1"));
  const std::string out = again.child.out();
  // A second start finds nothing to remove, but the unreadable metadata stays and is warned about
  // again.
  for (const char* said : {"leftover", "never acknowledged"}) {
    EXPECT_EQ(out.find(said), std::string::npos) << "nothing left to remove\n" << out;
  }
  EXPECT_NE(out.find("failed to load persisted file " + (files / (id_broken + ".json")).string()),
            std::string::npos)
      << "what stays still warns\n" << out;
}

TEST(Files, OpenAiSdkUploadListContentDelete) {
  // ASSERT makes the test fail, not skip, when the SDK is not installed.
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  FakeUpstream upstream;
  TempDir root;
  fs::create_directories(root.path() / "home");
  FilesGateway gateway(root.path(), upstream.url("/v1"));
  // The whole output is parsed as one JSON object recording each step's result, and standard error
  // is mixed into that same output.
  const ShellOutput client = run_sdk_script("openai_sdk_files.cjs", gateway.port, kKey, root.path());
  ASSERT_EQ(client.status, 0) << client.out << "\ngateway:\n" << gateway.child.out();
  json::Value seen = json_of(client.out);
  const std::string id = seen["created"]["id"];
  EXPECT_EQ(seen["created"]["filename"], "sdk notes.txt");
  EXPECT_EQ(seen["created"]["purpose"], "assistants");
  // 19 bytes: "hello from the sdk" is 18 characters, plus the newline.
  EXPECT_EQ(seen["created"]["bytes"], 19);
  EXPECT_EQ(seen["listed"], json::Value::array({id}));
  EXPECT_EQ(seen["retrieved"], seen["created"]);
  EXPECT_EQ(seen["content"], "hello from the sdk\n");
  EXPECT_EQ(seen["deleted"], (json::Value{{"deleted", true}, {"id", id}, {"object", "file.deleted"}}));
  // The second delete of the same id surfaces as a not_found error with status 404.
  EXPECT_EQ(seen["second_delete"], (json::Value{{"code", "not_found"}, {"status", 404}}));
}

TEST(Files, RequestNamingUploadedFilesReachesTheUpstreamInlined) {
  FakeUpstream upstream;
  // One queued chat-completion reply; the test expects exactly one upstream request for the mixed
  // text and image input.
  upstream.push(FakeReply::json(200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
                                     R"({"role":"assistant","content":"seen"},"finish_reason":"stop"}],)"
                                     R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
  TempDir root;
  fs::create_directories(root.path() / "home");
  write_text(root.path() / "notes.txt", "remember the milk");
  write_text(root.path() / "dot.png", "\x89PNG\r\n\x1a\n"s);
  // Images reach only a vision upstream (the others get them cut out).
  FilesGateway gateway(root.path(), upstream.url("/v1"), {"--vision-upstream", upstream.url("/v1"), "--vision-endpoint", "chat/completions"});
  const std::string text_id = gateway.curl_upload(root.path() / "notes.txt", "text/plain", "assistants")["id"];
  const std::string image_id = gateway.curl_upload(root.path() / "dot.png", "image/png", "vision")["id"];

  TestResponse answer = gateway.call(
      "POST", "/v1/responses",
      R"({"model":"m","input":[{"type":"message","role":"user","content":[)"
      R"({"type":"input_text","text":"look"},{"type":"input_file","file_id":")" + text_id + R"("},)"
      R"({"type":"input_image","file_id":")" + image_id + R"("}]}]})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The body is JSON text, so the newline after "content:" appears escaped as a backslash and n.
  const std::string sent = upstream.requests()[0].body;
  EXPECT_NE(sent.find("File notes.txt (" + text_id + ") content:\\nremember the milk"), std::string::npos) << sent;
  // The text file is inlined as a labelled block, and the image bytes as a base64 data URL of type
  // image/png.
  EXPECT_NE(sent.find("data:image/png;base64,iVBORw0KGgo="), std::string::npos) << sent;

  TestResponse missing = gateway.call(
      "POST", "/v1/responses",
      R"({"model":"m","input":[{"type":"message","role":"user","content":[{"type":"input_file","file_id":"file_gone"}]}]})");
  // An unknown file id is refused with 404 naming file_id as the parameter, and nothing more
  // reaches the upstream.
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(json_of(missing.body)["error"]["param"], "file_id");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

}  // namespace
}  // namespace morlith::testing
