// Rows and reports of the local data commands: files, folders, boards, contacts, the outbox,
// outside mail accounts, the store's logs and checks, and the keep-offline selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quillmere::records {

// A row holds its counts and sizes as signed 64-bit integers, while the upload requests in
// requests.hpp hold sizeBytes unsigned, so a size that passes between them changes type.
struct FileRow {
  std::string id;
  // Unset and empty are different states here: an optional string can hold "", so test has_value()
  // rather than the text.
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::int64_t sizeBytes = 0;
  std::string createdAt;
  std::optional<std::string> deletedAt;
  bool hasContent = false;
  std::int64_t version = 0;
  std::optional<std::string> serverPurgedAt;
  std::optional<std::string> name;
  std::optional<std::string> contentType;
  bool keep = false;
};
// The members are listed here apart from the struct, so a member added above has to be added to
// this list as well to be part of the JSON record.
QM_RECORD_KEYS(FileRow, id, parentId, headersBlob, sizeBytes, createdAt, deletedAt, hasContent,
               version, serverPurgedAt, name, contentType, keep);

struct FileFolderRow {
  std::string id;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::string createdAt;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  bool keep = false;
};
QM_RECORD_KEYS(FileFolderRow, id, parentId, headersBlob, createdAt, name, kind, keep);

// Read as command arguments and written as rows, with the same members.
struct BoardRow {
  std::string id;
  std::optional<std::string> label;
  std::string state;
  std::string createdAt;
  std::optional<std::string> lastMessageAt;
  std::int64_t unread = 0;
  // To this record it is an ordinary string, so JSON text put in it is quoted and escaped once
  // more: ["a"] is written as "[\"a\"]", and a reader has to parse the member a second time.
  std::string membersJson;
};
QM_RECORD_KEYS(BoardRow, id, label, state, createdAt, lastMessageAt, unread, membersJson);

struct BoardMessageRow {
  std::string id;
  std::string boardId;
  std::string sender;
  bool mine = false;
  std::string date;
  std::string createdAt;
  bool isRead = false;
  std::string body;
  std::optional<std::string> forwardedFrom;
  std::string attachmentsJson;
  // Unlike attachmentsJson this may be unset, which a reader has to tell apart from text that
  // holds an empty list.
  std::optional<std::string> readByJson;
  std::string sigStatus;
};
QM_RECORD_KEYS(BoardMessageRow, id, boardId, sender, mine, date, createdAt, isRead, body,
               forwardedFrom, attachmentsJson, readByJson, sigStatus);

struct ContactRow {
  std::string id;
  std::string blob;
  std::string updatedAt;
  bool pending = false;
};
QM_RECORD_KEYS(ContactRow, id, blob, updatedAt, pending);

struct OutboxRow {
  std::int64_t id = 0;
  std::string opId;
  std::string kind;
  std::string payloadJson;
  std::int64_t attempts = 0;
  std::optional<std::string> lastAttemptAt;
  // Compares every member, so two copies of one row differ as soon as attempts goes from 0 to 1 or
  // lastAttemptAt is set. Compare id or opId to ask whether they are the same entry.
  bool operator==(const OutboxRow&) const = default;
};
QM_RECORD_KEYS(OutboxRow, id, opId, kind, payloadJson, attempts, lastAttemptAt);

// An outside mail account without its passwords or trusted certificate.
struct ExternalAccountRow {
  std::string id;
  std::string label;
  std::string email;
  std::string protocol;
  std::string inHost;
  std::int64_t inPort = 0;
  std::string inSecurity;
  std::string inUsername;
  std::string smtpHost;
  std::int64_t smtpPort = 0;
  std::string smtpSecurity;
  std::string smtpUsername;
};
QM_RECORD_KEYS(ExternalAccountRow, id, label, email, protocol, inHost, inPort, inSecurity,
               inUsername, smtpHost, smtpPort, smtpSecurity, smtpUsername);

struct DeletionLogRow {
  std::string at;
  std::string what;
  std::int64_t rows = 0;
  std::string reason;
  std::string detail;
};
QM_RECORD_KEYS(DeletionLogRow, at, what, rows, reason, detail);

struct DocEditRow {
  std::int64_t id = 0;
  std::string fileId;
  std::int64_t baseVersion = 0;
  std::string savedAt;
  std::optional<std::string> syncedAt;
  // Unset by default like syncedAt, whereas baseVersion starts at 0. The struct does not tie the
  // two optionals together, so whoever fills the row sets both.
  std::optional<std::int64_t> newVersion;
  std::string device;
};
QM_RECORD_KEYS(DocEditRow, id, fileId, baseVersion, savedAt, syncedAt, newVersion, device);

// Plain numbers with no arithmetic behind them: totalBytes is not derived from the other members,
// so the code that fills the record has to compute it.
struct StorageUsage {
  std::int64_t fileBytes = 0;
  std::int64_t attachmentBytes = 0;
  std::int64_t messageBodyBytes = 0;
  std::int64_t boardBytes = 0;
  std::int64_t totalBytes = 0;
  std::int64_t retainedBytes = 0;
  std::int64_t retainedMessages = 0;
  std::int64_t retainedFiles = 0;
};
QM_RECORD_KEYS(StorageUsage, fileBytes, attachmentBytes, messageBodyBytes, boardBytes, totalBytes,
               retainedBytes, retainedMessages, retainedFiles);

// The defaults describe a check that found nothing wrong, and the members do not follow one
// another: setting orphanRows to 3 leaves ok true and detail "ok" until the check changes them
// too.
struct IntegrityReport {
  bool ok = true;
  std::string detail = "ok";
  std::int64_t orphanRows = 0;
  bool searchIndexOk = true;
};
QM_RECORD_KEYS(IntegrityReport, ok, detail, orphanRows, searchIndexOk);

struct ReuploadFile {
  std::string id;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::int64_t sizeBytes = 0;
};
QM_RECORD_KEYS(ReuploadFile, id, parentId, headersBlob, sizeBytes);

// The two counts differ in signedness; in an expression that mixes them, bytes is converted to
// unsigned, and -1 would become 18446744073709551615.
struct DroppedContent {
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
};
QM_RECORD_KEYS(DroppedContent, files, bytes);

// The keep-offline selection, kept in the spool database under the key "keep".
struct KeepSpec {
  // A default-built selection names nothing: both flags are false and the three lists are empty.
  bool all = false;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> scan;
  bool scanRoot = false;
};
QM_RECORD_KEYS(KeepSpec, all, files, folders, scan, scanRoot);
// Changing this text would leave a selection already stored under the old key unfound.
inline constexpr std::string_view kKeepKey = "keep";

}  // namespace quillmere::records
