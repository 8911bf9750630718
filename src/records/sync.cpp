/*
 * Turns feed pages and header text into records through the shared text reader, answers whether a
 * page ends or stalls a pull, and builds the fixed texts for logs and notes.
 */
#include "records/sync.hpp"

namespace quillmere::records {

Result<DeltaResponse> parse_delta_response(std::string_view body) {
  return read_text<DeltaResponse>(body);
}

Result<Headers> parse_headers(std::string_view text) { return read_text<Headers>(text); }

bool is_last_page(const DeltaResponse& page) {
  return page.changes.empty() && page.tombstones.empty() && page.shares.empty();
}

bool cursor_stalls(const DeltaResponse& page, std::int64_t cursor) {
  // An empty page may repeat the cursor, so it is ruled out first: at cursor 40, an empty page
  // with nextSeq 40 is the end, but one tombstone with nextSeq 40 is a stall.
  return !is_last_page(page) && page.nextSeq == cursor;
}

std::string skip_decrypt_line(std::string_view id, std::string_view error) {
  return "sync: skipping message " + std::string(id) +
         " (header decrypt failed: " + std::string(error) + ")";
}
std::string skip_parse_line(std::string_view id, std::string_view error) {
  return "sync: skipping message " + std::string(id) +
         " (header parse failed: " + std::string(error) + ")";
}
std::string shares_not_refreshed_line(std::string_view error) {
  return "sync: share keys not refreshed (" + std::string(error) + ")";
}
std::string delta_status_text(long status) {
  return "sync delta returned " + std::to_string(status);
}
std::string discarded_note(std::string_view kind) {
  return "A queued '" + std::string(kind) + "' change could not be applied and was discarded.";
}

}  // namespace quillmere::records
