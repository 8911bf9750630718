// Folders: made, renamed, moved and deleted on the service first, then in the store.
#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>

#include "drive/backend/detail/helpers.hpp"
#include "records/service.hpp"
#include "store/files.hpp"
#include "sync/push.hpp"

namespace quillmere::drive::backend {

DriveResult<std::string> AppBackend::create_folder(std::string_view parent_id,
                                                   std::string_view name) {
  std::optional<std::string> parent;
  if (!parent_id.empty()) parent = std::string(parent_id);
  auto key = parent ? folder_key(std::string_view(*parent)) : folder_key(std::nullopt);
  if (!key) return std::unexpected(DriveError::Access);
  std::string now = now_text();
  Value::Object h;
  h["createdAt"] = str_value(now);
  h["name"] = str_value(std::string(name));
  auto armored = encrypt_for_key(write(Value{std::move(h)}), *key);
  if (!armored) return std::unexpected(DriveError::Io);
  Value::Object body;
  body["headersBlob"] = str_value(*armored);
  body["parentId"] = parent ? str_value(*parent) : Value{};
  auto r = send_mutation("POST", "/api/folders", write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto created = records::parse_created(r->body);
  if (!created) return std::unexpected(DriveError::Io);
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    QM_TRY(store::upsert_file_folder(db, created->id, parent, *armored, now, std::nullopt));
    return store::set_file_folder_name(db, created->id, name, std::nullopt);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return created->id;
}

DriveResult<void> AppBackend::rename_folder(std::string_view folder_id, std::string_view new_name) {
  auto headers = with_store([&](store::Connection& db, store::Connection*) {
    return store::file_folder_headers_blob(db, folder_id);
  });
  if (!headers) return std::unexpected(DriveError::Io);
  if (!*headers) return std::unexpected(DriveError::NotFound);
  auto text = decrypt_text(**headers);
  if (!text) return std::unexpected(DriveError::Io);
  auto obj = headers_object(*text);
  if (!obj) return std::unexpected(DriveError::Io);
  (*obj)["name"] = str_value(std::string(new_name));
  std::optional<std::string> kind;
  if (auto it = obj->find("kind"); it != obj->end() && it->second.string())
    kind = *it->second.string();
  auto key = folder_key(folder_id);
  if (!key) return std::unexpected(DriveError::Access);
  auto armored = encrypt_for_key(write(Value{std::move(*obj)}), *key);
  if (!armored) return std::unexpected(DriveError::Io);
  Value::Object body;
  body["headersBlob"] = str_value(*armored);
  auto r = send_mutation("PATCH", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) {
    return store::set_file_folder_manifest(db, folder_id, *armored, new_name, kind);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

DriveResult<void> AppBackend::move_folder(std::string_view folder_id,
                                          std::optional<std::string_view> new_parent) {
  if (new_parent && new_parent->empty()) new_parent.reset();
  auto rows = with_store(
      [](store::Connection& db, store::Connection*) { return store::list_file_folders(db); });
  if (!rows) return std::unexpected(DriveError::Io);
  std::optional<std::string> current;
  for (auto& r : *rows)
    if (r.id == folder_id) current = r.parentId;
  std::optional<std::string_view> current_view;
  if (current) current_view = *current;
  auto old_share = folder_share_id(current_view);
  auto new_share = folder_share_id(new_parent);
  if (!old_share || !new_share) return std::unexpected(DriveError::Io);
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
