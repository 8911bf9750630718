// The pull against the fake service over HTTPS on loopback, into a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fixture.hpp"
#include "net/request.hpp"
#include "records/record.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "crypto/pgp_content.hpp"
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

// Every row of the tables a pull writes, as text, in a fixed order; the times a tombstone
// stamps (the clock's, with fractions of a second) as <now>.
std::vector<std::string> dump(store::Connection& db) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+\+00:00)");
  std::vector<std::string> out;
  for (const char* sql : {"SELECT * FROM messages ORDER BY id", "SELECT * FROM kv ORDER BY key",
                          "SELECT what, detail FROM deletion_log ORDER BY what, detail"}) {
    auto rows = must(db.query_all(sql, [](store::Statement& s) -> Result<std::string> {
      std::string row;
      for (int c = 0; c < s.column_count(); ++c) {
        if (s.column_type(c) == store::ValueType::Integer)
          row += std::to_string(QM_TRY(s.int64(c)));
        else
          row += std::regex_replace(QM_TRY(s.opt_text(c)).value_or("<null>"), stamp, "<now>");
        row += "|";
      }
      return row;
    }));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

TEST_F(PullTest, PagesWrittenWhileTheNextAreOpenedStoreWhatOnePageAtATimeStores) {
  // Many small pages (each written while the next is fetched and opened), with every kind of
  // change a page holds: repeated ids across pages, drafts and others tombstoned, messages
  // without a mailbox, of a locked account, whose headers do not open or do not read.
  store.add_account("a2");
  store.add_account("shut", 1);
  service.routes.set_page_size(7);
  for (int i = 0; i < 60; ++i) {
    std::string id = "m" + std::to_string(i % 45);
    auto m = change(id, i % 5 == 0 ? "a2" : "a1", i % 3 ? "Inbox" : i % 2 ? "Sent" : "Drafts",
                    "subject " + std::to_string(i));
    if (i % 11 == 3) m.mailboxId.reset();
    if (i % 13 == 4) m.mailboxId = "shut";
    if (i % 17 == 5) m.headersBlob = "-----BEGIN PGP MESSAGE-----\n\nbad\n-----END PGP MESSAGE-----\n";
    if (i % 19 == 6) m.headersBlob = seal(R"({"to": 5})");
    service.routes.add_change(records::write(m));
    if (i % 9 == 8) service.routes.add_tombstone("m" + std::to_string(i / 2));
  }
  ::testing::internal::CaptureStderr();
  auto sum = must(pull());
  std::string pulled_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sum.changes, 60u);
  EXPECT_EQ(sum.tombstones, 6u);

  // The same pages applied one after the other by the one-page step, into a store of its own.
  TestStore reference;
  reference.add_account("a1");
  reference.add_account("a2");
  reference.add_account("shut", 1);
  auto key = unlocked_user();
  std::int64_t cursor = 0;
  ::testing::internal::CaptureStderr();
  for (int pages = 0; pages < 100; ++pages) {
    net::HttpRequest req{"GET", service.base() + "/api/sync/changes?since=" + std::to_string(cursor),
                         {}, std::nullopt};
    auto resp = must(net::send_api_request(*service.client, req, std::nullopt));
    auto page = must(records::parse_delta_response(resp.body));
    if (records::is_last_page(page)) break;
    must(apply_delta(reference.db(), key, page));
    cursor = page.nextSeq;
  }
  std::string reference_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump(store.db()), dump(reference.db()));
  EXPECT_EQ(pulled_lines, reference_lines);
  EXPECT_NE(pulled_lines.find("header decrypt failed"), std::string::npos) << pulled_lines;
  EXPECT_NE(pulled_lines.find("header parse failed"), std::string::npos) << pulled_lines;
  EXPECT_GT(store.count("SELECT count(*) FROM messages"), 30);
}

