// The vector-store routes over HTTP: a whole walk through stores, files and
// batches, the body refusals in their order (415, 400, 422, 413), and a
// change whose snapshot cannot be written.

#include "handlers/vector_stores.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/reader.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morlith::testing {
namespace {

namespace fs = std::filesystem;

// Request body limit handed to the server, 4096 bytes; the 413 case builds a name of exactly this
// many characters, so the surrounding JSON pushes the body past it.
constexpr std::uint64_t kLimit = 4 * 1024;
// Fixed clock value; every created_at checked below must equal it.
constexpr std::uint64_t kNow = 1700000000;

using Headers = std::vector<std::pair<std::string, std::string>>;
// Default headers for post(), so most requests in these tests are sent as JSON.
const Headers kJson = {{"Content-Type", "application/json"}};

// Bundles a temporary data directory, a registry that keeps its snapshot there, and a live server
// with the vector-store routes wired to that registry.
struct VectorStoresRig {
  // Declared first because members start in declaration order and the registry's initializer reads
  // dir.path().
  TempDir dir;
  std::shared_ptr<vector_stores::VectorStoreRegistry> registry =
      *vector_stores::VectorStoreRegistry::with_data_dir(dir.path());
  std::unique_ptr<TestServer> server;

  VectorStoresRig() {
    handlers::RouteHandlers h;
    // The clock is a lambda returning kNow, so timestamps in responses can be compared exactly.
    handlers::wire_vector_store_routes(h, registry, [] { return kNow; });
    auto router = handlers::build_router(std::move(h), nullptr);
    server = std::make_unique<TestServer>(std::move(*router), http::ServerOptions{.body_limit = kLimit});
  }

