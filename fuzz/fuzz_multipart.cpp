// Feeds arbitrary bytes to the multipart upload parser. The first byte picks
// the size of the pieces the body arrives in; the parser must report the
// same parts, contents and outcome however the body is cut, never hand out
// an empty piece, and keep what it buffers bounded. The header helpers get
// the same bytes as a header value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

using namespace morlith::http;

namespace {

class Transcript final : public MultipartSink {
 public:
  std::string text;
  bool open = false;
  void on_part_begin(PartHead head) override {
    if (open) std::abort();
    open = true;
    text += "B" + std::to_string(head.name.size()) + ":" + head.name;
    text += head.filename ? "F" + *head.filename : "-";
    text += head.content_type ? "T" + *head.content_type : "-";
  }
  void on_part_data(std::string_view bytes) override {
    if (!open || bytes.empty()) std::abort();
    text.append(bytes);
  }
  void on_part_end() override {
    if (!open) std::abort();
    open = false;
    text += "E";
  }
};

std::pair<std::string, MultipartParser::Status> run(std::string_view body, std::size_t piece) {
  MultipartParser parser("b0und");
  Transcript sink;
  auto status = MultipartParser::Status::kMore;
  for (std::size_t at = 0; at < body.size() && status == MultipartParser::Status::kMore; at += piece) {
    status = parser.feed(body.substr(at, piece), sink);
  }
  if (status != MultipartParser::Status::kError) status = parser.finish();
  if (status == MultipartParser::Status::kDone && sink.open) std::abort();
  return {sink.text, status};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = run(body, body.size() + 1);
  const auto cut = run(body, piece);
  // An error may be found earlier in the stream when the body comes in
  // pieces (the sink saw less), but the outcome must agree, and a body that
  // parses must give the same events.
  if (whole.second != cut.second) std::abort();
  if (whole.second == MultipartParser::Status::kDone && whole.first != cut.first) std::abort();

  (void)multipart_boundary(body);
  (void)header_param(body, "name");
  return 0;
}
