// Paging of stored item lists and the two listing routes over HTTP.
#include "handlers/item_listings.hpp"

#include <gtest/gtest.h>

#include "handlers/gateway_rig.hpp"
#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;

std::vector<json::Value> numbered_items(std::size_t n) {
  std::vector<json::Value> items;
  // The items are stored in the order item_0 … item_{n-1}, so an ascending listing starts at
  // item_0 and a descending one at the last item.
  for (std::size_t i = 0; i < n; ++i) items.push_back({{"id", "item_" + std::to_string(i)}, {"type", "message"}});
  return items;
}

// "item_2,item_1" for a page's data.
std::string ids_of(const json::Value& page) {
  std::string out;
  for (const auto& item : page["data"]) {
    if (!out.empty()) out += ',';
    // Ids are written as JSON text, so string ids appear quoted and an item with no id appears as
    // "-"; the expected ids in the tables are quoted for this reason.
    out += item.contains("id") ? json::to_string(item["id"]) : "-";
  }
  return out;
}

// From the cases: the default order is descending, and `after` excludes the cursor item and
// continues in the chosen order. A cursor at the far end gives an empty page with null first_id
// and last_id. limit=0 still returns one item. has_more is false when a page ends exactly at the
// last item, as asc with limit 3 of 3 shows.
TEST(ListItems, PagesByOrderCursorAndLimit) {
  struct Case {
    std::string_view query;
    std::size_t stored;
    std::string_view ids;
    bool has_more;
    std::string_view first_id;  // as JSON text
    std::string_view last_id;
  };
  const Case cases[] = {
      {"", 3, R"("item_2","item_1","item_0")", false, R"("item_2")", R"("item_0")"},
      {"order=asc&after=item_0", 3, R"("item_1","item_2")", false, R"("item_1")", R"("item_2")"},
      {"after=item_2", 3, R"("item_1","item_0")", false, R"("item_1")", R"("item_0")"},
      {"order=desc&after=item_0", 3, "", false, "null", "null"},
      {"order=asc&after=item_2", 3, "", false, "null", "null"},
      {"limit=0", 3, R"("item_2")", true, R"("item_2")", R"("item_2")"},
      {"order=asc&limit=2", 3, R"("item_0","item_1")", true, R"("item_0")", R"("item_1")"},
      {"order=asc&limit=3", 3, R"("item_0","item_1","item_2")", false, R"("item_0")", R"("item_2")"},
      {"", 0, "", false, "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " of " + std::to_string(c.stored));
    // The last argument is the noun used in error messages, as the cursor_not_found messages in
    // the refusal test show.
    http::Response r = list_items_response(numbered_items(c.stored), *InputItemsQuery::decode(c.query), "input item");
    ASSERT_EQ(r.status, 200u) << r.body;
    json::Value page = json_of(r.body);
    EXPECT_EQ(ids_of(page), c.ids);
    EXPECT_EQ(page["has_more"], c.has_more);
    EXPECT_EQ(json::to_string(page["first_id"]), c.first_id);
    EXPECT_EQ(json::to_string(page["last_id"]), c.last_id);
    EXPECT_EQ(page["object"], "list");
  }
}

// With 150 items: no limit gives 20 items, and any limit above 100 is cut to 100. A descending
// page starts at item_149 and an ascending one at item_0. has_more is true every time, since 150
// is more than any page holds.
TEST(ListItems, DefaultPageIsTwentyAndLimitIsClampedToAHundred) {
  struct Case {
    std::string_view query;
    std::size_t size;
    const char* first;
  };
  const Case cases[] = {{"", 20, "item_149"}, {"limit=500", 100, "item_149"}, {"limit=100", 100, "item_149"},
                        {"order=asc&limit=101", 100, "item_0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json::Value page = json_of(list_items_response(numbered_items(150), *InputItemsQuery::decode(c.query), "x").body);
    EXPECT_EQ(page["data"].size(), c.size);
    EXPECT_EQ(page["first_id"], c.first);
    EXPECT_EQ(page["has_more"], true);
  }
}

// order=up&after=nope reports the order, so the order is checked first. The order is
// case-sensitive (ASC is refused), and an empty order is refused too. An empty `after`, or any
// cursor against an empty list, is a cursor that is not found.
TEST(ListItems, RefusesABadOrderBeforeABadCursor) {
  struct Case {
    std::string_view query;
    std::size_t stored;
    const char* code;
    const char* message;
    const char* param;
  };
  const Case cases[] = {
      {"order=ASC", 3, "invalid_order", "Invalid order: ASC", "order"},
      {"order=", 3, "invalid_order", "Invalid order: ", "order"},
      {"order=up&after=nope", 3, "invalid_order", "Invalid order: up", "order"},
      {"after=", 3, "cursor_not_found", "No input item found with id ", "after"},
      {"after=nope", 3, "cursor_not_found", "No input item found with id nope", "after"},
      {"after=item_0", 0, "cursor_not_found", "No input item found with id item_0", "after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response r = list_items_response(numbered_items(c.stored), *InputItemsQuery::decode(c.query), "input item");
    EXPECT_EQ(r.status, 400u);
    json::Value error = json_of(r.body)["error"];
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["param"], c.param);
    EXPECT_EQ(error["type"], "invalid_request_error");
  }
}

// Only string ids count: a numeric id 1 does not match "after=1". When the first and last items
// lack a string id, first_id and last_id are null, yet all three items, the bare string included,
// are still listed.
TEST(ListItems, ItemsWithoutAStringIdNeverMatchAndGiveNullEnds) {
  std::vector<json::Value> items = {json_of(R"({"id":1})"), json_of(R"({"type":"x"})"), json_of(R"("text")")};
  EXPECT_EQ(list_items_response(items, *InputItemsQuery::decode("after=1"), "input item").status, 400u);
  json::Value page = json_of(list_items_response(items, {}, "input item").body);
  EXPECT_EQ(page["data"].size(), 3u);
  EXPECT_TRUE(page["first_id"].is_null());
  EXPECT_TRUE(page["last_id"].is_null());
}

TEST(InputItems, ListsWhatTheResponseStoredOverHttp) {
  GatewayRig rig;
  // A single pushed reply answers the one create request.
  rig.upstream.push(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  auto created = rig.post(R"({"model":"m","input":[{"role":"user","content":"a"},{"role":"user","content":"b"},)"
                          R"({"id":"mine","role":"user","content":"c"}]})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string base = "/v1/responses/" + std::string(json_of(created.body)["id"]) + "/input_items";

  // The items without an id got ids of their own ("item_" and a stem
  // unique to the request, then the position).
  const json::Value asc = json_of(rig.request("GET", base + "?order=asc").body);
  const std::string a = asc["data"][0]["id"];
  const std::string b = asc["data"][1]["id"];
  EXPECT_TRUE(a.starts_with("item_") && a.ends_with("_0")) << a;
  // b, with its last character replaced by "0", equals a, so both generated ids share the same
  // stem and differ only in their position digit.
  EXPECT_EQ(b.substr(0, b.size() - 1) + "0", a);
  // The default descending listing puts the caller's own id, "mine", first and the generated ids
  // after it.
  EXPECT_EQ(ids_of(json_of(rig.request("GET", base).body)), R"("mine",")" + b + R"(",")" + a + R"(")");
  // An unknown include value sent once is accepted and has no effect on paging.
  EXPECT_EQ(ids_of(json_of(rig.request("GET", base + "?order=asc&after=" + a + "&include=x").body)),
            R"(")" + b + R"(","mine")");

  auto bad_cursor = rig.request("GET", base + "?after=");
  EXPECT_EQ(bad_cursor.status, 400u);
  EXPECT_EQ(json_of(bad_cursor.body)["error"]["message"], "No input item found with id ");
  auto bad_limit = rig.request("GET", base + "?limit=-1");
  EXPECT_EQ(bad_limit.status, 400u);
  // Query-string errors come back as plain text rather than a JSON error object; a repeated
  // include field is one such error.
  EXPECT_EQ(bad_limit.body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(rig.request("GET", base + "?include=a&include=b").body,
            "Failed to deserialize query string: duplicate field `include`");

  // Only the input items count: an object without them is not listed.
  rig.sessions().save_response("resp_bare", json_of(R"({"id":"resp_bare"})"));
  auto bare = rig.request("GET", "/v1/responses/resp_bare/input_items?order=bad");
  // The missing input items give 404 even with a bad order, so the lookup comes before the query
  // is checked.
  EXPECT_EQ(bare.status, 404u);
  EXPECT_EQ(json_of(bare.body)["error"]["message"], "No response found with id resp_bare");
  // Items saved with no response object are still listed, so the listing depends only on the
  // stored input items.
  rig.sessions().save_input_items("resp_items_only", numbered_items(1));
  EXPECT_EQ(rig.request("GET", "/v1/responses/resp_items_only/input_items").status, 200u);
}

// An item a request names twice (by reference, or as a copy with its id)
// is one input item: listed once, where it came first, and met once by
// paging.
TEST(InputItems, AnItemNamedTwiceIsListedOnce) {
  GatewayRig rig;
  // set_default gives both create requests the same reply, with nothing queued per request.
  rig.upstream.set_default(FakeReply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
  auto first = rig.post(R"({"model":"m","input":"hi"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  // The first answer's output message becomes the item that the second request names twice.
  const std::string answer = json_of(first.body)["output"][0]["id"];
  const std::string ref = R"({"type":"item_reference","id":")" + answer + R"("})";
  auto created = rig.post(R"({"model":"m","input":[)" + ref + R"(,{"role":"user","content":"q"},)" + ref +
                          R"(,{"id":"mine","role":"user","content":"c"},{"id":"mine","role":"user","content":"c"}]})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string base = "/v1/responses/" + std::string(json_of(created.body)["id"]) + "/input_items";

  // Paging one item at a time also checks that each cursor moves past a duplicate correctly.
  const std::vector<std::string> asc = rig.paged_ids(base, 1, "asc");
  ASSERT_EQ(asc.size(), 3u);
  EXPECT_EQ(asc[0], answer);
  // The generated id ends in "_1", the user item's position in the input as sent, even though it
  // is listed second after duplicates are dropped.
  EXPECT_TRUE(asc[1].starts_with("item_") && asc[1].ends_with("_1")) << asc[1];
  EXPECT_EQ(asc[2], "mine");
  // Descending paging must give the exact reverse, so duplicates fold the same way in both
  // directions.
  EXPECT_EQ(rig.paged_ids(base, 1, "desc"), std::vector<std::string>(asc.rbegin(), asc.rend()));
}

}  // namespace
}  // namespace morlith::handlers
