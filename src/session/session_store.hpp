// File: session/session_store.hpp
//
// SessionStore: the gateway's in-memory memory of what it has answered.
//   - by response id: the response object, its input items and the chat
//     history sent upstream for it; the response objects' output items can
//     be found by their own ids (find_output_item());
//   - by conversation id: the conversation's chat history and its items;
//   - remembered reasoning: texts the upstream produced, by tool-call id and
//     by assistant-turn key (session/keys.hpp), so that a later request that
//     replays the turn can send the same reasoning back upstream.
// Nothing is written to disk; the store starts empty and dies with the
// process. A response object is held as its compact JSON text: one
// allocation to keep and to free, where the object would be hundreds.
//
// Capacity. Each group of maps is bounded by a first-in-first-out queue of
// its keys (a key keeps the place of its first insertion; replacing a value
// does not move it):
//   - responses, input items, histories: after a save, when the map just
//     written holds 256 or more entries, the oldest response id is removed
//     from all three (so 300 distinct saves leave 255);
//   - conversations and conversation items: the same rule, 256;
//   - reasoning by tool-call id: after a new key, when 512 or more are held,
//     the oldest key goes (511 remain);
//   - reasoning by turn key: after each store, the oldest keys go until at
//     most 256 remain;
//   - the tool-call ids given to answers (issue_call_id()): all of them, in
//     a fixed 1 MiB, so that none is given twice.
// Deletes leave the queues alone; a queue that has grown far past its maps
// drops its stale keys (session/order_queue.hpp) without changing which
// entry is evicted next.
//
// Example:
//   SessionStore store;
//   store.save_response("resp_1", response_object);
//   std::optional<json::Value> copy = store.get_response("resp_1");
//   store.append_conversation_items("conv_1", items);
//   store.store_turn_reasoning(assistant_message, "thought about it");
//   store.get_turn_reasoning(assistant_message);  // "thought about it"
//
// Handles: copying a SessionStore gives a second handle on the same data
// (like a shared pointer); no data is copied.
//
// Thread safety: every member may be called from any thread at any time.
// Each map is sharded; a lookup copies the value under its shard's read lock
// and returns the copy, so no caller ever holds a reference into the store.
// Locks are taken in the order queue mutex, then one shard lock; no lock is
// held when a member returns. No member fails except by running out of
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "session/history.hpp"
#include "session/issued_ids.hpp"
#include "types/chat.hpp"

namespace morlith {

// Entry and queue counts of a SessionStore, each read under its own lock.
struct SessionStoreSizes {
  std::size_t histories = 0;
  std::size_t responses = 0;
  std::size_t input_items = 0;
  std::size_t conversations = 0;
  std::size_t conversation_items = 0;
  std::size_t reasoning = 0;
  std::size_t turn_reasoning = 0;
  std::size_t response_order = 0;
  std::size_t conversation_order = 0;
  std::size_t reasoning_order = 0;
  std::size_t turn_reasoning_order = 0;
  std::size_t indexed_items = 0;  // distinct output item ids of stored responses
};

// What a conversation started with: the time of its creation (or of its
// first use, for one a request made) and the metadata it was given.
struct ConversationInfo {
  std::uint64_t created_at = 0;  // Unix seconds
  json::Value metadata = json::Value::object();
};

class SessionStore {
 public:
  static constexpr std::size_t kResponseCap = 256;
  static constexpr std::size_t kConversationCap = 256;
  static constexpr std::size_t kReasoningCap = 512;
  static constexpr std::size_t kTurnReasoningCap = 256;

  // SessionStore()
  //
  // An empty store with its own data.
  SessionStore();

  // new_id()
  //
  // A fresh response id: "resp_" and 32 lower-case hex digits of a random
  // version-4 UUID.
  [[nodiscard]] static std::string new_id();

  // content_key(), turn_key(): see session/keys.hpp.
  [[nodiscard]] static uint64_t content_key(std::string_view text);
  [[nodiscard]] static uint64_t turn_key(const ChatMessage& message);

  // ---- Responses (one order queue, cap 256) ----

  // What a save under a response id does when no response object is
  // stored under that id (never saved, deleted or evicted): kStore stores
  // all the same; kSkip stores nothing. A writer that stored its response
  // first saves the rest with kSkip, so that a response deleted meanwhile
  // is not brought back.
  enum class IfGone { kStore, kSkip };

  // save_with_id(), save_response(), save_input_items()
  //
  // Store the chat history / response object / input items under `id`,
  // replacing an earlier value. An id new to the written map joins the
  // response queue; then, when the written map holds 256 or more entries,
  // the id at the front of the queue is removed from all three maps.
  // The _shared forms keep the value itself, not a copy: the same history
  // may be stored for a response and for its conversation, and the input
  // items the request holds are stored as they are (a history may point
  // into them: session/history.hpp).
  void save_with_id(const std::string& id, std::vector<ChatMessage> history);
  void save_with_id_shared(const std::string& id, SharedHistory history, IfGone if_gone = IfGone::kStore);
  void save_response(const std::string& id, const json::Value& response);
  void save_input_items(const std::string& id, std::vector<json::Value> items);
  void save_input_items_shared(const std::string& id, SharedItems items, IfGone if_gone = IfGone::kStore);

