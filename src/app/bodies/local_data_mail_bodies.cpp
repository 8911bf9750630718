// The local data commands on mail, attachments, the mail trash, boards, contacts and outside
// account records: argument glue around the local data module's bodies.
#include <algorithm>
#include <string>
#include <utility>

#include "app/bodies/bodies.hpp"
#include "base/secret.hpp"
#include "commands/bodies.hpp"
#include "local_data/mail_data.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

namespace ld = local_data;
using store::StoreState;


// ---- one message ----

Result<Reply> store_get_headers(Invocation& c) { return answer(ld::store_get_headers(store_of(c), c.text("id"))); }
// The readers of a message's parts share one form: one id in, one part out. They are separate
// commands so that a caller fetches only the part it needs.
Result<Reply> store_get_body(Invocation& c) { return answer(ld::store_get_body(store_of(c), c.text("id"))); }
Result<Reply> store_get_html(Invocation& c) { return answer(ld::store_get_html(store_of(c), c.text("id"))); }
Result<Reply> store_get_raw(Invocation& c) { return answer(ld::store_get_raw(store_of(c), c.text("id"))); }

// Bodies are stored by a command of their own, apart from the listing; store_messages_needing_body
// names the messages that still lack one.
Result<Reply> store_set_body(Invocation& c) {
  return done(ld::store_set_body(store_of(c), c.text("id"), c.text("body")));
}
Result<Reply> store_set_flag(Invocation& c) {
  // The flag is optional text: leaving it out sends nullopt, which is not the same as sending an
  // empty string.
  return done(ld::store_set_flag(store_of(c), c.text("id"), c.opt_text("flag")));
}
Result<Reply> store_set_read(Invocation& c) {
  // The read state is a required boolean, so one command marks a message both read and unread.
  return done(ld::store_set_read(store_of(c), c.text("id"), c.boolean("read")));
}
Result<Reply> store_set_deleted(Invocation& c) {
  // As with files, an absent deletedAt is passed as nullopt, so the same command can set the mark
  // or send none.
  return done(ld::store_set_deleted(store_of(c), c.text("id"), c.opt_text("deletedAt")));
}
Result<Reply> store_set_folder(Invocation& c) {
  // The argument is called parentId although it names a folder, and it may be absent.
  return done(ld::store_set_folder(store_of(c), c.text("id"), c.opt_text("parentId")));
}
Result<Reply> store_set_message_sig(Invocation& c) {
  return done(ld::store_set_message_sig(store_of(c), c.text("id"), c.text("sigStatus")));
}

// ---- lists and search ----

Result<Reply> store_list_folder(Invocation& c) {
  // By default the rows are MessageRow objects, every member written. The message list opts in
  // to its compact form (records::write_folder_listing): rows as arrays, and past the rows it
  // asks to see with their previews, those left out (it asks for them by id as their rows
  // scroll into view).
  if (!c.opt_bool("compact").value_or(false))
    return answer(ld::store_list_folder(store_of(c), c.text("accountId"), c.text("folderId"),
                                        c.opt_i64("limit")));
  // Read only on the compact path; the full listing above ignores "previews" altogether.
  const auto asked = c.opt_i64("previews");
  // Clamped before the cast, since a negative number would turn into a huge unsigned one: 20 stays
  // 20, and -5 becomes 0, so no row carries a preview. With no number given, the cast of -1 yields
  // the largest size_t, which no list reaches, so every row keeps its preview.
  const std::size_t previews = asked ? static_cast<std::size_t>(std::max<std::int64_t>(*asked, 0))
                                     : static_cast<std::size_t>(-1);
  // The listing is already JSON text, so it goes into the reply as it is. Sent through answer like
  // the full listing, it would be encoded a second time, as one long string.
  return Reply::value(QM_TRY(ld::store_list_folder_text(store_of(c), c.text("accountId"),
                                                       c.text("folderId"), c.opt_i64("limit"),
                                                       previews)));
}
// The second half of the compact listing: the interface sends the ids of rows that came without
// previews and gets those previews back.
Result<Reply> store_list_previews(Invocation& c) {
  return answer(ld::store_list_previews(store_of(c), c.texts("ids")));
}
Result<Reply> store_list_all_unread(Invocation& c) { return answer(ld::store_list_all_unread(store_of(c))); }
Result<Reply> store_search_messages(Invocation& c) {
  // The query is passed on as typed, and an absent limit is left for the body to settle.
  return answer(ld::store_search_messages(store_of(c), c.text("query"), c.opt_i64("limit")));
}
Result<Reply> store_messages_needing_body(Invocation& c) {
  // The limit is required here, unlike in the searches and lists, so a background fetch always
  // works through a bounded batch.
  return answer(ld::store_messages_needing_body(store_of(c), c.u32("limit")));
}
Result<Reply> store_messages_needing_attachments(Invocation& c) {
  return answer(ld::store_messages_needing_attachments(store_of(c), c.u32("limit")));
}

