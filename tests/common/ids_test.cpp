/*
 * Checks that uuid_v4_hex yields 32 lowercase hex digits with the version and variant bits set and
 * no repeats, that new_id is its prefix plus such digits, and that ids stay distinct across
 * threads and across a fork.
 */
#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace morlith {
namespace {

// True also for an empty string, so the callers check the length separately.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Ids, UuidHexIsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string hex = uuid_v4_hex();
    ASSERT_EQ(hex.size(), 32u) << hex;
    ASSERT_TRUE(is_lower_hex(hex)) << hex;
    // The 13th digit holds the version, always 4.
    EXPECT_EQ(hex[12], '4') << hex;  // version nibble
    // The 17th digit holds the variant, so it is one of 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string_view::npos) << hex;  // variant
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 200u);

  // A prefixed id is the prefix and such a UUID's digits.
  for (const std::string_view prefix : {"", "resp_", "a_longer_prefix_than_fits_inline_"}) {
    const std::string id = new_id(prefix);
    ASSERT_EQ(id.size(), prefix.size() + 32) << id;
    EXPECT_TRUE(id.starts_with(prefix)) << id;
    const std::string_view hex = std::string_view(id).substr(prefix.size());
    EXPECT_TRUE(is_lower_hex(hex)) << id;
    EXPECT_EQ(hex[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string_view::npos) << id;
  }
}

TEST(Ids, ThreadsAndForkedChildrenNeverRepeatAnId) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(uuid_v4_hex());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  // Four threads making 500 ids each must give 2,000 distinct ids.
  EXPECT_EQ(seen.size(), 2000u);

  // A child forked with bytes left in this thread's buffer must not hand out
  // the ids the parent makes next.
  (void)uuid_v4_hex();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its first id through the pipe and leaves with _exit, which skips exit handlers
  // and static destructors.
  if (child == 0) {
    const std::string id = uuid_v4_hex();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string parent_id = uuid_v4_hex();
  char buf[32];
  std::size_t got = 0;
  // Reads until 32 bytes arrive or the pipe ends, since one read may return fewer.
  while (got < sizeof buf) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, sizeof buf);
  // The child's first id must differ from the id the parent makes next.
  EXPECT_NE(std::string(buf, sizeof buf), parent_id);
}

TEST(Ids, NewIdIsPrefixAndHex) {
  for (std::string_view prefix : {"resp_", "msg_", "", "vsfb_"}) {
    SCOPED_TRACE(prefix);
    const std::string id = new_id(prefix);
    ASSERT_EQ(id.size(), prefix.size() + 32);
    EXPECT_EQ(id.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(is_lower_hex(std::string_view(id).substr(prefix.size())));
  }
}

}  // namespace
}  // namespace morlith
