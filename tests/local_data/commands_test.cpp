// Device trust and the cached key, the outbox, upkeep and settings, the hand-over slots and the
// desktop utilities, through command-probe.
#include <gtest/gtest.h>

#include <string>

#include "local_data/fixture.hpp"
#include "local_data/local_data.hpp"

namespace quillmere::local_data::test {
namespace {

// The member after `"key":` of a JSON object text, up to the next comma or brace.
std::string field(const std::string& json, const std::string& key) {
  // The opening quote is part of the search, so asking for id does not stop at opId. The first
  // match in the text wins.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  // The 3 covers the two quotes and the colon: for attempts the value starts 8 + 3 = 11 characters
  // after the match.
  at += key.size() + 3;
  // The value comes back raw, so a string keeps its quotes, and one that holds a comma or brace
  // would be cut short. With no delimiter left, the count is huge and substr stops at the end of
  // the text.
  return json.substr(at, json.find_first_of(",}", at) - at);
}

TEST(DeviceTrust, MarkerAndCachedKeyFilesAndTheOfflineUnlock) {
  CommandProbe p;
  const std::string abc = user_args("abc");
  // The file name carries the user name's bytes in hex: a, b, c are 61, 62, 63.
  fs::path marker = p.data_dir() / "trusted-616263";
  EXPECT_EQ(p.call("is_trusted", abc), "ok:false");
  EXPECT_EQ(p.call("set_trusted", R"({"username":"abc","trusted":false})"), "ok:null");
  EXPECT_EQ(p.call("set_trusted", R"({"username":"abc","trusted":true})"), "ok:null");
  // Setting trust twice must succeed and leave the same marker, just as clearing it above succeeds
  // with no marker there.
  EXPECT_EQ(p.call("set_trusted", R"({"username":"abc","trusted":true})"), "ok:null");
  EXPECT_EQ(p.call("is_trusted", abc), "ok:true");
  EXPECT_EQ(read_file(marker), "1");
  EXPECT_EQ(mode_of(marker), 0600u);

  // Nothing cached yet: the offline unlock fails with the system's text.
  EXPECT_EQ(p.call("cached_key_present", abc), "ok:false");
  EXPECT_EQ(p.call("forget_cached_key", abc), "ok:null");
  EXPECT_EQ(p.call("crypto_unlock_cached", R"({"username":"abc","passphrase":"x"})"),
            "err:No such file or directory (os error 2)");
  // Any text is cached as it is; one that is no key fails to unlock.
  EXPECT_EQ(p.call("cache_key", R"({"username":"abc","blob":""})"), "ok:null");
  // An empty blob still creates the file; it is not taken as a request to forget the key.
  EXPECT_EQ(read_file(p.data_dir() / "key-616263.asc"), "");
  EXPECT_EQ(p.call("cache_key", R"({"username":"abc","blob":"not a key"})"), "ok:null");
  EXPECT_EQ(p.call("cached_key_present", abc), "ok:true");
  EXPECT_EQ(p.call("crypto_unlock_cached", R"({"username":"abc","passphrase":"x"})"),
            "err:parse private key");
  // The file exists by now, but its text is handed out only after an unlock; the same call
  // succeeds further down.
  EXPECT_EQ(p.call("cached_key_blob", abc), "err:locked");

  ASSERT_EQ(p.call("cache_key", "{\"username\":\"abc\",\"blob\":" + q(ann().privateKeyArmored) + "}"),
            "ok:null");
  // The mode is checked after the file has been overwritten twice, so replacing a cached key must
  // keep it private to its owner.
  EXPECT_EQ(mode_of(p.data_dir() / "key-616263.asc"), 0600u);
  EXPECT_EQ(p.call("crypto_unlock_cached", R"({"username":"abc","passphrase":"wrong"})"),
            "err:wrong passphrase");
  EXPECT_EQ(p.call("crypto_is_unlocked"), "ok:false");
  // None of the failed unlocks so far may announce a change of lock state; only the successful one
  // below does.
  EXPECT_TRUE(p.events().empty());
  std::string fpr = p.call("crypto_unlock_cached",
                           "{\"username\":\"abc\",\"passphrase\":" + q(kPass) + "}");
  EXPECT_EQ(fpr, "ok:" + q(ann().fingerprint));
  EXPECT_EQ(p.events(), (std::vector<std::pair<std::string, std::string>>{
                            {"quillmere://lock-state", "false"}}));
  EXPECT_EQ(p.call("cached_key_blob", abc), "ok:" + q(ann().privateKeyArmored));
  // Once unlocked, a user without a cached key gets null, not an error.
  EXPECT_EQ(p.call("cached_key_blob", user_args("other")), "ok:null");
  // An empty user name is a name like any other.
  EXPECT_EQ(p.call("cache_key", R"({"username":"","blob":"b"})"), "ok:null");
  // The hex of an empty name is empty, which leaves nothing between the dash and the extension.
  EXPECT_TRUE(fs::exists(p.data_dir() / "key-.asc"));

  EXPECT_EQ(p.call("forget_cached_key", abc), "ok:null");
  EXPECT_EQ(p.call("cached_key_present", abc), "ok:false");
  EXPECT_EQ(p.call("set_trusted", R"({"username":"abc","trusted":false})"), "ok:null");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Outbox, QueueListCountAttemptsAndRemove) {
  CommandProbe p;
  // These three calls are made before any unlock or store_open, so they must not depend on either.
  EXPECT_EQ(p.call("sending_ready"), "ok:true");
  EXPECT_EQ(p.call("sending_done"), "ok:null");
  EXPECT_EQ(p.call("app_foreground", R"({"on":true})"), "ok:null");
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  EXPECT_EQ(p.call("store_list_outbox"), "ok:[]");

  std::string a = p.call("outbox_enqueue", R"({"kind":"move","payloadJson":"{\"id\":\"m1\"}"})");
  // The same kind and payload again must make a second row with its own opId; equal operations are
  // not merged.
  std::string b = p.call("outbox_enqueue", R"({"kind":"move","payloadJson":"{\"id\":\"m1\"}"})");
  std::string odd = p.call("outbox_enqueue", R"({"kind":"no such kind","payloadJson":"not json"})");
  for (const auto& r : {a, b, odd}) {
    ASSERT_EQ(r.size(), 3u + 34u) << r;  // "ok:" and 32 hex digits in quotes
    // The search starts at 4, past the prefix and the opening quote, so the first character that
    // is not hex must be the closing quote at 4 + 32 = 36.
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef", 4), 36u) << r;
  }
  EXPECT_NE(a, b);
  std::string list = p.call("store_list_outbox");
  // substr(3) drops the prefix but keeps the quotes, so each returned id fits in as a JSON string.
  // Rows are listed in the order they were queued.
  EXPECT_EQ(list, "ok:[{\"id\":1,\"opId\":" + a.substr(3) +
                      ",\"kind\":\"move\",\"payloadJson\":\"{\\\"id\\\":\\\"m1\\\"}\",\"attempts\":0,"
                      "\"lastAttemptAt\":null},{\"id\":2,\"opId\":" + b.substr(3) +
                      ",\"kind\":\"move\",\"payloadJson\":\"{\\\"id\\\":\\\"m1\\\"}\",\"attempts\":0,"
                      "\"lastAttemptAt\":null},{\"id\":3,\"opId\":" + odd.substr(3) +
                      ",\"kind\":\"no such kind\",\"payloadJson\":\"not json\",\"attempts\":0,"
                      "\"lastAttemptAt\":null}]");

  // Two bumps give row 2 an attempts count of 2. Bumping or removing an id that has no row, such
  // as 99, still succeeds.
  EXPECT_EQ(p.call("outbox_bump", R"({"id":2})"), "ok:null");
  EXPECT_EQ(p.call("outbox_bump", R"({"id":2})"), "ok:null");
  EXPECT_EQ(p.call("outbox_bump", R"({"id":99})"), "ok:null");
  EXPECT_EQ(p.call("outbox_remove", R"({"id":1})"), "ok:null");
  EXPECT_EQ(p.call("outbox_remove", R"({"id":99})"), "ok:null");
  EXPECT_TRUE(p.call("outbox_remove", R"({"id":"1"})").starts_with("err:invalid args `id`"));
  list = p.call("store_list_outbox");
  // The comma after the 1 keeps ids such as 10 from matching.
  EXPECT_EQ(list.find("\"id\":1,"), std::string::npos) << list;
  // With row 1 gone, row 2 comes first. The cut falls before its closing brace, so lastAttemptAt,
  // its last member, has no delimiter after it and field reads to the end.
  std::string second = list.substr(0, list.find("},{"));
  EXPECT_EQ(field(second, "attempts"), "2");
  std::string at = field(second, "lastAttemptAt");
  // Ten digits of seconds and two quotes make 12. Stopping here keeps a null from reaching stoll,
  // which would throw on it.
  ASSERT_GE(at.size(), 12u) << second;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(std::stoll(at.substr(1, at.size() - 2)) - now), 60);
}

TEST(Outbox, KindsTheInterfaceDeliversItself) {
  for (const char* k : {"compose", "board_send", "file_upload", "contact_create", "contact_update",
                        "contact_delete", "board_mark_read", "file_blob_replace"})
    EXPECT_TRUE(is_skipped_outbox_kind(k)) << k;
  // The match is exact: another case, a longer word, an empty kind or a different file operation
  // is not skipped.
  for (const char* k : {"File_upload", "file_uploads", "file_rename", "", "move"})
    EXPECT_FALSE(is_skipped_outbox_kind(k)) << k;
}

TEST(Upkeep, IntegrityRepairUsageDeletionsAndSettings) {
  CommandProbe p;
  EXPECT_EQ(p.call("persist_session"), "err:store not open");
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");

  EXPECT_EQ(p.call("store_check_integrity"),
            R"(ok:{"ok":true,"detail":"ok","orphanRows":0,"searchIndexOk":true})");
  EXPECT_EQ(p.call("store_usage"),
            R"(ok:{"fileBytes":0,"attachmentBytes":0,"messageBodyBytes":0,"boardBytes":0,)"
            R"("totalBytes":0,"retainedBytes":0,"retainedMessages":0,"retainedFiles":0})");
  // The cursor gets a value other than 0 first, so that the read after the repair proves it was
  // reset.
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"sync_cursor","value":"812"})"), "ok:null");
  EXPECT_EQ(p.call("store_repair"), "ok:0");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"sync_cursor"})"), "ok:\"0\"");

  EXPECT_EQ(p.call("store_recent_deletions"), "ok:[]");
  EXPECT_EQ(p.call("store_recent_deletions", R"({"limit":0})"), "ok:[]");
  // A zero or negative limit is accepted and gives an empty list, not an error.
  EXPECT_EQ(p.call("store_recent_deletions", R"({"limit":-1})"), "ok:[]");

  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_set", R"({"key":"theme","value":"dark"})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_set", R"({"key":"theme","value":"light"})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:\"light\"");
  // An empty value is stored as such and reads back as an empty string, distinct from the null of
  // a key never set.
  EXPECT_EQ(p.call("store_kv_set", R"({"key":"theme","value":""})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"theme"})"), "ok:\"\"");

  // The saved session cookies are the application's: the page can neither read nor plant them.
  EXPECT_EQ(p.call("persist_session"), "ok:null");
  const std::string refused = "err:refusing a key kept by the application: session";
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"session"})"), refused);
  EXPECT_EQ(p.call("store_kv_set", R"({"key":"session","value":"{}"})"), refused);
  // Only the exact spelling is reserved; with a capital it is an ordinary key that was never set.
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"Session"})"), "ok:null");
}

