// The pull against the fake service over HTTPS on loopback, into a real store.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "records/record.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync::testing {
namespace {

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_account("a1");
    crypto = unlocked_state();
  }
  Result<records::PullSummary> pull() {
    return sync_pull(Holders{*crypto, store.access(), no_connection()}, *service.client);
  }
  void feed(const std::string& id, const std::string& subject = "hello") {
    service.routes.add_change(records::write(change(id, "a1", "Inbox", subject)));
  }
  std::vector<fakes::Request> requests(const std::string& path) {
    std::vector<fakes::Request> out;
    for (auto& r : service.svc.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  TestStore store;
  Service service;
  std::unique_ptr<crypto::CryptoState> crypto;
};

TEST_F(PullTest, PagesUntilAnEmptyOneAndAnswersTheSums) {
  // Nothing new: zeros, and the cursor is not written.
  EXPECT_EQ(records::write(must(pull())), R"({"changes":0,"tombstones":0})");
  EXPECT_EQ(store.kv("sync_cursor"), std::nullopt);

  service.routes.set_page_size(2);
  feed("m1");
  feed("m2");
  feed("m3");
  service.routes.add_tombstone("m1");
  feed("m4");
  service.routes.add_tombstone("gone");
  auto sum = must(pull());
  EXPECT_EQ(sum.changes, 4u);
  EXPECT_EQ(sum.tombstones, 2u);
  EXPECT_EQ(store.kv("sync_cursor"), "6");
  EXPECT_EQ((std::vector<std::string>{"0", "0", "2", "4", "6"}), service.routes.asked_since());
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE account_id='a1'"), 4);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='m1' AND server_purged_at IS NOT NULL"), 1);
  auto r = requests("/api/sync/changes").back();
  EXPECT_EQ(r.header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(r.method, "GET");
}

TEST_F(PullTest, AFailingPageKeepsTheEarlierPagesAndTheNextRunGoesOn) {
  service.routes.set_page_size(2);
  for (int i = 1; i <= 6; ++i) feed("m" + std::to_string(i));
  int asked = 0;
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/sync/changes" && ++asked == 3) return fakes::Reply::json(503, "{}");
    return std::nullopt;
  };
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "sync delta returned 503");
  EXPECT_EQ(store.kv("sync_cursor"), "4");
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 4);

  // A body that is not a page fails with the reader's text, leaving the cursor.
  asked = 0;
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/sync/changes") return fakes::Reply::json(200, R"({"changes":[],"nextSeq":9})");
    return std::nullopt;
  };
  r = pull();
  ASSERT_FALSE(r);
  EXPECT_NE(error_text(r.error()).find("missing field `tombstones`"), std::string::npos)
      << error_text(r.error());
  // A success status other than 200 is a failure too.
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/sync/changes") return fakes::Reply::json(204, "");
    return std::nullopt;
  };
  r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "sync delta returned 204");

  service.routes.intercept = nullptr;
  auto sum = must(pull());
  EXPECT_EQ(sum.changes, 2u);
  EXPECT_EQ(store.kv("sync_cursor"), "6");
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 6);
}

TEST_F(PullTest, ASharesOnlyPageRefreshesTheShareKeysAndMovesTheCursor) {
  service.routes.set_page_size(1);
  service.routes.add_share_change("s1");
  feed("m1");
  // The share-key wraps are not served here: the refresh fails, which only gets logged.
  auto sum = must(pull());
  EXPECT_EQ(sum.changes, 1u);
  EXPECT_EQ(store.kv("sync_cursor"), "2");
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), service.routes.asked_since());
  EXPECT_FALSE(requests("/api/shares/keys").empty());
}

TEST_F(PullTest, StoredCursorTextsThatDoNotReadStartFromZero) {
  // A store with mail keeps its cursor (an empty store would start over on its own).
  feed("m1");
  must(pull());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "0"}, {"", "0"}, {"+", "0"}, {"-", "0"}, {"12345678901234567890", "0"},
      {"9223372036854775808", "0"}, {"1 ", "0"}, {"-5", "-5"}, {"+7", "7"}, {"007", "7"},
  };
  for (const auto& [text, since] : cases) {
    must(store.db().execute("UPDATE kv SET value=?1 WHERE key='sync_cursor'", text));
    auto before = service.routes.asked_since().size();
    auto sum = must(pull());
    auto asked = service.routes.asked_since();
    ASSERT_GT(asked.size(), before);
    EXPECT_EQ(asked[before], since) << "'" << text << "'";
    (void)sum;
    // Put the cursor past the feed again for the next case.
    must(store.db().execute("UPDATE kv SET value='1' WHERE key='sync_cursor'"));
  }
}

TEST_F(PullTest, APageThatDoesNotMoveTheCursorEndsThePull) {
  must(store.db().execute("INSERT INTO kv(key,value) VALUES('sync_cursor','0')"));
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/sync/changes") return std::nullopt;
    return fakes::Reply::json(200, R"({"changes":[],"tombstones":[{"id":"x"}],"nextSeq":)" +
                                       r.query_param("since") + "}");
  };
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), stalled_cursor_text(0));
  EXPECT_EQ(requests("/api/sync/changes").size(), 1u);
}

TEST_F(PullTest, LockedKeyAndClosedStore) {
  service.routes.add_share_change("s1");
  feed("m1");
  crypto->wipe();
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "locked");
  EXPECT_FALSE(requests("/api/shares/keys").empty());  // the refresh ran first
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(store.kv("sync_cursor"), std::nullopt);

  store.close();
  r = pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "store not open");
}

}  // namespace
}  // namespace quillmere::sync::testing
