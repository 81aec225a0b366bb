#include "session/session_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "session/keys.hpp"

namespace morlith {
namespace {

std::string rid(int i) { return "resp_" + std::to_string(i); }

json::Value object_with_status(const char* status) {
  json::Value v = json::Value::object();
  v["status"] = status;
  return v;
}

json::Value tool_call(const std::string& id) {
  return json::Value{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
}

ChatMessage message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = json::Value(std::move(text));
  return m;
}

ChatMessage assistant(std::optional<std::string> text, std::vector<std::string> ids = {},
                      std::optional<std::string> reasoning = std::nullopt) {
  ChatMessage m;
  m.role = "assistant";
  if (text) m.content = json::Value(*text);
  if (!ids.empty()) {
    m.tool_calls.emplace();
    for (const auto& id : ids) m.tool_calls->push_back(tool_call(id));
  }
  m.reasoning_content = std::move(reasoning);
  return m;
}

TEST(SessionStore, ResponseCapEvictsOldestFromTheTwoHundredFiftySixthSave) {
  SessionStore store;
  for (int i = 0; i < 300; ++i) {
    store.save_response(rid(i), object_with_status("completed"));
    const size_t want = i < 255 ? static_cast<size_t>(i + 1) : 255u;
    ASSERT_EQ(store.sizes().responses, want) << "after save " << i + 1;
  }
  for (int i = 0; i < 45; ++i) EXPECT_FALSE(store.get_response(rid(i))) << rid(i);
  for (int i = 45; i < 300; ++i) EXPECT_TRUE(store.get_response(rid(i))) << rid(i);
}

TEST(SessionStore, ReplacingKeepsTheQueuePlace) {
  SessionStore store;
  store.save_response(rid(0), object_with_status("in_progress"));
  for (int i = 1; i < 255; ++i) store.save_response(rid(i), object_with_status("completed"));
  store.save_response(rid(0), object_with_status("completed"));  // replace: not moved
  EXPECT_EQ(store.response_status(rid(0)), "completed");
  EXPECT_EQ(store.sizes().response_order, 255u);
  store.save_response(rid(255), object_with_status("completed"));  // 256 held: the front goes
  EXPECT_FALSE(store.get_response(rid(0)));
  EXPECT_TRUE(store.get_response(rid(1)));
}

// Saves `id` into each map of the response group, as a stored request
// does: it is queued three times.
void save_in_every_map(SessionStore& store, const std::string& id) {
  store.save_input_items(id, {json::Value("item")});
  store.save_response(id, object_with_status("completed"));
  store.save_with_id(id, {message("user", "hi")});
}

TEST(SessionStore, IdQueuedOncePerMapLeavesAllMapsOnFirstPop) {
  SessionStore store;
  const std::string x = "resp_x";
  save_in_every_map(store, x);
  EXPECT_EQ(store.sizes().response_order, 3u);
  for (int i = 1; i <= 255; ++i) store.save_response(rid(i), object_with_status("completed"));
  // The 255th save found 256 responses and popped x's first entry.
  EXPECT_FALSE(store.get_response(x));
  EXPECT_FALSE(store.get_input_items(x));
  EXPECT_FALSE(store.get_history(x));
  EXPECT_EQ(store.sizes().responses, 255u);
  // The next two pops meet x's later entries and remove nothing.
  store.save_response(rid(256), object_with_status("completed"));
  EXPECT_EQ(store.sizes().responses, 256u);
  store.save_response(rid(257), object_with_status("completed"));
  EXPECT_EQ(store.sizes().responses, 257u);
  store.save_response(rid(258), object_with_status("completed"));
  EXPECT_EQ(store.sizes().responses, 257u);
  EXPECT_FALSE(store.get_response(rid(1)));
}

// An id saved again after its eviction is queued again, and its entries
// from before still remove it when they reach the front.
TEST(SessionStore, IdSavedAgainAfterItsEvictionIsRemovedByItsOlderEntries) {
  SessionStore store;
  const std::string x = "resp_x";
  save_in_every_map(store, x);
  for (int i = 1; i <= 255; ++i) store.save_response(rid(i), object_with_status("completed"));
  ASSERT_FALSE(store.get_response(x));  // the first entry evicted it
  store.save_input_items(x, {json::Value("again")});
  ASSERT_TRUE(store.get_input_items(x));
  store.save_response(rid(256), object_with_status("completed"));  // pops x's second entry
  EXPECT_FALSE(store.get_input_items(x));
  EXPECT_EQ(store.sizes().responses, 256u);
  store.save_input_items(x, {json::Value("once more")});
  store.save_response(rid(257), object_with_status("completed"));  // x's third entry
  EXPECT_FALSE(store.get_input_items(x));
  EXPECT_EQ(store.sizes().responses, 257u);
}

TEST(SessionStore, ResponseReadsAndDeletes) {
  SessionStore store;
  EXPECT_FALSE(store.delete_response("nope"));

  store.save_input_items("only_items", {json::Value("a")});
  EXPECT_FALSE(store.delete_response("only_items"));
  EXPECT_FALSE(store.get_input_items("only_items"));

  store.save_response("r", object_with_status("queued"));
  store.save_with_id("r", {});
  EXPECT_TRUE(store.delete_response("r"));
  EXPECT_FALSE(store.get_response("r"));
  EXPECT_FALSE(store.get_history("r"));

  struct Case {
    const char* name;
    json::Value stored;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"string status", object_with_status("completed"), "completed"},
      {"numeric status", json::Value{{"status", 3}}, std::nullopt},
      {"no status", json::Value::object(), std::nullopt},
      {"not an object", json::Value::array({"status"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.save_response("s", c.stored);
    EXPECT_EQ(store.response_status("s"), c.want);
  }
  EXPECT_EQ(store.response_status("missing"), std::nullopt);
}

// An id's history, response and items are entries of three maps: each
// counts, reads and is missing on its own, and removing the id drops all
// that it had from the counts.
TEST(SessionStore, MapsOfTheGroupCountAndReadApart) {
  SessionStore store;
  store.save_input_items("a", {json::Value("item")});
  store.save_with_id("b", {message("user", "hi")});
  EXPECT_FALSE(store.get_response("a"));
  EXPECT_EQ(store.response_status("a"), std::nullopt);
  EXPECT_FALSE(store.update_response("a", [](json::Value&) { ADD_FAILURE(); }));
  EXPECT_FALSE(store.get_input_items("b"));
  EXPECT_FALSE(store.get_history("a"));
  auto sizes = store.sizes();
  EXPECT_EQ(sizes.input_items, 1u);
  EXPECT_EQ(sizes.histories, 1u);
  EXPECT_EQ(sizes.responses, 0u);

  EXPECT_TRUE(store.save_response_text_unless_cancelled("a", R"({"status":"completed"})", "completed", {}));
  store.save_input_items("a", {json::Value("again")});  // replaces: counted once
  sizes = store.sizes();
  EXPECT_EQ(sizes.responses, 1u);
  EXPECT_EQ(sizes.input_items, 1u);
  EXPECT_EQ(sizes.response_order, 3u);  // a's items, b's history, a's response

  EXPECT_TRUE(store.delete_response("a"));
  EXPECT_FALSE(store.delete_response("b"));
  sizes = store.sizes();
  EXPECT_EQ(sizes.responses + sizes.input_items + sizes.histories, 0u);
}

// Lanes save and delete responses at once: once they are done, each map's
// count is the number of ids it holds, and the caps still bound them.
TEST(SessionStore, ConcurrentSavesKeepTheCountsTrue) {
  SessionStore store;
  constexpr int kThreads = 8;
  constexpr int kIds = 600;
  const auto id_of = [](int t, int i) { return "resp_" + std::to_string(t) + "_" + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &id_of, t] {
      for (int i = 0; i < kIds; ++i) {
        const std::string id = id_of(t, i);
        store.save_input_items(id, {json::Value("item")});
        store.save_with_id(id, {message("user", "hi")});
        (void)store.save_response_text_unless_cancelled(id, R"({"status":"completed"})", "completed", {});
        if (i % 7 == 0) (void)store.delete_response(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t responses = 0, items = 0, histories = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kIds; ++i) {
      const std::string id = id_of(t, i);
      responses += store.get_response(id).has_value();
      items += store.get_input_items(id).has_value();
      histories += store.get_history(id).has_value();
    }
  }
  const SessionStoreSizes sizes = store.sizes();
  EXPECT_EQ(sizes.responses, responses);
  EXPECT_EQ(sizes.input_items, items);
  EXPECT_EQ(sizes.histories, histories);
  EXPECT_GT(responses, 0u);
  EXPECT_LE(responses, SessionStore::kResponseCap + kThreads);
}

// A completed response object whose output holds items with these ids,
// each item also naming the response it came from.
json::Value answer_with_items(const std::string& response_id, const std::vector<std::string>& item_ids) {
  json::Value output = json::Value::array();
  for (const std::string& id : item_ids) output.push_back({{"id", id}, {"type", "message"}, {"from", response_id}});
  return {{"id", response_id}, {"status", "completed"}, {"output", output}};
}

// Where the item `item_id` was found: the response its copy came from, or
// "" when none was.
std::string found_in(const SessionStore& store, const std::string& item_id) {
  std::optional<json::Value> item = store.find_output_item(item_id);
  if (!item) return "";
  EXPECT_EQ((*item)["id"], item_id);
  return (*item)["from"].get<std::string>();
}

TEST(SessionStore, OutputItemsAreFoundByTheirIdsTheNewestResponseWinning) {
  struct Case {
    const char* name;
    void (*change)(SessionStore&);
    // Where "shared", "only_a" and "only_b" are found.
    const char* shared;
    const char* only_a;
    const char* only_b;
  };
  const Case cases[] = {
      {"both stored: the newer wins", [](SessionStore&) {}, "b", "a", "b"},
      {"the newer deleted", [](SessionStore& s) { (void)s.delete_response("b"); }, "a", "a", ""},
      {"the older saved again with its items", [](SessionStore& s) { s.save_response("a", answer_with_items("a", {"shared", "only_a"})); },
       "a", "a", "b"},
      {"the newer saved again without items",
       [](SessionStore& s) {
         EXPECT_TRUE(s.save_response_text_unless_cancelled("b", R"({"status":"failed","output":[]})", "failed", {}));
       },
       "a", "a", ""},
      {"the newer updated to hold other items",
       [](SessionStore& s) {
         EXPECT_TRUE(s.update_response("b", [](json::Value& r) { r["output"] = answer_with_items("b", {"new"})["output"]; }));
       },
       "a", "a", ""},
      {"a status update keeps the items",
       [](SessionStore& s) { EXPECT_TRUE(s.update_response("b", [](json::Value& r) { r["status"] = "cancelled"; })); },
       "b", "a", "b"},
      {"the newer evicted",
       [](SessionStore& s) {
         for (int i = 0; i < 300; ++i) s.save_response(rid(i), object_with_status("completed"));
       },
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    store.save_response("a", answer_with_items("a", {"shared", "only_a"}));
    // The text form, as a runner stores its answer: the ids go with it.
    const json::Value b = answer_with_items("b", {"only_b", "", "shared"});
    EXPECT_TRUE(store.save_response_text_unless_cancelled("b", json::to_string(b), "completed", {"only_b", "", "shared"}));
    c.change(store);
    EXPECT_EQ(found_in(store, "shared"), c.shared);
    EXPECT_EQ(found_in(store, "only_a"), c.only_a);
    EXPECT_EQ(found_in(store, "only_b"), c.only_b);
    EXPECT_EQ(found_in(store, "unknown"), "");
    EXPECT_EQ(found_in(store, ""), "");  // an item without an id is never found
    const std::size_t indexed = !std::string(c.shared).empty() + !std::string(c.only_a).empty() +
                                !std::string(c.only_b).empty() + (std::string(c.name).find("other") != std::string::npos);
    EXPECT_EQ(store.sizes().indexed_items, indexed);
  }
}

// A tool-call id is given to one answer for good: not again while the
// answer is stored, nor once it is gone, whether it was stored or not.
TEST(SessionStore, ACallIdIsGivenOnce) {
  SessionStore store;
  EXPECT_TRUE(store.issue_call_id("call_0"));
  EXPECT_FALSE(store.issue_call_id("call_0"));
  EXPECT_FALSE(store.issue_call_id(""));
  store.save_response("a", answer_with_items("a", {"fc_call_0"}));
  EXPECT_TRUE(store.delete_response("a"));
  EXPECT_FALSE(store.issue_call_id("call_0"));
  EXPECT_TRUE(store.issue_call_id("call_1"));
  // A copy of the store is the same store.
  SessionStore copy = store;
  EXPECT_FALSE(copy.issue_call_id("call_1"));
}

// A long run in which every answer brings a new call id, stored or not:
// what the store keeps per id stays within its caps, while every id given
// stays given.
TEST(SessionStore, NewCallIdsOnEveryAnswerKeepTheStoreBounded) {
  SessionStore store;
  constexpr int kAnswers = 3000;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string call_id = "call_" + std::to_string(i);
    ASSERT_TRUE(store.issue_call_id(call_id));
    ChatMessage turn = assistant(std::nullopt, {call_id}, "why " + std::to_string(i));
    store.store_turn_reasoning(turn, *turn.reasoning_content);
    if (i % 2 == 0) store.save_response(rid(i), answer_with_items(rid(i), {"fc_" + call_id, "msg_" + rid(i)}));
  }
  const SessionStoreSizes sizes = store.sizes();
  EXPECT_LT(sizes.responses, SessionStore::kResponseCap);
  EXPECT_EQ(sizes.indexed_items, 2 * sizes.responses);
  EXPECT_LT(sizes.reasoning, SessionStore::kReasoningCap);
  EXPECT_LE(sizes.turn_reasoning, SessionStore::kTurnReasoningCap);
  EXPECT_LE(sizes.response_order, 4 * SessionStore::kResponseCap);
  EXPECT_LE(sizes.reasoning_order, 4 * SessionStore::kReasoningCap);
  EXPECT_FALSE(store.issue_call_id("call_0"));
  EXPECT_FALSE(store.issue_call_id("call_" + std::to_string(kAnswers - 1)));
}

// Lanes save and delete responses with items of the same ids at once: once
// they are done, what is found is what is stored, and the index holds only
// the items of the responses still stored.
TEST(SessionStore, ConcurrentSavesAndDeletesKeepTheItemIndexTrue) {
  SessionStore store;
  constexpr int kThreads = 8;
  constexpr int kIds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kIds; ++i) {
        const std::string id = "resp_" + std::to_string(t) + "_" + std::to_string(i);
        store.save_response(id, answer_with_items(id, {"shared", "own_" + std::to_string(t)}));
        if (i + 1 < kIds) (void)store.delete_response(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.sizes().responses, static_cast<std::size_t>(kThreads));
  EXPECT_EQ(store.sizes().indexed_items, 1u + kThreads);
  EXPECT_TRUE(found_in(store, "shared").ends_with("_" + std::to_string(kIds - 1)));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(found_in(store, "own_" + std::to_string(t)), "resp_" + std::to_string(t) + "_" + std::to_string(kIds - 1));
  }
  for (int t = 0; t < kThreads; ++t) (void)store.delete_response("resp_" + std::to_string(t) + "_" + std::to_string(kIds - 1));
  EXPECT_EQ(store.sizes().indexed_items, 0u);
  EXPECT_EQ(found_in(store, "shared"), "");
}

// A change of the same response lands between a save's write and its
// indexing (the store's hook is that moment): once both are done, the index
// holds exactly the items of the object stored last.
TEST(SessionStore, ItemIndexFollowsTheObjectStoredLastWhenChangesOverlap) {
  struct Case {
    const char* name;
    std::vector<std::string> stored_before;  // saved first, nothing overlapping
    std::vector<std::string> saved;          // the save that is overlapped
    void (*meanwhile)(SessionStore&);
    const char* first;  // where "first" and "second" are found
    const char* second;
    std::size_t indexed;
  };
  const Case cases[] = {
      {"another save with other items", {}, {"first"},
       [](SessionStore& s) { s.save_response("r", answer_with_items("r", {"second"})); }, "", "r", 1},
      {"an update to other items", {}, {"first"},
       [](SessionStore& s) {
         EXPECT_TRUE(s.update_response(
             "r", [](json::Value& r) { r["output"] = answer_with_items("r", {"second"})["output"]; }));
       },
       "", "r", 1},
      {"another save keeping an item this one drops", {"first"}, {},
       [](SessionStore& s) { s.save_response("r", answer_with_items("r", {"first"})); }, "r", "", 1},
      {"a delete", {}, {"first"}, [](SessionStore& s) { EXPECT_TRUE(s.delete_response("r")); }, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    if (!c.stored_before.empty()) store.save_response("r", answer_with_items("r", c.stored_before));
    bool overlapped = false;
    store.set_reindex_hook([&](const std::string& id) {
      EXPECT_EQ(id, "r");
      if (!std::exchange(overlapped, true)) c.meanwhile(store);  // once: not for its own change
    });
    EXPECT_TRUE(store.save_response_text_unless_cancelled("r", json::to_string(answer_with_items("r", c.saved)),
                                                          "completed", c.saved));
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(found_in(store, "first"), c.first);
    EXPECT_EQ(found_in(store, "second"), c.second);
    EXPECT_EQ(store.sizes().indexed_items, c.indexed);
  }
}

TEST(SessionStore, ResponsesReadBackAsSavedAndUpdateInPlace) {
  SessionStore store;
  // Numbers of each kind, text beyond ASCII, and nesting deeper than the
  // reader of outside text allows.
  json::Value deep = "bottom";
  for (int i = 0; i < 300; ++i) deep = json::Value::array({deep});
  const json::Value saved = {{"status", "completed"},     {"temperature", 0.7},       {"zero", -0.0},
                             {"big", 18446744073709551615u}, {"negative", -42},        {"whole", 3.0},
                             {"text", "caf\u00e9 \"quoted\"\n\u2603"}, {"deep", deep}, {"none", nullptr}};
  store.save_response("r", saved);
  std::optional<json::Value> read = store.get_response("r");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, saved);
  EXPECT_EQ(json::to_string(*read), json::to_string(saved));

  EXPECT_TRUE(store.update_response("r", [](json::Value& r) { r["status"] = "cancelled"; }));
  EXPECT_EQ(store.response_status("r"), "cancelled");
  read = store.get_response("r");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["status"], "cancelled");
  EXPECT_EQ((*read)["deep"], deep);
  EXPECT_FALSE(store.update_response("missing", [](json::Value&) { ADD_FAILURE(); }));
}

TEST(SessionStore, ReadsHandOutCopies) {
  SessionStore store;
  store.save_response("r", object_with_status("in_progress"));
  json::Value copy = *store.get_response("r");
  copy["status"] = "mutated";
  EXPECT_EQ(store.response_status("r"), "in_progress");

  store.save_conversation_items("c", {json::Value("one")});
  std::vector<json::Value> items = store.get_conversation_items("c");
  store.append_conversation_items("c", {json::Value("two")});
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(store.get_conversation_items("c").size(), 2u);

  // A copy of the handle shares the data.
  SessionStore other = store;
  other.save_response("r2", object_with_status("completed"));
  EXPECT_EQ(store.response_status("r2"), "completed");
}

TEST(SessionStore, OneSharedHistoryServesResponseAndConversation) {
  SessionStore store;
  const std::vector<ChatMessage> messages{message("user", "hi"), assistant("hello")};
  const SharedHistory history = std::make_shared<const StoredHistory>(messages);
  const SharedItems items = std::make_shared<const InputItems>(std::vector<json::Value>{tool_call("c1")});
  store.save_with_id_shared("r", history);
  store.save_conversation_shared("conv", history);
  store.save_input_items_shared("r", items);
  store.save_response("r", object_with_status("completed"));

  // Each store reads back the same content, as a copy of its own.
  std::vector<ChatMessage> read = *store.get_history("r");
  EXPECT_EQ(read, messages);
  read.push_back(message("user", "more"));
  EXPECT_EQ(store.get_conversation("conv"), messages);
  EXPECT_EQ(store.get_input_items("r"), items->list());

  // Removing the response leaves the conversation's history in place.
  EXPECT_TRUE(store.delete_response("r"));
  EXPECT_FALSE(store.get_history("r"));
  EXPECT_FALSE(store.get_input_items("r"));
  EXPECT_EQ(store.get_conversation("conv"), messages);
  EXPECT_EQ(history->size(), 2u);
}

TEST(SessionStore, Conversations) {
  SessionStore store;
  EXPECT_TRUE(store.get_conversation_items("conv_none").empty());
  EXPECT_FALSE(store.conversation_exists("conv_none"));
  EXPECT_FALSE(store.delete_conversation("conv_none"));

  store.save_conversation_items("conv_items", {json::Value("i")});
  EXPECT_TRUE(store.conversation_exists("conv_items"));  // items, no history
  store.save_conversation("conv_hist", {});
  EXPECT_TRUE(store.conversation_exists("conv_hist"));
  EXPECT_TRUE(store.get_conversation_items("conv_hist").empty());

  store.append_conversation_items("conv_items", {json::Value("j"), json::Value("k")});
  EXPECT_EQ(store.get_conversation_items("conv_items"),
            (std::vector<json::Value>{json::Value("i"), json::Value("j"), json::Value("k")}));
  store.append_conversation_items("conv_new", {json::Value("x")});  // starts from nothing
  EXPECT_EQ(store.get_conversation_items("conv_new"), std::vector<json::Value>{json::Value("x")});

  // Every item of a conversation has an id of its own: an item with an id
  // the conversation holds (sent again, or twice at once) is left out.
  auto item = [](const char* id, const char* text) { return json::Value{{"id", id}, {"text", text}}; };
  store.save_conversation_items("conv_ids", {item("a", "1"), item("a", "2"), json::Value::object()});
  store.append_conversation_items("conv_ids", {item("b", "3"), item("a", "4"), item("b", "5"), json::Value::object()});
  EXPECT_EQ(store.get_conversation_items("conv_ids"),
            (std::vector<json::Value>{item("a", "1"), json::Value::object(), item("b", "3"), json::Value::object()}));

  EXPECT_TRUE(store.delete_conversation("conv_items"));
  EXPECT_FALSE(store.conversation_exists("conv_items"));
  EXPECT_TRUE(store.delete_conversation("conv_hist"));
}

// A turn's end adds the turn to the conversation's history as it stands
// then: its whole history when nothing changed since it read (the one
// object, shared with its response) or none is stored; else the history
// stored, then the turn's own messages.
TEST(SessionStore, ATurnAddsItselfToTheHistoryAsItStandsWhenItEnds) {
  const std::vector<ChatMessage> read{message("user", "a"), assistant("seen a")};
  const std::vector<ChatMessage> other{message("user", "a"), assistant("seen a"), message("user", "b"),
                                       assistant("seen b")};
  // The turn's history: its instructions, what it read, its own messages.
  std::vector<ChatMessage> whole{message("system", "rules")};
  whole.insert(whole.end(), read.begin(), read.end());
  whole.push_back(message("user", "c"));
  whole.push_back(assistant("seen c"));
  const std::vector<std::size_t> earlier = {0, 1, 2};  // the instructions and what it read
  std::vector<ChatMessage> joined = other;
  joined.insert(joined.end(), whole.begin() + 3, whole.end());

  enum class Since { kNothing, kAnotherTurn, kDeleted, kNeverStored, kStoredAfterNone };
  struct Case {
    const char* name;
    Since since;
    bool stores_whole;  // the turn's own object; else `joined`
  };
  const Case cases[] = {
      {"nothing changed", Since::kNothing, true},
      {"another turn ended", Since::kAnotherTurn, false},
      {"deleted meanwhile: made again", Since::kDeleted, true},
      {"never stored", Since::kNeverStored, true},
      {"none read, another turn stored one", Since::kStoredAfterNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    SharedHistory seen;
    if (c.since != Since::kNeverStored && c.since != Since::kStoredAfterNone) {
      store.save_conversation("conv", read);
      seen = store.get_conversation_shared("conv");
      ASSERT_TRUE(seen);
    }
    if (c.since == Since::kAnotherTurn || c.since == Since::kStoredAfterNone) store.save_conversation("conv", other);
    if (c.since == Since::kDeleted) {
      ASSERT_TRUE(store.delete_conversation("conv"));
    }
    const auto turn = std::make_shared<const StoredHistory>(whole);
    store.save_conversation_turn("conv", seen, turn, earlier);
    if (c.stores_whole) {
      EXPECT_EQ(store.get_conversation_shared("conv"), turn);
    } else {
      EXPECT_EQ(store.get_conversation("conv"), joined);
    }
    EXPECT_TRUE(store.get_conversation_info("conv").has_value());
    EXPECT_EQ(store.sizes().conversations, 1u);
  }
}

// Turns of one conversation that end at once each add their own messages:
// none is lost, and each turn's messages stay together in their order.
TEST(SessionStore, ConcurrentTurnsOfOneConversationAllStay) {
  SessionStore store;
  constexpr int kThreads = 8;
  constexpr int kTurns = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kTurns; ++i) {
        const SharedHistory seen = store.get_conversation_shared("conv");
        std::vector<ChatMessage> whole = seen ? seen->messages() : std::vector<ChatMessage>{};
        std::vector<std::size_t> earlier(whole.size());
        std::iota(earlier.begin(), earlier.end(), std::size_t{0});
        const std::string turn = std::to_string(t) + "/" + std::to_string(i);
        whole.push_back(message("user", turn));
        whole.push_back(assistant("seen " + turn));
        store.save_conversation_turn("conv", seen, std::make_shared<const StoredHistory>(std::move(whole)), earlier);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<ChatMessage> history = *store.get_conversation("conv");
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kThreads * kTurns * 2));
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k < history.size(); k += 2) {
    const std::string turn = history[k].content->get<std::string>();
    const int t = std::stoi(turn);
    EXPECT_EQ(turn, std::to_string(t) + "/" + std::to_string(next[t]++));
    EXPECT_EQ(history[k + 1].content, json::Value("seen " + turn));
  }
}

TEST(SessionStore, ConversationCapEvictsHistoryAndItemsTogether) {
  SessionStore store;
  store.save_conversation("conv_0", {});
  store.save_conversation_items("conv_0", {json::Value("i")});
  for (int i = 1; i < 256; ++i) store.append_conversation_items("conv_" + std::to_string(i), {});
  // 256 item lists now: the front id (conv_0) went from both maps.
  EXPECT_FALSE(store.conversation_exists("conv_0"));
  EXPECT_EQ(store.sizes().conversation_items, 255u);
  EXPECT_TRUE(store.conversation_exists("conv_1"));
}

TEST(SessionStore, ConcurrentAppendsToOneConversationKeepEveryItem) {
  SessionStore store;
  constexpr int kThreads = 8;
  constexpr int kAppends = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kAppends; ++i) {
        store.append_conversation_items("conv_shared", {json::Value(t), json::Value(i)});
        if (i % 50 == 0) (void)store.get_conversation_items("conv_shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<json::Value> items = store.get_conversation_items("conv_shared");
  ASSERT_EQ(items.size(), static_cast<size_t>(kThreads * kAppends * 2));
  // Each append stays whole: a thread id is always followed by that
  // thread's next counter value.
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < items.size(); k += 2) {
    const int t = items[k].get<int>();
    EXPECT_EQ(items[k + 1].get<int>(), next[t]++);
  }
  EXPECT_EQ(store.sizes().conversation_order, 1u);
}

TEST(SessionStore, FinalSaveNeverReplacesACancel) {
  SessionStore store;
  const json::Value running = {{"id", "r"}, {"status", "in_progress"}};
  const json::Value done = {{"id", "r"}, {"status", "completed"}};
  // Stored "cancelled" is kept; anything else (or nothing) is replaced.
  store.save_response("r", {{"id", "r"}, {"status", "cancelled"}});
  EXPECT_FALSE(store.save_response_unless_cancelled("r", done));
  EXPECT_EQ(store.response_status("r"), "cancelled");
  store.save_response("r", running);
  EXPECT_TRUE(store.save_response_unless_cancelled("r", done));
  EXPECT_EQ(store.response_status("r"), "completed");
  EXPECT_TRUE(store.save_response_unless_cancelled("fresh", done));
  EXPECT_EQ(store.response_status("fresh"), "completed");
  EXPECT_FALSE(store.update_response("absent", [](json::Value&) { FAIL(); }));

  // A cancel racing the final save: whenever the cancel took effect, the
  // response stays "cancelled".
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    store.save_response("race", running);
    bool cancelled = false;
    std::thread cancel([&] {
      store.update_response("race", [&](json::Value& r) {
        if (r.value("status", "") != "in_progress") return;
        r["status"] = "cancelled";
        cancelled = true;
      });
    });
    std::thread finish([&] { store.save_response_unless_cancelled("race", done); });
    cancel.join();
    finish.join();
    EXPECT_EQ(store.response_status("race"), cancelled ? "cancelled" : "completed");
  }
}

