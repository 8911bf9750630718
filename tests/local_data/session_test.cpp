// Opening a user's store, the per-user files and their key file, and closing an account:
// real SQLCipher stores and RNP keys through command-probe, GnuPG reading the key file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "local_data/fixture.hpp"
#include "peers/gnupg_home.hpp"

namespace quillmere::local_data::test {
namespace {

const char* kDb = "quillmere-616263.db";
const char* kKey = "store-616263.key";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The names in dir that carry a set-aside suffix, and the suffixes they carry.
std::set<std::string> set_aside_suffixes(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& n : names_in(dir))
    if (auto at = n.find(".set-aside-"); at != std::string::npos) out.insert(n.substr(at));
  return out;
}

// A probe with Ann's key unlocked and the store of "abc" open, its theme set to "dark".
void open_abc(CommandProbe& p, const crypto::GeneratedKey& key = ann()) {
  ASSERT_TRUE(unlock(p, key).starts_with("ok:\""));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
}

TEST(StoreOpen, FirstOpenMakesPrivateFilesAndAKeyFileThatGpgOpens) {
  CommandProbe p;
  EXPECT_EQ(p.call("store_open", user_args("abc")), "err:locked");
  open_abc(p);
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"theme","value":"dark"})"), "ok:null");

  fs::path dir = p.data_dir();
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* f : {kDb, kKey}) {
    ASSERT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  std::string armored = read_file(dir / kKey);
  EXPECT_TRUE(armored.starts_with("-----BEGIN PGP MESSAGE-----")) << armored;
  EXPECT_NE(read_file(p.log_dir() / "app.log").find("store opened"), std::string::npos);

  // The account's owner can read the store key with any OpenPGP tool: 32 bytes.
  quillmere::testing::GnupgHome gpg;
  auto imported = gpg.gpg_with_passphrase(kPass, {"--import"}, ann().privateKeyArmored);
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto opened = gpg.gpg_with_passphrase(kPass, {"--decrypt"}, armored);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out.size(), 32u);

  // Signing out keeps the files; the same account key opens the same store again.
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  open_abc(p);
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:\"dark\"");
  EXPECT_EQ(read_file(dir / kKey), armored);
  // A second open while open replaces the connection and still reads the same store.
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:\"dark\"");
  EXPECT_TRUE(set_aside_suffixes(dir).empty());
}

TEST(StoreOpen, AStoreThisKeyCannotOpenIsSetAsideNotDeleted) {
  CommandProbe p;
  open_abc(p);
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"theme","value":"dark"})"), "ok:null");
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  fs::path dir = p.data_dir();
  std::string old_key_file = read_file(dir / kKey);

  // Another account key cannot open the key file: the old store is kept under other names and
  // a new, empty one opens beside it.
  open_abc(p, ben());
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:null");
  auto suffixes = set_aside_suffixes(dir);
  ASSERT_EQ(suffixes.size(), 1u) << ::testing::PrintToString(names_in(dir));
  std::string sfx = *suffixes.begin();
  EXPECT_EQ(read_file(dir / (std::string(kKey) + sfx)), old_key_file);
  EXPECT_TRUE(fs::exists(dir / (std::string(kDb) + sfx)));
  EXPECT_NE(read_file(dir / kKey), old_key_file);
  ASSERT_EQ(p.call("sign_out"), "ok:null");

  // Put back, the set-aside store opens with its own key and still holds the user's data.
  for (const auto& n : names_in(dir))
    if (n.find(".set-aside-") == std::string::npos && n.find("616263") != std::string::npos)
      fs::remove_all(dir / n);
  for (const auto& n : names_in(dir))
    if (auto at = n.find(sfx); at != std::string::npos) fs::rename(dir / n, dir / n.substr(0, at));
  open_abc(p);
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:\"dark\"");
}

