// Changes to files, queued in the outbox with the store's change in one transaction: new files,
// replaced content, renames, moves (a move across shares is a copy under the new share's key),
// trash, and local files discarded before their upload.
#include "drive/backend/app_backend.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <fstream>

#include "crypto/crypto.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "drive/core/layout.hpp"
#include "drive/core/names.hpp"
#include "records/drive.hpp"
#include "store/content.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"

namespace quillmere::drive::backend {

namespace {

// The newest version the drive's own content replacements made of the file since its last
// rebuild took them (the interface records each upload as it is sent). Only a file whose
// replacement the drive handed over counts (the saved table's uploading, under the id it was
// handed over by): an upload made from the application's windows is not on the drive's disk,
// and a save made there on top of the old bytes must not claim it.
Result<std::optional<std::int64_t>> own_upload_version(store::Connection& db, std::string_view id,
                                                       std::string_view handed_over_as) {
  auto text = QM_TRY(store::kv_get(db, records::kDriveUploads));
  std::optional<std::int64_t> out;
  for (auto& [file, version] : records::read_or_empty<records::IdNumberList>(text))
    if (file == id && (!out || version > *out)) out = version;
  if (!out) return out;
  auto table = QM_TRY(store::kv_get(db, records::kDriveInodes));
  if (!table) return std::optional<std::int64_t>{};
  auto saved = records::parse_saved_inodes(*table);
  if (!saved || (!saved->uploading.contains(std::string(id)) &&
                 !saved->uploading.contains(std::string(handed_over_as))))
    return std::optional<std::int64_t>{};
  return out;
}

// Who queued a content replacement, in its payload's "savedBy": the drive's saves name it, the
// application's windows name theirs ("app"); rows queued before that name none.
constexpr std::string_view kSavedBy = "savedBy";
constexpr std::string_view kDriveWriter = "drive";

bool saved_by_drive(const Value& payload) {
  const Value* by = payload.find(kSavedBy);
  return by != nullptr && by->string() && *by->string() == kDriveWriter;
}

std::optional<std::int64_t> int_member(const Value& payload, std::string_view key) {
  const Value* e = payload.find(key);
  if (e == nullptr) return std::nullopt;
  if (auto i = std::get_if<std::int64_t>(&e->v)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&e->v); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// The outbox rows of the file's unsent replacements another writer queued (or that name none).
std::vector<std::int64_t> others_unsent(const std::vector<store::OutboxRow>& ops) {
  std::vector<std::int64_t> rows;
  for (const auto& op : ops) {
    if (op.kind != "file_blob_replace") continue;
    auto v = records::parse_value(op.payloadJson);
    if (!v || !saved_by_drive(*v)) rows.push_back(op.id);
  }
  return rows;
}

// A files row with a local id and its queued upload (the content is stored by the caller).
Result<void> queue_local_file(store::Connection& db, std::string_view id,
                              const std::optional<std::string>& parent_id, std::string_view name,
                              std::string_view type, std::string_view headers, std::int64_t size) {
  QM_TRY(store::upsert_local_file_row(db, id, parent_id, headers, size, now_text()));
  (void)store::set_file_manifest(db, id, name, type);
  Value::Object p;
  p["headersBlob"] = str_value(std::string(headers));
  p["id"] = str_value(std::string(id));
  p["parentId"] = parent_id ? str_value(*parent_id) : Value{};
  p["sizeBytes"] = Value{static_cast<std::uint64_t>(size)};
  QM_TRY(store::enqueue_outbox_op(db, "file_upload", write(Value{std::move(p)})));
  return {};
}

Result<void> trash_in_store(store::Connection& db, std::string_view file_id) {
  QM_TRY(store::set_file_deleted(db, file_id, now_text()));
  return queue(db, "file_trash", id_payload(file_id));
}

}  // namespace

Result<AppBackend::Sealed> AppBackend::seal_content(std::string_view id,
                                                    std::span<const std::uint8_t> content,
                                                    std::string_view key) {
  Sealed s;
  std::vector<std::string> recipients{std::string(key)};
  if (content.size() <= store::CONTENT_INLINE_MAX) {
    s.inline_bytes = QM_TRY(crypto::encrypt_bytes(content, recipients));
    return s;
  }
  auto path = QM_TRY(with_store(
      [&](store::Connection& db, store::Connection*) { return store::content_temp_path(db, id); }));
  s.temp_path = path.string();
  ::unlink(s.temp_path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::array<char, 8192> buffer{};
  out.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  auto r = crypto::encrypt_stream(content, recipients, out);
  out.close();
  if (!r || !out) {
    ::unlink(s.temp_path.c_str());
    return fail(r ? Error("could not write the content file") : std::move(r.error()));
  }
  return s;
}

Result<void> AppBackend::store_sealed(store::Connection& db, std::string_view id, const Sealed& s) {
  return s.inline_bytes ? store::set_file_content(db, id, *s.inline_bytes)
                        : store::commit_content_file(db, id, s.temp_path);
}

Result<std::string> AppBackend::create_local_file(std::optional<std::string_view> parent,
                                                  std::string_view name,
                                                  std::span<const std::uint8_t> content) {
  auto key = QM_TRY(folder_key(parent));
  std::string type = content_type_for(name);
  Value::Object h;
  h["contentType"] = str_value(type);
  h["filename"] = str_value(std::string(name));
  h["sizeBytes"] = Value{static_cast<std::uint64_t>(content.size())};
  h["uploadedAt"] = str_value(now_text());
  auto headers = QM_TRY(encrypt_for_key(write(Value{std::move(h)}), key));
  std::string id = new_local_id();
  auto sealed = QM_TRY(seal_content(id, content, key));
  std::optional<std::string> parent_id;
  if (parent) parent_id = std::string(*parent);
  // The row, the queued upload and the content are one transaction: a failure or a crash part
  // way leaves none of them, so new content never sits in the store with nothing to send it.
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto tx = QM_TRY(store::Transaction::begin(db));
    QM_TRY(queue_local_file(db, id, parent_id, name, type, headers,
                            static_cast<std::int64_t>(content.size())));
    QM_TRY(store_sealed(db, id, sealed));
    return tx.commit();
  });
  if (!stored) {
    if (!sealed.temp_path.empty()) ::unlink(sealed.temp_path.c_str());
    return fail(std::move(stored.error()));
  }
  return id;
}

Result<std::string> AppBackend::create_file(std::string_view parent_id, std::string_view name,
                                            std::span<const std::uint8_t> content) {
  if (parent_id.empty()) return create_local_file(std::nullopt, name, content);
  return create_local_file(parent_id, name, content);
}

Result<std::string> AppBackend::create_root_file(std::string_view name,
                                                 std::span<const std::uint8_t> content) {
  return create_local_file(std::nullopt, name, content);
}

Result<AppBackend::KeptCopy> AppBackend::prepare_kept_copy(std::string_view file_id,
                                                          std::vector<std::int64_t> rows) {
  auto [headers, parent] = QM_TRY(with_store(
      [&](store::Connection& db, store::Connection*)
          -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto h = QM_TRY(store::file_headers_blob(db, file_id));
        auto p = QM_TRY(store::file_parent_id(db, file_id));
        return std::pair(std::move(h), std::move(p));
      }));
  if (!headers) return fail("file not found");
  auto obj = QM_TRY(headers_object(QM_TRY(decrypt_text(*headers))));
  KeptCopy copy;
  copy.rows = std::move(rows);
  copy.id = new_local_id();
  copy.name = "file";
  if (auto it = obj.find("filename"); it != obj.end() && it->second.string())
    copy.name = *it->second.string();
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  copy.name = conflicted_name(copy.name, local);
  copy.type = content_type_for(copy.name);
  if (auto it = obj.find("contentType"); it != obj.end() && it->second.string())
    copy.type = *it->second.string();
  // Beside the file, under its folder's key; a file shared with the user on its own has no
  // folder here, and its copy goes to the user's own files.
  if (parent && *parent == kSharedFilesId) parent.reset();
  copy.parent = std::move(parent);
  std::optional<std::string_view> parent_view;
  if (copy.parent) parent_view = *copy.parent;
  auto key = QM_TRY(folder_key(parent_view));
  auto plain = QM_TRY(fetch_content(file_id));
  copy.size = static_cast<std::int64_t>(plain.size());
  obj["filename"] = str_value(copy.name);
  obj["sizeBytes"] = Value{static_cast<std::uint64_t>(copy.size)};
  obj["uploadedAt"] = str_value(now_text());
  copy.headers = QM_TRY(encrypt_for_key(write(Value{std::move(obj)}), key));
  copy.content = QM_TRY(seal_content(copy.id, plain, key));
  return copy;
}

