// What the drive tells the interface: events for its windows and the activity list.
#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>

#include "drive/backend/activity.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "records/drive.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"

namespace quillmere::drive::backend {

// The empty target reaches every window. Payloads are JSON, so even a plain word has to be quoted
// by json_string.
void AppBackend::request_sync() { h_.emit("quillmere://sync-request", "", json_string("files")); }

void AppBackend::top_level_refused(std::string_view name) {
  h_.emit("quillmere://drive-top-level", "main", json_string(name));
}

// Shares its event with view_only_kept_as; the listener can tell the two apart by the "copy"
// field, which is absent here.
void AppBackend::view_only_refused(std::string_view name) {
  Value::Object p;
  p["name"] = str_value(std::string(name));
  h_.emit("quillmere://drive-view-only", "main", write(Value{std::move(p)}));
}

void AppBackend::view_only_kept_as(std::string_view name, std::string_view copy_name) {
  Value::Object p;
  p["copy"] = str_value(std::string(copy_name));
  p["name"] = str_value(std::string(name));
  h_.emit("quillmere://drive-view-only", "main", write(Value{std::move(p)}));
}

// The note is written before the count is taken, within one visit to the store.
void AppBackend::note_queued(std::string_view file_id, std::string_view name) {
  auto count = with_store([&](store::Connection& db, store::Connection*) -> Result<std::size_t> {
    const ActivityNote note{std::string(file_id), std::string(name), "queued", ""};
    note_activities(db, std::span(&note, 1));
    return queued_.count(db);
  });
  // Without a count no event is sent, so the windows never get a made-up number.
  if (!count) return;
  // A bare decimal number is already valid JSON.
  h_.emit("quillmere://files-queued", "", std::to_string(*count));
}

// The limit is in bytes and the division drops any remainder: 104857600 reads as 100 MiB, 1572864
// as 1. A failure to store the note is ignored.
void AppBackend::too_large_kept(std::string_view path, std::uint64_t limit) {
  // Known by its place on disk: it has no id, and a second refusal replaces the first.
  (void)with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    const ActivityNote note{"disk:" + std::string(path), std::string(path), "attention",
                            fmt::format("Larger than {} MiB, the most the drive takes: it stays "
                                        "on this computer only",
                                        limit / 1048576)};
    note_activities(db, std::span(&note, 1));
    return {};
  });
}

}  // namespace quillmere::drive::backend
