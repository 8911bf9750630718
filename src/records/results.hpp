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

struct FileRow {
  std::string id;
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
QM_RECORD(FileRow, QM_FIELD(id, "id"), QM_FIELD(parentId, "parentId"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(sizeBytes, "sizeBytes"),
          QM_FIELD(createdAt, "createdAt"), QM_FIELD(deletedAt, "deletedAt"),
          QM_FIELD(hasContent, "hasContent"), QM_FIELD(version, "version"),
          QM_FIELD(serverPurgedAt, "serverPurgedAt"), QM_FIELD(name, "name"),
          QM_FIELD(contentType, "contentType"), QM_FIELD(keep, "keep"));

struct FileFolderRow {
  std::string id;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::string createdAt;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  bool keep = false;
};
QM_RECORD(FileFolderRow, QM_FIELD(id, "id"), QM_FIELD(parentId, "parentId"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(createdAt, "createdAt"),
          QM_FIELD(name, "name"), QM_FIELD(kind, "kind"), QM_FIELD(keep, "keep"));

// Read as command arguments and written as rows, with the same members.
struct BoardRow {
  std::string id;
  std::optional<std::string> label;
  std::string state;
  std::string createdAt;
  std::optional<std::string> lastMessageAt;
  std::int64_t unread = 0;
  std::string membersJson;
};
QM_RECORD(BoardRow, QM_FIELD(id, "id"), QM_FIELD(label, "label"), QM_FIELD(state, "state"),
          QM_FIELD(createdAt, "createdAt"), QM_FIELD(lastMessageAt, "lastMessageAt"),
          QM_FIELD(unread, "unread"), QM_FIELD(membersJson, "membersJson"));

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
  std::optional<std::string> readByJson;
  std::string sigStatus;
};
QM_RECORD(BoardMessageRow, QM_FIELD(id, "id"), QM_FIELD(boardId, "boardId"),
          QM_FIELD(sender, "sender"), QM_FIELD(mine, "mine"), QM_FIELD(date, "date"),
          QM_FIELD(createdAt, "createdAt"), QM_FIELD(isRead, "isRead"), QM_FIELD(body, "body"),
          QM_FIELD(forwardedFrom, "forwardedFrom"), QM_FIELD(attachmentsJson, "attachmentsJson"),
          QM_FIELD(readByJson, "readByJson"), QM_FIELD(sigStatus, "sigStatus"));

struct ContactRow {
  std::string id;
  std::string blob;
  std::string updatedAt;
  bool pending = false;
};
QM_RECORD(ContactRow, QM_FIELD(id, "id"), QM_FIELD(blob, "blob"), QM_FIELD(updatedAt, "updatedAt"),
          QM_FIELD(pending, "pending"));

struct OutboxRow {
  std::int64_t id = 0;
  std::string opId;
  std::string kind;
  std::string payloadJson;
  std::int64_t attempts = 0;
  std::optional<std::string> lastAttemptAt;
  bool operator==(const OutboxRow&) const = default;
};
QM_RECORD(OutboxRow, QM_FIELD(id, "id"), QM_FIELD(opId, "opId"), QM_FIELD(kind, "kind"),
          QM_FIELD(payloadJson, "payloadJson"), QM_FIELD(attempts, "attempts"),
          QM_FIELD(lastAttemptAt, "lastAttemptAt"));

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
QM_RECORD(ExternalAccountRow, QM_FIELD(id, "id"), QM_FIELD(label, "label"),
          QM_FIELD(email, "email"), QM_FIELD(protocol, "protocol"), QM_FIELD(inHost, "inHost"),
          QM_FIELD(inPort, "inPort"), QM_FIELD(inSecurity, "inSecurity"),
          QM_FIELD(inUsername, "inUsername"), QM_FIELD(smtpHost, "smtpHost"),
          QM_FIELD(smtpPort, "smtpPort"), QM_FIELD(smtpSecurity, "smtpSecurity"),
          QM_FIELD(smtpUsername, "smtpUsername"));

struct DeletionLogRow {
  std::string at;
  std::string what;
  std::int64_t rows = 0;
  std::string reason;
  std::string detail;
};
QM_RECORD(DeletionLogRow, QM_FIELD(at, "at"), QM_FIELD(what, "what"), QM_FIELD(rows, "rows"),
          QM_FIELD(reason, "reason"), QM_FIELD(detail, "detail"));

struct DocEditRow {
  std::int64_t id = 0;
  std::string fileId;
  std::int64_t baseVersion = 0;
  std::string savedAt;
  std::optional<std::string> syncedAt;
  std::optional<std::int64_t> newVersion;
  std::string device;
};
QM_RECORD(DocEditRow, QM_FIELD(id, "id"), QM_FIELD(fileId, "fileId"),
          QM_FIELD(baseVersion, "baseVersion"), QM_FIELD(savedAt, "savedAt"),
          QM_FIELD(syncedAt, "syncedAt"), QM_FIELD(newVersion, "newVersion"),
          QM_FIELD(device, "device"));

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
QM_RECORD(StorageUsage, QM_FIELD(fileBytes, "fileBytes"),
          QM_FIELD(attachmentBytes, "attachmentBytes"),
          QM_FIELD(messageBodyBytes, "messageBodyBytes"), QM_FIELD(boardBytes, "boardBytes"),
          QM_FIELD(totalBytes, "totalBytes"), QM_FIELD(retainedBytes, "retainedBytes"),
          QM_FIELD(retainedMessages, "retainedMessages"), QM_FIELD(retainedFiles, "retainedFiles"));

struct IntegrityReport {
  bool ok = true;
  std::string detail = "ok";
  std::int64_t orphanRows = 0;
  bool searchIndexOk = true;
};
QM_RECORD(IntegrityReport, QM_FIELD(ok, "ok"), QM_FIELD(detail, "detail"),
          QM_FIELD(orphanRows, "orphanRows"), QM_FIELD(searchIndexOk, "searchIndexOk"));

struct ReuploadFile {
  std::string id;
  std::optional<std::string> parentId;
  std::string headersBlob;
  std::int64_t sizeBytes = 0;
};
QM_RECORD(ReuploadFile, QM_FIELD(id, "id"), QM_FIELD(parentId, "parentId"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(sizeBytes, "sizeBytes"));

struct DroppedContent {
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
};
QM_RECORD(DroppedContent, QM_FIELD(files, "files"), QM_FIELD(bytes, "bytes"));

// The keep-offline selection, kept in the spool database under the key "keep".
struct KeepSpec {
  bool all = false;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> scan;
  bool scanRoot = false;
};
QM_RECORD(KeepSpec, QM_FIELD(all, "all"), QM_FIELD(files, "files"), QM_FIELD(folders, "folders"),
          QM_FIELD(scan, "scan"), QM_FIELD(scanRoot, "scanRoot"));
inline constexpr std::string_view kKeepKey = "keep";

}  // namespace quillmere::records