// ---- mailbox structure ----

Result<Reply> store_replace_structure(Invocation& c) {
  // The whole list of accounts is sent in one call. The authoritative flag must come with it and
  // has no default, so each caller has to say how far its list can be relied on.
  return done(ld::store_replace_structure(
      store_of(c), c.record<std::vector<records::StructureAccount>>("accounts"),
      c.boolean("authoritative")));
}
Result<Reply> store_list_accounts(Invocation& c) { return answer(ld::store_list_accounts(store_of(c))); }
Result<Reply> store_forget_folder(Invocation& c) {
  return done(ld::store_forget_folder(store_of(c), c.text("folderId")));
}
// Reads no arguments: it acts on the store as a whole, not on one account from
// store_list_accounts.
Result<Reply> store_resync_account(Invocation& c) { return done(ld::store_resync_account(store_of(c))); }

// ---- attachments and the mail trash ----

Result<Reply> store_put_attachments(Invocation& c) {
  // All attachments of one message go in a single call, tied together by messageId; they are
  // looked up later by that id or, for their content, each by its own.
  return done(ld::store_put_attachments(
      store_of(c), c.text("messageId"),
      c.record<std::vector<records::AttachmentPayload>>("attachments")));
}
Result<Reply> store_list_attachments(Invocation& c) {
  return answer(ld::store_list_attachments(store_of(c), c.text("messageId")));
}
Result<Reply> store_attachment_b64(Invocation& c) {
  return answer(ld::store_attachment_b64(store_of(c), c.text("id")));
}
Result<Reply> store_empty_local_trash(Invocation& c) {
  // Answers with a value and not just success, so the caller can tell what the emptying did.
  return answer(ld::store_empty_local_trash(store_of(c)));
}
Result<Reply> store_delete_message_local(Invocation& c) {
  return done(ld::store_delete_message_local(store_of(c), c.text("id")));
}
Result<Reply> store_mark_trashed_server_purged(Invocation& c) {
  // Without an accountId the request is not tied to one account, so an omitted argument widens it.
  return answer(ld::store_mark_trashed_server_purged(store_of(c), c.opt_text("accountId")));
}

// ---- boards ----

Result<Reply> store_list_boards(Invocation& c) { return answer(ld::store_list_boards(store_of(c))); }
Result<Reply> store_upsert_board(Invocation& c) {
  // The board comes as one whole record, not as separate arguments, so a new member of BoardRow
  // needs no change in this body.
  return done(ld::store_upsert_board(store_of(c), c.record<records::BoardRow>("board")));
}
Result<Reply> store_delete_board(Invocation& c) {
  return done(ld::store_delete_board(store_of(c), c.text("id")));
}
Result<Reply> store_prune_boards(Invocation& c) {
  // The ids are those to keep, not those to remove. A caller must send its complete list, since a
  // board left out of it counts as one to prune.
  return done(ld::store_prune_boards(store_of(c), c.texts("keepIds")));
}
Result<Reply> store_list_board_messages(Invocation& c) {
  return answer(ld::store_list_board_messages(store_of(c), c.text("boardId")));
}
Result<Reply> store_upsert_board_message(Invocation& c) {
  // The message record itself must say which board it belongs to, as no separate boardId is read.
  return done(
      ld::store_upsert_board_message(store_of(c), c.record<records::BoardMessageRow>("message")));
}
Result<Reply> store_board_message_ids(Invocation& c) {
  // Returns ids alone, which lets a caller find the messages it lacks without loading the ones it
  // has.
  return answer(ld::store_board_message_ids(store_of(c), c.text("boardId")));
}
Result<Reply> store_mark_board_read(Invocation& c) {
  return done(ld::store_mark_board_read(store_of(c), c.text("boardId")));
}
Result<Reply> store_board_unread_total(Invocation& c) {
  return answer(ld::store_board_unread_total(store_of(c)));
}
Result<Reply> store_board_attachment(Invocation& c) {
  return answer(ld::store_board_attachment(store_of(c), c.text("id")));
}
Result<Reply> store_put_board_attachment(Invocation& c) {
  // Five texts in a row, matched by position: the attachment's own id comes first and that of its
  // message second. Swapping any two would compile and store the wrong thing.
  return done(ld::store_put_board_attachment(store_of(c), c.text("id"), c.text("boardMessageId"),
                                             c.text("filename"), c.text("mime"),
                                             c.text("contentB64")));
}
Result<Reply> store_set_board_message_status(Invocation& c) {
  // readByJson is JSON kept as text and may be absent; it is not parsed on the way through.
  return done(ld::store_set_board_message_status(store_of(c), c.text("id"), c.boolean("isRead"),
                                                 c.opt_text("readByJson")));
}