  // get_response(), get_input_items(), get_history()
  //
  // A copy of the stored value, or nullopt.
  [[nodiscard]] std::optional<json::Value> get_response(const std::string& id) const;
  [[nodiscard]] std::optional<std::vector<json::Value>> get_input_items(const std::string& id) const;
  [[nodiscard]] std::optional<std::vector<ChatMessage>> get_history(const std::string& id) const;

  // response_status()
  //
  // The stored response's "status" when the response is a JSON object whose
  // "status" is a string; nullopt otherwise (or when none is stored).
  [[nodiscard]] std::optional<std::string> response_status(const std::string& id) const;

  // save_response_unless_cancelled()
  //
  // Stores `response` under `id` as save_response() does, unless the stored
  // response's "status" is "cancelled". The check and the write are one step
  // under the shard's lock, so a cancel that lands first is never replaced.
  // Returns whether it stored.
  bool save_response_unless_cancelled(const std::string& id, const json::Value& response);
  // The same for a response known only as its compact JSON `text` (our own
  // writer's), whose "status" is `status` and whose output items have the
  // ids `item_ids` in order ("" for an item without one), with `if_gone`
  // applied. The text is not read: `item_ids` is what find_output_item()
  // finds the items by, so it must list the output of `text` (empty only
  // for an object without output items).
  bool save_response_text_unless_cancelled(const std::string& id, std::string text, std::string status,
                                           std::vector<std::string> item_ids, IfGone if_gone = IfGone::kStore);

  // find_output_item()
  //
  // A copy of the output item whose "id" is `item_id` in a stored response
  // object; where several stored responses hold one, the one that stored
  // it last (the newest). nullopt when no stored response holds one (the
  // empty id never matches). An index from item id to the responses that
  // hold it, kept up by every save, update, delete and eviction, leads to
  // the one response: its object is read, not every stored one.
  //
  // Writers. The index takes each response id to have one writer: the
  // request (or background job) that made the response saves and updates
  // its object one change after another. Deletes and evictions may land at
  // any moment, in the middle of a change too. Each change, after indexing
  // its items, re-checks the ids of the object stored by then: its items
  // that the object lacks leave the index, and the items it took out that
  // the object holds go back in. So a change overlapped by a delete, an
  // eviction or one other change of the same response leaves the index
  // matching the stored object. More at once (a change, a delete and a new
  // save of the same id) may leave an item of the stored object unindexed,
  // and so not found, until the response changes again.
  [[nodiscard]] std::optional<json::Value> find_output_item(const std::string& item_id) const;

  // issue_call_id()
  //
  // Gives the tool-call id `call_id` to one answer: true when no answer,
  // stored or not, was given it before (it is given now), false when one
  // was, whether or not its item is still stored or its reasoning still
  // remembered, and for the empty id. The check and the taking are one
  // step, so two answers never both get one id. Ids given are remembered
  // for the life of the process in a fixed 1 MiB (session/issued_ids.hpp):
  // an id may now and then be refused that was never given, never the
  // other way round.
  [[nodiscard]] bool issue_call_id(const std::string& call_id);

  // set_reindex_hook()
  //
  // For tests: `hook` is called, with the response id, in every change of
  // a stored response object (save or update) once the object is in its
  // slot and before the item index follows it, with no lock held, so that
  // it may change the same response: a fixed place for an overlapping
  // writer. Set it before the store is shared; an empty function removes
  // it.
  void set_reindex_hook(std::function<void(const std::string& response_id)> hook);

  // update_response()
  //
  // Calls `f` on (a copy of) the stored response of `id` and stores the
  // result, under the shard's exclusive lock: a read-then-write of the
  // object as one step. Returns whether a response was stored (`f` is not
  // called otherwise). `f` must be short and must not call this store.
  bool update_response(const std::string& id, const std::function<void(json::Value&)>& f);

  // delete_response()
  //
  // Removes `id` from the response, history and input-item maps. Returns
  // whether the response map held it (the other two do not count).
  bool delete_response(const std::string& id);

  // ---- Conversations (one order queue, cap 256) ----

  // save_conversation(), save_conversation_items()
  //
  // Store the history / item list under `id`, replacing the earlier one,
  // under the same queue and eviction rule as the response saves. The items
  // of a conversation each have an id of their own: an item whose string
  // "id" an earlier one has is left out (here and in
  // append_conversation_items()). These and
  // append_conversation_items() give an id without a ConversationInfo one
  // made now with {} as its metadata.
  void save_conversation(const std::string& id, std::vector<ChatMessage> history);
  void save_conversation_shared(const std::string& id, SharedHistory history);
  void save_conversation_items(const std::string& id, std::vector<json::Value> items);

