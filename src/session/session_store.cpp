#include "session/session_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "common/sharded_map.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "session/keys.hpp"
#include "session/order_queue.hpp"

namespace morlith {

namespace {

using session::OrderQueue;

template <class V>
using ById = ShardedMap<std::string, V>;

// A queue compacts once it holds this many times its cap: a response id is
// queued once per map of its group, so up to three times legitimately.
constexpr std::size_t kCompactFactor = 4;

// The messages of a stored history, or nullopt when none is stored.
std::optional<std::vector<ChatMessage>> messages_of(const std::optional<SharedHistory>& shared) {
  if (!shared || !*shared) return std::nullopt;
  return (*shared)->messages();
}

// Appends to a conversation's `list` those of `items` whose "id" no item
// held already has (an item without a string "id" always goes in), so that
// every item of a conversation has an id of its own: a client that sends
// an item of the conversation again (by reference, or as a copy) adds
// nothing, and paging by `after` meets each item once.
void append_unique(std::vector<json::Value>& list, std::vector<json::Value>& items) {
  // The ids the new items bring (each kept by its first item), less those
  // the list holds: a walk over the list against the few new ids, so that
  // a long conversation costs no set of its own ids under the lock.
  std::unordered_set<std::string_view> brought;
  std::vector<char> keep(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* id = json::string_member(items[i], "id");
    keep[i] = id == nullptr || brought.insert(*id).second;
  }
  if (!brought.empty()) {
    for (const json::Value& item : list) {
      if (const std::string* id = json::string_member(item, "id")) brought.erase(*id);
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* id = json::string_member(items[i], "id");
    keep[i] = keep[i] && (id == nullptr || brought.contains(*id));
  }
  // Decided before any item moves: the ids seen point into the items.
  list.reserve(list.size() + items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (keep[i]) list.push_back(std::move(items[i]));
  }
}

// Stores `value` under `id`; returns whether the id was new to the map.
template <class V>
bool put(ById<V>& map, const std::string& id, V value) {
  return map.upsert(id, V{}, [&](V& slot) { slot = std::move(value); });
}

// A response as the store holds it: the object's compact JSON text, its
// "status" when the object has a string one (read out once, for the checks
// that need nothing else), and the ids of its output items in order ("" for
// an item without a string "id"), which the item index points into.
// (The ids are shared, so that a save hands them on to the index after the
// object has gone into its slot without copying them.)
using ItemIds = std::shared_ptr<const std::vector<std::string>>;

ItemIds shared_ids(std::vector<std::string> ids) {
  return ids.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(ids));
}

const std::vector<std::string>& ids_of(const ItemIds& ids) {
  static const std::vector<std::string> kNone;
  return ids ? *ids : kNone;
}

struct StoredResponse {
  std::string text;
  std::optional<std::string> status;
  ItemIds item_ids;

  static StoredResponse of(const json::Value& response) {
    StoredResponse out{json::to_string(response), std::nullopt, nullptr};
    if (const std::string* status = json::string_member(response, "status")) out.status = *status;
    if (const json::Value* output = json::member(response, "output"); output && output->is_array()) {
      std::vector<std::string> ids;
      ids.reserve(output->size());
      for (const json::Value& item : *output) ids.push_back(json::string_member_or(item, "id", ""));
      out.item_ids = shared_ids(std::move(ids));
    }
    return out;
  }

  [[nodiscard]] const std::vector<std::string>& ids() const { return ids_of(item_ids); }

  // The object again. The text is our own writer's, so it reads back (at
  // any depth: the reader for outside text would stop at its limit), and
  // writing the result gives the same text.
  [[nodiscard]] json::Value value() const { return json::Value::parse(text, nullptr, false); }
  [[nodiscard]] bool cancelled() const { return status == "cancelled"; }
};

// The ids whose queue entry an eviction of the response group popped, which
// left every map of the group, and which no map has received since. An id
// is queued once per map that receives it, so its later entries come to the
// front too: they have nothing left to remove, and the eviction skips the
// maps' locks and lookups for them. Guarded by the queue's lock.
//
// A table of 64-bit hashes, one per slot: an id that lands on a taken slot
// pushes the older one out, which only costs that one's later entries the
// lookups that find nothing. The store's ids are random, so two of them
// sharing a hash is not a case that arises.
class GoneIds {
 public:
  static std::uint64_t hash(const std::string& id) { return std::hash<std::string>{}(id) | 1; }  // never 0

