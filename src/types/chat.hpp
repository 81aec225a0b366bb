// File: types/chat.hpp
//
// The Chat Completions request that goes upstream (ChatRequest with its
// StreamOptions) and the chat message (ChatMessage), which also appears in
// the upstream's blocking reply.
//
// ChatRequest::serialize() writes the one compact text that is both the
// upstream request body and the input of the request-cache key, so it is a
// pure function of the record: keys in declared order, absent fields (and
// an empty tool list) left out.
//
// Example:
//   ChatRequest req;
//   req.model = "m";
//   req.messages.push_back({.role = "user", .content = "hi"});
//   req.stream = true;
//   req.thinking = json::Value{{"type", "disabled"}};
//   req.stream_options = StreamOptions{true};
//   req.serialize();
//   // {"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,
//   //  "thinking":{"type":"disabled"},"stream_options":{"include_usage":true}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace morlith::json {
class Reader;
class Writer;
}  // namespace morlith::json

namespace morlith {

struct StreamOptions {
  bool include_usage = false;

  void serialize(json::Writer& w) const;
  bool operator==(const StreamOptions&) const = default;
};

// An item whose content a chat message carries: an input item of the
// request the message was translated from, or an item of the answer that
// made it. Not on the wire: a history keeps it beside the message, so
// that an item a client sends again (by copy or by reference) is known by
// its "id" and by the fingerprint of its chat form
// (translate/chat_form.hpp), and reaches the model once.
struct CarriedItem {
  enum class Kind : std::uint8_t {
    kMessage,     // a message item: the message's role and content
    kReasoning,   // a reasoning item: the assistant message's reasoning
    kCall,        // a call item: the tool call `call_id` of the assistant message
    kToolOutput,  // a tool's output: the tool message
  };
  std::string id;
  std::uint64_t fingerprint = 0;
  Kind kind = Kind::kMessage;
  std::string call_id;  // kCall only

  bool operator==(const CarriedItem&) const = default;
};

struct ChatMessage {
  std::string role;
  std::optional<json::Value> content{};
  std::optional<std::string> reasoning_content{};
  std::optional<std::vector<json::Value>> tool_calls{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> name{};
  // Not on the wire: the system message that a turn's `instructions` (or
  // `system`) made. It belongs to that turn: a later turn of the chain or
  // conversation leaves it behind (its own instructions take the place),
  // while the system and developer messages of the input stay in their
  // place at every turn.
  bool instructions = false;
  // Not on the wire: the items whose content the message carries.
  std::vector<CarriedItem> carried{};

  void serialize(json::Writer& w) const;

  // decode()
  //
  // Reads one message (object, or the positional array of all six fields)
  // at the reader's position. Fails with the typed reader's messages: a
  // missing or repeated "role", a field of the wrong JSON type.
  [[nodiscard]] static bool decode(json::Reader& r, ChatMessage& out);

  bool operator==(const ChatMessage&) const = default;
};

// One tool of the chat request, held as its compact JSON text: a request's
// tools are written straight from the client's trees, with no copy of their
// schemas, and the text is what goes upstream.
struct ChatTool {
  // How the client offered a tool whose calls go back in another form than
  // a call of the function `name` (translate/tool_call_item.hpp): a tool
  // inside a namespace (`name` joins the two names), or the client-side
  // tool search. Not written: the upstream sees the function only.
  struct Offered {
    enum class Kind { kInNamespace, kClientToolSearch };
    Kind kind = Kind::kInNamespace;
    std::string namespace_name;  // kInNamespace: the namespace's name
    std::string name;            // kInNamespace: the tool's name inside it

    bool operator==(const Offered&) const = default;
  };

  std::string text;                  // one compact JSON value
  std::optional<std::string> name;   // "function"."name", when that is a string
  std::optional<Offered> offered;

  // of(): the tool `tree` (our own writer's text of it, and its name).
  [[nodiscard]] static ChatTool of(const json::Value& tree);

  bool operator==(const ChatTool&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ChatTool> tools;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
  std::optional<std::string> reasoning_effort;
  std::optional<json::Value> thinking;
  std::optional<json::Value> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<json::Value> response_format;
  std::optional<std::string> user;
  std::optional<StreamOptions> stream_options;
  std::optional<json::Value> web_search_options;

  // serialize()
  //
  // Appends the compact JSON text to `out`. Never fails; the same record
  // always gives the same bytes.
  void serialize(std::string& out) const;
  [[nodiscard]] std::string serialize() const;

  bool operator==(const ChatRequest&) const = default;
};

}  // namespace morlith
