// The outbox commands. The spool holder they name is never filled in this client: its lock is
// taken after the store's, and nothing is done with it.
#include <algorithm>
#include <array>

#include "local_data/local_data.hpp"
#include "store/outbox.hpp"

namespace quillmere::local_data {

// Runs the outbox commands by handing each one to the store's row functions inside with_open, so
// the store's lock is held for the whole change. A command that also names the spool locks it
// inside that, and sending_ready keeps the same order. Code that took the spool's lock first and
// then waited for the store's could deadlock with these.
Result<std::string> outbox_enqueue(StoreState& store, SpoolState& spool, std::string_view kind,
                                   std::string_view payload_json) {
  return store.with_open([&](store::Connection& db) -> Result<std::string> {
    auto spool_guard = spool.lock();
    return store::enqueue_outbox_op(db, kind, payload_json);
  });
}

Result<void> outbox_remove(StoreState& store, SpoolState& spool, std::int64_t id) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    auto spool_guard = spool.lock();
    return store::delete_outbox_row(db, id);
  });
}

Result<void> outbox_bump(StoreState& store, std::int64_t id) {
  return store.with_open(
      [&](store::Connection& db) -> Result<void> { return store::note_outbox_attempt(db, id); });
}

Result<std::vector<records::OutboxRow>> store_list_outbox(StoreState& store) {
  return store.with_open([&](store::Connection& db) { return store::list_outbox(db); });
}

bool sending_ready(StoreState& store, SpoolState& spool) {
  auto store_guard = store.lock();
  auto spool_guard = spool.lock();
  return true;
}

void sending_done(SpoolState& spool) { auto guard = spool.lock(); }

void app_foreground(SpoolState& spool, bool) { auto guard = spool.lock(); }

bool is_skipped_outbox_kind(std::string_view kind) {
  // Names match whole and case-sensitively: "board_send" is found, "board" is not. Change the size
  // together with the list: seven names in an array of eight would leave an empty last entry, and
  // an empty kind would then match.
  static constexpr std::array<std::string_view, 8> kinds = {
      "compose",        "board_send",     "file_upload",     "contact_create",
      "contact_update", "contact_delete", "board_mark_read", "file_blob_replace"};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace quillmere::local_data
