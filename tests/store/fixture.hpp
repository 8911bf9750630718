// Shared set-up for the store's tests: stores on disk in a private directory, opened for real,
// and stores laid out at an older schema version.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/helpers.hpp"
#include "store/accounts.hpp"
#include "store/db.hpp"
#include "store/detail/migrations.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "store/detail/schema.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::store::testing {

inline std::vector<std::uint8_t> test_key(std::uint8_t fill = 0x5a) {
  std::vector<std::uint8_t> k(kStoreKeySize);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// The ids of the messages a listing returned, in its order; a failed listing fails the test and
// gives none.
inline std::vector<std::string> ids_of(const Result<std::vector<MessageRow>>& rows) {
  std::vector<std::string> out;
  if (!rows) {
    ADD_FAILURE() << rows.error().chain();
    return out;
  }
  for (const auto& r : *rows) out.push_back(r.id);
  return out;
}

// A connection keyed with the test key but none of the open sequence: for laying out fixtures
// and looking at a store from outside.
inline Connection raw_open(const std::string& path, std::uint8_t fill = 0x5a) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c) << c.error().chain();
  auto k = c->exec("PRAGMA key = \"x'" + base::hex_encode(test_key(fill)) + "'\";");
  EXPECT_TRUE(k) << k.error().chain();
  return std::move(*c);
}

// A store laid out at `version` (14 to 31) the way a client of that version left it.
inline void make_store_at(const std::string& path, std::int64_t version) {
  auto db = raw_open(path);
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL;"));
  ASSERT_TRUE(db.exec(kBaselineSchema));
  ASSERT_TRUE(db.exec("PRAGMA user_version = 14;"));
  auto list = migrations().first(static_cast<std::size_t>(version - kBaselineVersion));
  auto reached = run_migrations(db, list);
  ASSERT_TRUE(reached) << reached.error().chain();
  ASSERT_EQ(*reached, version);
}

inline std::int64_t count(Connection& db, const std::string& sql) {
  auto n = db.query_int64(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().chain();
  return n.value_or(-1);
}

inline std::optional<std::string> text_of(Connection& db, const std::string& sql) {
  auto v = db.query_optional(sql, [](Statement& s) { return s.opt_text(0); });
  EXPECT_TRUE(v) << sql << ": " << v.error().chain();
  if (!v || !*v) return std::nullopt;
  return **v;
}

// An opened, current store in a private directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("user.db");
    auto c = open(path_, test_key());
    ASSERT_TRUE(c) << c.error().chain();
    db_ = std::move(*c);
    // As the store-opening command does before handing the store out.
    auto own = ensure_own_mailbox(db_);
    ASSERT_TRUE(own) << own.error().chain();
  }

  // A message row with the columns that matter to a test; the rest take their defaults.
  void add_message(const std::string& id, const std::string& account, const std::string& folder,
                   const std::string& received_at, const std::string& subject = "subject",
                   const std::string& body = "", bool is_read = false) {
    auto r = db_.execute(
        "INSERT INTO messages(id, account_id, folder_id, received_at, is_read, from_email,"
        " subject, body_plaintext) VALUES(?1, ?2, ?3, ?4, ?5, 'a@example.org', ?6, ?7)",
        id, account, folder, received_at, is_read, subject, body);
    ASSERT_TRUE(r) << r.error().chain();
  }
  void add_account(const std::string& id, const std::string& kind = "quillmere") {
    auto r =
        db_.execute("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?1,'',?2)", id, kind);
    ASSERT_TRUE(r) << r.error().chain();
  }
  void add_folder(const std::string& id, const std::string& account, const std::string& glyph,
                  const std::string& kind = "system", std::int64_t position = 0) {
    auto r = db_.execute(
        "INSERT INTO folders(id,account_id,name,glyph,kind,position) VALUES(?1,?2,?1,?3,?4,?5)", id,
        account, glyph, kind, position);
    ASSERT_TRUE(r) << r.error().chain();
  }
  std::int64_t count(const std::string& sql) { return testing::count(db_, sql); }
  std::optional<std::string> text_of(const std::string& sql) { return testing::text_of(db_, sql); }

  test_support::TempDir dir_;
  std::string path_;
  Connection db_;
};

}  // namespace quillmere::store::testing
