// The contact commands: the encrypted contact cards as the service holds them, with the mark of
// a local change still waiting in the outbox, and the contacts' public keys by address.
#include "local_data/mail_data.hpp"
#include "store/contacts.hpp"

namespace quillmere::local_data {

Result<std::vector<records::ContactRow>> store_list_contacts(StoreState& store) {
  return store.with_open([](store::Connection& db) -> Result<std::vector<records::ContactRow>> {
    std::vector<records::ContactRow> out;
    for (auto& c : QM_TRY(store::list_contacts(db)))
      out.push_back({std::move(c.id), std::move(c.blob), std::move(c.updated_at), c.pending});
    return out;
  });
}

Result<void> store_upsert_contact(StoreState& store, std::string_view id, std::string_view blob,
                                  std::string_view updated_at, bool pending) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute(
        "INSERT INTO contacts(id, blob, updated_at, pending) VALUES(?1,?2,?3,?4)\n"
        "ON CONFLICT(id) DO UPDATE SET blob=?2, updated_at=?3, pending=?4",
        id, blob, updated_at, pending));
    return {};
  });
}

Result<void> store_delete_contact(StoreState& store, std::string_view id) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute("DELETE FROM contacts WHERE id=?1", id));
    return {};
  });
}

Result<void> store_clear_contact_pending(StoreState& store, std::string_view id) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute("UPDATE contacts SET pending=0 WHERE id=?1", id));
    return {};
  });
}

Result<void> store_promote_contact(StoreState& store, std::string_view local_id,
                                   std::string_view server_id) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute("UPDATE OR REPLACE contacts SET id=?2, pending=0 WHERE id=?1", local_id,
                      server_id));
    return {};
  });
}

Result<void> store_reconcile_contacts(StoreState& store,
                                      const std::vector<records::ContactRowInput>& rows) {
  std::vector<store::ContactRowInput> in;
  in.reserve(rows.size());
  for (const auto& r : rows) in.push_back({r.id, r.blob, r.updatedAt});
  return store.with_open(
      [&](store::Connection& db) { return store::reconcile_contacts(db, in); });
}

Result<void> store_sync_contact_keys(StoreState& store,
                                     const std::vector<records::ContactKeyInput>& keys) {
  std::vector<store::ContactKeyInput> in;
  in.reserve(keys.size());
  for (const auto& k : keys) in.push_back({k.email, k.publicKey});
  return store.with_open(
      [&](store::Connection& db) { return store::replace_contact_keys(db, in); });
}

}  // namespace quillmere::local_data
