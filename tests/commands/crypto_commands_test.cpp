// The key commands through the dispatcher, on real keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "crypto/state.hpp"
#include "records/json.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

using testing::Answer;
using testing::show;
using testing::TestApp;
using testing::call;

class CryptoApp : public TestApp {
 public:
  CryptoApp() { states().put(HolderKind::Crypto, crypto); }
  std::shared_ptr<crypto::CryptoState> crypto = std::make_shared<crypto::CryptoState>();
};

std::string json_str(std::string_view s) {
  std::string out;
  records::write_string(s, out);
  return out;
}

// The string member under key of a JSON object reply ("ok:{...}").
std::string member(const std::string& reply, std::string_view key) {
  auto v = records::parse_value(std::string_view(reply).substr(3));
  if (!v || !v->find(key) || !v->find(key)->string()) return {};
  return *v->find(key)->string();
}

TEST(KeyCommands, GenerateUnlockEncryptDecryptLock) {
  CryptoApp app;
  std::string generated = call(app, "crypto_generate_key",
                               R"({"userId":"Ann <ann@example.org>","passphrase":"pw one"})");
  ASSERT_TRUE(generated.starts_with("ok:{\"publicKeyArmored\":")) << generated;
  std::string pub = member(generated, "publicKeyArmored");
  std::string priv = member(generated, "privateKeyArmored");
  std::string fpr = member(generated, "fingerprint");
  ASSERT_EQ(fpr.size(), 40u);

  EXPECT_EQ(call(app, "crypto_decrypt_text", R"({"armored":"x"})"), "err:locked");
  EXPECT_EQ(
      call(app, "crypto_unlock", "{\"blob\":" + json_str(priv) + ",\"passphrase\":\"wrong\"}"),
      "err:wrong passphrase");
  EXPECT_EQ(call(app, "crypto_is_unlocked", "{}"), "ok:false");
  EXPECT_EQ(
      call(app, "crypto_unlock", "{\"blob\":" + json_str(priv) + ",\"passphrase\":\"pw one\"}"),
      "ok:" + json_str(fpr));
  EXPECT_EQ(call(app, "crypto_is_unlocked", "{}"), "ok:true");
  EXPECT_EQ(call(app, "crypto_matches_account", "{\"publicKeyArmored\":" + json_str(pub) + "}"),
            "ok:true");

  std::string enc = call(app, "crypto_encrypt",
                         "{\"plaintext\":\"héllo\",\"isBinary\":false,\"recipients\":[" +
                             json_str(pub) + "],\"sign\":true,\"wildcard\":false}");
  ASSERT_TRUE(enc.starts_with("ok:\"-----BEGIN PGP MESSAGE-----")) << enc;
  std::string armored = enc.substr(3);
  EXPECT_EQ(call(app, "crypto_decrypt_text", "{\"armored\":" + armored + "}"), "ok:\"héllo\"");
  EXPECT_EQ(call(app, "crypto_decrypt_text_verified",
                 "{\"armored\":" + armored + ",\"signers\":[" + json_str(pub) + "]}"),
            R"(ok:{"text":"héllo","sig":"good"})");

  std::string info = call(app, "crypto_parse_public_key", "{\"armored\":" + json_str(pub) + "}");
  EXPECT_NE(info.find("\"userIds\":[\"Ann <ann@example.org>\"]"), std::string::npos) << info;
  EXPECT_NE(info.find("\"isPrivate\":false"), std::string::npos) << info;

  // Share keys are held with the unlocked key.
  std::string share = call(app, "share_generate_key", R"({"shareId":"s1","version":3})");
  ASSERT_TRUE(share.starts_with("ok:{\"publicKeyArmored\":")) << share;
  EXPECT_EQ(member(share, "fingerprint").size(), 40u);
  EXPECT_TRUE(call(app, "share_fingerprints", "{}").starts_with("ok:["));
  std::string wrapped = call(app, "share_wrap",
                             "{\"shareId\":\"s1\",\"version\":3,\"kind\":\"folder\",\"member\":"
                             "\"bob\",\"memberPublicKeyArmored\":" +
                                 json_str(pub) + ",\"signer\":\"ann\"}");
  EXPECT_TRUE(wrapped.starts_with("ok:\"-----BEGIN PGP MESSAGE-----")) << wrapped;
  EXPECT_EQ(call(app, "share_wrap", R"({"shareId":"s1","version":-3})"),
            "err:invalid args `version` for command `share_wrap`: invalid value: integer `-3`, "
            "expected u32");

  EXPECT_EQ(call(app, "crypto_lock", R"({"auto":true})"), "ok:null");
  EXPECT_EQ(call(app, "crypto_decrypt_text", "{\"armored\":" + armored + "}"), "err:locked");
  EXPECT_EQ(call(app, "share_fingerprints", "{}"), "err:locked");
  EXPECT_EQ(call(app, "crypto_matches_account", "{\"publicKeyArmored\":" + json_str(pub) + "}"),
            "err:locked");
  EXPECT_EQ(app.events(),
            (std::vector<std::pair<std::string, std::string>>{{"quillmere://lock-state", "false"},
                                                              {"quillmere://lock-state", "true"}}));
}

}  // namespace
}  // namespace quillmere::commands
