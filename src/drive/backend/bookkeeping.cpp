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
    auto list = records::read_or_empty<records::StringPairList>(
        QM_TRY(store::kv_get(db, records::kDrivePromotions)));
    // Taken pairs are cleared; where that cannot be written (the store's disk full) they are
    // answered all the same and taken again later. A promotion given twice changes nothing, one
    // left out gives the file a new number and the program's bytes on disk would be swapped for
    // a copy to fetch.
    if (!store::kv_set(db, records::kDrivePromotions, "")) return IdPairs(list.begin(), list.end());
    // A promoted copy of a cross-share move is on the service now: its source may go.
    auto moved =
        records::read_or_empty<records::StringPairList>(QM_TRY(store::kv_get(db, kMovedSources)));
    if (!moved.empty()) {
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
      QM_TRY(store::kv_set(db, kMovedSources, write(Value{std::move(keep)})));
    }
    return IdPairs(list.begin(), list.end());
  });
}

Result<IdVersions> AppBackend::take_uploads() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<IdVersions> {
    auto list = records::read_or_empty<records::IdNumberList>(
        QM_TRY(store::kv_get(db, records::kDriveUploads)));
    QM_TRY(store::kv_set(db, records::kDriveUploads, ""));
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