Result<void> AppBackend::replace_content(std::string_view file_id,
                                         std::span<const std::uint8_t> content,
                                         std::int64_t base_version) {
  // A new file whose upload the interface has just carried out is known to the engine by its
  // local id until the next rebuild; its edits go to the service's id it was promoted to.
  std::string id(file_id);
  bool promoted = false;
  if (id.starts_with("local:")) {
    auto to = QM_TRY(with_store(
        [&](store::Connection& db, store::Connection*) -> Result<std::optional<std::string>> {
          for (const auto& op : QM_TRY(store::queued_file_ops(db, id)))
            if (op.kind == "file_upload") return std::optional<std::string>{};
          return promotion_for(db, id);
        }));
    if (to) {
      id = std::move(*to);
      promoted = true;
    }
  }
  auto key = QM_TRY(file_key(id));
  auto sealed = QM_TRY(seal_content(id, content, key));
  const auto size = static_cast<std::int64_t>(content.size());
  // Another writer's unsent save of the file (the application's) is not folded into this one:
  // the bytes it stored are kept as a conflicted copy beside the file, queued as a new file,
  // and this save keeps the drive's own base version. The copy is made ready before the
  // transaction; when the other writer's rows changed meanwhile it is made again, once.
  std::optional<KeptCopy> kept;
  auto drop_kept = [&] {
    if (kept && !kept->content.temp_path.empty()) ::unlink(kept->content.temp_path.c_str());
    kept.reset();
  };
  auto prepare = [&]() -> Result<void> {
    drop_kept();
    auto rows = QM_TRY(with_store([&](store::Connection& db, store::Connection*)
                                      -> Result<std::vector<std::int64_t>> {
      return others_unsent(QM_TRY(store::queued_file_ops(db, id)));
    }));
    if (!rows.empty()) kept = QM_TRY(prepare_kept_copy(id, std::move(rows)));
    return {};
  };
  bool copy_wanted = false;
  if (!id.starts_with("local:")) {
    if (auto r = prepare(); !r) {
      if (!sealed.temp_path.empty()) ::unlink(sealed.temp_path.c_str());
      return r;
    }
  }
  // The content, its size and the queued replacement are one transaction: a failure or a crash
  // part way leaves the earlier content with its queued operation.
  auto save = [&](store::Connection& db, store::Connection*) -> Result<void> {
    copy_wanted = false;
    auto tx = QM_TRY(store::Transaction::begin(db));
    if (QM_TRY(store::set_file_size(db, id, size)) == 0) return fail("file not found");
    if (id.starts_with("local:")) {
      QM_TRY(store::set_queued_upload_size(db, id, size));
    } else {
      // The engine's base version of a promoted file is the local one's (0): the version the
      // store holds now is the one the service has, after any replacement already sent.
      std::int64_t expected = base_version;
      if (promoted) expected = QM_TRY(store::query_file_version_state(db, id)).first;
      // A save made on top of this device's own replacement, sent before the engine heard of
      // it, expects the version that replacement made.
      if (auto own = QM_TRY(own_upload_version(db, id, file_id)); own && *own > expected)
        expected = *own;
      const auto ops = QM_TRY(store::queued_file_ops(db, id));
      const auto others = others_unsent(ops);
      if (others != (kept ? kept->rows : std::vector<std::int64_t>{})) {
        copy_wanted = true;  // the other writer saved since the copy was made ready
        return fail("another save of the file was queued meanwhile");
      }
      if (kept) {
        QM_TRY(queue_local_file(db, kept->id, kept->parent, kept->name, kept->type, kept->headers,
                                kept->size));
        QM_TRY(store_sealed(db, kept->id, kept->content));
      }
      for (const auto& op : ops) {
        if (op.kind != "file_blob_replace") continue;
        // Only the drive's own earlier save carries its base version over: another writer's
        // was made on other bytes than this one.
        if (auto v = records::parse_value(op.payloadJson); v && saved_by_drive(*v))
          if (auto e = int_member(*v, "expectedVersion")) expected = *e;
        QM_TRY(store::delete_outbox_row(db, op.id));
      }
      Value::Object p;
      p["expectedVersion"] =
          expected < 0 ? Value{expected} : Value{static_cast<std::uint64_t>(expected)};
      p["id"] = str_value(id);
      p[std::string(kSavedBy)] = str_value(std::string(kDriveWriter));
      p["sizeBytes"] = Value{static_cast<std::uint64_t>(size)};
      QM_TRY(store::enqueue_outbox_op(db, "file_blob_replace", write(Value{std::move(p)})));
    }
    QM_TRY(store_sealed(db, id, sealed));
    return tx.commit();
  };
  auto done = with_store(save);
  if (!done && copy_wanted) {
    if (auto r = prepare(); !r) done = std::move(r);
    else done = with_store(save);
  }
  if (!done) {
    if (!sealed.temp_path.empty()) ::unlink(sealed.temp_path.c_str());
    drop_kept();
  }
  return done;
}

