// Payloads of queued outbox operations, read from an outbox row's payload_json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quillmere::records {

struct IdPayload {
  std::string id;
};
QM_RECORD(IdPayload, QM_FIELD(id, "id"));

struct MovePayload {
  std::string id;
  std::optional<std::string> parentId;
};
QM_RECORD(MovePayload, QM_FIELD(id, "id"), QM_FIELD(parentId, "parentId"));

struct RenamePayload {
  std::string id;
  std::string headersBlob;
};
QM_RECORD(RenamePayload, QM_FIELD(id, "id"), QM_FIELD(headersBlob, "headersBlob"));

struct FlagPayload {
  std::string id;
  std::optional<std::string> flag;
};
QM_RECORD(FlagPayload, QM_FIELD(id, "id"), QM_FIELD(flag, "flag"));

Result<IdPayload> parse_id_payload(std::string_view payload_json);
Result<MovePayload> parse_move_payload(std::string_view payload_json);
Result<RenamePayload> parse_rename_payload(std::string_view payload_json);
Result<FlagPayload> parse_flag_payload(std::string_view payload_json);

}  // namespace quillmere::records
