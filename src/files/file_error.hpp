// File: files/file_error.hpp
//
// FileError: the error of every file operation that a client sees (the
// store, file references in requests, the upload). It carries the HTTP
// status and renders its own answer:
//   {"error":{"code":...,"message":...,"param":...,"type":"invalid_request_error"}}
//
// Example:
//   FileError e = file_not_found("file_x");
//   // e.status == 404, e.code == "not_found", e.param == "file_id",
//   // e.message == "No file found with id file_x"
//   co_return e.into_response();
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace morlith::files {

struct FileError {
  std::string message;
  std::string param;
  std::string code;
  unsigned status = 400;

  // into_response()
  //
  // `status` with the JSON body above (keys sorted, "application/json").
  [[nodiscard]] http::Response into_response() const;

  bool operator==(const FileError&) const = default;
};

// file_not_found(): 404, "No file found with id <id>", param "file_id", code "not_found".
[[nodiscard]] FileError file_not_found(std::string_view id);

// empty_file(): 400, "Uploaded file is empty", param "file", code "empty_file".
[[nodiscard]] FileError empty_file();

// persistence_error(): 500, "Failed to persist uploaded file: <reason>",
// param "file", code "persistence_error".
[[nodiscard]] FileError persistence_error(std::string_view reason);

}  // namespace morlith::files
