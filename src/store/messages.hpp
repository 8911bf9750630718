// Mail messages: the message-list record, folder views (with the virtual trash, unread and
// flagged folders), cached texts, signature outcome, moves, tombstones and the work queues.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/mail.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

// A message as the message list and the search list it.
using MessageRow = records::MessageRow;

// The 17 columns of MessageRow, under its members' names.
inline constexpr std::string_view kMessageRowColumns =
    "id,account_id AS accountId,folder_id AS folderId,received_at AS receivedAt,"
    "is_read AS isRead,has_attachments AS hasAttachments,encrypted,signed_ok AS signedOk,"
    "sig_status AS sigStatus,from_name AS fromName,from_email AS fromEmail,subject,preview,flag,"
    "answered,forwarded,server_purged_at AS serverPurgedAt";

// The row read by a statement of kMessageRowColumns; without `with_preview` its preview is left
// empty (not copied out of the statement).
Result<MessageRow> message_row(const Statement& s, bool with_preview = true);
// The same row as views into the statement, valid until its next step.
Result<records::ListingRowView> listing_row_view(const Statement& s, bool with_preview = true);

enum class FolderView { Trash, Unread, Flagged, Real };
// "trash", "unread", "flagged", or any id ending in ":" and one of them, name a virtual view.
FolderView folder_view(std::string_view folder_id);

// The statement of a view's listing: ?1 the account id and, for a real folder, ?2 the folder id;
// when `limited`, the last parameter after those is the most rows to read.
std::string folder_listing_sql(FolderView view, bool limited = false);

// A folder's messages, newest first; with a limit only the newest that many (the list's first
// screen, shown while the whole folder is read). Only the first `previews` rows carry their
// preview; the others' is empty.
Result<std::vector<MessageRow>> list_folder_messages(
    Connection& db, std::string_view account_id, std::string_view folder_id,
    std::optional<std::int64_t> limit = std::nullopt,
    std::size_t previews = static_cast<std::size_t>(-1));
// The same listing as the message list receives it: the text of records::write_folder_listing
// for those rows (folder_asked `folder_id`), written as the rows are read, without holding them
// (a 50,000-message folder's rows are tens of MB of small strings; the reply is 7 MB).
Result<std::string> folder_listing_json(Connection& db, std::string_view account_id,
                                        std::string_view folder_id,
                                        std::optional<std::int64_t> limit = std::nullopt,
                                        std::size_t previews = static_cast<std::size_t>(-1));
// What folder_listing_json reserves for a whole folder's text at first: the address space of a
// 50,000-message folder's (about 7 MB), whose pages are touched only as they are written, so
// that a large listing is written once into memory it did not have to copy out of a smaller
// buffer (growing it went through twice the memory, each page new to the process). Its whole
// 2 MiB pages are asked for as huge pages (base::prefer_huge_pages): the first listing after
// start wrote into memory new to the process, a page fault every 4 KiB. A text that fills less
// than a quarter of it is moved to a buffer of its own size.
inline constexpr std::size_t kListingReplyReserve = 8 * 1024 * 1024;
// And for a listing with a limit, per row asked.
inline constexpr std::size_t kListingRowReserve = 256;

// A message as a source lists it: the service's change list, or an envelope read from an
// outside server. Views into the caller's data.
struct MessageUpsert {
  std::string_view id;
  std::string_view account_id;
  std::string_view folder_id;
  std::string_view received_at;
  bool is_read = false;
  bool has_attachments = false;
  std::optional<std::string_view> deleted_at;
  std::optional<std::string_view> from_name;
  std::string_view from_email;
  std::string_view subject;
  std::string_view headers_json;
  std::optional<std::string_view> flag;
  bool answered = false;
  bool forwarded = false;
};
// Inserts the messages or refreshes every listed column but the time received (many rows to a
// statement).
Result<void> upsert_messages(Connection& db, std::span<const MessageUpsert> rows);
// Inserts the messages or refreshes only their folder, read state and envelope: the marks this
// device keeps for an outside server's message (flag, answered, trash) stay.
Result<void> upsert_message_envelopes(Connection& db, std::span<const MessageUpsert> rows);

Result<void> set_message_body(Connection& db, std::string_view id, std::string_view body);
Result<void> set_message_flag(Connection& db, std::string_view id,
                              const std::optional<std::string>& flag);
Result<void> set_message_read(Connection& db, std::string_view id, bool read);
Result<void> set_message_deleted(Connection& db, std::string_view id,
                                 const std::optional<std::string>& deleted_at);
