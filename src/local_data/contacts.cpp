// The contact commands: the encrypted contact cards as the service holds them, with the mark of
// a local change still waiting in the outbox, and the contacts' public keys by address.
#include "local_data/mail_data.hpp"
#include "store/contacts.hpp"

namespace quillmere::local_data {

// Nothing is captured here because listing needs only the connection; the commands below capture
// their arguments by reference.
Result<std::vector<records::ContactRow>> store_list_contacts(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::list_contacts(db); });
}

Result<void> store_upsert_contact(StoreState& store, std::string_view id, std::string_view blob,
                                  std::string_view updated_at, bool pending) {
  // The views are captured by reference, which holds because with_open has run the lambda by the
  // time it gives back the result.
  return store.with_open([&](store::Connection& db) {
    return store::upsert_contact(db, id, blob, updated_at, pending);
  });
}

Result<void> store_delete_contact(StoreState& store, std::string_view id) {
  return store.with_open([&](store::Connection& db) { return store::delete_contact(db, id); });
}

Result<void> store_clear_contact_pending(StoreState& store, std::string_view id) {
  return store.with_open(
      [&](store::Connection& db) { return store::clear_contact_pending(db, id); });
}

// Both ids are string views, so the compiler cannot catch a swap: the local id goes first, the
// server's second.
Result<void> store_promote_contact(StoreState& store, std::string_view local_id,
                                   std::string_view server_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::promote_contact(db, local_id, server_id); });
}

Result<void> store_reconcile_contacts(StoreState& store,
                                      const std::vector<records::ContactRowInput>& rows) {
  return store.with_open(
      [&](store::Connection& db) { return store::reconcile_contacts(db, rows); });
}

// Passes the list on as a whole to store::replace_contact_keys; nothing here merges it with keys
// already held, and an empty list is passed on like any other.
Result<void> store_sync_contact_keys(StoreState& store,
                                     const std::vector<records::ContactKeyInput>& keys) {
  return store.with_open(
      [&](store::Connection& db) { return store::replace_contact_keys(db, keys); });
}

}  // namespace quillmere::local_data
