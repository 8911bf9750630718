#include "records/outbox.hpp"

namespace quillmere::records {

Result<IdPayload> parse_id_payload(std::string_view t) { return read_text<IdPayload>(t); }
Result<MovePayload> parse_move_payload(std::string_view t) { return read_text<MovePayload>(t); }
Result<RenamePayload> parse_rename_payload(std::string_view t) {
  return read_text<RenamePayload>(t);
}
Result<FlagPayload> parse_flag_payload(std::string_view t) { return read_text<FlagPayload>(t); }

}  // namespace quillmere::records
