// The vector-store records: the objects clients see and the snapshot file,
// written in its pretty form and read back by the strict reader.

#include "vector_stores/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "support/json_text.hpp"

namespace morlith::vector_stores {
namespace {

RegistrySnapshot sample() {
  return RegistrySnapshot{
      .schema_version = 1,
      .stores = {{.id = "vs_a",
                  .name = "docs \"one\"",
                  .created_at = 7,
                  .file_ids = {"file_1", "file_1"},
                  .metadata = testing::json_of(R"({"z":[1,2.5,{}],"a":{"k":"v"},"e":[]})")},
                 {.id = "vs_b", .name = "", .created_at = 9, .file_ids = {}, .metadata = json::Value::array()}},
      .batches = {{.id = "vsfb_c",
                   .vector_store_id = "vs_a",
                   .created_at = 8,
                   .file_ids = {"file_1"},
                   .status = "cancelled"}}};
}

TEST(RegistrySnapshot, PrettyFormInDeclaredKeyOrder) {
  EXPECT_EQ(sample().to_json(), R"({
  "schema_version": 1,
  "stores": [
    {
      "id": "vs_a",
      "name": "docs \"one\"",
      "created_at": 7,
      "file_ids": [
        "file_1",
        "file_1"
      ],
      "metadata": {
        "a": {
          "k": "v"
        },
        "e": [],
        "z": [
          1,
          2.5,
          {}
        ]
      }
    },
    {
      "id": "vs_b",
      "name": "",
      "created_at": 9,
      "file_ids": [],
      "metadata": []
    }
  ],
  "batches": [
    {
      "id": "vsfb_c",
      "vector_store_id": "vs_a",
      "created_at": 8,
      "file_ids": [
        "file_1"
      ],
      "status": "cancelled"
    }
  ]
})");
  EXPECT_EQ(RegistrySnapshot{}.to_json(), "{\n  \"schema_version\": 1,\n  \"stores\": [],\n  \"batches\": []\n}");
}

TEST(RegistrySnapshot, RoundTripsByteForByte) {
  const std::string text = sample().to_json();
  auto back = RegistrySnapshot::parse(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(back->to_json(), text);
}

TEST(RegistrySnapshot, ReaderAcceptsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t version;
    std::size_t stores;
  };
  const Case cases[] = {
      {"no schema_version", R"({"stores":[],"batches":[]})", 0, 0},
      {"unknown keys anywhere",
       R"({"extra":{"x":1},"schema_version":2,"stores":[{"id":"vs_1","name":"n","created_at":1,)"
       R"("file_ids":[],"metadata":{"dup":1,"dup":2},"more":true}],"batches":[]})",
       2, 1},
      {"positional records",
       R"([1,[["vs_1","n",1,["f"],null]],[["vsfb_1","vs_1",1,["f"],"in_progress"]]])", 1, 1},
      {"white space around", " \n{\"batches\":[],\"stores\":[]}\n\t", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = RegistrySnapshot::parse(c.text);
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_EQ(snap->schema_version, c.version);
    EXPECT_EQ(snap->stores.size(), c.stores);
  }
  // Keys inside metadata are data: kept (a repeated one keeps its last value).
  auto snap = RegistrySnapshot::parse(cases[1].text);
  EXPECT_EQ(snap->stores[0].metadata, testing::json_of(R"({"dup":2})"));
  auto positional = RegistrySnapshot::parse(cases[2].text);
  EXPECT_EQ(positional->batches[0].status, "in_progress");
  EXPECT_TRUE(positional->stores[0].metadata.is_null());
}

TEST(RegistrySnapshot, ReaderRejectsBrokenSnapshots) {
  const std::string store = R"({"id":"vs_1","name":"n","created_at":1,"file_ids":[],"metadata":{}})";
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {R"({"stores":[]})", "missing field `batches` at line 1 column 13"},
      {R"({"stores":[{"id":"vs_1","name":"n","created_at":1,"file_ids":[]}],"batches":[]})",
       "missing field `metadata` at line 1 column 64"},
      {R"({"stores":[{"id":"vs_1","id":"vs_2"}],"batches":[]})", "duplicate field `id`"},
      {R"({"stores":[],"batches":[{"id":"b","vector_store_id":"s","created_at":-1,"file_ids":[],"status":"x"}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"stores":[5],"batches":[]})", "invalid type: integer `5`, expected struct StoredVectorStore"},
      {R"({"stores":[],"batches":["b"]})", "invalid type: string \"b\", expected struct StoredFileBatch"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct RegistrySnapshot"},
      {R"([1,[]])", "invalid length 2, expected struct RegistrySnapshot with 3 elements"},
      {R"({"stores":[],"batches":[]} {})", "trailing characters"},
      {R"({"stores":[)" + store + R"(],"batches":[])", "EOF while parsing"},
      {"{\"stores\":[{\"id\":\"vs_\xff\",\"name\":\"n\",\"created_at\":1,\"file_ids\":[],\"metadata\":{}}],\"batches\":[]}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto snap = RegistrySnapshot::parse(c.text);
    ASSERT_FALSE(snap.has_value());
    EXPECT_EQ(snap.error().rfind(c.error, 0), 0u) << snap.error();
    EXPECT_NE(snap.error().find(" at line "), std::string::npos) << snap.error();
  }
}

TEST(VectorStoreObjects, CountFilesAsListed) {
  const StoredVectorStore store{.id = "vs_a", .name = "n", .created_at = 3, .file_ids = {"f", "f"},
                                .metadata = json::Value::object()};
  EXPECT_EQ(store.to_object(), testing::json_of(R"({"created_at":3,"file_counts":{"cancelled":0,"completed":2,)"
                                                  R"("failed":0,"in_progress":0,"total":2},"id":"vs_a",)"
                                                  R"("last_active_at":3,"metadata":{},"name":"n",)"
                                                  R"("object":"vector_store","status":"completed","usage_bytes":0})"));
  struct Case {
    std::string status;
    int completed;
    int cancelled;
  };
  for (const Case& c : {Case{"completed", 3, 0}, Case{"cancelled", 0, 3}, Case{"in_progress", 0, 0}}) {
    SCOPED_TRACE(c.status);
    const StoredFileBatch batch{.id = "vsfb_1", .vector_store_id = "vs_a", .created_at = 4, .file_ids = {"a", "a", "b"},
                                .status = c.status};
    const json::Value object = batch.to_object();
    EXPECT_EQ(object["file_counts"], (json::Value{{"cancelled", c.cancelled}, {"completed", c.completed},
                                                  {"failed", 0}, {"in_progress", 0}, {"total", 3}}));
    EXPECT_EQ(object["object"], "vector_store.file_batch");
    EXPECT_EQ(object["status"], c.status);
    EXPECT_EQ(object["vector_store_id"], "vs_a");
  }
}

}  // namespace
}  // namespace morlith::vector_stores
