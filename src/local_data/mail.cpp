// The mail commands on the local copy: single messages, folder views, search, the mailbox
// structure, attachments and the local trash.
#include <fmt/format.h>

#include "base/base64.hpp"
#include "local_data/mail_data.hpp"
#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "store/search.hpp"
#include "store/structure.hpp"

namespace quillmere::local_data {

namespace {

using TextRead = Result<std::optional<std::string>> (*)(store::Connection&, std::string_view);

// The four text readers share one signature, so a plain function pointer selects the column
// reader. The two layers of the answer stay apart: the Result carries a failure, and an empty
// optional from the reader is passed on as a success without text.
Result<std::optional<std::string>> read_text(StoreState& store, TextRead read,
                                             std::string_view id) {
  return store.with_open([&](store::Connection& db) { return read(db, id); });
}

// One store write under the store holder.
template <class F, class... Args>
Result<void> run(StoreState& store, F&& write, const Args&... args) {
  // The lambda borrows the arguments instead of copying them, which works because with_open hands
  // back the lambda's own result and so has run it before this function returns. Arguments arrive
  // as const references, so a write cannot move from them.
  return store.with_open([&](store::Connection& db) -> Result<void> { return write(db, args...); });
}

}  // namespace

// ---- one message ----

Result<std::optional<std::string>> store_get_headers(StoreState& store, std::string_view id) {
  // The headers come back as the JSON text the store layer gives; nothing here parses it.
  return read_text(store, &store::message_headers_json, id);
}

Result<std::optional<std::string>> store_get_body(StoreState& store, std::string_view id) {
  return read_text(store, &store::message_body, id);
}

Result<std::optional<std::string>> store_get_html(StoreState& store, std::string_view id) {
  return read_text(store, &store::message_html, id);
}

Result<std::optional<std::string>> store_get_raw(StoreState& store, std::string_view id) {
  return read_text(store, &store::message_raw_eml, id);
}

Result<void> store_set_body(StoreState& store, std::string_view id, std::string_view body) {
  return run(store, store::set_message_body, id, body);
}

Result<void> store_set_flag(StoreState& store, std::string_view id,
                            const std::optional<std::string>& flag) {
  // An absent flag is handed to the store function as an empty optional, not turned into an empty
  // string, so the two stay distinguishable there.
  return run(store, store::set_message_flag, id, flag);
}

Result<void> store_set_read(StoreState& store, std::string_view id, bool read) {
  return run(store, store::set_message_read, id, read);
}

Result<void> store_set_deleted(StoreState& store, std::string_view id,
                               const std::optional<std::string>& deleted_at) {
  // As with the flag, an absent time stays an empty optional; no current time is filled in here.
  return run(store, store::set_message_deleted, id, deleted_at);
}

Result<void> store_set_folder(StoreState& store, std::string_view id,
                              const std::optional<std::string>& folder_id) {
  // An absent folder_id also reaches move_message unchanged, so the store layer decides what a
  // message without a folder means.
  return store.with_open(
      [&](store::Connection& db) { return store::move_message(db, id, folder_id); });
}

Result<void> store_set_message_sig(StoreState& store, std::string_view id,
                                   std::string_view sig_status) {
  return store.with_open([&](store::Connection& db) {
    // The true is fixed for every status, so a caller of this command chooses only the status
    // text.
    return store::set_message_signature(db, id, true, sig_status);
  });
}

// ---- lists and search ----

Result<std::vector<records::MessageRow>> store_list_folder(StoreState& store,
                                                           std::string_view account_id,
                                                           std::string_view folder_id,
                                                           std::optional<std::int64_t> limit,
                                                           std::size_t previews) {
  // An absent limit is passed on as absent; unlike store_search_messages, no default is filled in
  // at this level.
  return store.with_open([&](store::Connection& db) {
    return store::list_folder_messages(db, account_id, folder_id, limit, previews);
  });
}

Result<std::string> store_list_folder_text(StoreState& store, std::string_view account_id,
                                           std::string_view folder_id,
                                           std::optional<std::int64_t> limit,
                                           std::size_t previews) {
  return store.with_open([&](store::Connection& db) {
    // Takes the same arguments as store_list_folder, but the store layer returns the listing as
    // finished JSON text, so no MessageRow values pass through here. A change to the arguments of
    // one probably belongs in the other.
    return store::folder_listing_json(db, account_id, folder_id, limit, previews);
  });
}

Result<std::vector<std::optional<std::string>>> store_list_previews(StoreState& store,
                                                                    std::span<const std::string> ids) {
  // The ids are a borrowed span, so the caller's strings must stay alive until this call returns.
  return store.with_open([&](store::Connection& db) { return store::message_previews(db, ids); });
}

Result<std::vector<records::UnreadMessageRow>> store_list_all_unread(StoreState& store) {
  return store.with_open([&](store::Connection& db) { return store::list_unread_inbox(db); });
}

Result<std::vector<records::MessageRow>> store_search_messages(StoreState& store,
                                                               std::string_view query,
                                                               std::optional<std::int64_t> limit) {
  // A query refused for its length never holds the store.
  QM_TRY(store::build_match_expression(query));
  // The expression built above is dropped, as only its refusal matters at that point;
  // search_messages is given the query text itself. An absent limit becomes kSearchDefaultLimit,
  // while a given one passes through as it is, without a range check here.
  return store.with_open([&](store::Connection& db) {
    return store::search_messages(db, query, limit.value_or(kSearchDefaultLimit));
  });
}

Result<std::vector<std::string>> store_messages_needing_body(StoreState& store,
                                                             std::uint32_t limit) {
  // The limit is a required unsigned number here, so a negative or absent one cannot reach the
  // store function.
  return store.with_open(
      [&](store::Connection& db) { return store::messages_needing_body(db, limit); });
}

Result<std::vector<std::string>> store_messages_needing_attachments(StoreState& store,
                                                                    std::uint32_t limit) {
  return store.with_open(
      [&](store::Connection& db) { return store::messages_needing_attachments(db, limit); });
}

// ---- mailbox structure ----

Result<void> store_replace_structure(StoreState& store,
                                     std::span<const records::StructureAccount> accounts,
                                     bool authoritative) {
  return store.with_open([&](store::Connection& db) {
    return store::replace_structure(db, accounts, authoritative);
  });
}

Result<std::vector<records::MailAccountRow>> store_list_accounts(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::list_accounts(db); });
}