  // append_conversation_items()
  //
  // Appends `items` to the conversation's stored items (an unknown id starts
  // from an empty list; an item whose id the conversation holds already is
  // left out) as one step under the item map's lock, so appends
  // that race on one conversation all keep their items. Queue and eviction
  // as save_conversation_items().
  void append_conversation_items(const std::string& id, std::vector<json::Value> items);

  // get_conversation_items()
  //
  // A copy of the conversation's items; an empty list when none are stored.
  [[nodiscard]] std::vector<json::Value> get_conversation_items(const std::string& id) const;

  // save_conversation_info(), get_conversation_info()
  //
  // The ConversationInfo of `id`: set (replacing the one held) before the
  // conversation's first save, which then keeps it; read as a copy, or
  // nullopt. It leaves with the conversation's history and items.
  void save_conversation_info(const std::string& id, ConversationInfo info);
  [[nodiscard]] std::optional<ConversationInfo> get_conversation_info(const std::string& id) const;

  // get_conversation()
  //
  // A copy of the conversation's chat history, or nullopt.
  [[nodiscard]] std::optional<std::vector<ChatMessage>> get_conversation(const std::string& id) const;

  // get_conversation_shared()
  //
  // The conversation's stored history itself (the one object the store
  // holds, never changed once built), or null when none is stored: what a
  // turn reads at its start, to add itself with save_conversation_turn()
  // at its end.
  [[nodiscard]] SharedHistory get_conversation_shared(const std::string& id) const;

  // save_conversation_turn()
  //
  // Adds a turn that ended (finished or cut short) to the history of the
  // conversation `id`, so that the history holds every turn that ended, in
  // the order they ended. `turn` is the turn's whole history: what it was
  // sent (its instructions and the history it read, at the positions
  // `earlier`, sorted; its own messages) and what it answered; `read` is
  // the history it read at its start (get_conversation_shared(), null for
  // none).
  //   - The stored history is still `read` (no turn ended meanwhile), or
  //     none is stored (a new conversation, or one deleted or evicted
  //     since, made again as save_conversation_shared() makes it): `turn`
  //     itself is stored.
  //   - Another history is stored (turns ended meanwhile): that history
  //     followed by the turn's own messages is stored
  //     (StoredHistory(before, turn, earlier)); the turn's instructions
  //     and the history it read stay out.
  // The check and the write are one step under the map's lock. The joined
  // history is built outside the lock, and again when yet another turn
  // ended while it was built. Queue and eviction as save_conversation().
  void save_conversation_turn(const std::string& id, const SharedHistory& read, SharedHistory turn,
                              const std::vector<std::size_t>& earlier);

  // conversation_exists()
  //
  // True when a history or an item list is stored under `id`.
  [[nodiscard]] bool conversation_exists(const std::string& id) const;

  // delete_conversation()
  //
  // Removes the history, the items and the info of `id`; true when the
  // history or the items were held.
  bool delete_conversation(const std::string& id);

  // ---- Remembered reasoning ----

  // store_reasoning()
  //
  // Remembers `reasoning` under the tool-call id `key`, replacing an earlier
  // text. An empty `reasoning` stores nothing. Cap 512 (see above).
  void store_reasoning(const std::string& key, std::string_view reasoning);

  // get_reasoning()
  //
  // A copy of the text remembered under exactly `key`, or nullopt.
  [[nodiscard]] std::optional<std::string> get_reasoning(const std::string& key) const;

  // store_turn_reasoning()
  //
  // Remembers `reasoning` for an assistant message: under its turn key,
  // under the content key of its text when that is a non-empty JSON string,
  // and (store_reasoning) under each of its tool-call ids that is a
  // non-empty string. An empty `reasoning` stores nothing. Afterwards the
  // oldest turn keys are evicted until at most 256 remain.
  void store_turn_reasoning(const ChatMessage& message, std::string_view reasoning);

  // get_turn_reasoning()
  //
  // The text remembered under the message's turn key, else, when its
  // content is a non-empty JSON string, under the content key of that text;
  // nullopt when neither is held.
  [[nodiscard]] std::optional<std::string> get_turn_reasoning(const ChatMessage& message) const;

  // scan_history_reasoning()
  //
  // Looks through `history` (not the store) from the newest message back
  // for an assistant message with tool calls whose string tool-call ids are
  // as many as `ids` and each one of `ids`; the first such message decides:
  // its `reasoning_content`, or nullopt when it has none. Nullopt when
  // either list is empty or nothing matches. Pure; thread-safe.
  [[nodiscard]] static std::optional<std::string> scan_history_reasoning(
      const std::vector<ChatMessage>& history, const std::vector<std::string>& ids);

  // sizes()
  //
  // Entry counts of the seven maps, lengths of the four queues and the
  // number of item ids indexed.
  [[nodiscard]] SessionStoreSizes sizes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morlith
