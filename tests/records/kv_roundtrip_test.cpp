// Stored records through a real SQLCipher file: written, kept under their key/value keys (and
// the accounts table's share_json column), reopened with the key and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "records/drive.hpp"
#include "records/mail.hpp"
#include "records/results.hpp"
#include "sqlite3.h"
#include "support/must.hpp"

namespace quillmere::records::testing {
namespace {

class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    exec("PRAGMA key = 'records-test-key'");
    exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, share_json TEXT)");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  bool put(const std::string& key, const std::string& value) {
    return run("INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2",
               key, value);
  }
  std::optional<std::string> get(const std::string& key) {
    return query("SELECT value FROM kv WHERE key=?1", key);
  }
  bool put_share(const std::string& id, const std::optional<std::string>& share) {
    return run(
        "INSERT INTO accounts(id,share_json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
        "share_json=?2",
        id, share);
  }
  std::optional<std::string> share(const std::string& id) {
    return query("SELECT share_json FROM accounts WHERE id=?1", id);
  }

 private:
  using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
  Stmt prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    return Stmt(s, sqlite3_finalize);
  }
  static void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v)
      sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(s, i);
  }
  bool run(const char* sql, const std::string& a, const std::optional<std::string>& b) {
    auto s = prepare(sql);
    if (!s) return false;
    bind(s.get(), 1, a);
    bind(s.get(), 2, b);
    return sqlite3_step(s.get()) == SQLITE_DONE;
  }
  std::optional<std::string> query(const char* sql, const std::string& key) {
    auto s = prepare(sql);
    if (!s) return std::nullopt;
    bind(s.get(), 1, key);
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL)
      return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
  }

  sqlite3* db_ = nullptr;
};

class KvRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "store.db").string(); }
  std::filesystem::path dir_;
};

TEST_F(KvRoundTrip, DriveValuesSurviveReopen) {
  std::vector<Activity> activity = {
      {"f1", "a \"b\".txt", "queued", "", "2024-01-02T03:04:05.678Z"},
      {"f2", "c\xC3\xA9.odt", "failed", "disk full", "2024-01-02T03:04:06.000Z"}};
  std::vector<OpenFile> notice = {{"/home/u/Drive/a.odt", "soffice.bin"}};
  StringPairList promotions = {{"local:1", "f9"}};
  IdNumberList uploads = {{"f9", 4}, {"f2", -1}};
  SavedInodes inodes;
  inodes.next = 7;
  inodes.map = {{"d:root", 1}, {"f:f9", 2}};
  inodes.disk = {{2, 4}};
  NumberSet on_disk = {2, 5};
  {
    Db db(path());
    ASSERT_TRUE(db.put(std::string(kDriveFolders), write(std::vector<std::string>{"d1", "d2"})));
    ASSERT_TRUE(db.put(std::string(kDriveActivity), write(activity)));
    ASSERT_TRUE(db.put(std::string(kDriveNotice), write(notice)));
    ASSERT_TRUE(db.put(std::string(kDrivePromotions), write(promotions)));
    ASSERT_TRUE(db.put(std::string(kDriveUploads), write(uploads)));
    ASSERT_TRUE(db.put(std::string(kDriveInodes), write(inodes)));
    ASSERT_TRUE(db.put(std::string(kDriveOnDisk), write(on_disk)));
    // Taking a value clears it with the empty text, which reads as absent.
    ASSERT_TRUE(db.put(std::string(kDriveNotice), ""));
  }
  {
    // The file on disk is encrypted: no plain database header, no plain value.
    std::ifstream f(path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
    EXPECT_EQ(bytes.find("soffice"), std::string::npos);
  }
  Db db(path());
  EXPECT_EQ(parse_json_string_list(must(db.get(std::string(kDriveFolders)))).value(),
            (std::vector<std::string>{"d1", "d2"}));
  auto a = parse_json_activity_list(*db.get(std::string(kDriveActivity)));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(write(*a), write(activity));
  EXPECT_TRUE(read_or_empty<std::vector<OpenFile>>(db.get(std::string(kDriveNotice))).empty());
  EXPECT_EQ(parse_json_string_pair_list(must(db.get(std::string(kDrivePromotions)))).value(),
            promotions);
  EXPECT_EQ(parse_json_id_number_list(must(db.get(std::string(kDriveUploads)))).value(), uploads);
  auto i = parse_saved_inodes(*db.get(std::string(kDriveInodes)));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->next, 7u);
  EXPECT_EQ(i->map, inodes.map);
  EXPECT_EQ(i->disk, inodes.disk);
  EXPECT_EQ(parse_json_number_set(must(db.get(std::string(kDriveOnDisk)))).value(), on_disk);
}

TEST_F(KvRoundTrip, ShareColumnAndKeepSpec) {
  AccountShare share{
      "s1", 3, "ab12",
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxjM\n-----END PGP PUBLIC KEY BLOCK-----\n"};
  KeepSpec keep{false, {"f1"}, {"d1", "d2"}, {"d1"}, true};
  {
    Db db(path());
    ASSERT_TRUE(db.put_share("a1", write(share)));
    ASSERT_TRUE(db.put_share("a2", std::nullopt));
    ASSERT_TRUE(db.put_share("a3", "{\"id\":\"s\"}"));
    ASSERT_TRUE(db.put(std::string(kKeepKey), write(keep)));
  }
  Db db(path());
  auto back = account_share_or_none(db.share("a1"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(write(*back), write(share));
  EXPECT_FALSE(account_share_or_none(db.share("a2")).has_value());
  EXPECT_FALSE(account_share_or_none(db.share("a3")).has_value());
  EXPECT_EQ(must(db.get(std::string(kKeepKey))),
            R"({"all":false,"files":["f1"],"folders":["d1","d2"],"scan":["d1"],"scanRoot":true})");
}

}  // namespace
}  // namespace quillmere::records::testing