  // Whether the id of hash `h` is known to be in no map; remembers it
  // otherwise (its eviction is about to remove it from every map).
  bool known_or_remember(std::uint64_t h) {
    std::uint64_t& slot = slots_[h % kSlots];
    if (slot == h) return true;
    slot = h;
    return false;
  }
  // A map received the id of hash `h`: it is stored again.
  void stored(std::uint64_t h) {
    std::uint64_t& slot = slots_[h % kSlots];
    if (slot == h) slot = 0;
  }

 private:
  static constexpr std::size_t kSlots = 4096;  // a few times the queue's length at the cap
  std::array<std::uint64_t, kSlots> slots_{};
};

// A response id in the group's queue, with its GoneIds hash: the queue
// step of a save works it out before it takes the queue's lock, and the
// step that pops the id reads it without going to the id's text.
struct QueuedId {
  std::string id;
  std::uint64_t hash = 0;

  bool operator==(const QueuedId& other) const { return hash == other.hash && id == other.id; }
};

struct QueuedIdHash {
  std::size_t operator()(const QueuedId& q) const { return static_cast<std::size_t>(q.hash); }
};

// The response group's three maps (histories, responses, input items) kept
// as one entry per id, with a slot for each map's value: a request's three
// saves find the one entry its first save made, and an eviction or a delete
// removes one entry where it would remove three. A slot that is set is an
// entry of its map: it counts towards that map's size, and filling it is
// the map's first insert of the id, which queues the id.
struct ResponseGroup {
  std::optional<SharedHistory> history;
  std::optional<StoredResponse> response;
  std::optional<SharedItems> items;
};

// The number of set slots of each kind, as the sizes of the three maps. A
// slot is counted under its entry's shard lock when it is filled, and
// uncounted after its entry has left the map, so a count is never below
// the slots actually set; it can be above them for a moment.
struct alignas(64) SlotCount {
  std::atomic<long> n{0};
  [[nodiscard]] std::size_t value() const {
    return static_cast<std::size_t>(std::max(0L, n.load(std::memory_order_relaxed)));
  }
};

}  // namespace

struct SessionStore::State {
  // Every stored request writes its entry three times from its lane, and
  // the lanes write at once: with a shard per possible entry, two writes
  // seldom wait for each other's shard lock.
  ById<ResponseGroup> response_groups{kResponseCap};
  SlotCount histories, responses, input_items;
  ById<SharedHistory> conversations;
  ById<std::vector<json::Value>> conversation_items;
  ById<ConversationInfo> conversation_info;
  ById<std::string> reasoning;
  ShardedMap<uint64_t, std::string> turn_reasoning;
  OrderQueue<QueuedId, QueuedIdHash> response_order{kCompactFactor * kResponseCap};
  GoneIds response_gone;  // under response_order's lock
  OrderQueue<std::string> conversation_order{kCompactFactor * kConversationCap};
  OrderQueue<std::string> reasoning_order{kCompactFactor * kReasoningCap};
  OrderQueue<uint64_t> turn_reasoning_order{kCompactFactor * kTurnReasoningCap};
  // The item index: an output item id -> the ids of the stored responses
  // whose object holds an item of that id, the one that stored it last at
  // the back. It holds only responses that are stored: every change of a
  // stored object's items (save, update, delete, eviction) updates it after
  // the change, outside the response's lock.
  ById<std::vector<std::string>> item_index{kResponseCap};
  // Every tool-call id given to an answer.
  IssuedIds issued_calls;
  // set_reindex_hook()'s; set before the store is shared.
  std::function<void(const std::string&)> reindex_hook;

  bool response_live(const std::string& id) const { return response_groups.contains(id); }

  void index_items(const std::string& response_id, const std::vector<std::string>& item_ids) {
    for (const std::string& item : item_ids) {
      if (item.empty()) continue;
      (void)item_index.upsert(item, {}, [&](std::vector<std::string>& holders) {
        std::erase(holders, response_id);
        holders.push_back(response_id);
      });
    }
  }
  void unindex_items(const std::string& response_id, const std::vector<std::string>& item_ids) {
    for (const std::string& item : item_ids) {
      if (item.empty()) continue;
      (void)item_index.update_or_erase(item, [&](std::vector<std::string>& holders) {
        std::erase(holders, response_id);
        return holders.empty();
      });
    }
  }