TEST(StoreOpen, UnusableKeyFilesStartAFreshStoreBesideTheOldOne) {
  CommandProbe p;
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  fs::path dir = p.data_dir();
  quillmere::testing::GnupgHome gpg;
  ASSERT_EQ(gpg.gpg({"--import"}, ann().publicKeyArmored).status, 0);
  auto encrypted_to_ann = [&](std::size_t n) {
    auto r = gpg.gpg({"--armor", "--trust-model", "always", "--encrypt", "-r", "ann@example.org"},
                     std::string(n, 'k'));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  struct Case {
    const char* what;
    std::string key_file;  // empty: no key file at all
  };
  const Case cases[] = {
      {"not OpenPGP", "this is not a key file"},
      {"31 bytes", encrypted_to_ann(31)},
      {"33 bytes", encrypted_to_ann(33)},
      {"no key file beside the database", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
    ASSERT_EQ(p.call("store_kv_set", R"({"key":"mark","value":"old"})"), "ok:null");
    ASSERT_EQ(p.call("outbox_enqueue", R"({"kind":"compose","payloadJson":"{}"})").size(), 37u);
    p.call("sign_out");
    ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
    auto before = set_aside_suffixes(dir).size();
    if (c.key_file.empty())
      fs::remove(dir / kKey);
    else
      write_file(dir / kKey, c.key_file);
    ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
    EXPECT_EQ(p.call("store_kv_get", R"({"key":"mark"})"), "ok:null");
    EXPECT_EQ(p.call("store_list_outbox"), "ok:[]");
    EXPECT_EQ(set_aside_suffixes(dir).size(), before + 1);
  }
  // Nothing was deleted: each old database is still there under its own suffix.
  std::size_t dbs = 0;
  for (const auto& n : names_in(dir))
    if (n.starts_with(std::string(kDb) + ".set-aside-")) ++dbs;
  EXPECT_EQ(dbs, std::size(cases));
}

TEST(CloseAccount, SignOutWipeAndSetAsideEmptyTheHoldersAndHandleTheFiles) {
  CommandProbe p;
  fs::path dir = p.data_dir();
  auto prepare = [&] {
    open_abc(p);
    ASSERT_EQ(p.call("set_trusted", R"({"username":"abc","trusted":true})"), "ok:null");
    ASSERT_EQ(p.call("cache_key", R"({"username":"abc","blob":"armored key"})"), "ok:null");
    fs::create_directories(dir / "quillmere-616263.blobs");
    write_file(dir / "quillmere-616263.blobs" / "f1.pgp", "content");
    write_file(dir / "spool-616263.db", "spool");
  };
  prepare();
  p.clear_events();
  // Signing out twice: both close everything and both tell the windows.
  EXPECT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(p.events(), (std::vector<std::pair<std::string, std::string>>{
                            {"quillmere://lock-state", "true"}, {"quillmere://lock-state", "true"}}));
  EXPECT_EQ(p.call("crypto_is_unlocked"), "ok:false");
  EXPECT_TRUE(fs::exists(dir / kDb));

  // Setting aside moves every file of the user with one suffix, the content folder with them.
  prepare();
  EXPECT_EQ(p.call("set_aside_account", user_args("abc")), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"x"})"), "err:store not open");
  EXPECT_EQ(p.call("crypto_is_unlocked"), "ok:false");
  auto sfx = set_aside_suffixes(dir);
  ASSERT_EQ(sfx.size(), 1u) << ::testing::PrintToString(names_in(dir));
  for (std::string n : {kDb, kKey, "key-616263.asc", "trusted-616263", "quillmere-616263.blobs"})
    EXPECT_TRUE(fs::exists(dir / (n + *sfx.begin()))) << n;
  EXPECT_EQ(read_file(dir / ("quillmere-616263.blobs" + *sfx.begin()) / "f1.pgp"), "content");
  EXPECT_FALSE(fs::exists(dir / "spool-616263.db"));
  EXPECT_EQ(p.call("is_trusted", user_args("abc")), "ok:false");

  // Wiping removes the user's files and content, every copy of them set aside before (here by
  // set_aside_account above and by an open whose key could not read the key file), and only
  // this user's.
  prepare();
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  open_abc(p, ben());
  ASSERT_EQ(set_aside_suffixes(dir).size(), 2u) << ::testing::PrintToString(names_in(dir));
  write_file(dir / "quillmere-646566.db.set-aside-7", "another user's");
  write_file(dir / "quillmere-616263.db.set-aside-7.old", "not a copy this system made");
  EXPECT_EQ(p.call("wipe_account", user_args("abc")), "ok:null");
  EXPECT_EQ(p.call("crypto_is_unlocked"), "ok:false");
  EXPECT_EQ(p.call("store_list_outbox"), "err:store not open");
  std::set<std::string> left;
  for (const auto& n : names_in(dir))
    if (n.find("616263") != std::string::npos || n.find("646566") != std::string::npos)
      left.insert(n);
  EXPECT_EQ(left, (std::set<std::string>{"quillmere-646566.db.set-aside-7",
                                         "quillmere-616263.db.set-aside-7.old"}));
  // Revoked too.
  open_abc(p);
  ASSERT_EQ(p.call("set_aside_account", user_args("abc")), "ok:null");
  EXPECT_EQ(p.call("wipe_account", R"({"username":"abc","revoked":true})"), "ok:null");
  for (const auto& n : names_in(dir))
    EXPECT_TRUE(n.find("616263") == std::string::npos || n.ends_with(".old")) << n;
  EXPECT_EQ(p.call("is_trusted", user_args("abc")), "ok:false");
  EXPECT_EQ(p.call("cached_key_present", user_args("abc")), "ok:false");
  // A user with no files here: nothing to do.
  EXPECT_EQ(p.call("wipe_account", R"({"username":"nobody","revoked":true})"), "ok:null");
  EXPECT_EQ(p.call("wipe_account", R"({"username":"nobody","revoked":false})"), "ok:null");

  std::string log = read_file(p.log_dir() / "app.log");
  for (const char* line : {"wipe account revoked=None", "wipe account revoked=Some(true)",
                           "wipe account revoked=Some(false)"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace quillmere::local_data::test
