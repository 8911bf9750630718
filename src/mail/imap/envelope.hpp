// Envelopes of outside IMAP mail and the light message rows made from them.
//
//   FolderFetch f = QM_TRY(imap_fetch_envelopes(session, "INBOX", since, stored_uidvalidity));
//   // f.uidvalidity_changed: the stored rows of the folder name other messages now
//   QM_TRY(insert_external_messages(db, account_id, f.summaries));   // under the store lock
//
// Ids: a message is "ext:{account}:{raw mailbox}:{uid}", a folder "{account}:{raw mailbox}".
// The inbox is named "INBOX" in every id, whatever letter case the server uses for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/imap/session.hpp"
#include "store/db.hpp"

namespace quillmere::mail::imap {

struct MailAddress {
  std::string email;  // never empty
  std::optional<std::string> name;
};

struct EnvelopeSummary {
  std::string mailbox;  // the raw mailbox name the fetch was given
  std::string from_email;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string subject;
  std::string received_at;  // UTC, RFC 3339 ("2024-01-01T10:00:00+00:00"), or empty
  std::optional<std::string> from_name;
  std::uint32_t uid = 0;
  bool seen = false;
};

struct FolderFetch {
  std::vector<EnvelopeSummary> summaries;
  // The mailbox's UIDVALIDITY from EXAMINE, when the server gave one.
  std::optional<std::uint32_t> uidvalidity;
  // The stored UIDVALIDITY differs: the fetch started from UID 1 and the folder's stored rows
  // must go before these are written.
  bool uidvalidity_changed = false;
};

// "INBOX" for any spelling of the inbox, the name itself otherwise.
std::string canonical_mailbox(std::string_view raw);
std::string folder_id(std::string_view account_id, std::string_view raw_mailbox);
std::string message_id(std::string_view account_id, std::string_view raw_mailbox,
                       std::uint32_t uid);

// "inbox", "sent", "junk", "trash", "draft" or "folder".
std::string_view mailbox_glyph(std::string_view name);
// Modified UTF-7 (RFC 3501) for display; a run that does not decode is kept as written.
std::string decode_mailbox_name(std::string_view raw);
// RFC 2047 encoded words decoded, invalid UTF-8 replaced by U+FFFD.
std::string decode_header_text(std::string_view raw);
// The compact headers JSON: {"cc":[...],"from":[{...}],"subject":"...","to":[...]}.
std::string headers_json(const EnvelopeSummary& s);
// INTERNALDATE ("%d-%b-%Y %H:%M:%S %z") as UTC RFC 3339, nothing when it does not parse.
std::optional<std::string> internaldate_utc(std::string_view text);

struct ListedMailbox {
  std::string name;                     // raw, as the server listed it
  std::vector<std::string> attributes;  // as sent, e.g. "\Sent", "\HasNoChildren"
  bool has_attribute(std::string_view attribute) const;
};

// The most mailboxes one account may list, and the most bytes its whole LIST answer may have.
inline constexpr std::size_t kMaxMailboxes = 10000;
inline constexpr std::uint64_t kMaxListAnswer = 16 * 1024 * 1024;

// LIST "" "*": every mailbox, in the order listed. A server listing more than kMaxMailboxes is
// refused ("the server lists more than 10000 mailboxes"), and so is an answer above
// kMaxListAnswer bytes ("parse: the answer to LIST exceeds 16777216 bytes").
Result<std::vector<ListedMailbox>> list_mailboxes(ImapSession& session);

struct MailboxOpened {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
};
// Opens the mailbox read-only (EXAMINE) with what the server says of its UIDs. "examine {}"
// when the mailbox cannot be opened.
Result<MailboxOpened> open_mailbox(ImapSession& session, const std::string& mailbox);
// The same, giving its UIDVALIDITY when the server names one.
Result<std::optional<std::uint32_t>> examine_mailbox(ImapSession& session,
                                                     const std::string& mailbox);

// The most messages one UID FETCH of envelopes asks for, and the most bytes its answer may
// have: a refresh with more new messages fetches them in pages. No real mailbox gains this many
// between two refreshes, and the bytes leave room for envelopes of some 25 KiB on average.
inline constexpr std::size_t kEnvelopePage = 5000;
inline constexpr std::uint64_t kMaxEnvelopeAnswer = 128 * 1024 * 1024;

// Called with each page of summaries in UID order; the first call (made also when nothing is
// new) carries the mailbox's UIDVALIDITY and whether it changed.
using EnvelopePage = std::function<Result<void>(FolderFetch& page)>;

// EXAMINE; UID SEARCH for the UIDs above `since` (ALL without); then a UID FETCH of
// (UID ENVELOPE FLAGS INTERNALDATE) per page of at most `page` of them. Answers for other UIDs
// and for UID 0 are passed over; an answer with more than twice the page's messages is refused
// ("the answer to UID FETCH holds more than {} messages"). When the server's next UID is not
// above `since`, or `since` is the top of the UID range, the whole mailbox is fetched again.
// The number of summaries handed on; "examine {}" when the mailbox cannot be opened.
Result<std::uint64_t> imap_fetch_envelope_pages(ImapSession& session, const std::string& mailbox,
                                                std::optional<std::uint32_t> since,
                                                std::optional<std::uint32_t> stored_uidvalidity,
                                                const EnvelopePage& on_page,
                                                std::size_t page = kEnvelopePage);
// All the pages in one.
Result<FolderFetch> imap_fetch_envelopes(ImapSession& session, const std::string& mailbox,
                                         std::optional<std::uint32_t> since,
                                         std::optional<std::uint32_t> stored_uidvalidity = {});

// The largest message taken from a server, and the body download's stage.
inline constexpr std::uint64_t kMaxMessageBytes = kMaxLiteral;
inline constexpr std::chrono::milliseconds kFetchDataLimit{120000};

// One whole message by UID, without setting \Seen (UID FETCH {uid} BODY.PEEK[]), in the mailbox
// the session has open; nothing when the server sends no body for that UID (another message's
// data is passed over). A body announced above the cap
// is refused before its bytes are read: "message body exceeds {} bytes (uid {})". Runs as the
// stage "fetch data" ("fetch data timed out after 120s").
Result<std::optional<std::string>> fetch_body_by_uid(ImapSession& session, std::uint32_t uid,
                                                     std::chrono::milliseconds limit = kFetchDataLimit);

// Writes the rows, in order. A row that exists keeps what only this device knows of it (its
// local trash, flag, answered and forwarded marks, attachments and body) and takes the server's
// columns.
Result<void> insert_external_messages(store::Connection& db, std::string_view account_id,
                                      const std::vector<EnvelopeSummary>& summaries);

// The stored UIDVALIDITY of a folder, and its replacement (key/value "imap_uidvalidity:{id}").
Result<std::optional<std::uint32_t>> stored_uidvalidity(store::Connection& db,
                                                        std::string_view folder_id);
Result<void> store_uidvalidity(store::Connection& db, std::string_view folder_id,
                               std::uint32_t value);
// Removes every stored message of the folder (their server ids no longer hold), logged.
Result<std::uint64_t> forget_folder_messages(store::Connection& db, std::string_view folder_id);

}  // namespace quillmere::mail::imap