Result<void> AppBackend::rename_file(std::string_view file_id, std::string_view new_name) {
  std::string id(file_id);
  auto headers = QM_TRY(with_store(
      [&](store::Connection& db, store::Connection*) -> Result<std::optional<std::string>> {
        auto h = QM_TRY(store::file_headers_blob(db, id));
        if (!h && id.starts_with("local:")) {
          auto promoted = QM_TRY(promotion_for(db, id));
          if (!promoted) return fail("file not found");
          id = *promoted;
          h = QM_TRY(store::file_headers_blob(db, id));
        }
        return h;
      }));
  if (!headers) return fail("file not found");
  auto obj = QM_TRY(headers_object(QM_TRY(decrypt_text(*headers))));
  obj["filename"] = str_value(std::string(new_name));
  std::string type = "application/octet-stream";
  if (auto it = obj.find("contentType"); it != obj.end() && it->second.string())
    type = *it->second.string();
  auto key = QM_TRY(file_key(id));
  auto armored = QM_TRY(encrypt_for_key(write(Value{std::move(obj)}), key));
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    QM_TRY(store::set_file_headers(db, id, armored));
    (void)store::set_file_manifest(db, id, new_name, type);
    Value::Object p;
    p["headersBlob"] = str_value(armored);
    if (!id.starts_with("local:")) {
      p["id"] = str_value(id);
      return queue(db, "file_rename", std::move(p));
    }
    if (!QM_TRY(store::set_queued_upload_headers(db, id, armored)).empty()) return {};
    auto promoted = QM_TRY(promotion_for(db, id));
    if (!promoted) return {};
    QM_TRY(store::set_file_headers(db, *promoted, armored));
    (void)store::set_file_manifest(db, *promoted, new_name, type);
    p["id"] = str_value(*promoted);
    return queue(db, "file_rename", std::move(p));
  });
}

