// Key holder and key life cycle: generation, unlocking, re-protection and the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "base/log.hpp"
#include "crypto/commands.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// The `width` characters after every occurrence of marker.
std::vector<std::string> after(const std::string& hay, const std::string& marker,
                               std::size_t width) {
  std::vector<std::string> out;
  for (auto pos = hay.find(marker); pos != std::string::npos; pos = hay.find(marker, pos + 1))
    out.push_back(hay.substr(pos + marker.size(), width));
  return out;
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(GeneratedKey, HasTheExactShapeGnupgSees) {
  const auto& key = alice();
  auto dump = gpg_out(peer().gpg({"--list-packets"}, key.privateKeyArmored));

  // Three secret keys, each under its own salt with AES-256, SHA-1 check, iterated SHA-256.
  EXPECT_EQ(count(dump, ":secret key packet:"), 1u);
  EXPECT_EQ(count(dump, ":secret sub key packet:"), 2u);
  EXPECT_EQ(count(dump, "iter+salt S2K, algo: 9, SHA1 protection, hash: 8"), 3u);
  EXPECT_EQ(count(dump, "protect count: 65011712 (255)"), 3u);
  auto salt_list = after(dump, "salt: ", 16);
  std::set<std::string> salts(salt_list.begin(), salt_list.end());
  EXPECT_EQ(salts.size(), 3u);

  // Algorithms, flags and the one user id.
  EXPECT_EQ(count(dump, "version 4, algo 22,"), 2u);  // Ed25519 primary and signing subkey
  EXPECT_EQ(count(dump, "version 4, algo 18,"), 1u);  // Curve25519 encryption subkey
  EXPECT_EQ(count(dump, ":user ID packet:"), 1u);
  EXPECT_NE(dump.find(":user ID packet: \"Alice <alice@example.org>\""), std::string::npos);
  EXPECT_EQ(after(dump, "key flags: ", 2), (std::vector<std::string>{"01", "02", "04"}));

  // No expiry anywhere, and created a minute ago.
  EXPECT_EQ(dump.find("key expires"), std::string::npos);
  EXPECT_EQ(dump.find("subpkt 9 "), std::string::npos);
  auto stamps = after(dump, "version 4, algo 22, created ", 10);
  ASSERT_FALSE(stamps.empty());
  auto created = std::stoll(stamps[0]);
  EXPECT_GE(created, now() - 600);
  EXPECT_LE(created, now() - 59);

  // GnuPG accepts every self-signature we made (flags restated by us included).
  testing::GnupgHome home;
  ASSERT_EQ(home.gpg({"--import"}, key.publicKeyArmored).status, 0);
  auto sigs = gpg_out(home.gpg({"--check-signatures", key.fingerprint}));
  EXPECT_EQ(count(sigs, "sig!"), 3u) << sigs;
  EXPECT_EQ(sigs.find("sig-"), std::string::npos);

  // Both armoured forms give back the same key.
  auto pub = crypto_parse_public_key(key.publicKeyArmored);
  auto sec = crypto_parse_public_key(key.privateKeyArmored);
  ASSERT_TRUE(pub && sec);
  EXPECT_EQ(pub->fingerprint, key.fingerprint);
  EXPECT_EQ(sec->fingerprint, key.fingerprint);
  EXPECT_FALSE(pub->isPrivate);
  EXPECT_TRUE(sec->isPrivate);
  EXPECT_TRUE(pub->canEncrypt);
  EXPECT_EQ(pub->userIds, std::vector<std::string>{"Alice <alice@example.org>"});
  EXPECT_EQ(key.fingerprint.size(), 40u);
  EXPECT_EQ(key.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key.publicKeyArmored.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  EXPECT_NE(key.privateKeyArmored.find("BEGIN PGP PRIVATE KEY BLOCK"), std::string::npos);
}

// A copy of Alice's key whose encryption subkey's secret is replaced by the one from `other`.
std::string with_encryption_subkey_from(const std::string& armored_other) {
  auto base = detail::dearmor(detail::as_bytes(alice().privateKeyArmored));
  auto other = detail::dearmor(detail::as_bytes(armored_other));
  EXPECT_TRUE(base && other);
  auto bp = detail::split_packets(*base);
  auto op = detail::split_packets(*other);
  auto last_subkey = [](const std::vector<detail::PacketRef>& ps) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < ps.size(); ++i)
      if (ps[i].tag == detail::tag::secret_subkey) at = i;
    return at;
  };
  const auto& b = (*bp)[last_subkey(*bp)];
  const auto& o = (*op)[last_subkey(*op)];
  Bytes out(base->begin(), base->begin() + static_cast<std::ptrdiff_t>(b.start));
  out.insert(out.end(), other->begin() + static_cast<std::ptrdiff_t>(o.start),
             other->begin() + static_cast<std::ptrdiff_t>(o.end));
  out.insert(out.end(), base->begin() + static_cast<std::ptrdiff_t>(b.end), base->end());
  return *detail::enarmor(out, "secret key");
}

