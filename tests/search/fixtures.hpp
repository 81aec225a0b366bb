// File: search/fixtures.hpp
//
// Small builders for the search tests: stored files without a store, an
// index over them, and a decoded request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/file_store.hpp"
#include "json/reader.hpp"
#include "search/search_index.hpp"
#include "types/request.hpp"

namespace morlith::testing {

inline files::StoredFile text_file(std::string id, std::string filename, std::string text,
                                   std::string content_type = "text/plain") {
  // Builds a stored text file directly, with purpose assistants and creation time 1, its bytes
  // held in a shared constant string.
  return files::StoredFile{.id = std::move(id),
                           .filename = std::move(filename),
                           .purpose = "assistants",
                           .bytes = std::make_shared<const std::string>(std::move(text)),
                           .content_type = std::move(content_type),
                           .created_at = 1};
}

inline search::SearchIndex index_of(std::vector<files::StoredFile> files) {
  // Builds the index over exactly the given files, with no file store involved.
  return search::SearchIndex::build(std::move(files));
}

inline ResponsesRequest request_of(std::string_view json_text) {
  auto decoded = ResponsesRequest::decode(json_text);
  // A request that does not decode throws with the decode error's text, which fails the calling
  // test.
  if (!decoded) throw std::runtime_error(decoded.error().to_string());
  return std::move(*decoded);
}

// The text must be valid JSON: the parse result is dereferenced without a check.
inline json::Value js(std::string_view text) { return *json::parse(text); }

}  // namespace morlith::testing
