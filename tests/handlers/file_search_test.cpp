// POST /v1/responses with a file_search tool: the gateway searches the
// uploaded files itself, hands the excerpts to the upstream in the
// instructions and records the search in the answer.
#include <gtest/gtest.h>

#include "handlers/gateway_rig.hpp"
#include "support/json_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "vector_stores/registry.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;

// A chat-completions reply with one assistant message, "Apples.", and its token usage. The
// blocking test and the nothing-found test push it as the upstream's only reply, and the blocking
// test finds its text in the answer's second output item.
constexpr std::string_view kAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Apples."}}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

// Sets up a gateway whose vector store registry keeps its data beside the file store, in the
// parent of files_dir. It stores two text files that both contain "apple" and one vector store
// that holds only the first, so the results show which files a search may reach.
struct SearchRig {
  GatewayRig rig{[](AppState& s) {
    // Runs inside the rig's setup callback, before any test code uses the state. The dereference
    // assumes with_data_dir succeeded.
    s.vector_stores = *vector_stores::VectorStoreRegistry::with_data_dir(s.files->files_dir().parent_path());
  }};
  std::string apple_file;
  std::string store_id;

  SearchRig() {
    // The trailing 1, 2 and 3 are passed as creation times. The file's id is kept so results can
    // be matched against it.
    apple_file = (*rig.state->files->insert("fruit.txt", "assistants", "text/plain", "apple banana apple", 1))["id"];
    // Outside the vector store: never found through it.
    (void)rig.state->files->insert("other.txt", "assistants", "text/plain", "apple pie", 2);
    // The store is created with an empty metadata object and holds only apple_file.
    store_id = (*rig.state->vector_stores->create("docs", {apple_file}, json::Value::object(), 3))["id"];
  }
};

TEST(FileSearch, BlockingAnswerCarriesTheSearchItems) {
  SearchRig s;
  s.rig.upstream.push(FakeReply::json(200, std::string(kAnswer)));
  auto r = s.rig.post(R"({"model":"m","instructions":"Be brief.","input":"apple",)"
                      R"("tools":[{"type":"file_search","vector_store_ids":[")" + s.store_id +
                      R"("],"max_num_results":50}]})");
  ASSERT_EQ(r.status, 200u) << r.body;

  // The upstream reads the excerpts as part of its instructions.
  const auto requests = s.rig.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value sent = json_of(requests[0].body);
  const std::string system = sent["messages"][0]["content"];
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  // The excerpts come after the instructions and a blank line, under a header, numbered from [1]
  // and tagged with file_id, filename and score. The score is left unchecked because it depends on
  // the ranker.
  EXPECT_TRUE(system.starts_with("Be brief.\n\nLocal file_search results:\n\n[1] file_id=" + s.apple_file +
                                 " filename=fruit.txt score="))
      << system;
  EXPECT_NE(system.find("\napple banana apple\n"), std::string::npos);
  EXPECT_EQ(system.find("apple pie"), std::string::npos);
  // The gateway handles file_search itself, so no tools field is forwarded upstream.
  EXPECT_FALSE(sent.contains("tools"));

  // The answer: the search call ahead of the model's message.
  const json::Value body = json_of(r.body);
  ASSERT_EQ(body["output"].size(), 2u);
  const json::Value& call = body["output"][0];
  EXPECT_EQ(call["type"], "file_search_call");
  EXPECT_EQ(call["status"], "completed");
  // The query joins the instructions and the input with a newline: "Be brief." + "\n" + "apple".
  EXPECT_EQ(json::to_string(call["queries"]), R"([{"query":"Be brief.\napple"}])");
  EXPECT_EQ(json::to_string(call["vector_store_ids"]), "[\"" + s.store_id + "\"]");
  ASSERT_EQ(call["results"].size(), 1u);
  EXPECT_EQ(call["results"][0]["file_id"], s.apple_file);
  EXPECT_EQ(call["results"][0]["text"], "apple banana apple");
  EXPECT_EQ(call["results"][0]["index"], 0);
  EXPECT_EQ(body["output"][1]["content"][0]["text"], "Apples.");
  const std::string call_id = call["id"];
  ASSERT_TRUE(call_id.starts_with("fs_"));

  const json::Value& metadata = body["metadata"];
  EXPECT_EQ(metadata["local_file_search_query"], "Be brief.\napple");
  EXPECT_EQ(metadata["local_file_search_vector_store_ids"], "[\"" + s.store_id + "\"]");
  // Metadata values are strings: max_num_results 50 is recorded as "50", and the store ids and
  // results are JSON text that must be parsed.
  EXPECT_EQ(metadata["local_file_search_max_num_results"], "50");
  EXPECT_EQ(metadata["local_file_search_ranker"], "local_bm25");
  // A chunk id is the file id, a colon and the chunk index. Here it is ":0", because the short
  // file is a single chunk.
  EXPECT_EQ(json_of(metadata["local_file_search_results"].get<std::string>())[0]["chunk_id"], s.apple_file + ":0");

  // The recorded input: the request's own item, then the search context.
  auto items = s.rig.sessions().get_input_items(body["id"].get<std::string>());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1]["type"], "file_search_context");
  // The context item's id is "item_" plus the search call's id, which ties the recorded input to
  // the call in the output.
  EXPECT_EQ((*items)[1]["id"], "item_" + call_id);
  EXPECT_EQ((*items)[1]["results"], json_of(metadata["local_file_search_results"].get<std::string>()));
}

TEST(FileSearch, StreamedAnswerCompletesWithTheSearchCallFirst) {
  SearchRig s;
  s.rig.upstream.push(FakeReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
  // No tool is given here. The include entry asks for the search results to appear in the call.
  auto r = s.rig.post(R"({"model":"m","input":"banana","stream":true,"include":["file_search_call.results"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string marker = "event: response.completed\ndata: ";
  // rfind takes the last completed event. Its JSON runs from just after "data: " up to the next
  // newline.
  const auto at = r.body.rfind(marker);
  ASSERT_NE(at, std::string::npos) << r.body;
  const auto start = at + marker.size();
  const json::Value completed = json_of(r.body.substr(start, r.body.find('\n', start) - start));
  const json::Value& output = completed["response"]["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["type"], "file_search_call");
  // No tool names a vector store: every text file is searched.
  EXPECT_EQ(output[0]["results"][0]["file_id"], s.apple_file);
  EXPECT_EQ(output[1]["type"], "message");
}

TEST(FileSearch, NothingFoundLeavesTheRequestAsItWas) {
  SearchRig s;
  s.rig.upstream.push(FakeReply::json(200, std::string(kAnswer)));
  // "cherry" matches neither file. The metadata must stay exactly what the client sent, with no
  // local_file_search keys added.
  auto r = s.rig.post(R"({"model":"m","input":"cherry","metadata":{"k":"v"},"tools":[{"type":"file_search"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json::Value body = json_of(r.body);
  EXPECT_EQ(json::to_string(body["metadata"]), R"({"k":"v"})");
  ASSERT_EQ(body["output"].size(), 1u);
  EXPECT_EQ(body["output"][0]["type"], "message");
  const json::Value sent = json_of(s.rig.upstream.requests()[0].body);
  // With no excerpts no system message is added, so the user's input is the first message.
  EXPECT_EQ(sent["messages"][0]["role"], "user");
}

}  // namespace
}  // namespace morlith::handlers
