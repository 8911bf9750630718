// Store upkeep, the key/value settings and saving the session.
#include "local_data/local_data.hpp"
#include "store/kv.hpp"
#include "store/search.hpp"

namespace quillmere::local_data {

namespace {

// The page keeps its settings in the key/value table; the session cookies kept there are the
// application's alone.
Result<void> check_page_key(std::string_view key) {
  // Only this exact key is refused. Both store_kv_get and store_kv_set ask here before touching
  // the store, so the refusal comes even while no store is open, and the page can neither read nor
  // overwrite the saved cookies.
  if (key == kSessionEntry)
    return fail("refusing a key kept by the application: " + std::string(key));
  return {};
}

}  // namespace

Result<records::IntegrityReport> store_check_integrity(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::check_integrity(db); });
}

Result<std::uint64_t> store_repair(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::repair(db); });
}

Result<records::StorageUsage> store_usage(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::usage(db); });
}

Result<std::vector<records::DeletionLogRow>> store_recent_deletions(
    StoreState& store, std::optional<std::int64_t> limit) {
  return store.with_open(
      [&](store::Connection& db) -> Result<std::vector<records::DeletionLogRow>> {
        // Only a missing limit becomes 50; a given one, zero or negative included, is passed on
        // unchanged.
        return store::recent_deletions(db, limit.value_or(50));
      });
}

Result<std::optional<std::string>> store_kv_get(StoreState& store, std::string_view key) {
  QM_TRY(check_page_key(key));
  return store.with_open([&](store::Connection& db) { return store::kv_get(db, key); });
}

Result<void> store_kv_set(StoreState& store, std::string_view key, std::string_view value) {
  QM_TRY(check_page_key(key));
  return store.with_open([&](store::Connection& db) { return store::kv_set(db, key, value); });
}

// Writes through store::kv_set directly, since the page's check guards the session entry.
// store_open reads store::kSessionKey back when the HTTP client holds no cookies.
Result<void> persist_session(StoreState& store, HttpClient& net) {
  // Exported before the store is locked: a failed export returns here and the jar saved earlier
  // stays in place.
  std::string jar = QM_TRY(net.export_cookies());
  return store.with_open(
      [&](store::Connection& db) { return store::kv_set(db, store::kSessionKey, jar); });
}

}  // namespace quillmere::local_data
