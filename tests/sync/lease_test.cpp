// The sender lease on a spool-shaped key/value table.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "sync/lease.hpp"

namespace quillmere::sync::testing {
namespace {

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool = must(store::Connection::open(dir.file("spool.db")));
    must(spool.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  }
  void put(const std::string& key, const std::string& value) {
    must(spool.execute("INSERT OR REPLACE INTO kv(key,value) VALUES(?1,?2)", key, value));
  }
  test_support::TempDir dir;
  store::Connection spool;
};

TEST_F(LeaseTest, ActiveOnlyWhileTheStoredEndLiesAfterNow) {
  const std::uint64_t now = 1'800'000'000;
  EXPECT_FALSE(spool::send_lease_active(spool, now));  // no row
  struct Case {
    std::string until;
    bool active;
  };
  const std::vector<Case> cases = {
      {std::to_string(now), false},     {std::to_string(now + 1), true},
      {"+" + std::to_string(now + 1), true}, {"0", false},
      {"", false},                      {"+", false},
      {"-5", false},                    {"99999999999999999999", false},
      {"18000000000x", false},          {" 1900000000", false},
      {"18446744073709551615", true},
  };
  for (const auto& c : cases) {
    put("sending_until", c.until);
    EXPECT_EQ(spool::send_lease_active(spool, now), c.active) << "'" << c.until << "'";
  }
}

TEST_F(LeaseTest, ClaimReleaseAndAnotherHoldersLease) {
  const std::uint64_t t = 1'800'000'000;
  spool::claim_send_lease(spool, "app", 600, t);
  EXPECT_EQ(spool::kv_get(spool, "sending_by"), "app");
  EXPECT_EQ(spool::kv_get(spool, "sending_until"), std::to_string(t + 600));
  EXPECT_TRUE(spool::send_lease_active(spool, t + 599));
  EXPECT_FALSE(spool::send_lease_active(spool, t + 600));

  // Someone else's release leaves the lease alone.
  spool::release_send_lease(spool, "other");
  EXPECT_EQ(spool::kv_get(spool, "sending_until"), std::to_string(t + 600));

  // A later claim by another holder overwrites both keys; the first holder can no longer end it.
  spool::claim_send_lease(spool, "sender-2", 60, t + 10);
  EXPECT_EQ(spool::kv_get(spool, "sending_by"), "sender-2");
  EXPECT_EQ(spool::kv_get(spool, "sending_until"), std::to_string(t + 70));
  spool::release_send_lease(spool, "app");
  EXPECT_TRUE(spool::send_lease_active(spool, t + 20));
  spool::release_send_lease(spool, "sender-2");
  EXPECT_EQ(spool::kv_get(spool, "sending_until"), "0");
  EXPECT_FALSE(spool::send_lease_active(spool, t + 20));

  // The end saturates instead of wrapping round.
  spool::claim_send_lease(spool, "app", UINT64_MAX, t);
  EXPECT_EQ(spool::kv_get(spool, "sending_until"), "18446744073709551615");

  // Without a kv table every call is a silent no-op.
  auto bare = must(store::Connection::open(dir.file("bare.db")));
  spool::claim_send_lease(bare, "app", 600, t);
  EXPECT_FALSE(spool::send_lease_active(bare, t));
  spool::release_send_lease(bare, "app");
}

}  // namespace
}  // namespace quillmere::sync::testing
