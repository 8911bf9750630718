/*
 * Turns an outbox entry's kind and JSON payload into the matching record. The kind alone picks the
 * record type, and several kinds share one. parse_outbox_payload reports errors, while mail_target
 * builds on it and answers nothing instead.
 */
#include "records/outbox.hpp"

namespace quillmere::records {

Result<IdPayload> parse_id_payload(std::string_view t) { return read_text<IdPayload>(t); }
Result<MovePayload> parse_move_payload(std::string_view t) { return read_text<MovePayload>(t); }
Result<RenamePayload> parse_rename_payload(std::string_view t) {
  return read_text<RenamePayload>(t);
}
Result<FlagPayload> parse_flag_payload(std::string_view t) { return read_text<FlagPayload>(t); }

namespace {

// Wraps the record in the variant that all kinds share; a reading error passes through unchanged.
template <class T>
Result<OutboxPayload> as_payload(std::string_view t) {
  auto r = read_text<T>(t);
  if (!r) return std::unexpected(std::move(r.error()));
  return OutboxPayload(std::move(*r));
}

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

}  // namespace

// Kinds are matched exactly, and an unknown one fails before its payload is looked at. A new kind
// needs its place here, and in mail_target's list too if it acts on mail.
Result<OutboxPayload> parse_outbox_payload(std::string_view kind, std::string_view payload_json) {
  if (kind == "move" || kind == "file_move") return as_payload<MovePayload>(payload_json);
  if (kind == "flag") return as_payload<FlagPayload>(payload_json);
  if (kind == "file_rename") return as_payload<RenamePayload>(payload_json);
  if (is_one_of(kind, {"trash", "unread", "restore", "mark_read", "delete_forever", "empty_folder",
                       "file_trash", "file_delete", "file_restore"}))
    return as_payload<IdPayload>(payload_json);
  return fail("no payload record for kind " + std::string(kind));
}

std::optional<std::string> mail_target(std::string_view kind, std::string_view payload_json) {
  // The file kinds stop here although their payloads would read: "file_move" uses the same record
  // as "move" but gives no mail target.
  if (!is_one_of(kind, {"move", "flag", "trash", "unread", "restore", "mark_read", "empty_folder",
                        "delete_forever"}))
    return std::nullopt;
  auto p = parse_outbox_payload(kind, payload_json);
  if (!p) return std::nullopt;
  // One lambda serves whichever record the variant holds, so every record type in it must have an
  // id. The id is moved out because p ends here.
  return std::visit([](auto& r) { return std::move(r.id); }, *p);
}

}  // namespace quillmere::records