TEST(Inspect, UserIdsAreRepairedAsUtf8AndEachIdOfTheKeyIsListed) {
  // GnuPG keeps a user id's bytes as given. Each invalid sequence becomes one U+FFFD (a lead
  // byte whose next byte cannot follow it is a sequence of its own); two ids that differ only in
  // their invalid bytes are both listed.
  auto k = make_peer_key("Bad\xF0\x80\x80 <bad@example.org>", "cert,sign", {});
  for (const char* uid : {"Ren\xE9 <bad@example.org>", "Ren\xE8 <bad@example.org>",
                          "Cut\xE2\x82 <bad@example.org>"})
    ASSERT_EQ(peer().gpg({"--passphrase", "", "--quick-add-uid", k.fpr, uid}).status, 0);
  auto info = must(crypto_parse_public_key(peer().gpg({"--armor", "--export", k.fpr}).out));
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_EQ(info.userIds, (std::vector<std::string>{"Bad" + bad + bad + bad + " <bad@example.org>",
                                                      "Ren" + bad + " <bad@example.org>",
                                                      "Ren" + bad + " <bad@example.org>",
                                                      "Cut" + bad + " <bad@example.org>"}));
}

TEST(Unlock, AnswersTheExactTextForEachFault) {
  const std::string pass = kAlicePass;
  const auto& key = alice();
  auto subkeys_only = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--armor", "--export-secret-subkeys", bob_fingerprint()}));
  struct Case {
    std::string name, armored, passphrase, error;
  } cases[] = {
      {"public key", key.publicKeyArmored, pass, "not a private key"},
      {"garbage", "hello world", pass, "parse private key"},
      {"empty", "", pass, "parse private key"},
      {"two keys", key.privateKeyArmored + bob_secret(), pass, "parse private key"},
      {"truncated", key.privateKeyArmored.substr(0, key.privateKeyArmored.size() / 2), pass,
       "parse private key"},
      {"wrong passphrase", key.privateKeyArmored, "not it", "wrong passphrase"},
      {"primary without secret", subkeys_only, kBobPass, "primary key has no secret material"},
      {"no protection at all", carol().sec, "", "wrong passphrase"},
      {"no protection, any passphrase", carol().sec, "anything", "wrong passphrase"},
  };
  for (const auto& c : cases) {
    auto r = unlock_private_key(c.armored, base::SecretString(c.passphrase));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
  }
}

TEST(Unlock, KeepsOnlyDecryptionKeysThatDecrypt) {
  // Alice's own key: the one transport subkey.
  const auto& alice_key = alice_unlocked();
  ASSERT_EQ(alice_key.decryption_keys.size(), 1u);
  EXPECT_EQ(alice_key.cert.fingerprint(), alice().fingerprint);
  EXPECT_EQ(recipient_keys(alice_key.cert),
            std::vector<std::string>{alice_key.decryption_keys[0].fingerprint});

  // A gpg-made key unlocks with its passphrase.
  auto bob = unlock_private_key(bob_secret(), base::SecretString(kBobPass));
  ASSERT_TRUE(bob) << bob.error().chain();
  EXPECT_EQ(bob->cert.fingerprint(), bob_fingerprint());
  EXPECT_EQ(bob->decryption_keys.size(), 1u);

  // An encryption subkey under another passphrase is left out, and so cannot decrypt.
  auto other = rewrap_private_key(alice().privateKeyArmored, base::SecretString(kAlicePass),
                                  base::SecretString("another"));
  ASSERT_TRUE(other);
  auto mixed =
      unlock_private_key(with_encryption_subkey_from(*other), base::SecretString(kAlicePass));
  ASSERT_TRUE(mixed) << mixed.error().chain();
  EXPECT_TRUE(mixed->decryption_keys.empty());
  auto msg = encrypt_for_recipients(nullptr, bytes_of("hi"), false, {alice().publicKeyArmored},
                                    false, false);
  ASSERT_TRUE(msg);
  auto d = decrypt_text(*mixed, *msg);
  ASSERT_FALSE(d);
  EXPECT_EQ(error_text(d.error()), "start decryptor");
  EXPECT_TRUE(decrypt_text(alice_unlocked(), *msg));
}