// A writer that stored its response first saves the rest only while the
// response is stored: a deleted one is not brought back.
TEST(SessionStore, SavesThatSkipAGoneResponseLeaveItGone) {
  using IfGone = SessionStore::IfGone;
  SessionStore store;
  const json::Value running = {{"id", "r"}, {"status", "in_progress"}};
  const json::Value done = {{"id", "r"}, {"status", "completed"}};
  const auto items = std::make_shared<const InputItems>(std::vector<json::Value>{json::Value("x")});
  const auto history = std::make_shared<const StoredHistory>(std::vector<ChatMessage>{message("user", "hi")});
  const auto save_all = [&] {
    store.save_with_id_shared("r", history, IfGone::kSkip);
    store.save_input_items_shared("r", items, IfGone::kSkip);
    return store.save_response_text_unless_cancelled("r", json::to_string(done), "completed", {}, IfGone::kSkip);
  };

  EXPECT_FALSE(save_all());  // never stored
  store.save_response("r", running);
  ASSERT_TRUE(store.delete_response("r"));
  EXPECT_FALSE(save_all());  // deleted
  EXPECT_FALSE(store.get_response("r").has_value());
  EXPECT_FALSE(store.get_history("r").has_value());
  EXPECT_FALSE(store.get_input_items("r").has_value());
  SessionStoreSizes sizes = store.sizes();
  EXPECT_EQ(sizes.responses + sizes.histories + sizes.input_items, 0u);

  store.save_response("r", running);
  EXPECT_TRUE(save_all());  // still stored: replaced as usual
  EXPECT_EQ(store.response_status("r"), "completed");
  EXPECT_EQ(store.get_history("r")->size(), 1u);
  EXPECT_EQ(store.get_input_items("r")->size(), 1u);
  sizes = store.sizes();
  EXPECT_EQ(sizes.responses + sizes.histories + sizes.input_items, 3u);
  store.save_response("r", {{"id", "r"}, {"status", "cancelled"}});
  EXPECT_FALSE(store.save_response_text_unless_cancelled("r", json::to_string(done), "completed", {}, IfGone::kSkip));
  EXPECT_EQ(store.response_status("r"), "cancelled");
}

