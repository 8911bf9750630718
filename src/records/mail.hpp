// Mail rows written to the interface, and the identity of a mailbox's share key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quillmere::records {

// A mailbox's share key: read from command arguments, stored as compact JSON in the accounts
// table's share_json column and read back from there.
struct AccountShare {
  std::string id;
  std::uint32_t version = 0;
  std::string fingerprint;
  std::string publicKeyArmored;
  bool operator==(const AccountShare&) const = default;
};
QM_RECORD_KEYS(AccountShare, id, version, fingerprint, publicKeyArmored);

Result<AccountShare> parse_account_share(std::string_view share_json);
// The listing's reading of the column: NULL or a text that does not read gives no share.
std::optional<AccountShare> account_share_or_none(const std::optional<std::string>& share_json);

struct MessageRow {
  std::string id;
  std::string accountId;
  std::string folderId;
  std::string receivedAt;
  bool isRead = false;
  bool hasAttachments = false;
  bool encrypted = false;
  bool signedOk = false;
  std::string sigStatus = "none";
  std::optional<std::string> fromName;
  std::string fromEmail;
  std::string subject;
  std::string preview;
  std::optional<std::string> flag;
  bool answered = false;
  bool forwarded = false;
  std::optional<std::string> serverPurgedAt;
  bool operator==(const MessageRow&) const = default;
};
QM_RECORD_KEYS(MessageRow, id, accountId, folderId, receivedAt, isRead, hasAttachments, encrypted,
               signedOk, sigStatus, fromName, fromEmail, subject, preview, flag, answered,
               forwarded, serverPurgedAt);

// The folder listing in the compact form the message list opts in to (store_list_folder with
// compact: true; without it the rows are MessageRow objects): a JSON array with one array per
// row, its members in this order:
//   [id, receivedAt, marks, fromName, fromEmail, subject, preview, folderId, flag, serverPurgedAt]
// marks holds the booleans as bits (kListingRead ... kListingForwarded) and the signature's
// status (kListingSigGood, kListingSigFailed; neither is "none"). accountId is left out: every
// row of a listing belongs to the mailbox the listing was asked for. folderId is null when it is
// the folder asked for. Only the first `previews` rows carry their preview; the others have 0 in
// its place, and the list asks for theirs (store_list_previews) as they scroll into view. Null
// members at the end of a row are left out. A folder of 50,000 messages answered with the first
// screen's previews only is half the bytes of one with every preview, which the page reads in
// half the time.
inline constexpr int kListingRead = 1;
inline constexpr int kListingHasAttachments = 2;
inline constexpr int kListingEncrypted = 4;
inline constexpr int kListingSignedOk = 8;
inline constexpr int kListingAnswered = 16;
inline constexpr int kListingForwarded = 32;
inline constexpr int kListingSigGood = 64;
inline constexpr int kListingSigFailed = 128;
std::string write_folder_listing(const std::vector<MessageRow>& rows,
                                 std::string_view folder_asked = {},
                                 std::size_t previews = static_cast<std::size_t>(-1));

// One row of the listing as views of its texts: into a MessageRow, or into the current row of a
// statement, so that a listing can be written as its rows are read, without holding them.
struct ListingRowView {
  std::string_view id;
  std::string_view accountId;  // not written: every row of a listing is of the mailbox asked
  std::string_view folderId;
  std::string_view receivedAt;
  bool isRead = false;
  bool hasAttachments = false;
  bool encrypted = false;
  bool signedOk = false;
  std::string_view sigStatus;
  std::optional<std::string_view> fromName;
  std::string_view fromEmail;
  std::string_view subject;
  std::string_view preview;
  std::optional<std::string_view> flag;
  bool answered = false;
  bool forwarded = false;
  std::optional<std::string_view> serverPurgedAt;
};
// Its keys are MessageRow's, for reading a row into it; it is never written as JSON.
QM_RECORD_KEYS(ListingRowView, id, accountId, folderId, receivedAt, isRead, hasAttachments,
               encrypted, signedOk, sigStatus, fromName, fromEmail, subject, preview, flag,
               answered, forwarded, serverPurgedAt);
// Appends the row's array to a listing being written in `out` (after the '[' that opens it; a
// comma before every row but the first), as write_folder_listing writes it.
void write_listing_row(const ListingRowView& r, bool first, bool with_preview,
                       std::string_view folder_asked, std::string& out);

struct UnreadMessageRow {
  std::string id;
  std::string accountId;
  std::string accountLabel;
  std::string accountAddress;
  std::string folderId;
  std::string receivedAt;
  std::optional<std::string> fromName;
  std::string fromEmail;
  std::string subject;
};
QM_RECORD_KEYS(UnreadMessageRow, id, accountId, accountLabel, accountAddress, folderId, receivedAt,
               fromName, fromEmail, subject);

struct MailFolderRow {
  std::string id;
  std::string name;
  std::string glyph;
  std::string kind;
  std::optional<std::string> parentId;
  std::int64_t unread = 0;
  bool operator==(const MailFolderRow&) const = default;
};
QM_RECORD_KEYS(MailFolderRow, id, name, glyph, kind, parentId, unread);

struct MailAccountRow {
  std::string id;
  std::string label;
  std::string address;
  std::string kind;
  bool locked = false;
  std::int64_t lockedUnread = 0;
  std::vector<std::string> sharedWith;
  std::optional<std::string> grantedBy;
  bool suspended = false;
  std::optional<AccountShare> share;
  bool listed = true;
  std::optional<std::string> holder;
  std::vector<MailFolderRow> folders;
};
QM_RECORD_KEYS(MailAccountRow, id, label, address, kind, locked, lockedUnread, sharedWith,
               grantedBy, suspended, share, listed, holder, folders);

// The stored sharedWith text split at every comma, empty pieces dropped.
std::vector<std::string> split_shared_with(std::string_view stored);

struct AttachmentRow {
  std::string id;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  bool operator==(const AttachmentRow&) const = default;
};
QM_RECORD_KEYS(AttachmentRow, id, filename, mime, size);

// One board attachment with its bytes, as store_board_attachment answers it.
struct BoardAttachmentContent {
  std::string filename;
  std::string mime;
  std::string contentB64;
};
QM_RECORD_KEYS(BoardAttachmentContent, filename, mime, contentB64);

}  // namespace quillmere::records