// Sealed headers that unpack far beyond any real header (ten of them, as a hostile service
// could send in one page, opened side by side) are refused at 1 MiB each and skipped with the
// usual line; the other mail of the page, a large real header among it, is stored.
TEST_F(PullTest, HeaderBombsAreRefusedAndTheRestOfThePageStored) {
  const std::string bomb = quillmere::testing::armored_content(
      quillmere::testing::deflated(quillmere::testing::literal(std::string(32 << 20, '\0'))),
      {user_key().publicKeyArmored});
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto sealed_subject = [](std::size_t n) {
    return seal(R"({"from":[{"email":"ann@example.org"}],"subject":")" + std::string(n, 's') +
                "\"}");
  };
  for (int i = 0; i < 10; ++i) {
    auto m = change("bomb" + std::to_string(i), "a1", "Inbox", "");
    m.headersBlob = bomb;
    service.routes.add_change(records::write(m));
  }
  feed("plain", "a real subject");
  auto large = change("large", "a1", "Inbox", "");
  large.headersBlob = sealed_subject(900 * 1024);
  service.routes.add_change(records::write(large));
  auto over = change("over", "a1", "Inbox", "");
  over.headersBlob = sealed_subject((1 << 20) + 1);
  service.routes.add_change(records::write(over));

  ::testing::internal::CaptureStderr();
  auto sum = must(pull());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sum.changes, 13u);
  const std::string refused =
      " (header decrypt failed: decrypted output exceeds 1 MiB and was refused (possible "
      "decompression bomb))\n";
  for (const char* id : {"bomb0", "bomb9", "over"})
    EXPECT_NE(lines.find(std::string("sync: skipping message ") + id + refused), std::string::npos)
        << lines;
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id LIKE 'bomb%' OR id = 'over'"), 0);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE subject = 'a real subject'"), 1);
  EXPECT_EQ(store.count("SELECT length(subject) FROM messages WHERE id = 'large'"), 900 * 1024);
  EXPECT_EQ(store.kv("sync_cursor"), "13");
}

TEST_F(PullTest, AStatementFailingInALaterPageKeepsThePagesBeforeIt) {
  service.routes.set_page_size(3);
  for (int i = 1; i <= 12; ++i) feed("m" + std::to_string(i));
  // The third page's second message cannot be written.
  must(store.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'm8'"
                       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  auto r = pull();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("refused by test"), std::string::npos) << r.error().chain();
  EXPECT_EQ(store.kv("sync_cursor"), "6");
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 6);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id IN ('m7','m9')"), 0);
  // The pull ended at the failing page, though the next one was asked for while it was written.
  EXPECT_FALSE(store.db().in_transaction());

  must(store.db().exec("DROP TRIGGER refuse"));
  auto sum = must(pull());
  EXPECT_EQ(sum.changes, 6u);
  EXPECT_EQ(store.kv("sync_cursor"), "12");
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 12);
}

// A pull of large pages writes with the store's bulk settings and puts the usual ones back,
// also when a page fails; a pull of small pages (an ordinary sync pass) leaves the usual ones
// (and the warm page cache) alone.
TEST_F(PullTest, LargePagesWriteWithBulkSettingsUntilThePullEnds) {
  auto settings = [&] {
    std::string out;
    must(store.access()([&](store::Connection& db) -> Result<void> {
      out = std::to_string(QM_TRY(db.query_int64("PRAGMA cache_size"))) + " " +
            std::to_string(QM_TRY(db.query_int64("PRAGMA wal_autocheckpoint")));
      return {};
    }));
    return out;
  };
  const std::string usual = "-" + std::to_string(store::kPageCacheKiB) + " " +
                            std::to_string(store::kCheckpointPages);
  const std::string bulk = "-" + std::to_string(store::kBulkPageCacheKiB) + " " +
                           std::to_string(store::kBulkCheckpointPages);
  ASSERT_EQ(settings(), usual);
  std::vector<std::string> seen;
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    // By the third request the first page has been written (the second is being written).
    if (r.path == "/api/sync/changes") seen.push_back(settings());
    return std::nullopt;
  };

  service.routes.set_page_size(40);
  for (int i = 0; i < 120; ++i) feed("s" + std::to_string(i));
  must(pull());
  EXPECT_EQ(seen, std::vector<std::string>(4, usual));
  EXPECT_EQ(settings(), usual);

  seen.clear();
  service.routes.set_page_size(150);
  for (int i = 0; i < 450; ++i) feed("b" + std::to_string(i));
  must(store.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'b400'"
                       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  ASSERT_FALSE(pull());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[2], bulk);
  EXPECT_EQ(settings(), usual);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id LIKE 'b%'"), 300);
}

// A pull into a store without messages writes its rows with fast secure delete (the pages the
// search index frees are not overwritten with zeros); its tombstones, and the rows of a pull
// into a store that has messages, go with the store's own setting.
TEST_F(PullTest, OnlyAFirstFillWritesItsRowsWithFastSecureDelete) {
  must(store.db().exec(
      "CREATE TEMP TABLE seen(what TEXT, setting INTEGER);"
      "CREATE TEMP TRIGGER seen_insert AFTER INSERT ON main.messages BEGIN"
      " INSERT INTO seen SELECT 'insert ' || new.id, secure_delete FROM pragma_secure_delete; END;"
      "CREATE TEMP TRIGGER seen_delete AFTER DELETE ON main.messages BEGIN"
      " INSERT INTO seen SELECT 'delete ' || old.id, secure_delete FROM pragma_secure_delete; "
      "END;"));
  auto seen = [&] {
    return must(store.db().query_all("SELECT what || ' ' || setting FROM seen ORDER BY rowid",
                                     [](store::Statement& s) { return s.text(0); }));
  };
  service.routes.set_page_size(2);
  service.routes.add_change(records::write(change("d1", "a1", "Drafts")));
  feed("i1");
  service.routes.add_tombstone("d1");
  must(pull());
  EXPECT_EQ(seen(), (std::vector<std::string>{"insert d1 2", "insert i1 2", "delete d1 1"}));
  EXPECT_EQ(store.count("PRAGMA secure_delete"), 1);

  must(store.db().exec("DELETE FROM seen"));
  feed("i2");
  must(pull());
  EXPECT_EQ(seen(), std::vector<std::string>{"insert i2 1"});
}