TEST(SessionStore, DeletedIdsDoNotPileUpInTheQueue) {
  SessionStore store;
  for (int i = 0; i < 10; ++i) store.save_response(rid(i), object_with_status("completed"));
  for (int round = 0; round < 5000; ++round) {
    store.save_response("resp_tmp", object_with_status("completed"));
    store.save_input_items("resp_tmp", {});
    ASSERT_TRUE(store.delete_response("resp_tmp"));
  }
  EXPECT_LT(store.sizes().response_order, 4 * SessionStore::kResponseCap);
  // The oldest live id is still the next one out.
  for (int i = 10; i < 256; ++i) store.save_response(rid(i), object_with_status("completed"));
  EXPECT_FALSE(store.get_response(rid(0)));
  EXPECT_TRUE(store.get_response(rid(1)));
  EXPECT_EQ(store.sizes().responses, 255u);
}

TEST(SessionStore, DeletedConversationsDoNotPileUpInTheQueue) {
  SessionStore store;
  store.save_conversation("conv_keep", {});
  for (int round = 0; round < 5000; ++round) {
    const std::string id = "conv_" + std::to_string(round);
    store.save_conversation(id, {});
    store.append_conversation_items(id, {json::Value(round)});
    ASSERT_TRUE(store.delete_conversation(id));
  }
  EXPECT_LT(store.sizes().conversation_order, 4 * SessionStore::kConversationCap);
  EXPECT_TRUE(store.conversation_exists("conv_keep"));
  for (int i = 1; i < 256; ++i) store.save_conversation("conv_new_" + std::to_string(i), {});
  EXPECT_FALSE(store.conversation_exists("conv_keep"));  // still the oldest
  // A conversation's info leaves with it, deleted or evicted.
  EXPECT_FALSE(store.get_conversation_info("conv_0"));
  EXPECT_FALSE(store.get_conversation_info("conv_keep"));
  EXPECT_TRUE(store.get_conversation_info("conv_new_1"));
  EXPECT_TRUE(store.conversation_exists("conv_new_1"));
}

