// Bodies of the crypto_ commands. The command surface reads the arguments from the call's JSON
// object and hands over the key holder; each body answers a value or the error whose outermost
// message is the text for the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"

namespace quillmere::crypto {

// Overwrites a text's whole buffer with zeros and empties it.
void wipe_text(std::string& text);

// Standard Base64 with padding, no line breaks.
std::string encode_base64(ByteView bytes);
// Blanks, tabs, line and form feeds and carriage returns are dropped, then the text is read in
// groups of four; padded groups may follow one another. Any other fault (a character outside
// the alphabet, padding inside a group, a final partial group) is "bad base64".
Result<Bytes> decode_base64(std::string_view text);

// What locking and unlocking tell the rest of the application.
struct LockHooks {
  // "quillmere://lock-state" with true after locking, false after unlocking.
  std::function<void(bool locked)> emit_lock_state;
  // Detaches an attached drive and remembers it for the next unlock.
  std::function<void()> suspend_drive;
  // Sets the open spool database's "foreground" entry to "0" (nothing when none is open).
  std::function<void()> spool_to_background;
};

// crypto_unlock: the passphrase text is wiped whatever the outcome.
Result<std::string> crypto_unlock(CryptoState& state, std::string_view blob,
                                  std::string& passphrase, const LockHooks& hooks);
// crypto_lock: never fails.
void crypto_lock(CryptoState& state, std::optional<bool> auto_lock, const LockHooks& hooks);
bool crypto_is_unlocked(CryptoState& state);
Result<std::string> crypto_rewrap_key(CryptoState& state, std::string_view blob,
                                      std::string& old_passphrase, std::string& new_passphrase);
// crypto_generate_key: the job run on the blocking pool.
Result<GeneratedKey> crypto_generate_key(std::string_view user_id, std::string& passphrase);

// crypto_parse_public_key is crypto::crypto_parse_public_key (crypto.hpp).

Result<std::string> crypto_encrypt(CryptoState& state, const std::vector<std::string>& recipients,
                                   std::string_view plaintext, bool is_binary, bool sign,
                                   bool wildcard);
Result<std::string> crypto_encrypt_binary_b64(std::string_view plaintext_b64,
                                              const std::vector<std::string>& recipients);
Result<std::string> crypto_sign_detached(CryptoState& state, std::string_view content);
// With limit_mib (the optional limitMib argument; 1 to 600, a larger one is 600), a plaintext
// longer than that many MiB is refused with the limit's text naming it; without it, the 600 MiB
// limit of every decryption holds.
Result<std::string> crypto_decrypt_text(CryptoState& state, std::string_view armored,
                                        std::optional<std::int64_t> limit_mib = std::nullopt);
Result<VerifiedText> crypto_decrypt_text_verified(
    CryptoState& state, std::string_view armored, const std::vector<std::string>& signers,
    std::optional<std::int64_t> limit_mib = std::nullopt);
Result<std::string> crypto_decrypt_bytes_b64(CryptoState& state, std::string_view armored);
Result<std::string> crypto_decrypt_binary_b64(CryptoState& state, std::string_view ciphertext_b64);

}  // namespace quillmere::crypto
