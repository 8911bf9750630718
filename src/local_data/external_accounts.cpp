// The records of the user's outside mail accounts and their own OpenPGP keys. Passwords and key
// passphrases are kept only in the encrypted store (the whole database file is encrypted with
// the store key); no listing answers them and no log line or error text carries them.
#include <fmt/format.h>

#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "local_data/mail_data.hpp"
#include "store/external_accounts.hpp"
#include "store/kv.hpp"

namespace quillmere::local_data {

Result<std::vector<records::ExternalAccountRow>> store_list_external_accounts(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::list_external_accounts(db); });
}

Result<std::string> store_add_external_account(StoreState& store,
                                               const records::ExternalAccountInput& account) {
  std::string id = base::random_hex_id();
  return store.with_open([&](store::Connection& db) -> Result<std::string> {
    QM_TRY(store::insert_external_account(db, id, account));
    return id;
  });
}

Result<void> store_update_external_account(StoreState& store, std::string_view id,
                                           const records::ExternalAccountInput& account) {
  return store.with_open(
      [&](store::Connection& db) { return store::update_external_account(db, id, account); });
}

// The record and, through the cascading reference, its key. The account's folders, messages
// and attachments in the local copy are left as they are: the mailbox rows do not refer to the
// record, and its mail stays readable (in the encrypted store) until the user removes it.
Result<void> store_delete_external_account(StoreState& store, std::string_view id) {
  return store.with_open(
      [&](store::Connection& db) { return store::delete_external_account(db, id); });
}

Result<void> store_set_pinned_cert(StoreState& store, std::string_view id,
                                   const std::vector<std::uint8_t>* der) {
  std::optional<store::Bytes> cert;
  if (der) cert = *der;
  return store.with_open(
      [&](store::Connection& db) { return store::set_pinned_cert(db, id, cert); });
}

Result<void> store_set_external_key(StoreState& store, std::string_view account_id,
                                    const base::SecretString& private_key,
                                    const base::SecretString& passphrase) {
  std::string public_key;
  {
    auto unlocked = crypto::unlock_private_key(private_key.view(), passphrase);
    if (!unlocked)
      return fail(fmt::format("Couldn't unlock that key. Check the key and passphrase ({}).",
                              unlocked.error().outer()));
    public_key = QM_TRY(crypto::armored_public_key(unlocked->cert));
  }  // the unlocked key is dropped (and its secrets cleared) here
  return store.with_open([&](store::Connection& db) {
    return store::set_external_key(db, account_id, private_key.view(), passphrase.view(),
                                   public_key);
  });
}

Result<bool> store_has_external_key(StoreState& store, std::string_view account_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::external_key_count(db, account_id); });
}

Result<void> store_delete_external_key(StoreState& store, std::string_view account_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::delete_external_key(db, account_id); });
}

}  // namespace quillmere::local_data
