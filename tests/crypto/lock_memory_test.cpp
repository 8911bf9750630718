// After a lock, no private value of any key of the session is left anywhere in the process: the
// real commands run in command-probe, and this test reads the whole of its writable memory
// (heap, stacks, every anonymous mapping) through /proc, as a core dump would hold it.
//
// What this cannot see, and what stays in the application: the window's own copy of a call's
// text. A passphrase the page sends (crypto_unlock, crypto_unlock_cached) arrives as a string of
// the web view's script engine in the application process; the bridge wipes every copy it makes,
// but the engine's string and the message buffers it came in are allocated and freed by WebKit's
// own allocator, outside the wiping heap, and stay until WebKit reuses that memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/detail/rnp_util.hpp"
#include "records/record.hpp"
#include "records/sharing.hpp"
#include "support/memory_scan.hpp"
#include "support/must.hpp"
#include "support/probe_client.hpp"

namespace quillmere::crypto::test {
namespace {

using test_support::must;
using namespace detail;

struct Needle {
  std::string what;
  Bytes bytes;
};

// The secret values (the MPI of every secret key packet) of an armoured private key, with the
// keys' protection taken off by the passphrase in this process only.
std::vector<Bytes> secret_values(const std::string& armored, const std::string& passphrase) {
  auto ffi = must(new_ffi());
  auto primary = must(import_single(ffi.get(), as_bytes(armored)));
  for (const auto& k : keys_of(ffi.get(), primary.get()))
    if (key_is_protected(k.get())) {
      EXPECT_EQ(rnp_key_unprotect(k.get(), passphrase.c_str()), 0u);
    }
  auto plain = must(export_secret(primary.get(), RNP_KEY_EXPORT_SUBKEYS));
  std::vector<Bytes> out;
  for (const auto& p : must(split_packets(plain.view()))) {
    if (p.tag != tag::secret_key && p.tag != tag::secret_subkey) continue;
    ByteView body = plain.view().subspan(p.first_body, p.body_len);
    std::size_t at = must(public_body_length(body));
    EXPECT_EQ(body[at], 0) << "protection left on";
    std::size_t len = ((static_cast<std::size_t>(body[at + 1]) << 8 | body[at + 2]) + 7) / 8;
    out.emplace_back(body.begin() + at + 3, body.begin() + at + 3 + len);
  }
  EXPECT_FALSE(out.empty());
  return out;
}

// Each value as stored (big-endian) and reversed (the native order of Curve25519), 20 bytes
// from its middle so that a dropped leading zero does not hide it.
void add_needles(std::vector<Needle>& out, const std::string& what, const std::vector<Bytes>& vals) {
  int i = 0;
  for (const auto& v : vals) {
    ASSERT_GE(v.size(), 28u);
    Bytes window(v.begin() + 4, v.begin() + 24);
    Bytes reversed(v.rbegin() + 4, v.rbegin() + 24);
    out.push_back({what + " key " + std::to_string(i), window});
    out.push_back({what + " key " + std::to_string(i) + " (reversed)", reversed});
    ++i;
  }
}

// The needles found in the writable memory of process pid, by name.
std::vector<std::string> found_in_process(pid_t pid, const std::vector<Needle>& needles) {
  std::vector<test_support::MemoryNeedle> search;
  for (const auto& n : needles) search.push_back({n.what, {n.bytes.begin(), n.bytes.end()}});
  auto scan = test_support::find_in_memory(pid, search);
  EXPECT_TRUE(scan.readable) << "cannot read the probe's memory";
  EXPECT_GT(scan.scanned, 1u << 20);
  std::vector<std::string> out;
  for (const auto& n : needles)
    if (std::any_of(scan.hits.begin(), scan.hits.end(), [&](const auto& h) { return h.what == n.what; }))
      out.push_back(n.what);
  return out;
}

std::string ok_value(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("ok:")) << reply.substr(0, 300);
  return reply.starts_with("ok:") ? reply.substr(3) : std::string();
}

std::string q(std::string_view s) { return testing::CommandProbe::quote(s); }

GeneratedKey generated(testing::CommandProbe& p, const std::string& uid, const std::string& pass) {
  p.send(1, "crypto_generate_key", "{\"userId\":" + q(uid) + ",\"passphrase\":" + q(pass) + "}");
  return must(records::read_text<GeneratedKey>(ok_value(p.wait(1))));
}

TEST(LockMemory, NoKeySecretOrPassphraseIsLeftInTheProcessAfterLock) {
  const std::string pass = "lock-test passphrase 5b1e";
  const std::string pass2 = "second generated key passphrase 9c2d";
  testing::CommandProbe p;
  const GeneratedKey user = generated(p, "Lock Test <lock@example.org>", pass);

  ASSERT_EQ(p.call("cache_key", "{\"username\":\"lt\",\"blob\":" + q(user.privateKeyArmored) + "}"),
            "ok:null");
  ok_value(p.call("crypto_unlock", "{\"blob\":" + q(user.privateKeyArmored) +
                                       ",\"passphrase\":" + q(pass) + "}"));
  const std::string pub = q(user.publicKeyArmored);
  // Signed encryption, then decryption with the signature checked.
  std::string signed_msg = ok_value(p.call(
      "crypto_encrypt", "{\"recipients\":[" + pub +
                            "],\"plaintext\":\"hello\",\"isBinary\":false,\"sign\":true,"
                            "\"wildcard\":false}"));
  EXPECT_EQ(p.call("crypto_decrypt_text_verified",
                   "{\"armored\":" + signed_msg + ",\"signers\":[" + pub + "]}"),
            "ok:{\"text\":\"hello\",\"sig\":\"good\"}");
  std::string binary = ok_value(p.call(
      "crypto_encrypt_binary_b64", "{\"plaintextB64\":\"AAECAwQ=\",\"recipients\":[" + pub + "]}"));
  EXPECT_EQ(p.call("crypto_decrypt_binary_b64", "{\"ciphertextB64\":" + binary + "}"),
            "ok:\"AAECAwQ=\"");
  ok_value(p.call("crypto_sign_detached", R"({"content":"a line\nanother"})"));
  // A share key wrapped to ourselves, and opened again from its wrap.
  std::string share_pub = ok_value(p.call("share_generate_key", R"({"shareId":"s1","version":1})"));
  auto share = must(records::read_text<records::ShareKeyPublic>(share_pub));
  std::string wrap = ok_value(p.call(
      "share_wrap", "{\"shareId\":\"s1\",\"version\":1,\"kind\":\"share\",\"member\":\"lt\","
                    "\"memberPublicKeyArmored\":" + pub + ",\"signer\":\"lt\"}"));
  std::string load = ok_value(p.call(
      "share_load", "{\"wraps\":[{\"shareId\":\"s1\",\"version\":1,\"kind\":\"share\","
                    "\"ownerUsername\":\"lt\",\"signerUsername\":\"lt\",\"signerPublicKeyArmored\":" +
                        pub + ",\"shareFingerprint\":" + q(share.fingerprint) + ",\"wrapped\":" +
                        wrap + "}]}"));
  EXPECT_NE(load.find("\"ok\":true"), std::string::npos) << load;

  // What the probe must not keep: the user's keys, the share key and both passphrases.
  std::vector<Needle> needles;
  add_needles(needles, "user", secret_values(user.privateKeyArmored, pass));
  {
    UnlockedKey self = must(unlock_private_key(user.privateKeyArmored, base::SecretString(pass)));
    auto body = must(records::parse_wrap_body(
        must(decrypt_text(self, must(records::read_text<std::string>(wrap))))));
    add_needles(needles, "share", secret_values(std::string(body.privateKey.view()), ""));
  }
  needles.push_back({"passphrase", Bytes(pass.begin(), pass.end())});
  // While unlocked the keys are there to be found: the search sees what it looks for.
  auto held = found_in_process(p.pid(), needles);
  EXPECT_TRUE(std::find(held.begin(), held.end(), "user key 2") != held.end() ||
              std::find(held.begin(), held.end(), "user key 2 (reversed)") != held.end())
      << "the held encryption key was not found while unlocked";

  ASSERT_EQ(p.call("crypto_lock"), "ok:null");
  ok_value(p.call("crypto_unlock_cached", "{\"username\":\"lt\",\"passphrase\":" + q(pass) + "}"));
  EXPECT_EQ(p.call("crypto_decrypt_text_verified",
                   "{\"armored\":" + signed_msg + ",\"signers\":[" + pub + "]}"),
            "ok:{\"text\":\"hello\",\"sig\":\"good\"}");
  const GeneratedKey second = generated(p, "Second <second@example.org>", pass2);
  ASSERT_EQ(p.call("crypto_lock"), "ok:null");

  add_needles(needles, "generated", secret_values(second.privateKeyArmored, pass2));
  needles.push_back({"second passphrase", Bytes(pass2.begin(), pass2.end())});
  std::string left;
  for (const auto& what : found_in_process(p.pid(), needles)) left += what + "; ";
  EXPECT_EQ(left, "") << "found in the probe's memory after lock";
}

}  // namespace
}  // namespace quillmere::crypto::test
