// Folders: made, renamed, moved and deleted on the service first, then in the store.
#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "drive/backend/detail/helpers.hpp"
#include "records/service.hpp"
#include "store/db.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "sync/push.hpp"

namespace quillmere::drive::backend {

namespace {

// A folder creation sent to the service whose folder is not in the store yet: what a process
// stopped between the two (killed, or its store full) leaves behind. The headers are the
// request's own (their encryption is never repeated), so a folder the service lists with
// exactly these headers is the one this request made.
struct Creation {
  // None means the top level; it is stored as null, and a parentId that is no string reads back as
  // none.
  std::optional<std::string> parent;
  std::string name;
  std::string headers;
  // Kept beside the encrypted headers so that a folder found again on a later try is stored with
  // the time its headers carry, not the time of that try.
  std::string created_at;
};

// Creations kept at most; the oldest go first (one left behind only costs a listing).
constexpr std::size_t kMaxCreations = 64;

// A stored value that is no array reads as an empty list, and an entry without a string name,
// headersBlob or createdAt is skipped. settle_creation writes back what it gets from here, so a
// skipped entry is gone after the next write.
std::vector<Creation> read_creations(const std::optional<std::string>& text) {
  std::vector<Creation> out;
  Value v = parse_or_null(text);
  const auto* arr = v.array();
  if (arr == nullptr) return out;
  for (const auto& item : *arr) {
    const Value* name = item.find("name");
    const Value* headers = item.find("headersBlob");
    const Value* at = item.find("createdAt");
    if (!name || !name->string() || !headers || !headers->string() || !at || !at->string()) continue;
    Creation c{.name = *name->string(), .headers = *headers->string(), .created_at = *at->string()};
    if (const Value* p = item.find("parentId"); p && p->string()) c.parent = *p->string();
    out.push_back(std::move(c));
  }
  return out;
}

// An empty list deletes the key instead of storing an empty array.
Result<void> write_creations(store::Connection& db, const std::vector<Creation>& list) {
  if (list.empty()) return store::kv_delete(db, kFolderCreations);
  Value::Array arr;
  arr.reserve(list.size());
  for (const auto& c : list) {
    Value::Object o;
    o["createdAt"] = str_value(c.created_at);
    o["headersBlob"] = str_value(c.headers);
    o["name"] = str_value(c.name);
    o["parentId"] = Value{};
    if (c.parent) o["parentId"] = str_value(*c.parent);
    arr.emplace_back().v = std::move(o);
  }
  return store::kv_set(db, kFolderCreations, write(Value{std::move(arr)}));
}

// Names are compared byte for byte, so "Work" and "work" are two places. Two absent parents are
// equal, and an absent one differs from every id.
bool same_place(const Creation& c, const std::optional<std::string>& parent, std::string_view name) {
  return c.parent == parent && c.name == name;
}

// Drops the creation of this name under this parent from the list; with `add`, records it anew.
Result<void> settle_creation(store::Connection& db, const std::optional<std::string>& parent,
                             std::string_view name, const Creation* add) {
  // The list is one value that is read, changed and written back whole. A failed read returns
  // here, before the write, so it cannot replace the list with an empty one.
  auto list = read_creations(QM_TRY(store::kv_get(db, kFolderCreations)));
  // Removing before adding keeps at most one entry for a parent and name, which lets create_folder
  // stop at the first match.
  std::erase_if(list, [&](const Creation& c) { return same_place(c, parent, name); });
  if (add != nullptr) {
    list.push_back(*add);
    // New entries go to the end, so the front holds the oldest. With 65 entries, end() - 64 points
    // at the second one and just the first is erased.
    if (list.size() > kMaxCreations) list.erase(list.begin(), list.end() - kMaxCreations);
  }
  return write_creations(db, list);
}

}  // namespace

// The folder a creation left on the service, found by its headers among the live folders; none
// when the service never made it.
DriveResult<std::optional<std::string>> AppBackend::created_before(const std::optional<std::string>& parent,
                                                                   std::string_view headers) {
  auto r = api_request("GET", "/api/folders", std::nullopt, std::nullopt);
  if (!r) return std::unexpected(r.error());
  // A failed or unreadable listing must stay distinct from "not there": create_folder sends a new
  // request when it gets none, so an error passed off as none could make the folder twice.
  if (r->status < 200 || r->status > 299) return std::unexpected(status_error(r->status));
  auto v = records::parse_value(r->body);
  if (!v) return std::unexpected(DriveError::Io);
  const Value* rows = v->find("rows");
  if (rows == nullptr || rows->array() == nullptr) return std::unexpected(DriveError::Io);
  for (const auto& row : *rows->array()) {
    const Value* id = row.find("id");
    const Value* h = row.find("headersBlob");
    // The encrypted text itself is compared, so no key is needed to recognise the folder.
    if (!id || !id->string() || !h || !h->string() || *h->string() != headers) continue;
    const Value* p = row.find("parentId");
    std::optional<std::string> row_parent;
    if (p && p->string()) row_parent = *p->string();
    // The parent has to agree as well. A folder with these headers that now sits under another
    // parent is passed over, and create_folder then makes a new one.
    if (row_parent == parent) return std::optional<std::string>(*id->string());
  }
  return std::optional<std::string>();
}

// An empty parent_id means the top level. The id comes either from an earlier creation found on
// the service or from a new request, and both ways end in the same store transaction.
DriveResult<std::string> AppBackend::create_folder(std::string_view parent_id,
                                                   std::string_view name) {
  std::optional<std::string> parent;
  if (!parent_id.empty()) parent = std::string(parent_id);
  // Fetched before anything is recorded or sent, so a missing or locked key ends the call with
  // nothing changed. Whatever made folder_key fail, the caller sees Access.
  auto key = parent ? folder_key(std::string_view(*parent)) : folder_key(std::nullopt);
  if (!key) return std::unexpected(DriveError::Access);

  // A creation of this folder that was sent before but never recorded: the folder it made, if
  // the service has it, is this one.
  auto earlier = with_store([&](store::Connection& db, store::Connection*) -> Result<std::optional<Creation>> {
    for (auto& c : read_creations(QM_TRY(store::kv_get(db, kFolderCreations))))
      if (same_place(c, parent, name)) return std::optional<Creation>(std::move(c));
    return std::optional<Creation>();
  });
  if (!earlier) return std::unexpected(DriveError::Io);
  std::optional<std::string> id;
  Creation made;
  if (*earlier) {
    auto found = created_before(parent, (*earlier)->headers);
    // Whether the folder exists is unknown here, so the call stops with its entry kept and does
    // not send a second creation.
    if (!found) return std::unexpected(found.error());
    if (*found) {
      // A set id is what skips the request below. Taking over the earlier record gives the store
      // the same headers the service holds. If the folder was not found, id stays empty and a
      // fresh creation replaces the old entry.
      id = **found;
      made = std::move(**earlier);
    }
  }

  if (!id) {
    made = Creation{.parent = parent, .name = std::string(name), .created_at = now_text()};
    Value::Object h;
    // The same time goes into the encrypted headers and later into the store's row, so the clock
    // is read once, when the record is built.
    h["createdAt"] = str_value(made.created_at);
    h["name"] = str_value(std::string(name));
    // The request carries the name and the time only inside this encrypted text; the parent's id
    // is the one other field of the body.
    auto armored = encrypt_for_key(write(Value{std::move(h)}), *key);
    if (!armored) return std::unexpected(DriveError::Io);
    made.headers = std::move(*armored);
    // Recorded before the request, so that a stop before its answer is recorded cannot make
    // the folder twice.
    auto noted = with_store([&](store::Connection& db, store::Connection*) {
      return settle_creation(db, parent, name, &made);
    });
    // Without the record the request is not sent, as an interrupted creation could then not be
    // found again.
    if (!noted) return std::unexpected(DriveError::Io);
    Value::Object body;
    body["headersBlob"] = str_value(made.headers);
    body["parentId"] = parent ? str_value(*parent) : Value{};
    auto r = send_mutation("POST", "/api/folders", write(Value{std::move(body)}));
    if (!r) {
      // Refused: nothing was made. Out of reach: it may have been; the record stays for the
      // next try to look.
      if (r.error() != DriveError::Offline)
        (void)with_store([&](store::Connection& db, store::Connection*) {
          // A null entry only removes. The outcome is dropped because the caller needs the
          // request's own error.
          return settle_creation(db, parent, name, nullptr);
        });
      return std::unexpected(r.error());
    }
    auto created = records::parse_created(r->body);
    // The request was accepted but its answer gives no id. The entry stays, so the next call with
    // this parent and name can find the folder by its headers.
    if (!created) return std::unexpected(DriveError::Io);
    id = std::move(created->id);
  }

  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    // The row, its name and the removal of the entry belong together: with the entry gone but no
    // row stored, the next try would make a second folder. A failing step returns before the
    // commit.
    auto tx = QM_TRY(store::Transaction::begin(db));
    QM_TRY(store::upsert_file_folder(db, *id, parent, made.headers, made.created_at, std::nullopt));
    QM_TRY(store::set_file_folder_name(db, *id, name, std::nullopt));
    QM_TRY(settle_creation(db, parent, name, nullptr));
    return tx.commit();
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return *id;
}

// The name lives inside the encrypted headers, so they are decrypted, given the new name and
// encrypted again as a whole. Their other fields pass through as they were.
DriveResult<void> AppBackend::rename_folder(std::string_view folder_id, std::string_view new_name) {
  auto headers = with_store([&](store::Connection& db, store::Connection*) {
    return store::file_folder_headers_blob(db, folder_id);
  });
  // The outer check is for a failed store read, the inner one for a folder the store has no
  // headers for.
  if (!headers) return std::unexpected(DriveError::Io);
  if (!*headers) return std::unexpected(DriveError::NotFound);
  auto text = decrypt_text(**headers);
  if (!text) return std::unexpected(DriveError::Io);
  auto obj = headers_object(*text);
  if (!obj) return std::unexpected(DriveError::Io);
  (*obj)["name"] = str_value(std::string(new_name));
  // Copied out now because the object is moved away when it is encrypted below. It stays none when
  // the headers have no kind or one that is no string.
  std::optional<std::string> kind;
  if (auto it = obj->find("kind"); it != obj->end() && it->second.string())
    kind = *it->second.string();
  // Chosen by where the folder is now, so the new headers follow its present share and not the key
  // the old ones were encrypted to.
  auto key = folder_key(folder_id);
  if (!key) return std::unexpected(DriveError::Access);
  auto armored = encrypt_for_key(write(Value{std::move(*obj)}), *key);
  if (!armored) return std::unexpected(DriveError::Io);
  Value::Object body;
  body["headersBlob"] = str_value(*armored);
  auto r = send_mutation("PATCH", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  // Reached only once the service has accepted the change, so an Io from here does not mean that
  // the rename was refused.
  auto stored = with_store([&](store::Connection& db, store::Connection*) {
    return store::set_file_folder_manifest(db, folder_id, *armored, new_name, kind);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

// Only the parent changes and nothing is encrypted again. That is why both places must have the
// same share, and with it the same key: moving from a folder in a share to an unshared top level
// gives Access.
DriveResult<void> AppBackend::move_folder(std::string_view folder_id,
                                          std::optional<std::string_view> new_parent) {
  // An empty id and none both mean the top level; from here on there is only none.
  if (new_parent && new_parent->empty()) new_parent.reset();
  auto rows = with_store(
      [](store::Connection& db, store::Connection*) { return store::list_file_folders(db); });
  if (!rows) return std::unexpected(DriveError::Io);
  // Stays none for a folder at the top level and also for one that is not in the list.
  std::optional<std::string> current;
  for (auto& r : *rows)
    if (r.id == folder_id) current = r.parentId;
  std::optional<std::string_view> current_view;
  if (current) current_view = *current;
  // The old parent's share is asked for, not the folder's own, so a folder that is itself shared
  // can still move between two unshared places.
  auto old_share = folder_share_id(current_view);
  auto new_share = folder_share_id(new_parent);
  if (!old_share || !new_share) return std::unexpected(DriveError::Io);
  // Two absent shares compare equal, which lets moves between unshared places through.
  if (*old_share != *new_share) return std::unexpected(DriveError::Access);
  std::optional<std::string> parent;
  if (new_parent) parent = std::string(*new_parent);
  Value::Object body;
  body["parentId"] = parent ? str_value(*parent) : Value{};
  auto r = send_mutation("PATCH", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) {
    return store::set_file_folder_parent(db, folder_id, parent);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

// A refused or unsent request returns before the store is touched. The store then gets the time of
// the deletion for this id.
DriveResult<void> AppBackend::delete_folder(std::string_view folder_id) {
  auto r = send_mutation("DELETE", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         std::nullopt);
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    return store::set_file_folder_deleted(db, folder_id, now_text());
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

}  // namespace quillmere::drive::backend
