// Shared test identities: keys we generate, keys GnuPG generates, and a GnuPG home that knows
// them. Made once per test process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "peers/gnupg_home.hpp"
#include "crypto/pgp_content.hpp"

namespace quillmere::crypto::test {

inline constexpr const char* kAlicePass = "correct horse battery staple";
inline constexpr const char* kBobPass = "bob's secret";

// Our own generated key for "Alice <alice@example.org>".
const GeneratedKey& alice();
// Alice unlocked (a fresh copy each call is costly; this one is shared and must not change).
const UnlockedKey& alice_unlocked();

// A GnuPG home holding Bob's key (made by gpg: Ed25519 primary, Curve25519 subkey) and
// Alice's public key.
testing::GnupgHome& peer();
const std::string& bob_public();
const std::string& bob_secret();  // protected with kBobPass
const std::string& bob_fingerprint();

// Further gpg-made keys in the same home, without passphrases:
// Carol: two transport-encryption subkeys. Dave: his only encryption subkey has expired.
// Share: an unprotected key like a share key ("Quillmere share").
struct PeerKey {
  std::string fpr;
  std::string pub;
  std::string sec;
};
// A key made by gpg in the peer home, without passphrase: an Ed25519 primary key with the given
// usage and subkeys ({algorithm, usage, expiry} each). With `created`, gpg's clock is frozen at
// that time for the primary key and one second later for each further subkey.
PeerKey make_peer_key(const std::string& uid, const std::string& primary_usage,
                      const std::vector<std::vector<std::string>>& subkeys,
                      std::optional<std::int64_t> created = std::nullopt);
const PeerKey& carol();
const PeerKey& dave();
const PeerKey& share_peer_key();
// A share key as the key holder keeps it, made from an unprotected secret key.
ShareKey make_share_key(const std::string& secret_armored, const std::string& share_id);
// A fresh unlock of Alice (for tests that change the held key).
UnlockedKey unlock_alice();

// Armours text of a message/signature file made by gpg.
std::string gpg_out(const testing::RunResult& r);

// The second implementation's stateless tool (sqop), with certificates and keys passed as
// files: encrypts plain to the certificates (its defaults, no signing), decrypts with an
// unprotected secret key. The message is ASCII-armoured.
std::string sqop_encrypt(const std::vector<std::string>& certs, const std::string& plain);
testing::RunResult sqop_decrypt(const std::string& secret_key, const std::string& message);
// sqop's decryption checking signatures against signer_cert: its out is the plaintext, its err
// the verifications sqop wrote (one line per good signature), after its own messages.
testing::RunResult sqop_decrypt_verified(const std::string& secret_key,
                                         const std::string& signer_cert,
                                         const std::string& message);
// The same implementation's full tool (sq): encrypts as `sq encrypt` does by default (which
// pads compressed content).
std::string sq_encrypt(const std::string& cert, const std::string& plain);

// A binary message to the recipients (Alice by default) whose encrypted data holds exactly
// `content` (any packets, or bytes that are none), written by our own encoder.
Bytes message_holding(const Bytes& content, const std::vector<std::string>& recipients = {});
using testing::deflated;
using testing::literal;
using testing::packet;

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quillmere::crypto::test
