// File: responses/request_items.hpp
//
// The request's input items as the gateway keeps them (the settings its
// response objects echo are responses/echo.hpp's; the stored form of the
// list is session/input_items.hpp's):
//   kept_item_ids()                 the ids the items are kept under;
//   response_input_items()          the request's input as the list of input
//                                   items stored per response and per
//                                   conversation, each with an "id";
//   stored_input_items()            that list in its stored form;
//   conversation_id_from_request()  the conversation a request is attached to.
//
// Example:
//   auto req = ResponsesRequest::decode(R"({"model":"m","input":"hi"})");
//   response_input_items(req->input)[0]["id"];  // "item_" + 32 hex digits
//   // a list input's second item without an id: "item_" + 32 hex digits + "_1"
//
// Pure functions of their arguments (apart from the random ids);
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "session/input_items.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// kept_item_ids()
//
// The id each item of a kept request's input is kept under, by position,
// as response_input_items() gives them: an object's own string "id"; for
// an object without "id" and a null element, "item_<stem>_<position>" (the
// position from 0, the stem 32 random hex digits made once per call), so
// that no two requests' items share an id and a conversation's items stay
// apart; "" for any other element (a non-string "id" is kept as it is). A
// plain-text input's one item gets "item_" and 32 random hex digits. The
// translation marks the messages with these ids (translate::InputIds)
// while it reads the items as the client sent them.
[[nodiscard]] std::vector<std::string> kept_item_ids(const ResponsesInput& input);

// response_input_items()
//
// The request's input as the list of input items stored per response and
// per conversation. A plain-text input becomes one user message item. A
// list input keeps its order, each object and null element given its id
// of `ids` (kept_item_ids() of the input; made afresh when `ids` does not
// match the list); an item whose string "id" an earlier item of the list
// has is left out (the same item named twice is listed once, and paging by
// `after` meets it once); a null element becomes {"id": <its id>}, other
// non-object elements are kept as they are; tool-output items
// (translate::kToolOutputTypes: "function_call_output" and the like) get
// "status": "completed" when they have none and "output": null when they
// have a "call_id" but no "output". Never fails. Takes the input by value:
// a caller done with its request moves it in, and the items are its own
// rather than copies.
[[nodiscard]] std::vector<json::Value> response_input_items(ResponsesInput input,
                                                            const std::vector<std::string>& ids = {});

// stored_input_items()
//
// The request's input items, with `extra` after them, as a response
// stores them: a list input as it stands, its items as
// response_input_items() made them; a plain-text input as its one item
// (text_input_item()) with the id `text_id` (a new one when empty), kept
// as its text when there are no extra items (see InputItems).
[[nodiscard]] SharedItems stored_input_items(ResponsesInput input, std::vector<json::Value> extra,
                                             std::string text_id = {});

// conversation_id_from_request()
//
// A non-empty string `conversation`, or the non-empty string "id" of an
// object `conversation`; an object without such an id yields a new
// "conv_" + 32 hex digits on every call; anything else (absent, "", a
// number, ...) yields nothing.
[[nodiscard]] std::optional<std::string> conversation_id_from_request(const ResponsesRequest& request);

}  // namespace morlith::responses
