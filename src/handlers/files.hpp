// File: handlers/files.hpp
//
// The file endpoints over the uploaded-file store:
//   GET    "/v1/files"                   handle_list_files(): the list object, newest first
//   POST   "/v1/files"                   handle_create_file(): a multipart/form-data upload
//   GET    "/v1/files/:file_id"          handle_get_file(): the file object
//   DELETE "/v1/files/:file_id"          handle_delete_file(): the deletion object
//   GET    "/v1/files/:file_id/content"  handle_get_file_content(): the raw bytes
// Store errors answer as FileError renders them (404 "not_found", ...).
//
// The upload reads its form as a stream: the "file" part becomes the
// content (file name "file" and type "application/octet-stream" when the
// part gives none), the "purpose" part the purpose ("assistants" when
// absent; decoded by its charset), other parts are skipped. Failures, all
// 400 with param "file": "Invalid multipart upload: ..." (invalid_multipart)
// when the form breaks between or in the header of parts, "Failed to read
// uploaded file: ..." (invalid_file) inside the file's content, "multipart
// field `file` is required" (missing_file); an empty body is a broken form
// (invalid_multipart); a Content-Type that is not multipart/form-data with a
// boundary answers 400 in plain text. A body that crosses the server's
// limit fails where the limit falls, as any broken form does; one whose
// announced length is beyond it fails before any part is read
// (invalid_multipart), without waiting for its bytes.
//
// Example:
//   h.handle_list_files = [store](http::Request&) -> asio::awaitable<http::Response> {
//     co_return handle_list_files(*store);
//   };
//
// Thread safety: any number of requests may run these at once over one
// store. Writes and deletions run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "files/file_store.hpp"
#include "handlers/routes.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morlith::handlers {

[[nodiscard]] http::Response handle_list_files(const files::FileStore& store);
[[nodiscard]] http::Response handle_get_file(const files::FileStore& store, std::string_view file_id);
[[nodiscard]] boost::asio::awaitable<http::Response> handle_delete_file(files::FileStore& store,
                                                                        std::string_view file_id);

// handle_get_file_content()
//
// 200 with the stored bytes and the stored content type as Content-Type.
// A content type that cannot be a header value (a control byte other than
// tab, or DEL) answers 500 "failed to parse header value" in plain text.
[[nodiscard]] http::Response handle_get_file_content(const files::FileStore& store, std::string_view file_id);

// handle_create_file()
//
// Reads the upload from `request.body_reader` (a streamed route) and
// stores it; answers the new file object.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_create_file(files::FileStore& store,
                                                                        http::Request& request);

// wire_file_routes()
//
// Sets the five file members of `handlers` to the handlers above over
// `store` (shared by every request).
void wire_file_routes(RouteHandlers& handlers, std::shared_ptr<files::FileStore> store);

// is_header_value()
//
// True when `value` can be sent as a header field value as it is: no byte
// below 0x20 other than tab, and no DEL.
[[nodiscard]] bool is_header_value(std::string_view value) noexcept;

}  // namespace morlith::handlers