  // After the stored object of `response_id` changed from one with the
  // items `before` to one with the items `after`: its items are the newest
  // of their ids. Then the re-check: the object stored by now may not be
  // the one indexed, as a delete or an eviction (or another change of the
  // same response) may have landed since this change's write, its own index
  // step running first. So the ids the stored object holds now decide:
  // items of `after` that it lacks leave the index again, and items of
  // `before` that it holds go back in. It has to follow the index step: a
  // check before it would leave the moment between the two.
  void reindex(const std::string& response_id, const std::vector<std::string>& before,
               const std::vector<std::string>& after) {
    if (reindex_hook) reindex_hook(response_id);
    unindex_items(response_id, before);
    index_items(response_id, after);
    if (before.empty() && after.empty()) return;
    const ItemIds held = response_groups
                             .with(response_id,
                                   [](const ResponseGroup& g) { return g.response ? g.response->item_ids : nullptr; })
                             .value_or(nullptr);
    // The list a save indexed is the one in the slot while that object is
    // still stored there: nothing to undo.
    if (held && held.get() == &after) return;
    const std::vector<std::string>& now = ids_of(held);
    const auto holds = [](const std::vector<std::string>& ids, const std::string& item) {
      return std::find(ids.begin(), ids.end(), item) != ids.end();
    };
    std::vector<std::string> lacked;
    std::vector<std::string> held_again;
    for (const std::string& item : after) {
      if (!holds(now, item)) lacked.push_back(item);
    }
    for (const std::string& item : before) {
      if (holds(now, item) && !holds(after, item)) held_again.push_back(item);
    }
    unindex_items(response_id, lacked);
    index_items(response_id, held_again);
  }

  // Removes `id` from the three maps and its items from the index; returns
  // what the maps held.
  std::optional<ResponseGroup> remove_response(const std::string& id) {
    std::optional<ResponseGroup> removed = response_groups.erase(id);
    if (removed) {
      if (removed->history) histories.n.fetch_sub(1, std::memory_order_relaxed);
      if (removed->response) {
        responses.n.fetch_sub(1, std::memory_order_relaxed);
        unindex_items(id, removed->response->ids());
      }
      if (removed->items) input_items.n.fetch_sub(1, std::memory_order_relaxed);
    }
    return removed;
  }
  void evict_response(const std::string& id) { (void)remove_response(id); }

  // What put_slot() did.
  struct SlotPut {
    bool stored = false;  // the slot holds the new value
    bool fresh = false;   // and was empty before
  };

  // Sets the `slot` of `id` to `value`, counted in `count` when it was
  // empty, unless `keep(held)` says the value it holds stays. With kSkip,
  // only an entry that holds a response object is written. A replaced value
  // is moved into `*replaced` when given (and freed after the lock).
  template <class V, class Keep>
  SlotPut put_slot(std::optional<V> ResponseGroup::*slot, SlotCount& count, const std::string& id, V value,
                   Keep keep, SessionStore::IfGone if_gone = SessionStore::IfGone::kStore,
                   std::optional<V>* replaced = nullptr) {
    SlotPut put;
    auto fill = [&](ResponseGroup& group) {
      if (if_gone == SessionStore::IfGone::kSkip && !group.response) return;
      std::optional<V>& held = group.*slot;
      if (held && keep(*held)) return;
      put = SlotPut{true, !held.has_value()};
      if (replaced) *replaced = std::move(held);
      held = std::move(value);
      if (put.fresh) count.n.fetch_add(1, std::memory_order_relaxed);
    };
    if (if_gone == SessionStore::IfGone::kSkip) {
      response_groups.update(id, fill);
    } else {
      response_groups.upsert(id, ResponseGroup{}, fill);
    }
    return put;
  }
  static constexpr auto kReplace = [](const auto&) { return false; };  // no held value stays
  template <class V>
  bool put_slot(std::optional<V> ResponseGroup::*slot, SlotCount& count, const std::string& id, V value) {
    return put_slot(slot, count, id, std::move(value), kReplace).fresh;
  }

