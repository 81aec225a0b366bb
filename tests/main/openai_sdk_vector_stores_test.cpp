// Vector stores end to end: the official openai npm SDK's vector-store calls
// against the real executable, the stores kept across a restart, and a
// snapshot that cannot be read stopping the start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "child.hpp"
#include "json/reader.hpp"
#include "support/http_client.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;

struct VectorStoresGateway {
  const TempDir& root;
  std::uint16_t port = free_port();
  Child child;

  explicit VectorStoresGateway(const TempDir& r)
      : root(r),
        child({{"--port", std::to_string(port), "--upstream", "http://127.0.0.1:9/v1", "--client-api-key", "sk-local"},
               {{"HOME", (r.path() / "home").string()}, {"NO_COLOR", "1"}},
               r.path()}) {}

  json::Value get(const std::string& target) const {
    const TestResponse r = http_request(port, "GET", target, {{"Authorization", "Bearer sk-local"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }
};

std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  for (const json::Value& o : list) ids.push_back(o.is_string() ? std::string(o) : std::string(o["id"]));
  return ids;
}

TEST(OpenAiSdkVectorStores, SdkCallsAndARestart) {
  ASSERT_TRUE(sdk_installed()) << "the openai SDK is missing: run scripts/setup";
  TempDir root;
  fs::create_directories(root.path() / "home");
  json::Value seen;
  {
    VectorStoresGateway gateway(root);
    ASSERT_TRUE(gateway.child.wait_for_output("graceful shutdown: draining")) << gateway.child.out();
    const ShellOutput client = run_sdk_script("openai_sdk_vector_stores.cjs", gateway.port, "sk-local", root.path());
    ASSERT_EQ(client.status, 0) << client.out << "\ngateway:\n" << gateway.child.out();
    auto parsed = json::parse(client.out);
    ASSERT_TRUE(parsed.has_value()) << client.out;
    seen = std::move(*parsed);
    gateway.child.signal(SIGTERM);
    EXPECT_EQ(gateway.child.wait(), 0);
  }

  const json::Value& store = seen["created"];
  const std::string id = store["id"];
  EXPECT_EQ(store["object"], "vector_store");
  EXPECT_EQ(store["name"], "sdk docs");
  EXPECT_EQ(store["metadata"], (json::Value{{"team", "docs"}}));
  EXPECT_EQ(seen["unnamed"]["name"], seen["unnamed"]["id"]);
  EXPECT_EQ(seen["retrieved"], store);
  EXPECT_EQ(seen["listed"].size(), 2u) << "the SDK's paging stops after one page";

  const std::string uploaded = seen["uploaded"]["id"];
  EXPECT_EQ(uploaded.rfind("file_", 0), 0u);
  EXPECT_EQ(seen["uploaded"]["status"], "completed");
  EXPECT_EQ(seen["file"], seen["added"]);
  EXPECT_EQ(seen["file"]["vector_store_id"], id);
  EXPECT_EQ(ids_of(seen["files"]), (std::vector<std::string>{"file_given", uploaded, "file_added"}));
  EXPECT_EQ(seen["file_deleted"]["deleted"], true);

  const json::Value& batch = seen["batch"];
  EXPECT_EQ(batch["status"], "completed");
  EXPECT_EQ(batch["file_counts"]["total"], 3);
  EXPECT_EQ(seen["batch_retrieved"], batch);
  EXPECT_EQ(seen["batch_cancelled"]["status"], "completed");
  EXPECT_EQ(ids_of(seen["batch_files"]), (std::vector<std::string>{"file_b1", "file_b1", "file_given"}));
  EXPECT_EQ(seen["after"]["file_counts"]["total"], 3) << "file_given, the upload and file_b1";

  EXPECT_EQ(seen["unknown"]["status"], 404);
  EXPECT_EQ(seen["unknown"]["code"], "not_found");
  EXPECT_EQ(seen["unknown"]["param"], "vector_store_id");
  EXPECT_EQ(seen["deleted"]["deleted"], true);
  EXPECT_EQ(seen["deleted_again"]["status"], 404);

  // A second run finds what the first one kept.
  VectorStoresGateway again(root);
  ASSERT_TRUE(again.child.wait_for_output("graceful shutdown: draining")) << again.child.out();
  const json::Value list = again.get("/v1/vector_stores");
  EXPECT_EQ(ids_of(list["data"]), (std::vector<std::string>{id}));
  EXPECT_EQ(list["data"][0], seen["after"]);
  EXPECT_EQ(again.get("/v1/vector_stores/" + id + "/file_batches/" + std::string(batch["id"])), batch);
  again.child.signal(SIGTERM);
  EXPECT_EQ(again.child.wait(), 0);
}

TEST(OpenAiSdkVectorStores, ABadSnapshotStopsTheStartUp) {
  TempDir root;
  write_text(root.path() / "home" / ".morlith" / "vector_stores.json", R"({"schema_version":1,"stores":[]})");
  const RunResult r = run_to_end({{"--port", std::to_string(free_port()), "--upstream", "http://127.0.0.1:9/v1"},
                                  {{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}},
                                  root.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: missing field `batches` at line 1 column 32"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("graceful shutdown: draining"), std::string::npos) << "nothing was served";
}

}  // namespace
}  // namespace morlith::testing