Result<void> store_forget_folder(StoreState& store, std::string_view folder_id) {
  return store.with_open([&](store::Connection& db) {
    // The deletion reason is fixed here, so a caller of this command cannot have another one
    // recorded.
    return store::forget_folder(db, folder_id, store::DeletionReason::UserAction);
  });
}

Result<void> store_resync_account(StoreState& store) {
  // Writes only the sync cursor, as the text "0". No message is removed and no sync is started
  // here, so the effect shows when the cursor is next read.
  return store.with_open(
      [](store::Connection& db) { return store::kv_set(db, store::kSyncCursorKey, "0"); });
}

// ---- attachments ----

Result<void> store_put_attachments(StoreState& store, std::string_view message_id,
                                   const std::vector<records::AttachmentPayload>& attachments) {
  // Everything is decoded before the store is opened. One attachment with malformed base64
  // therefore fails the whole call while the message's stored attachments are still untouched, and
  // the store is not held during the decoding.
  std::vector<store::Bytes> contents;
  contents.reserve(attachments.size());
  for (const auto& a : attachments) contents.push_back(QM_TRY(base::base64_decode_strict(a.bytesB64)));
  std::vector<store::NewAttachment> rows;
  rows.reserve(attachments.size());
  // contents received one element per attachment in the same order, so index i pairs a name and
  // type with its own bytes. Both vectors outlive the store call below, so a row may refer to
  // their data without owning it; keep that order of lifetimes when changing this.
  for (std::size_t i = 0; i < attachments.size(); ++i)
    rows.push_back({attachments[i].filename, attachments[i].mime, contents[i]});
  // All rows go to the store in a single call, so a failure is answered once for the whole set and
  // not per attachment.
  return store.with_open([&](store::Connection& db) {
    return store::replace_message_attachments(db, message_id, rows);
  });
}

Result<std::vector<records::AttachmentRow>> store_list_attachments(StoreState& store,
                                                                   std::string_view message_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::list_attachments(db, message_id); });
}

Result<std::string> store_attachment_b64(StoreState& store, std::string_view id) {
  // The return type is written out because the body returns both an error and a string, from which
  // a lambda could not deduce one type.
  return store.with_open([&](store::Connection& db) -> Result<std::string> {
    auto content = QM_TRY(store::attachment_content(db, id));
    // A missing attachment is an error here, whereas the message text readers above pass an empty
    // optional on to their caller.
    if (!content) return fail(std::string(kAttachmentNotFound));
    // Encoding happens while the store is still held, and the text is a third larger than the
    // content: 3,000 bytes become 4,000 characters.
    return base::base64_encode(*content);
  });
}

// ---- the local mail trash ----

Result<std::uint64_t> store_empty_local_trash(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::empty_message_trash(db); });
}

Result<void> store_delete_message_local(StoreState& store, std::string_view id) {
  // run passes the fixed reason on as the last argument, after the id, so the order here must
  // match the parameters of delete_message.
  return run(store, store::delete_message, id, store::DeletionReason::UserAction);
}

Result<std::uint64_t> store_mark_trashed_server_purged(StoreState& store,
                                                       const std::optional<std::string>& account_id) {
  // An absent account_id is handed on as an empty optional; this level neither picks an account
  // nor refuses the call.
  return store.with_open([&](store::Connection& db) {
    return store::mark_trashed_server_purged(db, account_id);
  });
}

}  // namespace quillmere::local_data