  TestResponse get(const std::string& target) const { return http_request(server->port(), "GET", target); }
  TestResponse del(const std::string& target) const { return http_request(server->port(), "DELETE", target); }
  TestResponse post(const std::string& target, const std::string& body, const Headers& headers = kJson) const {
    return http_request(server->port(), "POST", target, headers, body);
  }
};

// If the body does not parse, this records a test failure and returns an empty Value, so the
// caller's checks still run instead of the test crashing.
json::Value body_json(const TestResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

// Every successful route must answer 200 with a JSON content type before its body is read.
json::Value ok_json(const TestResponse& r) {
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  return body_json(r);
}

TEST(VectorStoreRoutes, StoresFilesAndBatches) {
  VectorStoresRig rig;
  const json::Value store = ok_json(rig.post("/v1/vector_stores", "{}"));
  // A store created with an empty body takes its id as its name, with empty metadata and zero
  // files.
  const std::string id = store["id"];
  EXPECT_EQ(store["name"], id);
  EXPECT_EQ(store["metadata"], json::Value::object());
  EXPECT_EQ(store["created_at"], kNow);
  EXPECT_EQ(store["file_counts"]["total"], 0);
  EXPECT_EQ(ok_json(rig.get("/v1/vector_stores/" + id)), store);
  // An after cursor naming no known id still lets the store through, so the one-item page holds
  // it.
  const json::Value list = ok_json(rig.get("/v1/vector_stores?limit=1&order=asc&after=x"));
  EXPECT_EQ(list["data"], json::Value::array({store}));

  // The file id is accepted even though no such file was ever uploaded.
  const json::Value file = ok_json(rig.post("/v1/vector_stores/" + id + "/files", R"({"file_id":"file_never"})"));
  EXPECT_EQ(file["id"], "file_never");
  EXPECT_EQ(file["object"], "vector_store.file");
  EXPECT_EQ(ok_json(rig.get("/v1/vector_stores/" + id + "/files/file_never")), file);
  EXPECT_EQ(ok_json(rig.get("/v1/vector_stores/" + id + "/files"))["data"].size(), 1u);

  const json::Value batch =
      ok_json(rig.post("/v1/vector_stores/" + id + "/file_batches", R"({"file_ids":["A","A","B"]})"));
  const std::string batch_path = "/v1/vector_stores/" + id + "/file_batches/" + std::string(batch["id"]);
  EXPECT_EQ(batch["status"], "completed");
  EXPECT_EQ(batch["created_at"], kNow);
  EXPECT_EQ(ok_json(rig.get(batch_path)), batch);
  EXPECT_EQ(ok_json(rig.get(batch_path + "/files"))["data"].size(), 3u);
  // The cancel route takes no body: whatever comes, JSON or not, is ignored.
  EXPECT_EQ(ok_json(rig.post(batch_path + "/cancel", "not json", {{"Content-Type", "text/plain"}})), batch);
  // An empty body under the JSON type is also accepted, and the batch comes back unchanged both
  // times.
  EXPECT_EQ(ok_json(rig.post(batch_path + "/cancel", "")), batch);
  EXPECT_EQ(ok_json(rig.get("/v1/vector_stores/" + id))["file_counts"]["total"], 3);

  EXPECT_EQ(ok_json(rig.del("/v1/vector_stores/" + id + "/files/A"))["deleted"], true);
  EXPECT_EQ(ok_json(rig.del("/v1/vector_stores/" + id)),
            (json::Value{{"deleted", true}, {"id", id}, {"object", "vector_store.deleted"}}));

  // Everything about it is gone now.
  for (const std::string& target : {"/v1/vector_stores/" + id, batch_path, "/v1/vector_stores/" + id + "/files"}) {
    SCOPED_TRACE(target);
    const TestResponse r = rig.get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(body_json(r)["error"]["code"], "not_found");
    EXPECT_EQ(body_json(r)["error"]["param"], "vector_store_id");
    EXPECT_EQ(body_json(r)["error"]["type"], "invalid_request_error");
  }
  // Adding a file to an unknown store gives a 404 whose message names the id.
  const TestResponse missing = rig.post("/v1/vector_stores/vs_nope/files", R"({"file_id":"f"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(body_json(missing)["error"]["message"], "No vector store found with id vs_nope");
}

TEST(VectorStoreRoutes, CreateBodies) {
  VectorStoresRig rig;
  struct Case {
    std::string body;
    const char* name;  // nullptr: the id
    std::string metadata;
  };
  // Metadata as deep as a request may nest it (the body's object is one
  // level): the snapshot holds it three levels deeper.
  const std::string deepest = std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']');
  // Null metadata becomes {}, array metadata is kept as it is, the unknown field extra is ignored,
  // and a top-level array body is read by position, so its one string becomes the name.
  const Case cases[] = {
      {R"({"metadata":null,"file_ids":["f"]})", nullptr, "{}"},
      {R"({"metadata":[1,2],"name":"arr","extra":true})", "arr", "[1,2]"},
      {R"(["only a name"])", "only a name", "{}"},
      {R"({"name":"deep","metadata":)" + deepest + "}", "deep", deepest},
  };
  std::vector<json::Value> created;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const json::Value store = ok_json(rig.post("/v1/vector_stores", c.body));
    // A null name in a case means the store should be named after its own id.
    EXPECT_EQ(store["name"], c.name ? json::Value(c.name) : store["id"]);
    EXPECT_EQ(store["metadata"], *json::parse(c.metadata));
    created.push_back(store);
  }
  // What was accepted is read back at the next start.
  auto restarted = vector_stores::VectorStoreRegistry::with_data_dir(rig.dir.path());
  ASSERT_TRUE(restarted.has_value()) << restarted.error().report();
  for (const json::Value& store : created) {
    SCOPED_TRACE(store["name"].dump().substr(0, 60));
    const auto again = (*restarted)->get(std::string(store["id"]));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, store);
  }
}