// The unprotected share-like key with its encryption subkey's flags changed, and with the
// primary key (and, when asked, the subkey) protected by `pass`.
std::string variant_of_share_key(std::uint8_t subkey_flags, bool protect_subkey,
                                 const std::string& pass) {
  auto bin = detail::dearmor(detail::as_bytes(share_peer_key().sec));
  EXPECT_TRUE(bin);
  auto restated = detail::restate_flags(*bin, {0, 0}, {0x0C, subkey_flags});
  EXPECT_TRUE(restated) << restated.error().chain();
  auto ffi = detail::new_ffi();
  EXPECT_TRUE(detail::import_trusted(ffi->get(), restated->view()));
  auto primary = detail::locate(ffi->get(), share_peer_key().fpr);
  auto keys = detail::keys_of(ffi->get(), primary->get());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i == 0 || protect_subkey) {
      EXPECT_EQ(rnp_key_protect(keys[i].get(), pass.c_str(), "AES256", "CFB", "SHA256", 1024),
                RNP_SUCCESS);
    }
  return *detail::export_armored(primary->get(), true);
}

TEST(Unlock, DecryptionKeysFollowTheFlagsAndTheirProtection) {
  // Flagged for storage only: a decryption key, though never chosen as a recipient.
  auto storage =
      unlock_private_key(variant_of_share_key(0x08, true, "pw"), base::SecretString("pw"));
  ASSERT_TRUE(storage) << storage.error().chain();
  EXPECT_EQ(storage->decryption_keys.size(), 1u);
  EXPECT_TRUE(recipient_keys(storage->cert).empty());

  // A subkey stored without protection in a protected key is left out and opens nothing.
  auto loose =
      unlock_private_key(variant_of_share_key(0x04, false, "pw"), base::SecretString("pw"));
  ASSERT_TRUE(loose) << loose.error().chain();
  EXPECT_TRUE(loose->decryption_keys.empty());
  auto msg =
      encrypt_for_recipients(nullptr, bytes_of("x"), false, {share_peer_key().pub}, false, false);
  ASSERT_TRUE(msg);
  auto d = decrypt_text(*loose, *msg);
  ASSERT_FALSE(d);
  EXPECT_EQ(error_text(d.error()), "start decryptor");
  auto whole = unlock_private_key(variant_of_share_key(0x04, true, "pw"), base::SecretString("pw"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(must(decrypt_text(*whole, *msg)), "x");
}

TEST(Rewrap, ProtectsEveryKeyAnewAndRefusesWrongPassphrase) {
  auto re = rewrap_private_key(alice().privateKeyArmored, base::SecretString(kAlicePass),
                               base::SecretString("new pass"));
  ASSERT_TRUE(re) << re.error().chain();
  auto dump = gpg_out(peer().gpg({"--list-packets"}, *re));
  EXPECT_EQ(count(dump, "iter+salt S2K, algo: 9, SHA1 protection, hash: 8"), 3u);
  EXPECT_EQ(count(dump, "protect count: 65011712 (255)"), 3u);
  auto old_dump = gpg_out(peer().gpg({"--list-packets"}, alice().privateKeyArmored));
  for (const auto& salt : after(dump, "salt: ", 16))
    EXPECT_EQ(old_dump.find(salt), std::string::npos);

  auto fresh = unlock_private_key(*re, base::SecretString("new pass"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->cert.fingerprint(), alice().fingerprint);
  EXPECT_EQ(fresh->decryption_keys.size(), 1u);
  auto old = unlock_private_key(*re, base::SecretString(kAlicePass));
  ASSERT_FALSE(old);
  EXPECT_EQ(error_text(old.error()), "wrong passphrase");

  auto wrong = rewrap_private_key(alice().privateKeyArmored, base::SecretString("nope"),
                                  base::SecretString("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()), "wrong passphrase");
  auto pub = rewrap_private_key(alice().publicKeyArmored, base::SecretString(kAlicePass),
                                base::SecretString("x"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(error_text(pub.error()), "not a private key");
}

struct Recorder {
  std::vector<std::string> calls;
  LockHooks hooks() {
    return {[this](bool locked) { calls.push_back(locked ? "event true" : "event false"); },
            [this] { calls.push_back("drive"); }, [this] { calls.push_back("spool"); }};
  }
};

TEST(Commands, UnlockLockAndRewrapLifeCycle) {
  CryptoState state;
  Recorder rec;
  EXPECT_FALSE(crypto_is_unlocked(state));

  std::string wrong = "wrong";
  auto r = crypto_unlock(state, alice().privateKeyArmored, wrong, rec.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "wrong passphrase");
  EXPECT_TRUE(wrong.empty());
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(crypto_is_unlocked(state));

  std::string pass = kAlicePass;
  r = crypto_unlock(state, alice().privateKeyArmored, pass, rec.hooks());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, alice().fingerprint);
  EXPECT_TRUE(pass.empty());
  EXPECT_EQ(rec.calls, std::vector<std::string>{"event false"});
  EXPECT_TRUE(crypto_is_unlocked(state));

  // A failed unlock leaves the held key in place.
  std::string bad = "bad";
  ASSERT_FALSE(crypto_unlock(state, alice().privateKeyArmored, bad, rec.hooks()));
  EXPECT_TRUE(crypto_is_unlocked(state));
  EXPECT_EQ(rec.calls.size(), 1u);

  // Another unlock replaces the key and empties the share-key lists.
  state.lock().get()->opened_share_keys.push_back(make_share_key(share_peer_key().sec, "s1"));
  std::string again = kAlicePass;
  ASSERT_TRUE(crypto_unlock(state, alice().privateKeyArmored, again, rec.hooks()));
  EXPECT_TRUE(state.lock().get()->opened_share_keys.empty());

  // Re-protection: checks in order, passphrases wiped, held key unchanged.
  std::string o = "x", n = "y";
  auto rw = crypto_rewrap_key(state, bob_secret(), o, n);
  ASSERT_FALSE(rw);
  EXPECT_EQ(error_text(rw.error()), "key does not match this account");
  EXPECT_TRUE(o.empty() && n.empty());
  o = "x", n = "y";
  rw = crypto_rewrap_key(state, "garbage", o, n);
  EXPECT_EQ(error_text(rw.error()), "parse private key");
  o = "x", n = "y";
  rw = crypto_rewrap_key(state, alice().privateKeyArmored, o, n);
  EXPECT_EQ(error_text(rw.error()), "wrong passphrase");
  o = kAlicePass, n = "changed";
  rw = crypto_rewrap_key(state, alice().privateKeyArmored, o, n);
  ASSERT_TRUE(rw) << rw.error().chain();
  EXPECT_TRUE(o.empty() && n.empty());
  EXPECT_NE(rw->find("BEGIN PGP PRIVATE KEY BLOCK"), std::string::npos);
  // The held key still signs with the old passphrase.
  EXPECT_TRUE(crypto_sign_detached(state, "still mine"));

  // Lock: log, drive, wipe, spool, event; the same again when already locked.
  testing::GnupgHome logs;  // any private folder will do
  base::init_app_log({logs.dir(), "Quillmere", "test"});
  rec.calls.clear();
  crypto_lock(state, std::nullopt, rec.hooks());
  EXPECT_FALSE(crypto_is_unlocked(state));
  crypto_lock(state, true, rec.hooks());
  crypto_lock(state, false, rec.hooks());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"drive", "spool", "event true", "drive", "spool",
                                                 "event true", "drive", "spool", "event true"}));
  ASSERT_TRUE(base::app_log_path());
  std::ifstream log_file(*base::app_log_path());
  std::string log_text((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_EQ(count(log_text, " lock\n"), 2u) << log_text;
  EXPECT_EQ(count(log_text, " lock (auto)\n"), 1u) << log_text;
  o = kAlicePass, n = "changed";
  rw = crypto_rewrap_key(state, alice().privateKeyArmored, o, n);
  EXPECT_EQ(error_text(rw.error()), "locked");
}

TEST(Commands, GenerateKeyWipesThePassphrase) {
  std::string pass = "generated";
  auto k = crypto_generate_key("Zoë <zoe@example.org>", pass);
  ASSERT_TRUE(k) << k.error().chain();
  EXPECT_TRUE(pass.empty());
  auto info = crypto_parse_public_key(k->publicKeyArmored);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->userIds, std::vector<std::string>{"Zoë <zoe@example.org>"});
  EXPECT_TRUE(unlock_private_key(k->privateKeyArmored, base::SecretString("generated")));
}

}  // namespace
}  // namespace quillmere::crypto::test
