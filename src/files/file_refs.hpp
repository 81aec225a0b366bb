// File: files/file_refs.hpp
//
// Uploaded files named in a create-response request, turned into inline
// content before the request is translated for the upstream (which knows
// nothing of file ids):
//   {"type":"input_file","file_id":"file_1"}
//     -> {"type":"input_text","file_id":"file_1","text":"File notes.md (file_1) content:\nhi"}
//   {"type":"input_image","file_id":"file_2"}
//     -> {"type":"input_image","file_id":"file_2","image_url":"data:image/png;base64,iVBOR..."}
//
// Example:
//   if (auto ok = resolve_request_files(*store, request, body_limit); !ok)
//     co_return ok.error().into_response();
//
// The errors, all with param "file_id": 404 "not_found" for an unknown id;
// 400 "invalid_file_type" for an input_file that is not text or an
// input_image whose content type does not begin with "image/"; 400
// "invalid_file_encoding" for text that is not valid UTF-8; 400
// "file_too_large" for the reference that would take what one request
// inlines past its bound.
//
// Thread-safe over a shared store; the request belongs to the caller.
#pragma once

#include <expected>

#include "files/file_error.hpp"
#include "files/file_store.hpp"
#include "types/request.hpp"

namespace morlith::files {

// resolve_request_files()
//
// Rewrites, depth first and in place, every reference inside the input
// items of `request`, item by item in order: an object whose "type" is
// "input_file" or "input_image" and whose "file_id" is a string. Other
// members stay (an existing "text" or "image_url" is replaced). Object
// members are visited in key order, the values just written included. All
// rewrites share `max_inlined` bytes of room (a request could otherwise
// name one large file any number of times); one that needs more than is
// left fails with file_too_large() instead. Returns the first error;
// rewrites done before it stay. A plain-text input is left alone.
[[nodiscard]] std::expected<void, FileError> resolve_request_files(const FileStore& store, ResponsesRequest& request,
                                                                   std::size_t max_inlined);

// file_too_large(): 400, "<id> would take the files inlined into this
// request past <limit> bytes", param "file_id", code "file_too_large".
[[nodiscard]] FileError file_too_large(std::string_view id, std::size_t limit);

}  // namespace morlith::files
