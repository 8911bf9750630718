// Payloads of queued outbox operations, read from an outbox row's payload_json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/record.hpp"

namespace quillmere::records {

struct IdPayload {
  std::string id;
};
QM_RECORD_KEYS(IdPayload, id);

struct MovePayload {
  std::string id;
  std::optional<std::string> parentId;
};
QM_RECORD_KEYS(MovePayload, id, parentId);

struct RenamePayload {
  std::string id;
  std::string headersBlob;
};
QM_RECORD_KEYS(RenamePayload, id, headersBlob);

struct FlagPayload {
  std::string id;
  std::optional<std::string> flag;
};
QM_RECORD_KEYS(FlagPayload, id, flag);

Result<IdPayload> parse_id_payload(std::string_view payload_json);
Result<MovePayload> parse_move_payload(std::string_view payload_json);
Result<RenamePayload> parse_rename_payload(std::string_view payload_json);
Result<FlagPayload> parse_flag_payload(std::string_view payload_json);

// The payload record a queued operation's kind carries, read from its payload_json.
using OutboxPayload = std::variant<IdPayload, MovePayload, RenamePayload, FlagPayload>;
// The reading error for a payload is permanent: the same text fails the same way on every
// attempt, so a caller that retried it would hold the queue behind it for ever. Kinds without a
// payload record of their own fail with "no payload record for kind {}".
Result<OutboxPayload> parse_outbox_payload(std::string_view kind, std::string_view payload_json);
// The message a mail operation acts on ("move", "flag", "trash", "unread", "restore",
// "mark_read", "empty_folder", "delete_forever"); none for other kinds and for a payload that
// does not read.
std::optional<std::string> mail_target(std::string_view kind, std::string_view payload_json);

}  // namespace quillmere::records
