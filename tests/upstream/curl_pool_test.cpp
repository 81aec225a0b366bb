#include "upstream/curl_pool.hpp"

#include <gtest/gtest.h>

namespace morlith::upstream::curl {
namespace {

// Four idle connections at most; two engines.
struct PoolFixture : ::testing::Test {
  Pool pool{4, 2};
  PoolHost& host = pool.host("http://127.0.0.1:80");

  void keep_on(std::size_t engine, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(pool.keep(host, engine));
  }
};

TEST_F(PoolFixture, KeepsNoMoreThanTheLimitAcrossEngines) {
  keep_on(0, 3);
  keep_on(1, 1);
  EXPECT_FALSE(pool.keep(host, 0));
  EXPECT_FALSE(pool.keep(host, 1));
  pool.closed_idle(host, 1);
  EXPECT_TRUE(pool.keep(host, 1));
}

// A claimed connection is on its way to a request: a connection going idle
// meanwhile is kept, and once the claim is answered the count is the limit.
TEST_F(PoolFixture, ClaimedConnectionsLeaveRoom) {
  keep_on(1, 4);
  const Pool::Pick pick = pool.pick(host, 0);
  EXPECT_EQ(pick.engine, 1u);
  EXPECT_TRUE(pick.claimed);
  EXPECT_TRUE(pool.keep(host, 0));
  EXPECT_FALSE(pool.keep(host, 0));
  pool.reused(host, 1, true);
  EXPECT_FALSE(pool.keep(host, 1));
}

// A claim that ends unanswered asks for a close only when the connection it
// promised is still idle and one too many; a claim whose connection another
// transfer took asks for none.
TEST_F(PoolFixture, UnansweredClaimClosesOnlyAnIdleConnectionTooMany) {
  keep_on(0, 1);
  Pool::Pick pick = pool.pick(host, 1);
  ASSERT_TRUE(pick.claimed);
  keep_on(1, 3);
  EXPECT_FALSE(pool.release_claim(host, 0));  // four idle: the limit, not over it

  pick = pool.pick(host, 0);
  ASSERT_EQ(pick.engine, 0u);
  ASSERT_TRUE(pick.claimed);
  keep_on(1, 1);                             // five idle, one of them promised
  EXPECT_TRUE(pool.release_claim(host, 0));  // now one too many
  pool.closed_idle(host, 0);

  pick = pool.pick(host, 0);
  ASSERT_EQ(pick.engine, 1u);
  ASSERT_TRUE(pick.claimed);
  pool.reused(host, 1, false);                // a transfer without a claim took one
  EXPECT_TRUE(pool.keep(host, 0));            // three idle, one of them still promised
  EXPECT_FALSE(pool.release_claim(host, 1));  // its connection is gone: nothing to close
  EXPECT_FALSE(pool.keep(host, 0));
}

}  // namespace
}  // namespace morlith::upstream::curl