TEST(SessionStore, ReasoningByToolCallId) {
  SessionStore store;
  store.store_reasoning("call_1", "");
  EXPECT_EQ(store.get_reasoning("call_1"), std::nullopt);
  EXPECT_EQ(store.sizes().reasoning_order, 0u);

  store.store_reasoning("call_1", "first");
  store.store_reasoning("call_1", "second");
  EXPECT_EQ(store.get_reasoning("call_1"), "second");
  EXPECT_EQ(store.get_reasoning("CALL_1"), std::nullopt);
  EXPECT_EQ(store.get_reasoning("call_"), std::nullopt);

  for (int i = 2; i <= 600; ++i) store.store_reasoning("call_" + std::to_string(i), "r");
  EXPECT_EQ(store.sizes().reasoning, 511u);
  EXPECT_EQ(store.get_reasoning("call_1"), std::nullopt);
  EXPECT_EQ(store.get_reasoning("call_89"), std::nullopt);
  EXPECT_EQ(store.get_reasoning("call_90"), "r");
}

TEST(SessionStore, TurnReasoningKeysAndLookups) {
  SessionStore store;
  store.store_turn_reasoning(assistant("abc"), "");
  EXPECT_EQ(store.sizes().turn_reasoning, 0u);

  store.store_turn_reasoning(assistant("abc"), "thought");
  EXPECT_EQ(store.sizes().turn_reasoning, 1u);  // turn key == content key
  EXPECT_EQ(store.get_turn_reasoning(message("user", "abc")), "thought");

  SessionStore calls;
  calls.store_turn_reasoning(assistant("abc", {"b", "a"}), "with calls");
  EXPECT_EQ(calls.sizes().turn_reasoning, 2u);  // turn key and content key
  EXPECT_EQ(calls.get_reasoning("a"), "with calls");
  EXPECT_EQ(calls.get_reasoning("b"), "with calls");

  struct Case {
    const char* name;
    ChatMessage probe;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same ids in another order", assistant("abc", {"a", "b"}), "with calls"},
      {"other ids, same text: content key", assistant("abc", {"z"}), "with calls"},
      {"no text, same ids", assistant(std::nullopt, {"a", "b"}), std::nullopt},
      {"other text", assistant("abd"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls.get_turn_reasoning(c.probe), c.want);
  }

  // Only non-empty string ids reach the tool-call map; an empty text adds no
  // content key.
  SessionStore odd;
  odd.store_turn_reasoning(assistant("", {""}), "r");
  EXPECT_EQ(odd.sizes().turn_reasoning, 1u);
  EXPECT_EQ(odd.sizes().reasoning, 0u);
  EXPECT_EQ(odd.get_turn_reasoning(assistant("", {""})), "r");
}

TEST(SessionStore, TurnReasoningStaysWithinItsCap) {
  SessionStore store;
  for (int i = 0; i < 1000; ++i) {
    // A text and a call id: two new turn keys per store.
    store.store_turn_reasoning(assistant("text " + std::to_string(i), {"c" + std::to_string(i)}), "r");
    ASSERT_LE(store.sizes().turn_reasoning, SessionStore::kTurnReasoningCap) << "after store " << i;
  }
  EXPECT_EQ(store.sizes().turn_reasoning, SessionStore::kTurnReasoningCap);
  EXPECT_EQ(store.sizes().turn_reasoning_order, SessionStore::kTurnReasoningCap);
  EXPECT_EQ(store.get_turn_reasoning(assistant("text 999", {"c999"})), "r");
  EXPECT_EQ(store.get_turn_reasoning(assistant("text 0", {"c0"})), std::nullopt);
}

TEST(SessionStore, ScanHistoryReasoning) {
  const ChatMessage user = message("user", "q");
  ChatMessage capitalised = assistant(std::nullopt, {"a"}, "r");
  capitalised.role = "Assistant";
  struct Case {
    const char* name;
    std::vector<ChatMessage> history;
    std::vector<std::string> ids;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ids in another order", {assistant(std::nullopt, {"b", "a"}, "r1")}, {"a", "b"}, "r1"},
      {"membership and count only", {assistant(std::nullopt, {"a", "a"}, "r1")}, {"a", "b"}, "r1"},
      {"count differs", {assistant(std::nullopt, {"a"}, "r1")}, {"a", "b"}, std::nullopt},
      {"newest match decides even without reasoning",
       {assistant(std::nullopt, {"a"}, "old"), user, assistant(std::nullopt, {"a"})},
       {"a"},
       std::nullopt},
      {"non-matching newer messages are passed over",
       {assistant(std::nullopt, {"a"}, "old"), assistant(std::nullopt, {"b"}, "new"), user},
       {"a"},
       "old"},
      {"role must be assistant exactly",
       {capitalised},
       {"a"},
       std::nullopt},
      {"no tool calls", {assistant("a", {}, "r")}, {"a"}, std::nullopt},
      {"empty ids", {assistant(std::nullopt, {"a"}, "r")}, {}, std::nullopt},
      {"empty history", {}, {"a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionStore::scan_history_reasoning(c.history, c.ids), c.want);
  }
}

TEST(SessionStore, NewIdsAreFreshResponseIds) {
  const std::string a = SessionStore::new_id();
  const std::string b = SessionStore::new_id();
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(a.rfind("resp_", 0), 0u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace morlith
