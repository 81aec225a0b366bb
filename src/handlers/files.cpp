#include "handlers/files.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "files/charset.hpp"
#include "http/multipart.hpp"
#include "json/writer.hpp"
#include "runtime/blocking_pool.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;

// The multipart reader's one error text, whatever went wrong.
constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

files::FileError upload_error(std::string_view prefix, const char* code) {
  std::string message(prefix);
  message += kMultipartError;
  return files::FileError{std::move(message), "file", code, 400};
}

constexpr std::size_t kSlack = 64 * 1024;
// The most a file part reserves before its bytes come: an announced length
// is only a claim, and a larger file grows its buffer as it arrives.
constexpr std::size_t kMaxReserve = 8 * 1024 * 1024;

// The values of the upload form, filled part by part.
class UploadForm final : public http::MultipartSink {
 public:
  // How many body bytes may still come: what a file part can hold at most,
  // reserved up front (up to kMaxReserve) so that a file is not copied as
  // it grows.
  std::optional<std::size_t> remaining_body;

  std::optional<std::string> content;
  std::string filename = "file";
  std::string content_type = "application/octet-stream";
  std::string purpose = "assistants";

  [[nodiscard]] bool in_file_part() const noexcept { return current_ == Part::kFile; }

  // http::MultipartSink
  void on_part_begin(http::PartHead head) override {
    if (head.name == "file") {
      current_ = Part::kFile;
      filename = head.filename ? lossy_utf8(*head.filename) : "file";
      content_type = head.content_type ? lossy_utf8(*head.content_type) : "application/octet-stream";
      buffer_ = std::string();
      if (remaining_body) buffer_.reserve(std::min(*remaining_body, kMaxReserve));
    } else if (head.name == "purpose") {
      current_ = Part::kPurpose;
      charset_ = "utf-8";
      if (head.content_type) charset_ = http::header_param(*head.content_type, "charset").value_or("utf-8");
      buffer_.clear();
    } else {
      current_ = Part::kOther;
    }
  }

  void on_part_data(std::string_view bytes) override {
    if (current_ == Part::kFile || current_ == Part::kPurpose) buffer_.append(bytes);
  }

  void on_part_end() override {
    if (current_ == Part::kFile) {
      // The reservation covered the rest of the body; give back a surplus
      // that other parts after this one left.
      if (buffer_.capacity() > 2 * buffer_.size() + kSlack) buffer_.shrink_to_fit();
      content = std::move(buffer_);
    } else if (current_ == Part::kPurpose) {
      purpose = files::decode_text(buffer_, charset_);
    }
    buffer_ = std::string();
    current_ = Part::kNone;
  }

 private:
  enum class Part { kNone, kFile, kPurpose, kOther };
  Part current_ = Part::kNone;
  std::string buffer_;
  std::string charset_;
};

std::optional<std::size_t> content_length(const http::Request& request) {
  const auto text = request.header("content-length");
  if (!text) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// Reads the whole form into `form`; returns the error to answer, if any.
asio::awaitable<std::optional<files::FileError>> read_form(http::Request& request, std::string_view boundary,
                                                           UploadForm& form) {
  http::MultipartParser parser(boundary);
  const std::optional<std::size_t> length = content_length(request);
  std::size_t consumed = 0;
  // Which error a failure gives depends on where in the form it happened.
  auto failure = [&]() {
    if (parser.in_part_content() && form.in_file_part()) {
      return upload_error("Failed to read uploaded file: ", "invalid_file");
    }
    return upload_error("Invalid multipart upload: ", "invalid_multipart");
  };
  bool done = false;
  for (;;) {
    auto piece = co_await request.body_reader->read_some();
    if (!piece && done) break;  // the form was complete: what failed was the epilogue
    if (!piece) co_return failure();
    if (!*piece) break;
    if (done) continue;  // an epilogue after the closing delimiter
    if (length) form.remaining_body = *length > consumed ? *length - consumed : 0;
    consumed += (*piece)->size();
    const auto status = parser.feed(**piece, form);
    if (status == http::MultipartParser::Status::kError) co_return failure();
    done = status == http::MultipartParser::Status::kDone;
  }
  if (!done) co_return failure();  // the body ended before the closing delimiter
  co_return std::nullopt;
}

http::Response json_answer(const json::Value& value) { return http::json(200, json::to_string(value)); }

}  // namespace

bool is_header_value(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

http::Response handle_list_files(const files::FileStore& store) { return json_answer(store.list()); }

http::Response handle_get_file(const files::FileStore& store, std::string_view file_id) {
  auto object = store.get_object(file_id);
  if (!object) return object.error().into_response();
  return json_answer(*object);
}

asio::awaitable<http::Response> handle_delete_file(files::FileStore& store, std::string_view file_id) {
  auto deleted = co_await runtime::run_blocking([&] { return store.remove(file_id); });
  if (!deleted) co_return deleted.error().into_response();
  co_return json_answer(*deleted);
}

http::Response handle_get_file_content(const files::FileStore& store, std::string_view file_id) {
  auto content = store.get_content(file_id);
  if (!content) return content.error().into_response();
  // A hand-edited metadata file must not inject header lines.
  if (!is_header_value(content->content_type)) return http::text(500, "failed to parse header value");
  http::Response res;
  res.status = 200;
  res.content_type = std::move(content->content_type);
  res.body = *content->bytes;
  return res;
}

asio::awaitable<http::Response> handle_create_file(files::FileStore& store, http::Request& request) {
  const auto type = request.header("content-type");
  const std::optional<std::string> boundary = type ? http::multipart_boundary(*type) : std::nullopt;
  if (!boundary) co_return http::text(400, "Invalid `boundary` for `multipart/form-data` request");
  // No body at all: a form without even its closing delimiter.
  if (request.body_reader == nullptr) {
    co_return upload_error("Invalid multipart upload: ", "invalid_multipart").into_response();
  }
  UploadForm form;
  if (auto failed = co_await read_form(request, *boundary, form)) co_return failed->into_response();
  if (!form.content) {
    co_return files::FileError{"multipart field `file` is required", "file", "missing_file", 400}.into_response();
  }
  const std::uint64_t created_at = unix_now_secs();
  auto object = co_await runtime::run_blocking([&] {
    return store.insert(std::move(form.filename), std::move(form.purpose), std::move(form.content_type),
                        std::move(*form.content), created_at);
  });
  if (!object) co_return object.error().into_response();
  co_return json_answer(*object);
}

void wire_file_routes(RouteHandlers& handlers, std::shared_ptr<files::FileStore> store) {
  handlers.handle_list_files = [store](http::Request&) -> asio::awaitable<http::Response> {
    co_return handle_list_files(*store);
  };
  handlers.handle_create_file = [store](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await handle_create_file(*store, request);
  };
  handlers.handle_get_file = [store](http::Request& request) -> asio::awaitable<http::Response> {
    co_return handle_get_file(*store, request.param("file_id").value_or(""));
  };
  handlers.handle_delete_file = [store](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await handle_delete_file(*store, request.param("file_id").value_or(""));
  };
  handlers.handle_get_file_content = [store](http::Request& request) -> asio::awaitable<http::Response> {
    co_return handle_get_file_content(*store, request.param("file_id").value_or(""));
  };
}

}  // namespace morlith::handlers