TEST_F(PullTest, ACursorResetWhileAPageIsWrittenIsFollowed) {
  service.routes.set_page_size(2);
  for (int i = 1; i <= 4; ++i) feed("m" + std::to_string(i));
  auto access = store.access();
  int asked = 0;
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    // Asked for the second page: once the first is written, another command resets the
    // cursor before the second is applied.
    if (r.path != "/api/sync/changes" || ++asked != 2) return std::nullopt;
    bool reset = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !reset && std::chrono::steady_clock::now() < until;) {
      must(access([&](store::Connection& db) -> Result<void> {
        auto n = must(db.query_int64("SELECT count(*) FROM kv WHERE key='sync_cursor' AND value='2'"));
        if (n == 1) {
          must(db.execute("UPDATE kv SET value='0' WHERE key='sync_cursor'"));
          reset = true;
        }
        return {};
      }));
      if (!reset) std::this_thread::yield();
    }
    EXPECT_TRUE(reset);
    return std::nullopt;
  };
  auto sum = must(pull());
  EXPECT_EQ((std::vector<std::string>{"0", "2", "0", "2", "4"}), service.routes.asked_since());
  EXPECT_EQ(sum.changes, 6u);
  EXPECT_EQ(store.kv("sync_cursor"), "4");
}

TEST_F(PullTest, APageOpenedBeforeAnAccountWasLockedIsNotWritten) {
  store.add_account("a2");
  records::DeltaResponse page;
  page.changes = {change("m1", "a1", "Inbox"), change("m2", "a2", "Inbox")};
  page.nextSeq = 5;
  auto key = unlocked_user();
  auto opened = open_headers(key, page, must(store::locked_accounts(store.db())));
  must(store.db().execute("UPDATE accounts SET locked=1 WHERE id='a2'"));
  EXPECT_FALSE(must(store_opened(store.db(), page, opened)));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(store.kv("sync_cursor"), std::nullopt);
  EXPECT_FALSE(store.db().in_transaction());
  // Opened again for the accounts as they are now, it writes the unlocked account's message.
  opened = open_headers(key, page, must(store::locked_accounts(store.db())));
  EXPECT_TRUE(must(store_opened(store.db(), page, opened)));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='m1'"), 1);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='m2'"), 0);
  EXPECT_EQ(store.kv("sync_cursor"), "5");
}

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

// A service whose feed never ends: each page one change further on.
TEST_F(PullTest, AFeedThatNeverEndsEndsThePullWithinItsBudgetAndTheNextGoesOn) {
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/sync/changes") return std::nullopt;
    auto next = std::to_string(std::stoll(r.query_param("since")) + 1);
    return fakes::Reply::json(
        200, R"({"changes":[)" + records::write(change("m" + next, "a1", "Inbox", "s")) +
                 R"(],"tombstones":[],"nextSeq":)" + next + "}");
  };
  auto pull_with = [&](PullBudget budget) {
    return sync_pull(Holders{*crypto, store.access(), no_connection()}, *service.client, nullptr,
                     budget);
  };
  // By pages: exactly the budget is applied, and the next pull starts where it stopped.
  auto first = must(pull_with({.pages = 7, .time = std::chrono::hours(1)}));
  EXPECT_EQ(first.changes, 7u);
  EXPECT_EQ(store.kv("sync_cursor"), "7");
  auto second = must(pull_with({.pages = 3, .time = std::chrono::hours(1)}));
  EXPECT_EQ(second.changes, 3u);
  EXPECT_EQ(store.kv("sync_cursor"), "10");
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 10);
  // By time: the pull ends by itself, with every page it counted stored.
  auto timed = must(pull_with({.pages = 1'000'000, .time = std::chrono::milliseconds(300)}));
  EXPECT_GT(timed.changes, 0u);
  EXPECT_EQ(store.kv("sync_cursor"), std::to_string(10 + timed.changes));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 10 + static_cast<int>(timed.changes));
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