Result<std::optional<std::string>> AppBackend::move_file(std::string_view file_id,
                                                         std::optional<std::string_view> target) {
  auto parent = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::file_parent_id(db, file_id);
  }));
  if (target && target->empty()) target.reset();
  auto own = QM_TRY(file_share_id(file_id));
  auto target_share = QM_TRY(folder_share_id(target));
  if (own && target_share)
    return fail("this file is shared: stop sharing it before moving it into a shared folder");
  std::optional<std::string_view> parent_view;
  if (parent) parent_view = *parent;
  auto source_share = QM_TRY(folder_share_id(parent_view));
  std::optional<std::string> target_id;
  if (target) target_id = std::string(*target);
  if (source_share == target_share) {
    QM_TRY(with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
      QM_TRY(store::set_file_parent(db, file_id, target_id));
      Value::Object p = id_payload(file_id);
      p["parentId"] = target_id ? str_value(*target_id) : Value{};
      return queue(db, "file_move", std::move(p));
    }));
    return std::optional<std::string>{};
  }
  auto headers = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::file_headers_blob(db, file_id);
  }));
  if (!headers) return fail("file not found");
  auto text = QM_TRY(decrypt_text(*headers));
  std::string name = "file";
  {
    auto v = QM_TRY(records::parse_value(text));
    if (const Value* f = v.find("filename"); f && f->string()) name = *f->string();
  }
  auto content = QM_TRY(fetch_content(file_id));
  auto new_id = QM_TRY(create_local_file(target, name, content));
  // The source leaves the drive at once, but the service keeps it until the copy's upload has
  // been confirmed (its promotion): only then are its trash and delete queued.
  QM_TRY(with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto list =
        records::read_or_empty<records::StringPairList>(QM_TRY(store::kv_get(db, kMovedSources)));
    list.emplace_back(new_id, std::string(file_id));
    Value::Array arr;
    for (auto& [copy, source] : list)
      arr.push_back(pair_value(copy, source));
    QM_TRY(store::kv_set(db, kMovedSources, write(Value{std::move(arr)})));
    return store::delete_file_row(db, file_id, store::DeletionReason::UserAction);
  }));
  return std::optional<std::string>(new_id);
}

Result<void> AppBackend::trash_file(std::string_view file_id) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    return trash_in_store(db, file_id);
  });
}

Result<void> AppBackend::discard_local_file(std::string_view file_id) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    // Uploaded meanwhile: the file the service made of it goes to the trash instead.
    if (!QM_TRY(store::file_headers_blob(db, file_id))) {
      if (auto promoted = QM_TRY(promotion_for(db, file_id))) return trash_in_store(db, *promoted);
    }
    for (const auto& op : QM_TRY(store::queued_file_ops(db, file_id)))
      QM_TRY(store::delete_outbox_row(db, op.id));
    return store::delete_file_row(db, file_id, store::DeletionReason::UserAction);
  });
}

}  // namespace quillmere::drive::backend
