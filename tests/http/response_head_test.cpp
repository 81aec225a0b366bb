/*
 * Checks the fast path that writes a whole response head as one string. For every case, under
 * HTTP/1.0 and 1.1 and with keep-alive on and off, head plus body must equal the bytes Beast
 * serializes for a message built the same way. The second test names the answers for which
 * whole_response_head returns nothing: statuses 100, 101, 204, 304 and 1000, and responses whose
 * own headers carry Connection, Content-Length or Transfer-Encoding.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace morlith::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// What Beast's serializer writes for the same answer, built the way the
// general writer builds it.
std::string beast_bytes(const Response& res, unsigned version, bool keep_alive) {
  // The cast to Beast's status enum lets codes such as 520 and 599 through as numbers.
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version};
  if (!res.content_type.empty()) m.set(bhttp::field::content_type, res.content_type);
  // insert keeps duplicates, so both Set-Cookie fields are written, each on its own line and in
  // list order.
  for (const Header& h : res.headers) m.insert(h.name, h.value);
  m.keep_alive(keep_alive);
  m.body() = res.body;
  // Sets Content-Length from the body, and the head under test must match that field byte for
  // byte.
  m.prepare_payload();
  std::ostringstream out;
  out << m;
  return out.str();
}

TEST(WholeResponseHead, WritesWhatBeastWritesForTheSameAnswer) {
  struct Case {
    unsigned status;
    std::string content_type;
    std::vector<Header> headers;
    std::string body;
  };
  // One case repeats Content-Type in its header list, and Beast writes both fields. The 70000-byte
  // body gives a five-digit Content-Length.
  const std::vector<Case> cases = {
      {200, std::string(kApplicationJson), {}, R"({"id":"resp_1"})"},
      {200, "", {}, ""},
      {201, std::string(kTextPlain), {{"x-request-id", "abc"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "ok"},
      {404, std::string(kTextPlain), {{"Content-Type", "text/html"}}, "not found"},
      {429, std::string(kApplicationJson), {{"retry-after", "3"}}, "{}"},
      {500, std::string(kTextPlain), {}, std::string(70000, 'x')},
      {520, std::string(kTextPlain), {}, "unknown to the table of reasons"},
      {599, "", {{"x-empty", ""}}, "."},
  };
  for (const Case& c : cases) {
    // Beast's Connection field depends on both version and keep-alive, so each case runs all four
    // combinations.
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        SCOPED_TRACE(::testing::Message() << c.status << " HTTP/" << version << " keep_alive=" << keep_alive);
        Response res;
        res.status = c.status;
        res.content_type = c.content_type;
        res.headers = c.headers;
        res.body = c.body;
        const auto head = whole_response_head(res, version, keep_alive);
        // Stops this combination before an empty result would be dereferenced.
        ASSERT_TRUE(head);
        EXPECT_EQ(*head + res.body, beast_bytes(res, version, keep_alive));
      }
    }
  }
}

TEST(WholeResponseHead, LeavesBodilessStatusesAndFramingFieldsToTheGeneralWriter) {
  for (unsigned status : {100u, 101u, 204u, 304u, 1000u}) {
    Response res;
    res.status = status;
    EXPECT_FALSE(whole_response_head(res, 11, true)) << status;
  }
  for (const char* name : {"Connection", "content-length", "Transfer-Encoding"}) {
    Response res = json(200, "{}");
    // A caller's framing field could contradict the framing the head writes itself, so each of
    // these three names, whatever its case, is declined.
    res.headers.push_back({name, "close"});
    EXPECT_FALSE(whole_response_head(res, 11, true)) << name;
  }
}

}  // namespace
}  // namespace morlith::http::detail
