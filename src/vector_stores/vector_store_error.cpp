/*
 * Builds the vector-store errors a client sees: each constructor formats a message and fills a
 * VectorStoreError whose param is "vector_store_id", and rendering is handed to files::FileError
 * so both kinds of error answer the same way.
 */
#include "vector_stores/vector_store_error.hpp"

#include <fmt/format.h>

#include "files/file_error.hpp"

namespace morlith::vector_stores {
namespace {

VectorStoreError not_found(std::string message) {
  return VectorStoreError{std::move(message), "vector_store_id", "not_found", 404};
}

}  // namespace

http::Response VectorStoreError::into_response() const {
  // Copies the four fields into a FileError and lets it render, so status and JSON body follow
  // that type's rules.
  return files::FileError{message, param, code, status}.into_response();
}

VectorStoreError store_not_found(std::string_view store_id) {
  return not_found(fmt::format("No vector store found with id {}", store_id));
}

VectorStoreError file_not_in_store(std::string_view file_id) {
  return not_found(fmt::format("No vector store file found with id {}", file_id));
}

VectorStoreError batch_not_found(std::string_view batch_id) {
  return not_found(fmt::format("No vector store file batch found with id {}", batch_id));
}

VectorStoreError persistence_failed(std::string_view reason) {
  return VectorStoreError{fmt::format("Failed to persist vector stores: {}", reason), "vector_store_id",
                          "persistence_error", 500};
}

}  // namespace morlith::vector_stores
