// The store guard across every command that works on the store, through command-probe.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commands/table.hpp"
#include "local_data/fixture.hpp"

namespace quillmere::local_data::test {
namespace {

using commands::ArgKind;

// Records a single record argument needs to be read at all.
const std::map<std::string_view, std::string> kRecordSamples = {
    {"BoardRow", R"({"id":"b1","state":"active","createdAt":"1","membersJson":"[]","unread":0})"},
    {"BoardMessageRow",
     R"({"id":"m1","boardId":"b1","sender":"s","date":"d","body":"","createdAt":"1",)"
     R"("attachmentsJson":"[]","sigStatus":"none","mine":false,"isRead":false})"},
    {"ExternalAccountInput",
     R"({"label":"l","email":"e@example.org","protocol":"imap","inHost":"h","inPort":993,)"
     R"("inSecurity":"tls","inUsername":"u","inPassword":"p","smtpHost":"h","smtpPort":465,)"
     R"("smtpSecurity":"tls","smtpUsername":"u","smtpPassword":"p"})"},
    {"UploadMeta", R"({"url":"https://x/api/files","csrf":"c","headersBlob":"h","sizeBytes":1})"},
    {"BlobReplaceMeta", R"({"url":"https://x/api/files/f","csrf":"c","sizeBytes":1})"},
};

// Arguments a body checks before it looks at the store, given valid values.
std::string valid_value(std::string_view command, std::string_view key) {
  if (command == "store_set_external_key" && key == "privateKey")
    return q(ann().privateKeyArmored);
  if (command == "store_set_external_key" && key == "passphrase") return q(kPass);
  if (command == "store_encrypt_insert_upload" && key == "recipients")
    return "[" + q(ann().publicKeyArmored) + "]";
  return {};
}

// Plausible arguments for a command, read from its declaration; paths point at `chosen`.
std::string sample_args(const commands::CommandInfo& info, const std::string& chosen) {
  std::string out = "{";
  for (const auto& a : info.args) {
    if (a.optional) continue;
    std::string v = valid_value(info.name, a.key);
    if (!v.empty()) {
      out += (out.size() > 1 ? "," : "") + q(a.key) + ":" + v;
      continue;
    }
    switch (a.kind) {
      case ArgKind::Text:
        v = a.key == "path" ? q(chosen) : a.key.ends_with("B64") ? "\"\"" : "\"x\"";
        break;
      case ArgKind::Bool: v = "false"; break;
      case ArgKind::I64:
      case ArgKind::U16:
      case ArgKind::U32:
      case ArgKind::U64: v = "1"; break;
      case ArgKind::TextList:
      case ArgKind::ByteList:
      case ArgKind::RecordList: v = "[]"; break;
      case ArgKind::Record: {
        auto it = kRecordSamples.find(a.record);
        v = it != kRecordSamples.end() ? it->second : "{}";
        break;
      }
      default: continue;  // holders, the application and the window are not sent
    }
    if (out.size() > 1) out += ",";
    out += q(a.key) + ":" + v;
  }
  return out + "}";
}

// The local data commands that work on the open store (aside from those that open or close it
// and the two that answer fixed values), and the tasks that reach the store through the
// application. store_fetch_file_content is left out: it asks the service before it looks at
// the store, and this test stays off the network.
bool uses_store(const commands::CommandInfo& info) {
  for (std::string_view n : {"store_open", "sign_out", "wipe_account", "set_aside_account",
                             "sending_ready", "store_reorganise", "store_fetch_file_content"})
    if (info.name == n) return false;
  for (std::string_view n : {"store_file_decrypt_to_path", "http_upload_file_from_store",
                             "http_blob_replace_from_store"})
    if (info.name == n) return true;
  if (info.owner != commands::Owner::LocalData && info.owner != commands::Owner::Dispatcher)
    return false;
  for (const auto& a : info.args)
    if (a.kind == ArgKind::Holder && a.holder == commands::HolderKind::Store) return true;
  return false;
}

// Calls every such command; answers "{name}: {reply}" for each that did not say "store not
// open" (commands still without a body are passed over).
std::vector<std::string> not_guarded(CommandProbe& p, const std::string& chosen, int& checked) {
  std::vector<std::string> wrong;
  checked = 0;
  for (const auto& info : commands::command_table()) {
    if (!uses_store(info)) continue;
    std::string r = p.call(info.name, sample_args(info, chosen));
    if (r.find("is not available in this build") != std::string::npos) continue;
    ++checked;
    if (r != "err:store not open") wrong.push_back(std::string(info.name) + ": " + r);
  }
  return wrong;
}

TEST(StoreGuard, EveryStoreCommandAnswersStoreNotOpenBeforeOpeningAndAfterSignOut) {
  CommandProbe p;
  // A file that can be read: a command that reads its file before the store gets that far.
  fs::path chosen = p.home() / "chosen.bin";
  write_file(chosen, "abc");
  ASSERT_EQ(p.choose("save", {chosen.string()}), "ok:null");
  ASSERT_EQ(p.choose("open", {chosen.string()}), "ok:null");
  int before = 0, after = 0;
  EXPECT_EQ(not_guarded(p, chosen.string(), before), std::vector<std::string>{});
  EXPECT_GE(before, 13);

  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:")) << "unlock";
  ASSERT_EQ(p.call("store_open", user_args("ann")), "ok:null");
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"theme","value":"dark"})"), "ok:null");
  // The share keys work on the same holder (no wraps: nothing held, nothing pinned).
  EXPECT_EQ(p.call("share_load", R"({"wraps":[]})"), "ok:[]");
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(p.call("share_load", R"({"wraps":[]})"), "err:locked");
  EXPECT_EQ(not_guarded(p, chosen.string(), after), std::vector<std::string>{});
  EXPECT_EQ(after, before);
  // The fixed answers hold with or without a store.
  EXPECT_EQ(p.call("sending_ready"), "ok:true");
  EXPECT_EQ(p.call("store_reorganise", user_args("ann")),
            "err:Only the iPhone reorganises its local copy.");
  EXPECT_EQ(p.call("store_layout"), "ok:\"none\"");
  EXPECT_EQ(read_file(chosen), "abc");  // no command wrote to it
}

// The probe hands a call's arguments on as written, as the window's bridge does, so the
// whole-number rule shows: a number written with a fraction or an exponent is floating point for
// every integer argument, whatever its value.
TEST(ProbeArguments, NumbersReachTheCommandAsWritten) {
  CommandProbe p;
  const std::pair<const char*, const char*> cases[] = {
      {"5", "err:store not open"},
      {"5.0", "floating point `5.0`"},
      {"5e0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
  };
  for (const auto& [limit, answer] : cases) {
    std::string r = p.call("store_search_messages", std::string(R"({"query":"x","limit":)") + limit + "}");
    EXPECT_NE(r.find(answer), std::string::npos) << limit << ": " << r;
  }
}

}  // namespace
}  // namespace quillmere::local_data::test
