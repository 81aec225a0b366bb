// File: responses/context.hpp
//
// Context: everything one admitted create-response request carries from the
// entry into the runner that answers it (blocking, background, live stream
// or cache replay) and into the recorder of that runner. The entry builds
// it once; each runner owns its copy.
//
// Example (in the entry):
//   Context ctx{.response_id = SessionStore::new_id(), .model = model, ...};
//   co_return co_await run_blocking(services, std::move(ctx));
//
// Thread safety: a plain value; one runner uses it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "responses/local_calls.hpp"
#include "session/input_items.hpp"
#include "types/chat.hpp"
#include "types/request.hpp"

namespace morlith::responses {

class ExtraText;

// Where the chat request goes and with which key.
struct Route {
  std::string url;  // complete address of the call
  std::shared_ptr<const std::string> api_key;  // null or empty: no Authorization
  bool vision = false;
  bool image_description = false;  // a vision endpoint containing "vlm": answered by responses/vlm.hpp
};

struct Context {
  std::string response_id;
  std::string model;  // as the response reports it (after the model map)
  bool store = true;  // the request's `store` flag
  std::optional<std::string> conversation_id;
  // Merged into every response object (responses/extra.hpp), with the
  // request's tools as its "tools": those are kept apart, shared, so that a
  // coding agent's tools are written from one text made once. Null when
  // only `extra_ready` holds it (a blocking answer's usual case).
  json::Value extra = json::Value::object();
  RequestTools echo_tools;
  // The extra object's values written for the merge, with the tools' text,
  // when a blocking answer had the time to do it while the upstream worked
  // on the call.
  std::shared_ptr<const ExtraText> extra_ready;
  // Stored per response (shared with the store, never changed once built)
  // and per conversation.
  SharedItems input_items = std::make_shared<const InputItems>();
  ChatRequest chat;                           // the chat request as it is sent upstream
  // The chat request's text when it has been written already (for the
  // cache's key): the first upstream call's body.
  std::optional<std::string> chat_body;
  Route route;
  LocalCallPolicy local_policy;  // what the request offered and the gateway allows
  // Set when a streamed result may be cached, and under which key.
  std::optional<std::uint64_t> cache_key;
  // What a blocking answer needs and its upstream call does not (the rest
  // of the context, storing the input items, `extra_ready`): done while the
  // upstream works on the call, else once the call is over (see
  // handle_blocking()).
  std::move_only_function<void(Context*)> while_upstream;

  // api_key(): the upstream key of the route ("" when none).
  [[nodiscard]] const std::string& api_key() const;
};

}  // namespace morlith::responses
