// Device trust and the cached account key.
#include "base/secret.hpp"
#include "crypto/crypto.hpp"
#include "local_data/files.hpp"
#include "local_data/local_data.hpp"

namespace quillmere::local_data {

// Keeps two files per user: a marker whose presence alone means the device is trusted, and the
// cached private key. cache_key stores its blob unparsed, so a bad one shows up only when
// crypto_unlock_cached tries to open it with the passphrase. That call fills the CryptoState
// holder which cached_key_blob requires to be unlocked. The files are independent: removing the
// marker leaves the cached key where it is.
Result<bool> is_trusted(AppHandle& app, std::string_view username) {
  return file_exists(QM_TRY(trust_marker_path(app, username)));
}

Result<void> set_trusted(AppHandle& app, std::string_view username, bool trusted) {
  fs::path marker = QM_TRY(trust_marker_path(app, username));
  if (trusted) return write_private_file(marker, std::string_view("1"));
  return remove_file(marker);
}

Result<bool> cached_key_present(AppHandle& app, std::string_view username) {
  return file_exists(QM_TRY(user_paths(app, username)).cached_key);
}

Result<std::optional<std::string>> cached_key_blob(AppHandle& app, CryptoState& crypto,
                                                   std::string_view username) {
  if (!crypto.is_unlocked()) return fail(std::string(kLocked));
  fs::path file = QM_TRY(user_paths(app, username)).cached_key;
  // No cached key is an ordinary empty answer; a file that exists but cannot be read is an error.
  if (!file_exists(file)) return std::nullopt;
  return QM_TRY(read_utf8_file(file));
}

Result<void> cache_key(AppHandle& app, std::string_view username, std::string_view blob) {
  return write_private_file(QM_TRY(user_paths(app, username)).cached_key, blob);
}

Result<void> forget_cached_key(AppHandle& app, std::string_view username) {
  return remove_file(QM_TRY(user_paths(app, username)).cached_key);
}

Result<std::string> crypto_unlock_cached(AppHandle& app, CryptoState& crypto,
                                         std::string_view username, std::string& passphrase) {
  base::SecretString pass = base::SecretString::take(passphrase);
  fs::path file = QM_TRY(user_paths(app, username)).cached_key;
  std::string armored = QM_TRY(read_utf8_file(file));
  crypto::UnlockedKey key = QM_TRY(crypto::unlock_private_key(armored, pass));
  pass.wipe();
  // Taken before the move below, which gives the key away.
  std::string fpr = crypto::fingerprint_hex(key.cert);
  // Reached only after the file was read and the key unlocked, so a wrong passphrase leaves the
  // holder as it was and emits no event.
  crypto.replace(std::move(key));
  (void)app.emit(kLockStateEvent, "false");
  return fpr;
}

}  // namespace quillmere::local_data