  // The value in the `slot` of `id`, copied under the shard's lock; nullopt
  // when the slot is empty.
  template <class V>
  std::optional<V> slot_of(std::optional<V> ResponseGroup::*slot, const std::string& id) const {
    auto found = response_groups.with(id, [&](const ResponseGroup& group) { return group.*slot; });
    return found ? std::move(*found) : std::nullopt;
  }

  bool conversation_live(const std::string& id) const {
    return conversations.contains(id) || conversation_items.contains(id);
  }
  void evict_conversation(const std::string& id) {
    (void)conversations.erase(id);
    (void)conversation_items.erase(id);
    (void)conversation_info.erase(id);
  }

  // The queue step of a save into the response group: a new id joins the
  // queue; when the written map holds the cap or more, the oldest id leaves
  // every map of the group. At most one id per save.
  //
  // Only the queue step holds the queue's lock; the oldest id leaves the
  // maps, and its values are freed, after the lock is released, so that the
  // other lanes' saves wait for no more than a push and a pop. A save of the
  // evicted id racing with its eviction could already lose either way: the
  // maps are written outside the queue's lock. For the same reason the
  // count is read before the lock: the lock would not make it any less a
  // moment's figure.
  void after_response_save(const SlotCount& written, const std::string& id, bool fresh) {
    const bool full = written.value() >= kResponseCap;
    if (!fresh && !full) return;
    std::optional<QueuedId> oldest;
    QueuedId queued;
    if (fresh) queued = QueuedId{id, GoneIds::hash(id)};
    {
      auto lock = response_order.lock();
      if (fresh) {
        response_gone.stored(queued.hash);
        response_order.push_back(lock, std::move(queued), [this](const QueuedId& k) { return response_live(k.id); });
      }
      if (full) oldest = response_order.pop_front(lock);
      if (oldest && response_gone.known_or_remember(oldest->hash)) oldest.reset();
    }
    if (oldest) evict_response(oldest->id);
  }

  template <class V>
  void after_conversation_save(const ById<V>& written, const std::string& id, bool fresh) {
    if (fresh && !conversation_info.contains(id)) {
      (void)conversation_info.insert_if_absent(id, ConversationInfo{unix_now_secs(), json::Value::object()});
    }
    std::optional<std::string> oldest;
    {
      auto lock = conversation_order.lock();
      if (fresh) {
        conversation_order.push_back(lock, id, [this](const std::string& k) { return conversation_live(k); });
      }
      if (written.size() >= kConversationCap) oldest = conversation_order.pop_front(lock);
    }
    if (oldest) evict_conversation(*oldest);
  }

