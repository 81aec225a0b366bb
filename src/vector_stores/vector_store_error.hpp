// File: vector_stores/vector_store_error.hpp
//
// VectorStoreError: the error of every vector-store operation that a client
// sees. It renders its own answer exactly as a file error does
// (files/file_error.hpp):
//   {"error":{"code":...,"message":...,"param":...,"type":"invalid_request_error"}}
//
// Example:
//   VectorStoreError e = store_not_found("vs_1");
//   // e.status == 404, e.code == "not_found", e.param == "vector_store_id",
//   // e.message == "No vector store found with id vs_1"
//   co_return e.into_response();
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace morlith::vector_stores {

struct VectorStoreError {
  std::string message;
  std::string param;
  std::string code;
  unsigned status = 404;

  // into_response()
  //
  // `status` with the JSON body above (keys sorted, "application/json").
  [[nodiscard]] http::Response into_response() const;

  bool operator==(const VectorStoreError&) const = default;
};

// store_not_found(): 404, "No vector store found with id <id>".
[[nodiscard]] VectorStoreError store_not_found(std::string_view store_id);

// file_not_in_store(): 404, "No vector store file found with id <file id>".
[[nodiscard]] VectorStoreError file_not_in_store(std::string_view file_id);

// batch_not_found(): 404, "No vector store file batch found with id <batch id>".
[[nodiscard]] VectorStoreError batch_not_found(std::string_view batch_id);

// persistence_failed(): 500, "Failed to persist vector stores: <reason>",
// code "persistence_error": the snapshot of a change could not be written,
// and the change was not made.
[[nodiscard]] VectorStoreError persistence_failed(std::string_view reason);

// All of them name the parameter "vector_store_id"; the 404 ones have the
// code "not_found".

}  // namespace morlith::vector_stores
