// The typed bodies of the vector-store routes: both forms, defaults, and
// failures that name the offending field.

#include "vector_stores/requests.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace morlith::vector_stores {
namespace {

TEST(VectorStoreRequests, CreateStoreForms) {
  struct Case {
    const char* body;
    std::optional<std::string> name;
    std::vector<std::string> file_ids;
    // Metadata may be any JSON value, an array or a string included, so expected values are
    // written as JSON text and parsed for comparison.
    std::optional<std::string> metadata;  // compact text
  };
  // Each request decodes from an object with named fields or from a positional array (name,
  // file_ids, metadata). Absent fields and explicit nulls give nullopt or empty, and unknown keys
  // are ignored.
  const Case cases[] = {
      {"{}", std::nullopt, {}, std::nullopt},
      {R"({"name":null,"metadata":null,"unknown":{"x":[1]}})", std::nullopt, {}, std::nullopt},
      {R"({"name":"docs","file_ids":["a","a"],"metadata":[1,"x"]})", "docs", {"a", "a"}, R"([1,"x"])"},
      {R"({"metadata":"text"})", std::nullopt, {}, R"("text")"},
      {R"(["only a name"])", "only a name", {}, std::nullopt},
      {R"(["n",["f"],{"k":1}])", "n", {"f"}, R"({"k":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = CreateVectorStoreRequest::decode(c.body);
    ASSERT_TRUE(req.has_value()) << req.error();
    EXPECT_EQ(req->name, c.name);
    EXPECT_EQ(req->file_ids, c.file_ids);
    // Checking presence first keeps the dereference below from running on an absent value.
    ASSERT_EQ(req->metadata.has_value(), c.metadata.has_value());
    if (c.metadata) {
      EXPECT_EQ(*req->metadata, *json::parse(*c.metadata));
    }
  }
  EXPECT_EQ(CreateVectorStoreFileRequest::decode(R"({"x":1,"file_id":"f"})")->file_id, "f");
  EXPECT_EQ(CreateVectorStoreFileRequest::decode(R"(["f"])")->file_id, "f");
  EXPECT_TRUE(CreateVectorStoreFileBatchRequest::decode("{}")->file_ids.empty());
  // In array form the batch request's single field is the id list, so it is wrapped in an outer
  // array.
  EXPECT_EQ(CreateVectorStoreFileBatchRequest::decode(R"([["a","b"]])")->file_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(VectorStoreRequests, FailuresNameTheField) {
  struct Case {
    std::string error;
    std::string decoded;  // the message
  };
  auto store = [](std::string_view body) { return CreateVectorStoreRequest::decode(body).error(); };
  auto file = [](std::string_view body) { return CreateVectorStoreFileRequest::decode(body).error(); };
  auto batch = [](std::string_view body) { return CreateVectorStoreFileBatchRequest::decode(body).error(); };
  // Each message begins with the path of the failing field, as in file_ids[1] or the positional
  // [1][0], then gives the mismatch and its line and column. Top-level type errors name the struct
  // and have no path.
  const Case cases[] = {
      {store(R"({"file_ids":null})"), "file_ids: invalid type: null, expected a sequence at line 1 column 16"},
      {store(R"({"file_ids":["a",5]})"), "file_ids[1]: invalid type: integer `5`, expected a string at line 1 column 18"},
      {store(R"({"name":"a","name":"b"})"), "duplicate field `name` at line 1 column 18"},
      {store(R"({"name":7})"), "name: invalid type: integer `7`, expected a string at line 1 column 9"},
      {store(R"(["n",[1]])"), "[1][0]: invalid type: integer `1`, expected a string at line 1 column 7"},
      {store("null"), "invalid type: null, expected struct CreateVectorStoreRequest at line 1 column 4"},
      {file("{}"), "missing field `file_id` at line 1 column 2"},
      {file("[]"), "invalid length 0, expected struct CreateVectorStoreFileRequest with 1 element at line 1 column 2"},
      {file(R"({"file_id":null})"), "file_id: invalid type: null, expected a string at line 1 column 15"},
      {file("true"), "invalid type: boolean `true`, expected struct CreateVectorStoreFileRequest at line 1 column 4"},
      {batch(R"({"file_ids":{}})"), "file_ids: invalid type: map, expected a sequence at line 1 column 12"},
      {batch(R"("x")"), "invalid type: string \"x\", expected struct CreateVectorStoreFileBatchRequest at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(c.error, c.decoded);
  }
}

}  // namespace
}  // namespace morlith::vector_stores
