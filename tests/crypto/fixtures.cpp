/*
 * Builds the keys and messages the crypto tests share and runs the outside tools gpg, sq and sqop.
 * The identities are function-local statics, made on first use and then kept: the peer home
 * imports Alice's key, so asking for it makes her first, and the further gpg keys are made inside
 * that home. Key generation, unlocking and parsing throw on failure, since no test could go on
 * without them, whereas the message helpers mark the running test as failed and return what they
 * got.
 */
#include "crypto/fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "crypto/detail/cert_data.hpp"
#include "crypto/pgp_content.hpp"

namespace quillmere::crypto::test {

// If generation throws, the static stays unset and the next call tries again. Otherwise every
// caller gets the same key.
const GeneratedKey& alice() {
  static const GeneratedKey key = [] {
    auto k = generate_user_key("Alice <alice@example.org>", base::SecretString(kAlicePass));
    if (!k) throw std::runtime_error("generate: " + k.error().chain());
    return *k;
  }();
  return key;
}

const UnlockedKey& alice_unlocked() {
  static const UnlockedKey key = [] {
    auto k = unlock_private_key(alice().privateKeyArmored, base::SecretString(kAlicePass));
    if (!k) throw std::runtime_error("unlock: " + k.error().chain());
    return std::move(*k);
  }();
  return key;
}

namespace {

// Takes the first fpr record, which gpg prints for the primary key ahead of its subkeys. In a line
// such as "fpr:::::::::ABCD:" the last colon is dropped and the text after the one now last,
// "ABCD", is returned. Without such a record the result is empty.
std::string fpr_from_colons(const std::string& colons) {
  auto pos = colons.find("\nfpr:");
  if (pos == std::string::npos) return {};
  auto end = colons.find('\n', pos + 1);
  std::string line = colons.substr(pos + 1, end - pos - 1);
  line.pop_back();  // the trailing ':'
  return line.substr(line.rfind(':') + 1);
}

std::string lower_hex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The steps depend on each other: the fingerprint is read from the new key, the subkey is added by
// it, and only then are both halves exported, so that they contain the subkey. The secret half
// stays protected with kBobPass.
struct Peer {
  testing::GnupgHome home;
  std::string pub, sec, fpr;
  Peer() {
    auto r = home.gpg_with_passphrase(
        kBobPass, {"--quick-generate-key", "Bob <bob@example.org>", "ed25519", "sign", "never"});
    if (r.status != 0) throw std::runtime_error("gpg keygen: " + r.err);
    fpr = fpr_from_colons(home.gpg({"--with-colons", "--list-keys", "bob@example.org"}).out);
    r = home.gpg_with_passphrase(kBobPass, {"--quick-add-key", fpr, "cv25519", "encr", "never"});
    if (r.status != 0) throw std::runtime_error("gpg addkey: " + r.err);
    pub = home.gpg({"--armor", "--export", fpr}).out;
    sec = home.gpg_with_passphrase(kBobPass, {"--armor", "--export-secret-keys", fpr}).out;
    fpr = lower_hex(fpr);
    r = home.gpg({"--import"}, alice().publicKeyArmored);
    if (r.status != 0) throw std::runtime_error("gpg import: " + r.err);
  }
};

Peer& the_peer() {
  static Peer p;
  return p;
}

}  // namespace

// With `created` set, gpg runs under a frozen clock: the primary key is made at that second
// and each subkey one second later than the one before, so no key predates the primary key.
PeerKey make_peer_key(const std::string& uid, const std::string& primary_usage,
                      const std::vector<std::vector<std::string>>& subkeys,
                      std::optional<std::int64_t> created) {
  // Going through the_peer() makes the home, with Bob and Alice in it, before any further key is
  // added.
  auto& home = the_peer().home;
  // The "!" stops gpg's clock instead of letting it run on from that time. With created at 1000
  // and two subkeys, the calls run at 1000, 1001 and 1002. Without created no option is added and
  // real time applies.
  auto clock = [&](std::int64_t offset) -> std::vector<std::string> {
    if (!created) return {};
    return {"--faked-system-time", std::to_string(*created + offset) + "!"};
  };
  std::vector<std::string> gen = clock(0);
  // An empty passphrase leaves the key unprotected, so k.sec can be used without unlocking.
  gen.insert(gen.end(),
             {"--passphrase", "", "--quick-generate-key", uid, "ed25519", primary_usage, "never"});
  auto r = home.gpg(gen);
  if (r.status != 0) throw std::runtime_error("gpg keygen: " + r.err);
  PeerKey k;
  // The key is looked up by its user ID and the first match is taken, so uid must not match a key
  // already in the home.
  k.fpr = fpr_from_colons(home.gpg({"--with-colons", "--list-keys", uid}).out);
  std::int64_t offset = 0;
  for (const auto& sub : subkeys) {
    std::vector<std::string> add = clock(++offset);
    add.insert(add.end(), {"--passphrase", "", "--quick-add-key", k.fpr});
    add.insert(add.end(), sub.begin(), sub.end());
    r = home.gpg(add);
    if (r.status != 0) throw std::runtime_error("gpg addkey: " + r.err);
  }
  k.pub = home.gpg({"--armor", "--export", k.fpr}).out;
  k.sec = home.gpg({"--passphrase", "", "--armor", "--export-secret-keys", k.fpr}).out;
  k.fpr = lower_hex(k.fpr);
  return k;
}

const PeerKey& carol() {
  static const PeerKey k =
      make_peer_key("Carol <carol@example.org>", "sign",
                    {{"cv25519", "encr", "never"}, {"cv25519", "encr", "never"}});
  return k;
}

const PeerKey& dave() {
  static const PeerKey k = [] {
    // Ten days is 864,000 seconds. The subkey is valid for two days from then, so it ran out about
    // eight days ago, while the primary key never expires.
    auto past = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                10 * 86400;
    return make_peer_key("Dave <dave@example.org>", "sign", {{"cv25519", "encr", "2d"}}, past);
  }();
  return k;
}

const PeerKey& share_peer_key() {
  static const PeerKey k =
      make_peer_key("Quillmere share", "cert,sign", {{"cv25519", "encr", "never"}});
  return k;
}

// Accepts only an unprotected secret key in practice, as no passphrase is passed along.
ShareKey make_share_key(const std::string& secret_armored, const std::string& share_id) {
  auto cert = Cert::parse(secret_armored);
  if (!cert) throw std::runtime_error("share key: " + cert.error().chain());
  ShareKey sk;
  sk.share_id = share_id;
  sk.fingerprint = cert->fingerprint();
  sk.version = 1;
  for (const auto& key : cert->data().keys) {
    auto flags = cert->data().flags_of(key.get());
    // A key with neither 0x04 nor 0x08 set, such as a primary key that only certifies and signs,
    // is left out of decryption_keys.
    if (!(flags & 0x0C)) continue;
    std::string id = detail::keyid_of(key.get());
    Bytes keyid;
    // Turns the hex key ID into bytes two digits at a time: "1a2b" becomes 0x1a, 0x2b.
    for (std::size_t i = 0; i < id.size(); i += 2)
      keyid.push_back(static_cast<std::uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16)));
    sk.decryption_keys.push_back({detail::fingerprint_of(key.get()), keyid});
  }
  // The subkeys have to be exported too, because the decryption key is one of them.
  auto bin = detail::export_secret(cert->data().primary.get(), RNP_KEY_EXPORT_SUBKEYS);
  if (!bin) throw std::runtime_error("share key export");
  sk.secret_key = std::move(*bin);
  return sk;
}

