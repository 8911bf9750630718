// The keys a drive item is encrypted to: its share's key when it or a folder above it is shared
// (checked against the share key this device holds), else the user's own.
#include "drive/backend/app_backend.hpp"

#include <unordered_map>

#include "crypto/crypto.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "share_keys/share_keys.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::backend {

namespace {

// The parents of the live folders.
std::unordered_map<std::string, std::optional<std::string>> folder_parents(
    const std::vector<store::FileFolderRow>& rows) {
  // A top-level folder maps to none, while a folder that is not live has no entry; the walk up in
  // inherited_share_id ends at either.
  std::unordered_map<std::string, std::optional<std::string>> m;
  for (const auto& r : rows) m.emplace(r.id, r.parentId);
  return m;
}

std::optional<std::string> inherited_share_id(
    const Value& shares, const std::unordered_map<std::string, std::optional<std::string>>& parents,
    std::string current) {
  // The limit ends the walk even when the records form a loop, such as A under B and B under A.
  for (int count = 0; count < 64; ++count) {
    // Checked before going up, so the nearest share wins: the folder's own before its parent's.
    if (auto s = share_id_at(shares, current)) return s;
    auto it = parents.find(current);
    if (it == parents.end() || !it->second) return std::nullopt;
    current = *it->second;
  }
  return std::nullopt;
}

}  // namespace

// Read from the store on each call with no copy kept, so a changed share counts from the next call
// on.
Result<Value> AppBackend::load_shares() {
  auto text = QM_TRY(with_store(
      [](store::Connection& db, store::Connection*) { return store::kv_get(db, "files_shares"); }));
  return parse_or_null(text);
}

Result<std::optional<std::string>> AppBackend::folder_share_id(
    std::optional<std::string_view> folder) {
  if (!folder) return std::nullopt;
  auto shares = QM_TRY(load_shares());
  // A folder with its own share is answered without listing the folders.
  if (auto own = share_id_at(shares, *folder)) return own;
  auto rows = QM_TRY(with_store(
      [](store::Connection& db, store::Connection*) { return store::list_file_folders(db); }));
  return inherited_share_id(shares, folder_parents(rows), std::string(*folder));
}

Result<std::optional<std::string>> AppBackend::file_share_id(std::string_view file_id) {
  auto shares = QM_TRY(load_shares());
  // Covers only a share of the file itself; one inherited from a folder is found by file_key
  // through the parent.
  return string_at(shares, {"files", pointer_token(file_id), "shareId"});
}

// The caller's text in `missing` serves both when the records have no key for the share and when
// this device does not hold it.
Result<std::string> AppBackend::share_key(std::string_view share_id, std::string_view missing) {
  auto shares = QM_TRY(load_shares());
  const Value* keys = shares.find("keys");
  const Value* entry = keys ? keys->find(share_id) : nullptr;
  const Value* armored = entry ? entry->find("publicKeyArmored") : nullptr;
  if (!armored || !armored->string()) return fail(std::string(missing));
  // Taken after the share records are read, so this method does not wait for the store while
  // holding the keys.
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  // The recorded key is returned only on a match, since what is encrypted to a different key could
  // not be opened with the share key held here.
  switch (share_keys::matches_server_key(*g.get(), share_id, *armored->string())) {
    case share_keys::ServerKeyMatch::Match:
      return *armored->string();
    case share_keys::ServerKeyMatch::NotHeld:
      return fail(std::string(missing));
    case share_keys::ServerKeyMatch::Mismatch:
      break;
  }
  return fail("a key for this share didn't match the one on the server");
}

Result<std::string> AppBackend::folder_key(std::optional<std::string_view> folder) {
  auto share = QM_TRY(folder_share_id(folder));
  // A failure here is final: falling back to the user's own key would leave the others in the
  // share unable to read the item.
  if (share) return share_key(*share, "this shared folder's key isn't on this device yet");
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  return crypto::armored_public_key(g.get()->cert);
}

Result<std::string> AppBackend::file_key(std::string_view file_id) {
  auto own = QM_TRY(file_share_id(file_id));
  if (own) return share_key(*own, "this shared file's key isn't on this device yet");
  auto parent = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::file_parent_id(db, file_id);
  }));
  if (parent) return folder_key(std::string_view(*parent));
  // Without a parent there is no share to inherit, so this gives the user's own key.
  return folder_key(std::nullopt);
}

}  // namespace quillmere::drive::backend