// ---- contacts ----

Result<Reply> store_list_contacts(Invocation& c) { return answer(ld::store_list_contacts(store_of(c))); }
Result<Reply> store_upsert_contact(Invocation& c) {
  // The contact's content travels as one blob, while updatedAt and pending stay outside it, so
  // they can be used without opening the blob.
  return done(ld::store_upsert_contact(store_of(c), c.text("id"), c.text("blob"),
                                       c.text("updatedAt"), c.boolean("pending")));
}
Result<Reply> store_delete_contact(Invocation& c) {
  return done(ld::store_delete_contact(store_of(c), c.text("id")));
}
Result<Reply> store_clear_contact_pending(Invocation& c) {
  // The counterpart of the pending argument above: it is called once the contact no longer waits
  // to be sent.
  return done(ld::store_clear_contact_pending(store_of(c), c.text("id")));
}
Result<Reply> store_promote_contact(Invocation& c) {
  // The local id comes first, then the one given by the server. Both are text, so the compiler
  // cannot catch a swap.
  return done(ld::store_promote_contact(store_of(c), c.text("localId"), c.text("serverId")));
}
Result<Reply> store_reconcile_contacts(Invocation& c) {
  // The rows are sent as one list, so the body can compare the full set with what is stored;
  // sending them in pieces would be a different request.
  return done(ld::store_reconcile_contacts(
      store_of(c), c.record<std::vector<records::ContactRowInput>>("rows")));
}
Result<Reply> store_sync_contact_keys(Invocation& c) {
  // Keys have their own record type and command, so they can be brought up to date without
  // rewriting the contacts.
  return done(ld::store_sync_contact_keys(
      store_of(c), c.record<std::vector<records::ContactKeyInput>>("keys")));
}

// ---- outside account records ----

Result<Reply> store_list_external_accounts(Invocation& c) {
  return answer(ld::store_list_external_accounts(store_of(c)));
}
Result<Reply> store_add_external_account(Invocation& c) {
  // Uses answer because adding returns a value to the caller; updating needs only success or
  // failure.
  return answer(ld::store_add_external_account(
      store_of(c), c.record<records::ExternalAccountInput>("account")));
}
Result<Reply> store_update_external_account(Invocation& c) {
  // The id is a separate argument, as the same input record also serves for adding, where the
  // caller names no id.
  return done(ld::store_update_external_account(
      store_of(c), c.text("id"), c.record<records::ExternalAccountInput>("account")));
}
Result<Reply> store_delete_external_account(Invocation& c) {
  return done(ld::store_delete_external_account(store_of(c), c.text("id")));
}
Result<Reply> store_set_pinned_cert(Invocation& c) {
  // The certificate arrives as bytes, not text. It is optional, so an absent one is passed on as
  // such and is not confused with an empty one.
  return done(ld::store_set_pinned_cert(store_of(c), c.text("id"), c.opt_bytes("der")));
}
Result<Reply> store_set_external_key(Invocation& c) {
  // The call's copies of the key and passphrase are wiped as they are taken over.
  auto key = base::SecretString::take(c.text("privateKey"));
  // Each argument can be taken only once: after these two lines the call no longer holds either
  // text, so anything that needs them must use the two locals.
  auto passphrase = base::SecretString::take(c.text("passphrase"));
  // The secrets are handed over in their SecretString wrappers and never turned back into ordinary
  // strings here.
  return done(ld::store_set_external_key(store_of(c), c.text("accountId"), key, passphrase));
}
Result<Reply> store_has_external_key(Invocation& c) {
  // Tells the interface whether a key is stored without sending the key itself.
  return answer(ld::store_has_external_key(store_of(c), c.text("accountId")));
}
Result<Reply> store_delete_external_key(Invocation& c) {
  return done(ld::store_delete_external_key(store_of(c), c.text("accountId")));
}

}  // namespace