TEST(VectorStoreRoutes, BodyRefusalsComeFirstAndChangeNothing) {
  VectorStoresRig rig;
  const std::string id = ok_json(rig.post("/v1/vector_stores", R"({"name":"s"})"))["id"];
  struct Case {
    std::string target;
    std::string body;
    Headers headers;
    unsigned status;
    std::string text;  // what the plain-text answer starts with
  };
  const std::string files = "/v1/vector_stores/" + id + "/files";
  // The codes follow the checking order: an unknown store still gets 415 when the type is wrong, a
  // missing Content-Type also gets 415, application/jsonx is not JSON, a syntax error gets 400
  // before a shape error gets 422, and the bad %FF path gets 400 even with a wrong type, so the
  // URL is checked before the content type.
  const Case cases[] = {
      // The content type is checked before the store is looked up.
      {"/v1/vector_stores/vs_nope/files", R"({"file_id":"f"})", {{"Content-Type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/v1/vector_stores/vs_nope/file_batches", "{}", {}, 415, "Expected request"},
      {"/v1/vector_stores", "{}", {{"Content-Type", "application/jsonx"}}, 415, "Expected request"},
      {files, R"({"file_id":"f"} x)", kJson, 400, "Failed to parse the request body as JSON: trailing characters"},
      {files, "", kJson, 400, "Failed to parse the request body as JSON: EOF while parsing"},
      {files, "{}", kJson, 422,
       "Failed to deserialize the JSON body into the target type: missing field `file_id` at line 1 column 2"},
      {"/v1/vector_stores", R"({"file_ids":null})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: file_ids: invalid type: null"},
      {"/v1/vector_stores", R"({"name":"a","name":"b"})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"/v1/vector_stores", R"({"name":")" + std::string(kLimit, 'x') + R"("})", kJson, 413, ""},
      // Metadata one level deeper than a request may nest it.
      {"/v1/vector_stores",
       R"({"metadata":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}", kJson, 422,
       "Failed to deserialize the JSON body into the target type: metadata: recursion limit exceeded"},
      {"/v1/vector_stores/%FF/files", R"({"file_id":"f"})", {{"Content-Type", "text/plain"}}, 400, "Invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    const TestResponse r = rig.post(c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // rfind at position 0 tests for a prefix; the 413 case's empty text matches any body.
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // A JSON type with parameters, any case, or a +json suffix is JSON.
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON", "application/merge-patch+json"}) {
    SCOPED_TRACE(type);
    // All three posts add the same file id ok.
    EXPECT_EQ(rig.post(files, R"({"file_id":"ok"})", {{"Content-Type", type}}).status, 200u);
  }
  const json::Value list = ok_json(rig.get("/v1/vector_stores"));
  // Only the store made at the start exists, so no refused create slipped through.
  EXPECT_EQ(list["data"].size(), 1u) << "no refused request created a store";
  // Three accepted posts of ok leave a single entry, so re-adding a file id does not duplicate it.
  EXPECT_EQ(ok_json(rig.get(files))["data"].size(), 1u);
}

TEST(VectorStoreRoutes, AnUnwrittenSnapshotAnswers500) {
  VectorStoresRig rig;
  const std::string id = ok_json(rig.post("/v1/vector_stores", "{}"))["id"];
  // Putting a directory where the snapshot file was makes the next write fail, while the store
  // already held by the registry can still be found.
  fs::remove(rig.dir.path() / "vector_stores.json");
  fs::create_directory(rig.dir.path() / "vector_stores.json");
  // The batch request gets past the body checks and the store lookup, so the 500 comes from
  // persisting the change.
  const TestResponse r = rig.post("/v1/vector_stores/" + id + "/file_batches", R"({"file_ids":["f"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const json::Value error = body_json(r)["error"];
  EXPECT_EQ(error["code"], "persistence_error");
  // Only the message prefix is fixed; the rest carries the underlying filesystem error.
  EXPECT_EQ(std::string(error["message"]).rfind("Failed to persist vector stores: ", 0), 0u) << r.body;
}

}  // namespace
}  // namespace morlith::testing
