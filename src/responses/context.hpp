// File: responses/context.hpp
//
// Context: everything one admitted create-response request carries from the
// entry into the runner that answers it (blocking, background, live stream,
// cache replay or image description) and into the recorder of that runner.
// The entry builds it once; each runner owns its copy.
//
// Example (in the entry):
//   Context ctx;
//   ctx.response_id = SessionStore::new_id();
//   ctx.echo = EchoedSettings::of(request, conversation_id, std::move(prefix_items), services.clock());
//   co_return co_await handle_blocking(services, std::move(ctx));
//
// Thread safety: a plain value; one runner uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "responses/echo.hpp"
#include "responses/local_calls.hpp"
#include "session/history.hpp"
#include "session/input_items.hpp"
#include "translate/tool_call_item.hpp"
#include "types/chat.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// Where the chat request goes and with which key.
struct Route {
  std::string url;  // complete address of the call
  std::shared_ptr<const std::string> api_key;  // null or empty: no Authorization
  bool vision = false;
  bool image_description = false;  // a vision endpoint containing "vlm": answered by responses/vlm.hpp
};

// What a conversation turn read of its conversation at its start: the
// stored history itself (null: none was stored), and which messages of its
// chat request are not its own (its instructions and that history:
// translate::ChatTranslation::earlier). Its end adds the turn to the
// conversation by these (SessionStore::save_conversation_turn()), whatever
// other turns ended meanwhile.
struct ConversationRead {
  SharedHistory history;
  std::vector<std::size_t> earlier;
};

struct Context {
  std::string response_id;
  std::string model;  // as the response reports it (after the model map)
  // What every response object of the request echoes of it, the `store`
  // flag and the conversation id that the runners go by among them.
  EchoedSettings echo;
  // Stored per response (shared with the store, never changed once built)
  // and per conversation.
  SharedItems input_items = std::make_shared<const InputItems>();
  ChatRequest chat;                           // the chat request as it is sent upstream
  ConversationRead conversation_read;         // with a conversation only
  // The chat request's text when it has been written already (for the
  // cache's key): the first upstream call's body.
  std::optional<std::string> chat_body;
  Route route;
  LocalCallPolicy local_policy;  // what the request offered and the gateway allows
  // Which functions of the chat request stand for tools the client offered
  // otherwise (a namespace's tools, the client-side tool search): their
  // calls go back in that form on every path.
  translate::OfferedCalls offered_calls;
  // Set when a streamed result may be cached, and under which key.
  std::optional<std::uint64_t> cache_key;

  // api_key(): the upstream key of the route ("" when none).
  [[nodiscard]] const std::string& api_key() const {
    static const std::string kNone;
    return route.api_key ? *route.api_key : kNone;
  }
};

}  // namespace morlith::responses