UnlockedKey unlock_alice() {
  auto k = unlock_private_key(alice().privateKeyArmored, base::SecretString(kAlicePass));
  if (!k) throw std::runtime_error("unlock: " + k.error().chain());
  return std::move(*k);
}

// These four all go through the_peer(), so whichever is called first creates the home. Their
// references stay valid until the process ends.
testing::GnupgHome& peer() { return the_peer().home; }
const std::string& bob_public() { return the_peer().pub; }
const std::string& bob_secret() { return the_peer().sec; }
const std::string& bob_fingerprint() { return the_peer().fpr; }

namespace {
// Each call's files in the peer home, by a counter: tests may run these from several threads.
std::string peer_file(const std::string& what, const std::string& content) {
  static std::atomic<int> n{0};
  return peer().write_file("sequoia-" + what + "-" + std::to_string(++n), content);
}
}  // namespace

std::string sqop_encrypt(const std::vector<std::string>& certs, const std::string& plain) {
  std::vector<std::string> argv{"sqop", "encrypt"};
  for (const auto& c : certs) argv.push_back(peer_file("cert", c));
  auto r = testing::run_program(argv, plain);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The status is not checked here, so a test can also expect sqop to fail.
testing::RunResult sqop_decrypt(const std::string& secret_key, const std::string& message) {
  return testing::run_program({"sqop", "decrypt", peer_file("key", secret_key)}, message);
}

testing::RunResult sqop_decrypt_verified(const std::string& secret_key,
                                         const std::string& signer_cert,
                                         const std::string& message) {
  static std::atomic<int> n{0};
  const std::string verifications =
      (peer().dir() / ("sequoia-verifications-" + std::to_string(++n))).string();
  auto r =
      testing::run_program({"sqop", "decrypt", "--verify-with", peer_file("cert", signer_cert),
                            "--verifications-out", verifications, peer_file("key", secret_key)},
                           message);
  // If sqop wrote no verifications file, the stream reads as empty and err keeps only sqop's own
  // messages.
  std::ifstream in(verifications);
  r.err += std::string(std::istreambuf_iterator<char>(in), {});
  return r;
}

std::string sq_encrypt(const std::string& cert, const std::string& plain) {
  auto r = testing::run_program(
      {"sq", "encrypt", "--recipient-cert", peer_file("cert", cert), peer_file("plain", plain)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// An empty recipient list stands for Alice alone, not for a message without recipients.
Bytes message_holding(const Bytes& content, const std::vector<std::string>& recipients) {
  return testing::sealed_content(content, recipients.empty()
                                              ? std::vector<std::string>{alice().publicKeyArmored}
                                              : recipients);
}

std::string gpg_out(const testing::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace quillmere::crypto::test
