// The service's change feed and the sync summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quillmere::records {

struct DeltaMessage {
  std::string id;
  std::string folder;
  std::optional<std::string> mailboxId;
  std::optional<std::string> parentId;
  bool isRead = false;
  bool hasAttachments = false;
  std::string receivedAt;
  std::optional<std::string> deletedAt;
  std::string headersBlob;
  std::optional<std::string> flag;  // may also be left off the end of the array form
  bool answered = false;
  bool forwarded = false;
};
QM_RECORD_KEYS(DeltaMessage, id, folder, mailboxId, parentId, isRead, hasAttachments, receivedAt,
               deletedAt, headersBlob, (flag, Default), (answered, Default), (forwarded, Default));

struct Tombstone {
  std::string id;
};
QM_RECORD_KEYS(Tombstone, id);

struct ShareChange {
  std::string shareId;
  std::string change;
};
QM_RECORD_KEYS(ShareChange, shareId, change);

struct DeltaResponse {
  std::vector<DeltaMessage> changes;
  std::vector<Tombstone> tombstones;
  std::vector<ShareChange> shares;
  std::int64_t nextSeq = 0;
};
QM_RECORD_KEYS(DeltaResponse, changes, tombstones, (shares, Default), nextSeq);

struct Addr {
  std::optional<std::string> name;
  std::string email;
};
QM_RECORD_KEYS(Addr, name, email);

struct Headers {
  std::vector<Addr> from;
  std::vector<Addr> to;
  std::vector<Addr> cc;
  std::string subject;
};
QM_RECORD_KEYS(Headers, (from, Default), (to, Default), (cc, Default), (subject, Default));

struct PullSummary {
  std::uint64_t changes = 0;
  std::uint64_t tombstones = 0;
};
QM_RECORD_KEYS(PullSummary, changes, tombstones);

struct PushSummary {
  std::uint64_t pushed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> lastError;
};
QM_RECORD_KEYS(PushSummary, pushed, dropped, failed, lastError);

// A change-feed page from the answer's body bytes. UTF-8 is checked in every string, those of
// the members that are skipped included.
Result<DeltaResponse> parse_delta_response(std::string_view body);
// A message's decrypted header text.
Result<Headers> parse_headers(std::string_view text);

// True when a page ends the pull: nothing changed since the cursor.
bool is_last_page(const DeltaResponse& page);
// A page that changes something but leaves the cursor where it was would be fetched again for
// ever; the pull must stop on it instead of looping.
bool cursor_stalls(const DeltaResponse& page, std::int64_t cursor);

// "sync: skipping message {} (header decrypt failed: {})" / "(header parse failed: {})"
std::string skip_decrypt_line(std::string_view id, std::string_view error);
std::string skip_parse_line(std::string_view id, std::string_view error);
// "sync: share keys not refreshed ({})"
std::string shares_not_refreshed_line(std::string_view error);
// "sync delta returned {}"
std::string delta_status_text(long status);
// "A queued '{}' change could not be applied and was discarded."
std::string discarded_note(std::string_view kind);

}  // namespace quillmere::records
