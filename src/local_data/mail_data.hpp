// The local data commands on the mail side of the local copy and its neighbours: single mail
// messages and folder views, full-text search, the mailbox structure, message attachments, the
// local mail trash, chat boards, contacts and their keys, and the records of the user's outside
// mail accounts with their own keys. Each function is one command's body with its arguments
// already read; the glue in app/bodies/local_data_mail_bodies.cpp calls them.
//
//   auto rows = QM_TRY(local_data::store_list_folder(store, "quillmere", "inbox"));
//   auto hits = QM_TRY(local_data::store_search_messages(store, "invoice march", std::nullopt));
//
// Thread rules: every body takes the store holder's lock for its store work only ("store not
// open" while no store is open); multi-statement changes run in one transaction. Mail content
// (subjects, addresses, bodies, HTML, file names) is stored and answered exactly as given, never
// interpreted here. Passwords and key passphrases never appear in a log line or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "records/account_input.hpp"
#include "records/attachments_input.hpp"
#include "records/mail.hpp"
#include "records/mailbox_structure.hpp"
#include "records/record.hpp"
#include "records/results.hpp"
#include "store/state.hpp"

namespace quillmere::local_data {

using store::StoreState;

inline constexpr std::string_view kAttachmentNotFound = "attachment not found";
inline constexpr std::int64_t kSearchDefaultLimit = 200;

using records::BoardAttachmentContent;

// ---- one message ----

Result<std::optional<std::string>> store_get_headers(StoreState& store, std::string_view id);
Result<std::optional<std::string>> store_get_body(StoreState& store, std::string_view id);
Result<std::optional<std::string>> store_get_html(StoreState& store, std::string_view id);
Result<std::optional<std::string>> store_get_raw(StoreState& store, std::string_view id);
Result<void> store_set_body(StoreState& store, std::string_view id, std::string_view body);
Result<void> store_set_flag(StoreState& store, std::string_view id,
                            const std::optional<std::string>& flag);
Result<void> store_set_read(StoreState& store, std::string_view id, bool read);
Result<void> store_set_deleted(StoreState& store, std::string_view id,
                               const std::optional<std::string>& deleted_at);
// Without a folder the message goes back to its mailbox's inbox.
Result<void> store_set_folder(StoreState& store, std::string_view id,
                              const std::optional<std::string>& folder_id);
// Marks the message encrypted; its signature counts as good exactly for "good".
Result<void> store_set_message_sig(StoreState& store, std::string_view id,
                                   std::string_view sig_status);

// ---- lists and search ----

// Newest first; with a limit, the newest that many only (a negative limit is none). Only the
// first `previews` rows carry their preview.
Result<std::vector<records::MessageRow>> store_list_folder(
    StoreState& store, std::string_view account_id, std::string_view folder_id,
    std::optional<std::int64_t> limit = std::nullopt,
    std::size_t previews = static_cast<std::size_t>(-1));
// The same listing as the message list receives it (records::write_folder_listing), written
// from the store's rows as they are read.
Result<std::string> store_list_folder_text(StoreState& store, std::string_view account_id,
                                           std::string_view folder_id,
                                           std::optional<std::int64_t> limit = std::nullopt,
                                           std::size_t previews = static_cast<std::size_t>(-1));
// The previews of the messages `ids`, in their order (null for an id not held): those of the
// rows a folder listing answered without theirs.
Result<std::vector<std::optional<std::string>>> store_list_previews(StoreState& store,
                                                                    std::span<const std::string> ids);
Result<std::vector<records::UnreadMessageRow>> store_list_all_unread(StoreState& store);
// The user's words are matched as literal words (the last one as a prefix), whatever they hold;
// 200 rows when no limit is given, no limit for a negative one.
Result<std::vector<records::MessageRow>> store_search_messages(StoreState& store,
                                                               std::string_view query,
                                                               std::optional<std::int64_t> limit);
Result<std::vector<std::string>> store_messages_needing_body(StoreState& store,
                                                             std::uint32_t limit);
Result<std::vector<std::string>> store_messages_needing_attachments(StoreState& store,
                                                                    std::uint32_t limit);

// ---- mailbox structure ----

Result<void> store_replace_structure(StoreState& store,
                                     std::span<const records::StructureAccount> accounts,
                                     bool authoritative);
Result<std::vector<records::MailAccountRow>> store_list_accounts(StoreState& store);
Result<void> store_forget_folder(StoreState& store, std::string_view folder_id);
// The next pull fetches every change again.
Result<void> store_resync_account(StoreState& store);

// ---- attachments ----

// Every element is decoded before the store is touched; the first that does not decode fails
// the command with the decoder's text and nothing is written.
Result<void> store_put_attachments(StoreState& store, std::string_view message_id,
                                   const std::vector<records::AttachmentPayload>& attachments);
Result<std::vector<records::AttachmentRow>> store_list_attachments(StoreState& store,
                                                                   std::string_view message_id);
// "attachment not found" for an unknown id.
Result<std::string> store_attachment_b64(StoreState& store, std::string_view id);

// ---- the local mail trash ----

// Every trashed message of the service's mailboxes (outside accounts' messages stay); answers
// the number removed. Their attachments go with them.
Result<std::uint64_t> store_empty_local_trash(StoreState& store);
Result<void> store_delete_message_local(StoreState& store, std::string_view id);
Result<std::uint64_t> store_mark_trashed_server_purged(StoreState& store,
                                                       const std::optional<std::string>& account_id);

// ---- boards ----

Result<std::vector<records::BoardRow>> store_list_boards(StoreState& store);
// An existing board keeps its creation time.
Result<void> store_upsert_board(StoreState& store, const records::BoardRow& board);
Result<void> store_delete_board(StoreState& store, std::string_view id);
Result<void> store_prune_boards(StoreState& store, const std::vector<std::string>& keep_ids);
Result<std::vector<records::BoardMessageRow>> store_list_board_messages(StoreState& store,
                                                                        std::string_view board_id);
// A stored message takes only the new read mark and read receipt.
Result<void> store_upsert_board_message(StoreState& store, const records::BoardMessageRow& m);
Result<std::vector<std::string>> store_board_message_ids(StoreState& store,
                                                         std::string_view board_id);
Result<void> store_mark_board_read(StoreState& store, std::string_view board_id);
Result<std::int64_t> store_board_unread_total(StoreState& store);
Result<std::optional<BoardAttachmentContent>> store_board_attachment(StoreState& store,
                                                                               std::string_view id);
// "bad base64" before the store is touched; a second write of the same id changes nothing.
Result<void> store_put_board_attachment(StoreState& store, std::string_view id,
                                        std::string_view board_message_id,
                                        std::string_view filename, std::string_view mime,
                                        std::string_view content_b64);
Result<void> store_set_board_message_status(StoreState& store, std::string_view id, bool is_read,
                                            const std::optional<std::string>& read_by_json);

// ---- contacts and contact keys ----

Result<std::vector<records::ContactRow>> store_list_contacts(StoreState& store);
Result<void> store_upsert_contact(StoreState& store, std::string_view id, std::string_view blob,
                                  std::string_view updated_at, bool pending);
Result<void> store_delete_contact(StoreState& store, std::string_view id);
Result<void> store_clear_contact_pending(StoreState& store, std::string_view id);
// A card stored under the server's id already is replaced by the promoted one.
Result<void> store_promote_contact(StoreState& store, std::string_view local_id,
                                   std::string_view server_id);
Result<void> store_reconcile_contacts(StoreState& store,
                                      const std::vector<records::ContactRowInput>& rows);
Result<void> store_sync_contact_keys(StoreState& store,
                                     const std::vector<records::ContactKeyInput>& keys);

// ---- outside mail accounts ----

Result<std::vector<records::ExternalAccountRow>> store_list_external_accounts(StoreState& store);
// Answers the new account's id (32 lower-case hexadecimal digits).
Result<std::string> store_add_external_account(StoreState& store,
                                               const records::ExternalAccountInput& account);
// An empty password keeps the stored one while the server, port, security and user name stay;
// a changed host also drops the pinned certificate.
Result<void> store_update_external_account(StoreState& store, std::string_view id,
                                           const records::ExternalAccountInput& account);
// The account's key goes with it, and so do its mailbox, folders and messages in the local copy.
Result<void> store_delete_external_account(StoreState& store, std::string_view id);
Result<void> store_set_pinned_cert(StoreState& store, std::string_view id,
                                   const std::vector<std::uint8_t>* der);
// The key must unlock with the passphrase before anything is stored; both are kept only in the
// encrypted store. "Couldn't unlock that key. Check the key and passphrase ({})."
Result<void> store_set_external_key(StoreState& store, std::string_view account_id,
                                    const base::SecretString& private_key,
                                    const base::SecretString& passphrase);
Result<bool> store_has_external_key(StoreState& store, std::string_view account_id);
Result<void> store_delete_external_key(StoreState& store, std::string_view account_id);

}  // namespace quillmere::local_data
