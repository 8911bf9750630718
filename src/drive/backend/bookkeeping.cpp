// The engine's bookkeeping in the store: queued ids, saved inode numbers, promotions and
// uploads the interface recorded, the account's quota and the stamp of what changed.
#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "drive/backend/detail/helpers.hpp"
#include "drive/core/saved_table.hpp"
#include "records/drive.hpp"
#include "records/service.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"

namespace quillmere::drive::backend {

namespace {

// Reads the queue under the key and clears it, with `also` (given the list) in the same
// transaction. Where that cannot be written (the store's disk full) nothing of it is kept and
// the list is answered all the same; a later take answers it again. An entry the engine is
// given twice changes nothing; one it never got would give the file a new number, or leave
// the bytes on disk taken for stale, and they would be swapped for a copy to fetch.
template <class List, class Also>
Result<List> take_queue(store::Connection& db, std::string_view key, Also&& also) {
  auto text = QM_TRY(store::kv_get(db, key));
  if (!text || text->empty()) return List{};
  auto list = records::read_or_empty<List>(text);
  auto cleared = [&]() -> Result<void> {
    auto tx = QM_TRY(store::Transaction::begin(db));
    QM_TRY(store::kv_set(db, key, ""));
    QM_TRY(also(list));
    return tx.commit();
  }();
  (void)cleared;
  return list;
}

}  // namespace

Result<IdSet> AppBackend::pending_ids() {
  auto ids = QM_TRY(with_store(
      [](store::Connection& db, store::Connection*) { return store::queued_file_payloads(db); }));
  return IdSet(ids.begin(), ids.end());
}

Result<SavedInodes> AppBackend::load_inodes() {
  return with_store(
      [](store::Connection& db, store::Connection*) { return load_saved_inodes(db); });
}

Result<void> AppBackend::save_inodes(const SavedInodes& table) {
  std::string text = serialize_saved_inodes(table);
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    return store::kv_set(db, records::kDriveInodes, text);
  });
}

Result<IdPairs> AppBackend::take_promotions() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<IdPairs> {
    // A promoted copy of a cross-share move is on the service now: its source may go.
    auto seen_to = [&](const records::StringPairList& list) -> Result<void> {
      auto moved =
          records::read_or_empty<records::StringPairList>(QM_TRY(store::kv_get(db, kMovedSources)));
      if (moved.empty()) return {};
      Value::Array keep;
      for (auto& [copy, source] : moved) {
        bool promoted =
            std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == copy; });
        if (promoted) {
          QM_TRY(queue(db, "file_trash", id_payload(source)));
          QM_TRY(queue(db, "file_delete", id_payload(source)));
        } else {
          keep.push_back(pair_value(copy, source));
        }
      }
      return store::kv_set(db, kMovedSources, write(Value{std::move(keep)}));
    };
    auto list = QM_TRY(take_queue<records::StringPairList>(db, records::kDrivePromotions, seen_to));
    return IdPairs(list.begin(), list.end());
  });
}

Result<IdVersions> AppBackend::take_uploads() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<IdVersions> {
    auto nothing_else = [](const records::IdNumberList&) -> Result<void> { return {}; };
    auto list = QM_TRY(take_queue<records::IdNumberList>(db, records::kDriveUploads, nothing_else));
    return IdVersions(list.begin(), list.end());
  });
}

std::optional<Quota> AppBackend::fetch_account() {
  auto r = api_request("GET", "/api/account", std::nullopt, std::nullopt);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  auto a = records::parse_account(r->body);
  if (!a) return std::nullopt;
  return a->quota;
}

Result<std::string> AppBackend::change_stamp() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<std::string> {
    auto wm = QM_TRY(store::outbox_watermark(db));
    std::array<std::string, 4> v;
    std::array<std::string_view, 4> keys{"files_walk", records::kDrivePromotions,
                                         records::kDriveUploads, records::kDriveFolders};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto r = store::kv_lookup(db, keys[i]);
      if (!r) return fail(r.error());
      v[i] = std::move(*r);
    }
    return fmt::format("{}|{}|{}|{}|{}|{}", v[0], v[1], v[2], v[3], wm.first, wm.second);
  });
}

}  // namespace quillmere::drive::backend
