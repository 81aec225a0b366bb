// File: vector_stores/requests.hpp
//
// The typed bodies of the three vector-store routes that take one, decoded
// by the project's JSON reader. Each is a JSON object (keys matched
// exactly, unknown keys skipped, a repeated known key an error) or an array
// of its fields in declared order. Failures carry the reader's message,
// prefixed by the path of the offending field when there is one:
//   "file_ids: invalid type: null, expected a sequence at line 1 column 16"
//   "file_ids[1]: invalid type: integer `5`, expected a string at line 1 column 19"
//   "missing field `file_id` at line 1 column 2"
//
// Example:
//   auto req = CreateVectorStoreRequest::decode(R"({"name":"docs"})");
//   // req->name == "docs", req->file_ids empty, req->metadata nothing
//
// The text must already be well-formed JSON (see handlers/json_body.hpp,
// which tells syntax errors apart first); decode() still fails cleanly on
// anything else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace morlith::vector_stores {

// POST "/v1/vector_stores".
struct CreateVectorStoreRequest {
  std::optional<std::string> name;      // absent or null: none
  std::vector<std::string> file_ids;    // absent: empty; null is an error
  std::optional<json::Value> metadata;  // absent or null: none

  [[nodiscard]] static std::expected<CreateVectorStoreRequest, std::string> decode(std::string_view text);
};

// POST "/v1/vector_stores/:vector_store_id/files".
struct CreateVectorStoreFileRequest {
  std::string file_id;  // required, also in the array form

  [[nodiscard]] static std::expected<CreateVectorStoreFileRequest, std::string> decode(std::string_view text);
};

// POST "/v1/vector_stores/:vector_store_id/file_batches".
struct CreateVectorStoreFileBatchRequest {
  std::vector<std::string> file_ids;  // absent: empty; null is an error

  [[nodiscard]] static std::expected<CreateVectorStoreFileBatchRequest, std::string> decode(std::string_view text);
};

}  // namespace morlith::vector_stores
