/*
 * Builds the errors that file code returns to clients: into_response nests code, message, param
 * and a fixed type under "error" and serializes them with the stored status, and each factory
 * fills message, param, code and status, in that field order, for one case.
 */
#include "files/file_error.hpp"

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace morlith::files {

http::Response FileError::into_response() const {
  json::Value body = {{"error",
                       {{"code", code}, {"message", message}, {"param", param}, {"type", "invalid_request_error"}}}};
  return http::json(status, json::to_string(body));
}

FileError file_not_found(std::string_view id) {
  return FileError{fmt::format("No file found with id {}", id), "file_id", "not_found", 404};
}

FileError empty_file() { return FileError{"Uploaded file is empty", "file", "empty_file", 400}; }

FileError persistence_error(std::string_view reason) {
  return FileError{fmt::format("Failed to persist uploaded file: {}", reason), "file", "persistence_error", 500};
}

}  // namespace morlith::files