TEST(Handoff, AValueIsTakenOnce) {
  CommandProbe p;
  EXPECT_EQ(p.call("handoff_take", R"({"key":"compose"})"), "ok:null");
  EXPECT_EQ(p.call("handoff_set", R"({"key":"compose","json":"{\"to\":1}"})"), "ok:null");
  // A second set replaces the value still waiting, and the text is handed over as it is, without
  // having to be JSON.
  EXPECT_EQ(p.call("handoff_set", R"({"key":"compose","json":"not json {"})"), "ok:null");
  EXPECT_EQ(p.call("handoff_take", R"({"key":"compose"})"), "ok:\"not json {\"");
  EXPECT_EQ(p.call("handoff_take", R"({"key":"compose"})"), "ok:null");
  // Many windows taking at once: exactly one of them gets the value.
  EXPECT_EQ(p.call("handoff_set", R"({"key":"k","json":"v"})"), "ok:null");
  // All eight calls are sent before any reply is awaited, so they can overlap. Which one wins is
  // not fixed, hence only the number of winners is checked.
  for (int i = 1; i <= 8; ++i) p.send(i, "handoff_take", R"({"key":"k"})");
  int got = 0;
  for (int i = 1; i <= 8; ++i) got += p.wait(i) == "ok:\"v\"";
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace quillmere::local_data::test