// Deletes one message and logs it.
Result<void> delete_message(Connection& db, std::string_view id, DeletionReason reason);
// Deletes the service's trashed messages (outside accounts' ones stay); logs and counts them.
Result<std::uint64_t> empty_message_trash(Connection& db);
// Deletes every message of a folder and logs them with `detail`.
Result<std::uint64_t> delete_folder_messages(Connection& db, std::string_view folder_id,
                                             DeletionReason reason, std::string_view detail);
// Whether the store holds no message at all (of any mailbox).
Result<bool> no_messages(Connection& db);
// The ids of the mailboxes that are locked.
Result<std::vector<std::string>> locked_accounts(Connection& db);

// What a message's download gives it besides its envelope: the text, the HTML (if any) and the
// source, as the caller holds them (a text or HTML that stands in the source is a stretch of it,
// written from there and never copied); they are the caller's for the call.
struct MessageContent {
  std::string_view text;
  std::optional<std::string_view> html;
  std::string_view raw;
  // The source's invalid UTF-8 is replaced as it is written (a large one a piece at a time, never
  // copied whole).
  bool repair_raw = false;
  // The text given in pieces instead of `text` (one made as it is written, never held whole): its
  // size, and what gives the writer its pieces in order.
  struct Pieces {
    std::size_t size = 0;
    std::function<void(const Connection::PieceWriter&)> write;
  };
  std::optional<Pieces> text_pieces;
};
// Sets the message's text, HTML and source and indexes the text for search (no row: nothing). From
// kInPlaceBytes of content altogether it is written in place: the row first gets room for each
// piece (zeros the library does not hold) and each piece is then written into it, so that the row's
// record never holds a copy of it; the text is indexed once it is written. The pieces are then
// stored as blobs (the readers here take either).
// Once every piece is written and before the text is indexed, `written` (when given) is called
// with how much of the start of the text the index reads (npos: all of it, for an index that
// takes whole values); it answers at least that much of the text, and the caller may let the
// pieces go then (a large message's source and text then no longer stand beside the index's work).
// A text given in pieces is read from them for the index when no `written` is given.
Result<void> set_message_content(Connection& db, std::string_view id, MessageContent content,
                                 const TextForIndex& written = {});

Result<std::optional<std::string>> message_raw_eml(Connection& db, std::string_view id);
Result<void> set_message_raw_eml(Connection& db, std::string_view id, std::string_view raw);
Result<std::optional<std::string>> message_body(Connection& db, std::string_view id);
// The message's text read a piece at a time (see Connection::read_in_place), for a large one that
// is not to be held whole beside what is made of it; a message without a text has the empty one.
// False when there is no such message.
Result<bool> read_message_body(Connection& db, std::string_view id,
                               const std::function<void(std::size_t)>& size,
                               const std::function<void(std::string_view)>& piece);
// Whether the message has a body, without reading it (a large one would be loaded whole).
Result<bool> message_has_body(Connection& db, std::string_view id);
Result<std::optional<std::string>> message_html(Connection& db, std::string_view id);
Result<void> set_message_html(Connection& db, std::string_view id,
                              const std::optional<std::string>& html);
Result<std::optional<std::string>> message_headers_json(Connection& db, std::string_view id);
Result<std::optional<std::string>> message_sender_email(Connection& db, std::string_view id);
// The previews of the messages `ids`, in their order; none for an id the store does not hold.
Result<std::vector<std::optional<std::string>>> message_previews(Connection& db,
                                                                 std::span<const std::string> ids);
// signed_ok is derived: 1 exactly when the status is "good".
Result<void> set_message_signature(Connection& db, std::string_view id, bool encrypted,
                                   std::string_view sig_status);
// Without a folder the message goes back to its mailbox's inbox.
Result<void> move_message(Connection& db, std::string_view id,
                          const std::optional<std::string>& folder_id);
// The service deleted the message: a draft goes, anything else stays as a purged copy. Runs in
// the caller's transaction.
Result<std::uint64_t> apply_message_tombstone(Connection& db, std::string_view id);
Result<std::uint64_t> stamp_message_server_purged(Connection& db, std::string_view id);
Result<std::vector<std::string>> messages_needing_body(Connection& db, std::uint32_t limit);
Result<std::vector<std::string>> messages_needing_attachments(Connection& db, std::uint32_t limit);
Result<std::optional<std::pair<std::string, std::string>>> message_location(Connection& db,
                                                                            std::string_view id);

}  // namespace quillmere::store