  void put_turn(uint64_t key, std::string_view text) {
    const bool fresh = turn_reasoning.upsert(key, std::string(), [&](std::string& v) { v.assign(text); });
    if (!fresh) return;
    auto lock = turn_reasoning_order.lock();
    turn_reasoning_order.push_back(lock, key, [this](uint64_t k) { return turn_reasoning.contains(k); });
  }
};

namespace {

// Stores `value` under `id` unless `keep` says the stored response stays;
// the check and the write are one step under the shard's lock. Then the
// index follows the object's items and the queue step runs.
template <class State, class Keep>
bool store_response(State& s, const std::string& id, StoredResponse value, Keep keep, SessionStore::IfGone if_gone) {
  const ItemIds item_ids = value.item_ids;
  std::optional<StoredResponse> replaced;
  const auto put = s.put_slot(&ResponseGroup::response, s.responses, id, std::move(value), keep, if_gone, &replaced);
  if (!put.stored) return false;
  s.reindex(id, replaced ? replaced->ids() : ids_of(nullptr), ids_of(item_ids));
  s.after_response_save(s.responses, id, put.fresh);
  return true;
}

constexpr auto kUnlessCancelled = [](const StoredResponse& held) { return held.cancelled(); };

// Stores `value` under `id` unless the stored response was cancelled.
template <class State>
bool store_unless_cancelled(State& s, const std::string& id, StoredResponse value, SessionStore::IfGone if_gone) {
  return store_response(s, id, std::move(value), kUnlessCancelled, if_gone);
}

}  // namespace

SessionStore::SessionStore() : state_(std::make_shared<State>()) {}

std::string SessionStore::new_id() { return morlith::new_id("resp_"); }

uint64_t SessionStore::content_key(std::string_view text) { return morlith::content_key(text); }

uint64_t SessionStore::turn_key(const ChatMessage& message) { return morlith::turn_key(message); }

// ---- Responses ----

void SessionStore::save_with_id(const std::string& id, std::vector<ChatMessage> history) {
  save_with_id_shared(id, std::make_shared<const StoredHistory>(std::move(history)));
}

void SessionStore::save_with_id_shared(const std::string& id, SharedHistory history, IfGone if_gone) {
  State& s = *state_;
  const auto put =
      s.put_slot(&ResponseGroup::history, s.histories, id, std::move(history), State::kReplace, if_gone);
  if (put.stored) s.after_response_save(s.histories, id, put.fresh);
}

void SessionStore::save_response(const std::string& id, const json::Value& response) {
  (void)store_response(*state_, id, StoredResponse::of(response), State::kReplace, IfGone::kStore);
}

void SessionStore::save_input_items(const std::string& id, std::vector<json::Value> items) {
  save_input_items_shared(id, std::make_shared<const InputItems>(std::move(items)));
}

void SessionStore::save_input_items_shared(const std::string& id, SharedItems items, IfGone if_gone) {
  State& s = *state_;
  const auto put =
      s.put_slot(&ResponseGroup::items, s.input_items, id, std::move(items), State::kReplace, if_gone);
  if (put.stored) s.after_response_save(s.input_items, id, put.fresh);
}

std::optional<json::Value> SessionStore::get_response(const std::string& id) const {
  std::optional<StoredResponse> stored = state_->slot_of(&ResponseGroup::response, id);
  if (!stored) return std::nullopt;
  return stored->value();
}

std::optional<std::vector<json::Value>> SessionStore::get_input_items(const std::string& id) const {
  std::optional<SharedItems> items = state_->slot_of(&ResponseGroup::items, id);
  if (!items || !*items) return std::nullopt;
  return (*items)->list();
}

std::optional<std::vector<ChatMessage>> SessionStore::get_history(const std::string& id) const {
  return messages_of(state_->slot_of(&ResponseGroup::history, id));
}

std::optional<std::string> SessionStore::response_status(const std::string& id) const {
  auto status = state_->response_groups.with(
      id, [](const ResponseGroup& g) { return g.response ? g.response->status : std::nullopt; });
  return status ? *status : std::nullopt;
}

bool SessionStore::save_response_unless_cancelled(const std::string& id, const json::Value& response) {
  return store_unless_cancelled(*state_, id, StoredResponse::of(response), IfGone::kStore);
}

bool SessionStore::save_response_text_unless_cancelled(const std::string& id, std::string text,
                                                       std::string status, std::vector<std::string> item_ids,
                                                       IfGone if_gone) {
  return store_unless_cancelled(
      *state_, id, StoredResponse{std::move(text), std::move(status), shared_ids(std::move(item_ids))}, if_gone);
}

void SessionStore::set_reindex_hook(std::function<void(const std::string&)> hook) {
  state_->reindex_hook = std::move(hook);
}

bool SessionStore::update_response(const std::string& id, const std::function<void(json::Value&)>& f) {
  bool held = false;
  std::vector<std::string> before;
  std::vector<std::string> after;
  state_->response_groups.update(id, [&](ResponseGroup& group) {
    if (!group.response) return;
    held = true;
    json::Value object = group.response->value();
    f(object);
    StoredResponse updated = StoredResponse::of(object);
    if (updated.ids() != group.response->ids()) {
      before = group.response->ids();
      after = updated.ids();
    }
    group.response = std::move(updated);
  });
  if (before != after) state_->reindex(id, before, after);
  return held;
}

bool SessionStore::issue_call_id(const std::string& call_id) { return state_->issued_calls.issue(call_id); }

std::optional<json::Value> SessionStore::find_output_item(const std::string& item_id) const {
  if (item_id.empty()) return std::nullopt;
  const State& s = *state_;
  std::optional<std::vector<std::string>> holders = s.item_index.get(item_id);
  if (!holders) return std::nullopt;
  struct Found {
    std::string text;
    std::size_t position = 0;
  };
  for (auto holder = holders->rbegin(); holder != holders->rend(); ++holder) {
    auto found = s.response_groups.with(*holder, [&](const ResponseGroup& g) -> std::optional<Found> {
      if (!g.response) return std::nullopt;
      const std::vector<std::string>& ids = g.response->ids();
      const auto at = std::find(ids.begin(), ids.end(), item_id);
      if (at == ids.end()) return std::nullopt;
      return Found{g.response->text, static_cast<std::size_t>(at - ids.begin())};
    });
    if (!found || !*found) continue;  // left since the index was read
    const StoredResponse stored{std::move((*found)->text), std::nullopt, nullptr};
    json::Value object = stored.value();
    auto output = object.is_object() ? object.find("output") : object.end();
    if (!object.is_object() || output == object.end() || !output->is_array()) continue;
    if ((*found)->position < output->size()) return std::move((*output)[(*found)->position]);
  }
  return std::nullopt;
}

bool SessionStore::delete_response(const std::string& id) {
  std::optional<ResponseGroup> removed = state_->remove_response(id);
  return removed && removed->response;
}

// ---- Conversations ----

void SessionStore::save_conversation(const std::string& id, std::vector<ChatMessage> history) {
  save_conversation_shared(id, std::make_shared<const StoredHistory>(std::move(history)));
}

void SessionStore::save_conversation_shared(const std::string& id, SharedHistory history) {
  State& s = *state_;
  const bool fresh = put(s.conversations, id, std::move(history));
  s.after_conversation_save(s.conversations, id, fresh);
}

void SessionStore::save_conversation_items(const std::string& id, std::vector<json::Value> items) {
  State& s = *state_;
  std::vector<json::Value> unique;
  append_unique(unique, items);
  const bool fresh = put(s.conversation_items, id, std::move(unique));
  s.after_conversation_save(s.conversation_items, id, fresh);
}

void SessionStore::append_conversation_items(const std::string& id, std::vector<json::Value> items) {
  State& s = *state_;
  const bool fresh =
      s.conversation_items.upsert(id, std::vector<json::Value>{}, [&](std::vector<json::Value>& list) {
        append_unique(list, items);
      });
  s.after_conversation_save(s.conversation_items, id, fresh);
}

std::vector<json::Value> SessionStore::get_conversation_items(const std::string& id) const {
  return state_->conversation_items.get(id).value_or(std::vector<json::Value>{});
}

std::optional<std::vector<ChatMessage>> SessionStore::get_conversation(const std::string& id) const {
  return messages_of(state_->conversations.get(id));
}

SharedHistory SessionStore::get_conversation_shared(const std::string& id) const {
  return state_->conversations.get(id).value_or(nullptr);
}

void SessionStore::save_conversation_turn(const std::string& id, const SharedHistory& read, SharedHistory turn,
                                          const std::vector<std::size_t>& earlier) {
  State& s = *state_;
  // What the slot is expected to hold, and what goes in then; each pass
  // that finds another history there joins the turn to that one.
  SharedHistory expected = read;
  SharedHistory joined = turn;
  for (;;) {
    SharedHistory found;
    const bool fresh = s.conversations.upsert(id, SharedHistory{}, [&](SharedHistory& slot) {
      if (!slot) {
        slot = std::move(turn);  // none stored: made again, as a plain save does
      } else if (slot == expected) {
        slot = std::move(joined);
      } else {
        found = slot;
      }
    });
    if (!found) {
      s.after_conversation_save(s.conversations, id, fresh);
      return;
    }
    joined = std::make_shared<const StoredHistory>(*found, *turn, earlier);
    expected = std::move(found);
  }
}

void SessionStore::save_conversation_info(const std::string& id, ConversationInfo info) {
  state_->conversation_info.insert_or_assign(id, std::move(info));
}

std::optional<ConversationInfo> SessionStore::get_conversation_info(const std::string& id) const {
  return state_->conversation_info.get(id);
}

bool SessionStore::conversation_exists(const std::string& id) const { return state_->conversation_live(id); }

bool SessionStore::delete_conversation(const std::string& id) {
  State& s = *state_;
  const bool had_history = s.conversations.erase(id).has_value();
  const bool had_items = s.conversation_items.erase(id).has_value();
  (void)s.conversation_info.erase(id);
  return had_history || had_items;
}

// ---- Remembered reasoning ----

void SessionStore::store_reasoning(const std::string& key, std::string_view reasoning) {
  if (reasoning.empty()) return;
  State& s = *state_;
  const bool fresh = s.reasoning.upsert(key, std::string(), [&](std::string& v) { v.assign(reasoning); });
  auto lock = s.reasoning_order.lock();
  if (fresh) s.reasoning_order.push_back(lock, key, [&s](const std::string& k) { return s.reasoning.contains(k); });
  if (s.reasoning.size() >= kReasoningCap) {
    if (auto oldest = s.reasoning_order.pop_front(lock)) (void)s.reasoning.erase(*oldest);
  }
}

std::optional<std::string> SessionStore::get_reasoning(const std::string& key) const {
  return state_->reasoning.get(key);
}

void SessionStore::store_turn_reasoning(const ChatMessage& message, std::string_view reasoning) {
  if (reasoning.empty()) return;
  State& s = *state_;
  s.put_turn(morlith::turn_key(message), reasoning);
  const std::string* text = text_content(message);
  if (text && !text->empty()) s.put_turn(morlith::content_key(*text), reasoning);
  {
    // Evict after inserting, until the map is within its cap again: a turn
    // with a text and tool calls adds two keys at once.
    auto lock = s.turn_reasoning_order.lock();
    while (s.turn_reasoning.size() > kTurnReasoningCap) {
      auto oldest = s.turn_reasoning_order.pop_front(lock);
      if (!oldest) break;
      (void)s.turn_reasoning.erase(*oldest);
    }
  }
  for (const std::string& id : tool_call_ids(message)) {
    if (!id.empty()) store_reasoning(id, reasoning);
  }
}

std::optional<std::string> SessionStore::get_turn_reasoning(const ChatMessage& message) const {
  const State& s = *state_;
  if (auto found = s.turn_reasoning.get(morlith::turn_key(message))) return found;
  const std::string* text = text_content(message);
  if (text && !text->empty()) return s.turn_reasoning.get(morlith::content_key(*text));
  return std::nullopt;
}

std::optional<std::string> SessionStore::scan_history_reasoning(const std::vector<ChatMessage>& history,
                                                                const std::vector<std::string>& ids) {
  if (ids.empty() || history.empty()) return std::nullopt;
  // Called once per rebuilt group of calls over everything before it, so
  // it walks the calls in place instead of collecting their ids.
  auto matches = [&ids](const std::vector<json::Value>& calls) {
    std::size_t count = 0;
    for (const json::Value& call : calls) {
      if (!call.is_object()) continue;
      auto id = call.find("id");
      if (id == call.end() || !id->is_string()) continue;
      const std::string& text = id->get_ref<const std::string&>();
      if (++count > ids.size() || std::find(ids.begin(), ids.end(), text) == ids.end()) return false;
    }
    return count == ids.size();
  };
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "assistant" || !it->tool_calls) continue;
    if (matches(*it->tool_calls)) return it->reasoning_content;
  }
  return std::nullopt;
}

SessionStoreSizes SessionStore::sizes() const {
  State& s = *state_;
  SessionStoreSizes out;
  out.histories = s.histories.value();
  out.responses = s.responses.value();
  out.input_items = s.input_items.value();
  out.conversations = s.conversations.size();
  out.conversation_items = s.conversation_items.size();
  out.reasoning = s.reasoning.size();
  out.turn_reasoning = s.turn_reasoning.size();
  out.indexed_items = s.item_index.size();
  {
    auto lock = s.response_order.lock();
    out.response_order = s.response_order.size(lock);
  }
  {
    auto lock = s.conversation_order.lock();
    out.conversation_order = s.conversation_order.size(lock);
  }
  {
    auto lock = s.reasoning_order.lock();
    out.reasoning_order = s.reasoning_order.size(lock);
  }
  {
    auto lock = s.turn_reasoning_order.lock();
    out.turn_reasoning_order = s.turn_reasoning_order.size(lock);
  }
  return out;
}

}  // namespace morlith
