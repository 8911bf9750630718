// The key holder: the signed-in user's unlocked OpenPGP key and the share keys held with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace quillmere::crypto {

using base::Bytes;

namespace detail {
struct CertData;
struct KeyringCache;
struct SigningCache;
}  // namespace detail

// One OpenPGP certificate (primary key, subkeys, user ids, signatures), held in a keyring of its
// own. Secret material stays exactly as it was read (passphrase-protected for a user key).
class Cert {
 public:
  Cert();
  Cert(Cert&&) noexcept;
  Cert& operator=(Cert&&) noexcept;
  ~Cert();

  // Exactly one certificate, ASCII-armoured or binary.
  static Result<Cert> parse(std::span<const std::uint8_t> data);
  static Result<Cert> parse(std::string_view text);

  // Lower-case hexadecimal fingerprint of the primary key.
  const std::string& fingerprint() const;
  bool has_any_secret() const;

  detail::CertData& data() const { return *d_; }

 private:
  std::unique_ptr<detail::CertData> d_;
};

// A key that can open session keys: its fingerprint and its 8-byte key id.
struct DecryptionKey {
  std::string fingerprint;
  Bytes keyid;
};

// A share key (opened from a wrap, or generated on this device). Its secret is held unprotected.
struct ShareKey {
  std::string share_id;
  std::string fingerprint;
  std::uint32_t version = 0;
  // The keys of the share key that may open messages, in certificate order.
  std::vector<DecryptionKey> decryption_keys;
  // The share key's transferable secret key, binary.
  base::SecretBytes secret_key;
};

struct UnlockedKey {
  Cert cert;
  // The keys allowed to decrypt, in certificate order; their secrets were decrypted at unlock.
  std::vector<DecryptionKey> decryption_keys;
  // The certificate as a binary transferable secret key in which exactly the decryption keys
  // carry unprotected secrets (every other secret is still protected or absent).
  base::SecretBytes decryption_material;
  std::vector<ShareKey> opened_share_keys;
  std::vector<ShareKey> generated_share_keys;
  base::SecretString passphrase;
  // The decryption keys loaded into a keyring, kept between operations (under the holder's
  // lock) and rebuilt when the set of keys changes.
  mutable std::shared_ptr<detail::KeyringCache> keyring_cache;
  // The signing key, decrypted with the passphrase at the first signature and held (like the
  // decryption keys) in a keyring of its own until the key is dropped.
  mutable std::shared_ptr<detail::SigningCache> signing_cache;
};

// The process-wide key holder: one lock around an optional unlocked key, empty at start.
class CryptoState {
 public:
  // Exclusive access to the held key for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(CryptoState& s) : lock_(s.mutex_), key_(s.key_) {}
    std::optional<UnlockedKey>& key() { return key_; }
    UnlockedKey* get() { return key_ ? &*key_ : nullptr; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<UnlockedKey>& key_;
  };

  Guard lock() { return Guard(*this); }
  // Puts a key in place, dropping any held one (with both its share-key lists).
  void replace(UnlockedKey key);
  // Drops the held key, if any.
  void wipe();
  bool is_unlocked();

 private:
  std::mutex mutex_;
  std::optional<UnlockedKey> key_;
};

}  // namespace quillmere::crypto
