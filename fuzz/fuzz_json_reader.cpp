// Reads arbitrary bytes as JSON. Whatever the reader accepts must write back
// to a text that reads again to the same value and the same text; skipping
// must agree with reading; a chat message decode must never misbehave.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "types/chat.hpp"

using namespace morlith;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader r(text);
  json::Value v;
  const bool ok = r.read_value(v) && r.finish();

  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  // Skipping is not depth-limited and does not check UTF-8, so it may accept
  // more than reading does, never less.
  if (ok && !skipped) std::abort();

  if (ok) {
    const std::string once = json::to_string(v);
    json::Reader again(once);
    json::Value w;
    if (!again.read_value(w) || !again.finish()) std::abort();
    if (json::to_string(w) != once) std::abort();
    (void)json::to_string_pretty(v);
  }

  json::Reader mr(text);
  ChatMessage m;
  if (ChatMessage::decode(mr, m) && mr.finish()) {
    std::string out;
    json::Writer w(out);
    m.serialize(w);
  }
  return 0;
}