void bind_local_data_mail_bodies() {
  // Registered before the table is bound, so a command that reads a record finds its type known.
  // It is the element type that is registered, even where a body reads a vector of it, as with
  // StructureAccount, AttachmentPayload and the two contact inputs. A body that reads a new record
  // type needs a line here too.
  register_record<records::StructureAccount>("StructureAccount");
  register_record<records::AttachmentPayload>("AttachmentPayload");
  register_record<records::BoardRow>("BoardRow");
  register_record<records::BoardMessageRow>("BoardMessageRow");
  register_record<records::ContactRowInput>("ContactRowInput");
  register_record<records::ContactKeyInput>("ContactKeyInput");
  register_record<records::ExternalAccountInput>("ExternalAccountInput");
  // The strings are the names the interface calls. Since the bodies are private to this file, a
  // body without a row here is unreachable, and a row with a misspelt name compiles but is never
  // found by its callers.
  bind_list({
      {"store_get_headers", &store_get_headers},
      {"store_get_body", &store_get_body},
      {"store_get_html", &store_get_html},
      {"store_get_raw", &store_get_raw},
      {"store_set_body", &store_set_body},
      {"store_set_flag", &store_set_flag},
      {"store_set_read", &store_set_read},
      {"store_set_deleted", &store_set_deleted},
      {"store_set_folder", &store_set_folder},
      {"store_set_message_sig", &store_set_message_sig},
      {"store_list_folder", &store_list_folder},
      {"store_list_previews", &store_list_previews},
      {"store_list_all_unread", &store_list_all_unread},
      {"store_search_messages", &store_search_messages},
      {"store_messages_needing_body", &store_messages_needing_body},
      {"store_messages_needing_attachments", &store_messages_needing_attachments},
      {"store_replace_structure", &store_replace_structure},
      {"store_list_accounts", &store_list_accounts},
      {"store_forget_folder", &store_forget_folder},
      {"store_resync_account", &store_resync_account},
      {"store_put_attachments", &store_put_attachments},
      {"store_list_attachments", &store_list_attachments},
      {"store_attachment_b64", &store_attachment_b64},
      {"store_empty_local_trash", &store_empty_local_trash},
      {"store_delete_message_local", &store_delete_message_local},
      {"store_mark_trashed_server_purged", &store_mark_trashed_server_purged},
      {"store_list_boards", &store_list_boards},
      {"store_upsert_board", &store_upsert_board},
      {"store_delete_board", &store_delete_board},
      {"store_prune_boards", &store_prune_boards},
      {"store_list_board_messages", &store_list_board_messages},
      {"store_upsert_board_message", &store_upsert_board_message},
      {"store_board_message_ids", &store_board_message_ids},
      {"store_mark_board_read", &store_mark_board_read},
      {"store_board_unread_total", &store_board_unread_total},
      {"store_board_attachment", &store_board_attachment},
      {"store_put_board_attachment", &store_put_board_attachment},
      {"store_set_board_message_status", &store_set_board_message_status},
      {"store_list_contacts", &store_list_contacts},
      {"store_upsert_contact", &store_upsert_contact},
      {"store_delete_contact", &store_delete_contact},
      {"store_clear_contact_pending", &store_clear_contact_pending},
      {"store_promote_contact", &store_promote_contact},
      {"store_reconcile_contacts", &store_reconcile_contacts},
      {"store_sync_contact_keys", &store_sync_contact_keys},
      {"store_list_external_accounts", &store_list_external_accounts},
      {"store_add_external_account", &store_add_external_account},
      {"store_update_external_account", &store_update_external_account},
      {"store_delete_external_account", &store_delete_external_account},
      {"store_set_pinned_cert", &store_set_pinned_cert},
      {"store_set_external_key", &store_set_external_key},
      {"store_has_external_key", &store_has_external_key},
      {"store_delete_external_key", &store_delete_external_key},
  });
}

}  // namespace quillmere::app::bodies
