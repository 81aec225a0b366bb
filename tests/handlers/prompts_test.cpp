// GET /v1/prompts and GET /v1/prompts/:prompt_id over HTTP, on a prompts
// directory that the test edits between requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "handlers/gateway_rig.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
namespace {

using testing::GatewayRig;
using testing::write_text;

// Parses a list body and joins the "id" of each entry in "data", each one followed by "|". A list
// holding a and b gives "a|b|", and an empty list gives "". A body that is not JSON fails a check
// and gives "".
std::string ids(const std::string& body) {
  auto list = json::parse(body);
  EXPECT_TRUE(list.has_value()) << body;
  std::string out;
  if (list) {
    // The "|" after every id keeps an empty list ("") apart from a list of one empty id ("|"). It
    // also makes repeated ids visible, such as the two "greet" entries below.
    for (const json::Value& p : (*list)["data"]) out += p["id"].get<std::string>() + "|";
  }
  return out;
}

TEST(PromptEndpoints, ListAndFetchFollowTheDirectory) {
  GatewayRig rig;
  const std::filesystem::path& dir = rig.prompts_dir.path();
  // One id backed by two files, greet.json and greet.md. Both files are listed, so "greet" appears
  // twice in the listing. A fetch by id resolves to the .json one, as the first case below shows.
  write_text(dir / "greet.json", R"({"instructions":"Hi"})");
  write_text(dir / "greet.md", "Hello");
  write_text(dir / "other.md", "Other");

  // The expected ids show all three entries even though the query asks for limit=1.
  auto list = rig.get("/v1/prompts?limit=1");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("content-type"), "application/json");
  EXPECT_EQ(ids(list.body), "greet|greet|other|");

  struct Case {
    std::string_view target;
    unsigned status;
    std::string_view body;
  };
  // The bodies are compared byte for byte, so member order (sorted) and the null members are part
  // of what is checked. The .json prompt carries input_prefix, metadata and version, and the .md
  // one does not. "%2F" and "%20" are decoded before the id is checked, so the messages quote
  // "a/b" and "a b". An unknown id gets 404, not 400.
  const Case cases[] = {
      {"/v1/prompts/greet", 200,
       R"({"filename":"greet.json","format":"json","id":"greet","input_prefix":null,"instructions":"Hi",)"
       R"("metadata":{},"object":"prompt","version":null})"},
      {"/v1/prompts/other", 200,
       R"({"filename":"other.md","format":"md","id":"other","instructions":"Other","object":"prompt"})"},
      {"/v1/prompts/a%2Fb", 400,
       R"({"error":{"code":"invalid_prompt","message":"Invalid prompt id: a/b","param":"prompt",)"
       R"("type":"invalid_request_error"}})"},
      {"/v1/prompts/a%20b", 400,
       R"({"error":{"code":"invalid_prompt","message":"Invalid prompt id: a b","param":"prompt",)"
       R"("type":"invalid_request_error"}})"},
      {"/v1/prompts/new", 404,
       R"({"error":{"code":"not_found","message":"No prompt found with id new","param":"prompt",)"
       R"("type":"invalid_request_error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = rig.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }

  // Changes on disk count from the next request on.
  write_text(dir / "new.md", "Fresh");
  // greet.json is removed after "other.md" is rewritten. The next list and fetches must see all
  // three edits without any restart of the rig.
  write_text(dir / "other.md", "Changed");
  std::filesystem::remove(dir / "greet.json");
  // With greet.json gone, "greet" is listed once, from greet.md, and "new" sorts between "greet"
  // and "other".
  EXPECT_EQ(ids(rig.get("/v1/prompts").body), "greet|new|other|");
  EXPECT_EQ(json::parse(rig.get("/v1/prompts/new").body)->at("instructions"), "Fresh");
  EXPECT_EQ(json::parse(rig.get("/v1/prompts/other").body)->at("instructions"), "Changed");
  // The same id now resolves to the remaining greet.md, so its format turns from "json" to "md".
  EXPECT_EQ(json::parse(rig.get("/v1/prompts/greet").body)->at("format"), "md");
}

}  // namespace
}  // namespace morlith::handlers
