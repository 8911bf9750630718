// Inside the drive's back end: the small JSON, outbox and key/value steps its files share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "records/json.hpp"
#include "store/state.hpp"

namespace quillmere::drive::backend {

using records::Value;

// Source files of cross-share moves waiting for their copy to reach the service:
// [[copy's local id, source id], ...]. Their trash and delete are queued only once the copy's
// promotion shows the upload was confirmed.
constexpr std::string_view kMovedSources = "drive_moved_sources";
// Folder creations sent to the service and not yet in the store (see folders.cpp):
// [{"createdAt", "headersBlob", "name", "parentId"}, ...].
constexpr std::string_view kFolderCreations = "drive_folder_creations";

inline std::string now_text() { return base::utc_timestamp_now(); }

inline std::string json_string(std::string_view s) {
  std::string out;
  records::write_string(s, out);
  return out;
}

inline Value str_value(std::string s) { return Value{std::move(s)}; }

inline std::string write(const Value& v) {
  std::string out;
  records::write_value(v, out);
  return out;
}

// [a, b], as the key/value lists of id pairs hold them.
Value pair_value(const std::string& a, const std::string& b);

// An RFC 6901 pointer token.
std::string pointer_token(std::string_view id);
// The string at a pointer of already-escaped tokens; nothing when a step is missing or the value
// is not a string.
std::optional<std::string> string_at(const Value& root,
                                     std::initializer_list<std::string_view> tokens);
// The JSON document of the text, null when there is none or it does not parse.
Value parse_or_null(const std::optional<std::string>& text);
// A JSON object from decrypted headers: null counts as empty, another type fails.
Result<Value::Object> headers_object(std::string_view text);
inline std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Queues an outbox operation of the kind with the payload.
Result<void> queue(store::Connection& db, std::string_view kind, Value::Object payload);
// {"id": id}
Value::Object id_payload(std::string_view id);
// The service id a local file was promoted to after its upload, if it was.
Result<std::optional<std::string>> promotion_for(store::Connection& db, std::string_view local);

}  // namespace quillmere::drive::backend
