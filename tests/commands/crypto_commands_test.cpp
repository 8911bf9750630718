// The key commands through the dispatcher, on real keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "crypto/state.hpp"
#include "peers/gnupg_home.hpp"
#include "records/json.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

using testing::Answer;
using testing::show;
using testing::TestApp;
using testing::call;
using testing::json_str;
using testing::member;

// Sends JSON payloads to the key and share commands through the dispatcher, with a real
// CryptoState registered as the holder they work on. That state is shared by all calls of a test,
// so their order matters: a key is generated, then unlocked, and only then can texts be decrypted.
// Replies are strings starting with "ok:" or "err:", and parts of one reply are built into the
// next payload.
class CryptoApp : public TestApp {
 public:
  // Member initialisers run before the constructor's body, so crypto already points to its state
  // when it is registered.
  CryptoApp() { states().put(HolderKind::Crypto, crypto); }
  std::shared_ptr<crypto::CryptoState> crypto = std::make_shared<crypto::CryptoState>();
};

TEST(KeyCommands, GenerateUnlockEncryptDecryptLock) {
  CryptoApp app;
  std::string generated = call(app, "crypto_generate_key",
                               R"({"userId":"Ann <ann@example.org>","passphrase":"pw one"})");
  ASSERT_TRUE(generated.starts_with("ok:{\"publicKeyArmored\":")) << generated;
  // member() returns the text without its JSON quoting, so json_str() has to quote it again, line
  // breaks included, before it goes into another payload.
  std::string pub = member(generated, "publicKeyArmored");
  std::string priv = member(generated, "privateKeyArmored");
  std::string fpr = member(generated, "fingerprint");
  ASSERT_EQ(fpr.size(), 40u);

  // Generating a key does not unlock it. "x" is no message, yet the answer is "locked", so the
  // lock is checked before the armored text is judged.
  EXPECT_EQ(call(app, "crypto_decrypt_text", R"({"armored":"x"})"), "err:locked");
  EXPECT_EQ(
      call(app, "crypto_unlock", "{\"blob\":" + json_str(priv) + ",\"passphrase\":\"wrong\"}"),
      "err:wrong passphrase");
  // The failed attempt above must leave the state locked.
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
  // Only "ok:" is cut off. The JSON quotes and escapes stay, so armored goes into the payloads
  // below as it is; json_str() would quote it twice.
  std::string armored = enc.substr(3);
  EXPECT_EQ(call(app, "crypto_decrypt_text", "{\"armored\":" + armored + "}"), "ok:\"héllo\"");
  // The signature is "good" because the message was encrypted with sign set, and the key that
  // signed is the unlocked one whose public half is given as the signer.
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
  // The share and version must be those generated just above, s1 and 3, since that is the key
  // being wrapped for the member.
  std::string wrapped = call(app, "share_wrap",
                             "{\"shareId\":\"s1\",\"version\":3,\"kind\":\"folder\",\"member\":"
                             "\"bob\",\"memberPublicKeyArmored\":" +
                                 json_str(pub) + ",\"signer\":\"ann\"}");
  EXPECT_TRUE(wrapped.starts_with("ok:\"-----BEGIN PGP MESSAGE-----")) << wrapped;
  // Several other keys are missing here as well, but version comes before them and its refusal
  // decides.
  EXPECT_EQ(call(app, "share_wrap", R"({"shareId":"s1","version":-3})"),
            "err:invalid args `version` for command `share_wrap`: invalid value: integer `-3`, "
            "expected u32");

  EXPECT_EQ(call(app, "crypto_lock", R"({"auto":true})"), "ok:null");
  // The same message was decrypted before the lock, so the refusal is due to the lock alone. The
  // share keys become unreachable with it.
  EXPECT_EQ(call(app, "crypto_decrypt_text", "{\"armored\":" + armored + "}"), "err:locked");
  EXPECT_EQ(call(app, "share_fingerprints", "{}"), "err:locked");
  EXPECT_EQ(call(app, "crypto_matches_account", "{\"publicKeyArmored\":" + json_str(pub) + "}"),
            "err:locked");
  // One event for the successful unlock and one for the lock, in that order. The attempt with the
  // wrong passphrase sent none.
  EXPECT_EQ(app.events(),
            (std::vector<std::pair<std::string, std::string>>{{"quillmere://lock-state", "false"},
                                                              {"quillmere://lock-state", "true"}}));
}

// A message body that unpacks far beyond anything shown: 32 MiB of one letter, compressed by gpg
// to a few KiB. With the reader's limit both body commands refuse it with that limit's text and
// without holding the plaintext; without one (every other caller), the 600 MiB limit holds as
// before. Both run as tasks, off the window's thread.
TEST(KeyCommands, ABodyBombIsRefusedWithinTheCallersLimit) {
  CryptoApp app;
  std::string generated =
      call(app, "crypto_generate_key", R"({"userId":"Ann <ann@example.org>","passphrase":"pw"})");
  ASSERT_TRUE(generated.starts_with("ok:")) << generated;
  std::string pub = member(generated, "publicKeyArmored");
  std::string fpr = member(generated, "fingerprint");
  ASSERT_TRUE(call(app, "crypto_unlock",
                   "{\"blob\":" + json_str(member(generated, "privateKeyArmored")) +
                       ",\"passphrase\":\"pw\"}")
                  .starts_with("ok:"));

  quillmere::testing::GnupgHome gpg;
  ASSERT_EQ(gpg.gpg({"--import"}, pub).status, 0);
  const std::size_t plain_size = 32u << 20;
  // The key was only just imported and has no trust set, so without the "always" model gpg would
  // not encrypt to it unattended.
  auto made = gpg.gpg({"--armor", "--trust-model", "always", "--recipient", fpr, "--compress-algo",
                       "zlib", "-z", "9", "--encrypt"},
                      std::string(plain_size, 'a'));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bomb = json_str(made.out);
  // Makes sure the message really is a bomb: 33,554,432 bytes of plaintext in less than 65,536,
  // more than 512 to 1.
  EXPECT_LT(made.out.size(), 64u * 1024);

  for (const char* name : {"crypto_decrypt_text", "crypto_decrypt_text_verified"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name)->mode, Mode::Task);
    const std::string signers = std::string_view(name).ends_with("verified")
                                    ? ",\"signers\":[" + json_str(pub) + "]"
                                    : std::string();
    // The object is left open on purpose; each suffix below adds its limit, if it has one, and the
    // closing brace.
    const std::string head = "{\"armored\":" + bomb + signers;
    EXPECT_EQ(call(app, name, head + ",\"limitMib\":16}"),
              "err:decrypted output exceeds 16 MiB and was refused (possible decompression bomb)");
    // A limit that the body fits in, a limit beyond 600 (which is 600), and none at all.
    for (const char* limit :
         {",\"limitMib\":32}", ",\"limitMib\":100000}", "}", ",\"limitMib\":null}"}) {
      // 32 MiB is exactly the size of the plaintext, so that case also shows that a body equal to
      // the limit is accepted.
      std::string r = call(app, name, head + limit);
      EXPECT_TRUE(r.starts_with("ok:")) << limit << " " << r.substr(0, 200);
      // The reply holds the whole plaintext plus "ok:" and the quotes, so it must be longer than
      // the plaintext; a body cut short would fail.
      EXPECT_GT(r.size(), plain_size) << limit;
    }
  }
}

}  // namespace
}  // namespace quillmere::commands
