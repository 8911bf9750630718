// Keys and OpenPGP: unlocking, re-protection and generation of keys, encryption, signing,
// decryption and verification.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "crypto/state.hpp"
#include "records/sharing.hpp"

namespace quillmere::crypto {

using ByteView = std::span<const std::uint8_t>;

// Decrypted output above this many bytes is refused.
inline constexpr std::size_t kMaxPlaintext = 629145600;  // 600 MiB

// Passphrase protection of secret keys: AES-256 CFB, SHA-1 check, iterated and salted SHA-256.
inline constexpr std::size_t kS2kIterations = 65011712;  // coded count 255

// A generated key and a key's description are the records' own types.
using GeneratedKey = records::GeneratedKey;
using KeyInfo = records::KeyInfo;

// The signature verdict and the verified text are the records' own types.
using Verdict = records::SigVerdict;
using VerifiedText = records::VerifiedText;
// "none", "good" or "failed".
std::string_view verdict_name(Verdict v);

// The plaintext is wiped when the result goes; a caller that takes it over wipes it itself.
struct Decrypted {
  Bytes plaintext;
  Verdict verdict = Verdict::None;
  Decrypted() = default;
  Decrypted(Decrypted&&) noexcept = default;
  Decrypted& operator=(Decrypted&&) noexcept = default;
  ~Decrypted() { base::wipe_bytes(plaintext); }
};

// Keys tried when opening a message, in order: each source is a transferable secret key and
// the keys in it that may be used.
struct KeySource {
  const std::vector<DecryptionKey>* keys = nullptr;
  const base::SecretBytes* material = nullptr;
};
using DecryptionKeyList = std::vector<KeySource>;

// ---- keys ----

std::string fingerprint_hex(const Cert& cert);

Result<UnlockedKey> unlock_private_key(std::string_view armored,
                                       const base::SecretString& passphrase);
Result<std::string> rewrap_private_key(std::string_view armored,
                                       const base::SecretString& old_passphrase,
                                       const base::SecretString& new_passphrase);
Result<GeneratedKey> generate_user_key(std::string_view user_id,
                                       const base::SecretString& passphrase);
// An unprotected certificate with its secrets, in binary form: an EdDSA primary key that
// certifies and signs, with the user id, and a Curve25519 subkey that encrypts for transport
// only; created a minute ago, no expiry. Share keys are made this way.
Result<base::SecretBytes> generate_unprotected_cert(std::string_view user_id);

// The keys of an unprotected certificate with secrets (a share key) that open messages: those
// with secret material in the clear, bound by a verified self-signature flagged for encryption
// (communications or storage); revocation and expiry are not looked at, so what was sent to a
// since revoked subkey still opens. With them, the certificate as a binary transferable secret
// key (the bytes given when its primary key has no secret to export).
struct UnprotectedKeys {
  std::vector<DecryptionKey> decryption_keys;
  base::SecretBytes secret_key;
};
// `certificate` is the text `cert` was parsed from.
Result<UnprotectedKeys> unprotected_keys(const Cert& cert, ByteView certificate);
// The public keys (with subkeys) of the key `fingerprint` in a transferable secret key, armoured.
Result<std::string> armored_public_keys(ByteView secret_key, const std::string& fingerprint);
// A binary transferable secret key, ASCII-armoured, in zeroing memory.
Result<base::SecretString> armored_secret_key(ByteView secret_key);

// Fingerprints of the keys of cert that messages are encrypted to, in certificate order.
std::vector<std::string> recipient_keys(const Cert& cert);

Result<std::string> armored_public_key(const Cert& cert);
// Inspection of an armored key (public or private).
Result<KeyInfo> crypto_parse_public_key(std::string_view armored);
// Whether the armored public key is the held key's.
Result<bool> public_key_matches(const UnlockedKey& held, std::string_view armored);

// ---- encryption and signing ----

Result<std::string> encrypt_for_recipients(const UnlockedKey* held, ByteView data, bool binary,
                                           const std::vector<std::string>& recipients, bool sign,
                                           bool wildcard);
Result<Bytes> encrypt_bytes(ByteView data, const std::vector<std::string>& recipients);
// Streams source into destination; the destination is flushed at the end.
Result<void> encrypt_file(std::istream& source, const std::vector<std::string>& recipients,
                          std::ostream& destination);
Result<void> encrypt_stream(ByteView data, const std::vector<std::string>& recipients,
                            std::ostream& destination);
// Canonical-text detached signature, armoured.
Result<std::string> sign_detached(const UnlockedKey& held, std::string_view content);

// ---- decryption and verification ----
//
// The decryptions below may run on several threads at once with the same held key, as long as
// the key itself is not changed meanwhile (the caller holds the key holder's lock): what they
// share in it (the kept keyrings) is used by one of them at a time.

// The user's decryption keys, then those of every opened share key.
DecryptionKeyList decryption_key_list(const UnlockedKey& held);
// The user's own decryption keys only.
DecryptionKeyList own_decryption_keys(const UnlockedKey& held);

Result<Decrypted> decrypt_and_verify(const UnlockedKey& held, const DecryptionKeyList& keys,
                                     ByteView message, const std::vector<std::string>& signers);
Result<std::string> decrypt_text(const UnlockedKey& held, std::string_view message);
// decrypt_text for content known to be small (sealed mail headers): a plaintext longer than
// limit_mib MiB is refused with the 600 MiB limit's text naming this limit instead.
Result<std::string> decrypt_small_text(const UnlockedKey& held, std::string_view message,
                                       std::size_t limit_mib);
Result<VerifiedText> decrypt_verify_text(const UnlockedKey& held, std::string_view message,
                                         const std::vector<std::string>& signers);
Result<Bytes> decrypt_bytes(const UnlockedKey& held, ByteView message);
// Reads the message through source without holding the ciphertext in memory.
Result<Bytes> decrypt_reader(const UnlockedKey& held, std::istream& source);
// Opens the message read from source with the given keys and writes its plaintext to
// destination as it is decrypted, holding neither in memory (the streamed core of
// decrypt_reader, for content of any size). On failure, destination may hold part of the
// plaintext.
Result<Verdict> decrypt_to_stream(const DecryptionKeyList& keys, std::istream& source,
                                  std::ostream& destination,
                                  const std::vector<std::string>& signers);

// Strict UTF-8, then CR LF pairs become LF.
Result<std::string> utf8_text(ByteView plaintext);
// Never fails: any problem answers false.
bool verify_detached(ByteView data, ByteView signature, const std::vector<std::string>& signers);

// decrypt_and_verify for what is shown whole (a message body): a plaintext longer than limit_mib
// MiB (1 to 600) is refused, the refusal naming this limit.
Result<Decrypted> decrypt_and_verify_within(const UnlockedKey& held, const DecryptionKeyList& keys,
                                            ByteView message,
                                            const std::vector<std::string>& signers,
                                            std::size_t limit_mib);
// A body shown in the reader, rendered and stored is decrypted within this many MiB: far above
// any mail text, and unpacked in well under a second.
inline constexpr std::size_t kShownBodyLimitMib = 16;

// Same as decrypt_and_verify with a lower output limit; for tests of the limit.
Result<Decrypted> decrypt_and_verify_capped(const UnlockedKey& held, const DecryptionKeyList& keys,
                                            ByteView message,
                                            const std::vector<std::string>& signers,
                                            std::size_t cap);

}  // namespace quillmere::crypto
