#include "executor/child_output.hpp"

#include <gtest/gtest.h>

#include "mcp_peer.hpp"

namespace morlith {
namespace {

TEST(ChildOutput, LimitsStderrText) {
  struct Case {
    std::string name, bytes;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"short", "boom", "boom"},
      {"exactly the limit", std::string(16, 'x'), std::string(16, 'x')},
      {"one more", std::string(17, 'x'), std::string(16, 'x') + "...[truncated]"},
      {"cut before a character that crosses the limit", std::string(15, 'x') + euro,
       std::string(15, 'x') + "...[truncated]"},
      {"invalid bytes replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // The replacement counts towards the limit.
      {"replacement crosses the limit", std::string(14, 'x') + "\xFF", std::string(14, 'x') + "...[truncated]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limit_stderr_text(c.bytes, 16), c.want);
  }
  EXPECT_EQ(limit_stderr_text(std::string(5000, 'e'), 4096), std::string(4096, 'e') + "...[truncated]");
  EXPECT_EQ(limit_stderr_text(std::string(4096, 'e'), 4096), std::string(4096, 'e'));
}

TEST(ChildOutput, ReadsAWholeStreamKeepingTheLimit) {
  std::string big(300000, 'z');
  big.replace(4094, 3, "\xE2\x82\xAC");
  testing::ScriptedPeer peer(big);
  const std::string text = peer.run(read_limited_stderr(peer.client(), 4096));
  EXPECT_EQ(text, std::string(4094, 'z') + "...[truncated]");
  EXPECT_EQ(peer.run(read_limited_stderr(peer.client(), 4096)), "");  // at its end already
}

TEST(ChildOutput, StderrSuffix) {
  EXPECT_EQ(stderr_suffix("  failed: x\n"), "; stderr: failed: x");
  EXPECT_EQ(stderr_suffix(" \r\n\t"), "");
  EXPECT_EQ(stderr_suffix(""), "");
}

}  // namespace
}  // namespace morlith
