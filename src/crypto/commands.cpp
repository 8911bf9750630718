#include "crypto/commands.hpp"

#include "crypto/rnp_util.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"

namespace quillmere::crypto {

using detail::as_bytes;

void wipe_text(std::string& text) {
  text.resize(text.capacity());
  if (!text.empty()) lib::secure_wipe(text.data(), text.size());
  text.clear();
}

std::string encode_base64(ByteView bytes) { return lib::base64_encode(bytes); }

Result<Bytes> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != '\f') compact.push_back(c);
  auto r = lib::base64_decode(compact);
  if (!r) return fail("bad base64");
  return r;
}

namespace {

// Wipes the given texts when the command ends.
struct WipeOnExit {
  std::vector<std::string*> texts;
  ~WipeOnExit() {
    for (auto* t : texts) wipe_text(*t);
  }
};

}  // namespace

Result<std::string> crypto_unlock(CryptoState& state, std::string_view blob,
                                  std::string& passphrase, const LockHooks& hooks) {
  auto unlocked = [&] {
    WipeOnExit wipe{{&passphrase}};
    lib::SecretString pass(passphrase);
    return unlock_private_key(blob, pass);
  }();
  if (!unlocked) return fail(std::move(unlocked.error()));
  std::string fpr = fingerprint_hex(unlocked->cert);
  state.replace(std::move(*unlocked));
  if (hooks.emit_lock_state) hooks.emit_lock_state(false);
  return fpr;
}

void crypto_lock(CryptoState& state, std::optional<bool> auto_lock, const LockHooks& hooks) {
  lib::log_line(auto_lock.value_or(false) ? "lock (auto)" : "lock");
  if (hooks.suspend_drive) hooks.suspend_drive();
  state.wipe();
  if (hooks.spool_to_background) hooks.spool_to_background();
  if (hooks.emit_lock_state) hooks.emit_lock_state(true);
}

bool crypto_is_unlocked(CryptoState& state) { return state.is_unlocked(); }

Result<std::string> crypto_rewrap_key(CryptoState& state, std::string_view blob,
                                      std::string& old_passphrase, std::string& new_passphrase) {
  WipeOnExit wipe{{&old_passphrase, &new_passphrase}};
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  auto cert = Cert::parse(blob);
  if (!cert) return fail("parse private key");
  if (cert->fingerprint() != held->cert.fingerprint())
    return fail("key does not match this account");
  lib::SecretString old_pass(old_passphrase);
  lib::SecretString new_pass(new_passphrase);
  return rewrap_private_key(blob, old_pass, new_pass);
}

Result<GeneratedKey> crypto_generate_key(std::string_view user_id, std::string& passphrase) {
  WipeOnExit wipe{{&passphrase}};
  lib::SecretString pass(passphrase);
  return generate_user_key(user_id, pass);
}

Result<std::string> crypto_encrypt(CryptoState& state, const std::vector<std::string>& recipients,
                                   std::string_view plaintext, bool is_binary, bool sign,
                                   bool wildcard) {
  Bytes decoded;
  ByteView data = as_bytes(plaintext);
  if (is_binary) {
    decoded = QM_TRY(decode_base64(plaintext));
    data = decoded;
  }
  auto guard = state.lock();
  return encrypt_for_recipients(guard.get(), data, is_binary, recipients, sign, wildcard);
}

Result<std::string> crypto_encrypt_binary_b64(std::string_view plaintext_b64,
                                              const std::vector<std::string>& recipients) {
  auto data = QM_TRY(decode_base64(plaintext_b64));
  auto message = QM_TRY(encrypt_bytes(data, recipients));
  return encode_base64(message);
}

Result<std::string> crypto_sign_detached(CryptoState& state, std::string_view content) {
  auto guard = state.lock();
  if (!guard.get()) return fail("locked");
  return sign_detached(*guard.get(), content);
}

Result<std::string> crypto_decrypt_text(CryptoState& state, std::string_view armored) {
  auto guard = state.lock();
  if (!guard.get()) return fail("locked");
  return decrypt_text(*guard.get(), armored);
}

Result<VerifiedText> crypto_decrypt_text_verified(CryptoState& state, std::string_view armored,
                                                  const std::vector<std::string>& signers) {
  auto guard = state.lock();
  if (!guard.get()) return fail("locked");
  return decrypt_verify_text(*guard.get(), armored, signers);
}

Result<std::string> crypto_decrypt_bytes_b64(CryptoState& state, std::string_view armored) {
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  auto d = QM_TRY(decrypt_and_verify(*held, decryption_key_list(*held), as_bytes(armored), {}));
  return encode_base64(d.plaintext);
}

Result<std::string> crypto_decrypt_binary_b64(CryptoState& state, std::string_view ciphertext_b64) {
  auto message = QM_TRY(decode_base64(ciphertext_b64));
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  auto plain = QM_TRY(decrypt_bytes(*held, message));
  return encode_base64(plain);
}

}  // namespace quillmere::crypto
