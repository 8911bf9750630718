// The command table against the application's list of commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "commands/table.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

// Every command with how it runs and its arguments in order, as the application's list of
// commands gives them: key:kind for a value read from the call (str, bool, i64, u16, u32, u64,
// [str], [u8], dlgkind, a record X, a list of records [X]; ? when optional), key=Holder for a
// registered holder, app and window for the application and the calling window.
struct Row {
  // Compared by position and not looked up, so a row must stand at the same place as its command
  // in the table.
  const char* name;
  Mode mode;
  // Compared as one string with what written() makes of each argument, joined by a comma and one
  // space. Spacing, order, spelling of the keys and question marks all count; a command without
  // arguments has the empty string.
  const char* args;
};
// Kept by hand and in name order. A new command needs its row here at its sorted place, and also
// changes the totals further down: the number of commands, the synchronous count if it is one, the
// count of its owner, and possibly the shortest and longest name or the number of sensitive
// commands.
const Row kRows[] = {
    {"app_foreground", Mode::Sync, "on:bool, spoolState=Spool"},
    {"app_log", Mode::Sync, "line:str"},
    {"app_log_path", Mode::Sync, ""},
    {"app_log_reveal", Mode::Sync, ""},
    {"cache_key", Mode::Sync, "app, username:str, blob:str"},
    {"cached_key_blob", Mode::Sync, "app, crypto=Crypto, username:str"},
    {"cached_key_present", Mode::Sync, "app, username:str"},
    {"crypto_decrypt_binary_b64", Mode::Sync, "state=Crypto, ciphertextB64:str"},
    {"crypto_decrypt_bytes_b64", Mode::Sync, "state=Crypto, armored:str"},
    {"crypto_decrypt_text", Mode::Task, "state=Crypto, armored:str, limitMib:i64?"},
    {"crypto_decrypt_text_verified", Mode::Task,
     "state=Crypto, armored:str, signers:[str], limitMib:i64?"},
    {"crypto_encrypt", Mode::Sync,
     "state=Crypto, plaintext:str, isBinary:bool, recipients:[str], sign:bool, wildcard:bool"},
    {"crypto_encrypt_binary_b64", Mode::Sync, "plaintextB64:str, recipients:[str]"},
    {"crypto_generate_key", Mode::Task, "userId:str, passphrase:str"},
    {"crypto_is_unlocked", Mode::Sync, "state=Crypto"},
    {"crypto_lock", Mode::Sync, "app, state=Crypto, spoolState=Spool, auto:bool?"},
    {"crypto_matches_account", Mode::Sync, "cryptoState=Crypto, publicKeyArmored:str"},
    {"crypto_parse_public_key", Mode::Sync, "armored:str"},
    {"crypto_rewrap_key", Mode::Sync,
     "state=Crypto, blob:str, oldPassphrase:str, newPassphrase:str"},
    {"crypto_sign_detached", Mode::Sync, "state=Crypto, content:str"},
    {"crypto_unlock", Mode::Sync, "app, state=Crypto, blob:str, passphrase:str"},
    {"crypto_unlock_cached", Mode::Sync, "app, cryptoState=Crypto, username:str, passphrase:str"},
    {"device_name", Mode::Sync, ""},
    {"diag_log", Mode::Sync, "app, line:str"},
    {"drive_activity", Mode::Sync, "storeState=Store"},
    {"drive_activity_clear", Mode::Sync, "storeState=Store"},
    {"drive_activity_update", Mode::Sync, "storeState=Store, updates:[ActivityUpdate]"},
    {"drive_attach", Mode::Task, "app, label:str"},
    {"drive_detach", Mode::Task, "app"},
    {"drive_domain", Mode::Sync, "app, on:bool"},
    {"drive_get_auto", Mode::Sync, "app"},
    {"drive_get_folders", Mode::Sync, "storeState=Store"},
    {"drive_get_quit", Mode::Sync, "app"},
    {"drive_home_folder", Mode::Task, "app"},
    {"drive_open_files", Mode::Sync, "drive=Drive"},
    {"drive_quit", Mode::Task, "app, removeDrive:bool"},
    {"drive_remove", Mode::Task, "app"},
    {"drive_resume", Mode::Task, "app"},
    {"drive_set_auto", Mode::Sync, "app, auto:DriveAuto"},
    {"drive_set_folders", Mode::Sync, "drive=Drive, storeState=Store, ids:[str]"},
    {"drive_set_quit", Mode::Sync, "app, choice:str"},
    {"drive_set_warned", Mode::Sync, "storeState=Store"},
    {"drive_status", Mode::Sync, "drive=Drive, storeState=Store"},
    {"drive_take_notice", Mode::Sync, "app"},
    {"drive_unlock_from_app", Mode::Sync, "blob:str, secret:str, username:str"},
    {"drive_unsent", Mode::Sync, "app"},
    {"fetch_update_manifest", Mode::Task, "net=Http"},
    {"forget_cached_key", Mode::Sync, "app, username:str"},
    {"handoff_set", Mode::Sync, "state=Handoff, key:str, json:str"},
    {"handoff_take", Mode::Sync, "state=Handoff, key:str"},
    {"http_blob_replace", Mode::Task, "net=Http, req:BlobReplaceRequest"},
    {"http_blob_replace_from_store", Mode::Task,
     "app, net=Http, storeState=Store, req:BlobReplaceMeta, fileId:str"},
    {"http_get_bytes", Mode::Task, "net=Http, url:str"},
    {"http_request", Mode::Task, "net=Http, req:WebRequest"},
    {"http_request_multipart", Mode::Task, "net=Http, req:MultipartRequest"},
    {"http_upload_file", Mode::Task, "net=Http, req:UploadRequest"},
    {"http_upload_file_from_store", Mode::Task,
     "app, net=Http, storeState=Store, req:UploadMeta, fileId:str"},
    {"imap_create_folder", Mode::Task, "storeState=Store, accountId:str, name:str"},
    {"imap_delete_folder", Mode::Task, "storeState=Store, accountId:str, name:str"},
    {"imap_fetch", Mode::Task, "cryptoState=Crypto, storeState=Store, id:str"},
    {"imap_fetch_body", Mode::Task, "cryptoState=Crypto, storeState=Store, id:str"},
    {"imap_fetch_folder", Mode::Task, "storeState=Store, accountId:str, folderId:str"},
    {"imap_probe_certificate", Mode::Task, "host:str, port:u16, security:str"},
    {"imap_rename_folder", Mode::Task, "storeState=Store, accountId:str, from:str, to:str"},
    {"imap_test_connection", Mode::Task, "storeState=Store, id:str"},
    {"is_trusted", Mode::Sync, "app, username:str"},
    {"message_frame_page", Mode::Sync, "app, html:str, policy:str"},
    {"native_confirm", Mode::Task, "window, title:str, message:str, kind:dlgkind?"},
    {"net_set_base", Mode::Sync, "net=Http, base:str"},
    {"open_chat_window", Mode::Task, "app"},
    {"open_docs_window", Mode::Task, "app"},
    {"open_files_window", Mode::Task, "app"},
    {"outbox_bump", Mode::Sync, "storeState=Store, id:i64"},
    {"outbox_enqueue", Mode::Sync, "storeState=Store, spoolState=Spool, kind:str, payloadJson:str"},
    {"outbox_remove", Mode::Sync, "storeState=Store, spoolState=Spool, id:i64"},
    {"package_format", Mode::Sync, ""},
    {"persist_session", Mode::Sync, "storeState=Store, net=Http"},
    {"read_text_file", Mode::Sync, "path:str"},
    {"secret_clipboard_copy", Mode::Sync, "app, text:str, seconds:u64"},
    {"sending_done", Mode::Sync, "spoolState=Spool"},
    {"sending_ready", Mode::Sync, "storeState=Store, spoolState=Spool"},
    {"set_aside_account", Mode::Sync,
     "app, cryptoState=Crypto, storeState=Store, spoolState=Spool, net=Http, username:str"},
    {"set_trusted", Mode::Sync, "app, username:str, trusted:bool"},
    {"share_fingerprints", Mode::Sync, "state=Crypto"},
    {"share_generate_key", Mode::Sync, "state=Crypto, shareId:str, version:u32"},
    {"share_load", Mode::Sync, "state=Crypto, storeState=Store, wraps:[WrapIn]"},
    {"share_refresh", Mode::Task, "cryptoState=Crypto, storeState=Store, net=Http"},
    {"share_wrap", Mode::Sync,
     "state=Crypto, shareId:str, version:u32, kind:str, member:str, memberPublicKeyArmored:str, "
     "signer:str"},
    {"sign_out", Mode::Sync,
     "app, cryptoState=Crypto, storeState=Store, spoolState=Spool, net=Http"},
    {"smtp_send", Mode::Task,
     "storeState=Store, accountId:str, to:[str], cc:[str], subject:str, body:str, encryptTo:[str], "
     "bodyHtml:str, attachments:[SmtpAttachmentInput]"},
    {"store_add_external_account", Mode::Sync, "storeState=Store, account:ExternalAccountInput"},
    {"store_attachment_b64", Mode::Sync, "storeState=Store, id:str"},
    {"store_board_attachment", Mode::Sync, "storeState=Store, id:str"},
    {"store_board_message_ids", Mode::Sync, "storeState=Store, boardId:str"},
    {"store_board_unread_total", Mode::Sync, "storeState=Store"},
    {"store_check_integrity", Mode::Sync, "storeState=Store"},
    {"store_clear_contact_pending", Mode::Sync, "storeState=Store, id:str"},
    {"store_clear_file_content", Mode::Sync, "storeState=Store, spoolState=Spool, id:str"},
    {"store_clone_purged_file_for_reupload", Mode::Sync, "storeState=Store, id:str, newId:str"},
    {"store_copy_file_content", Mode::Sync, "storeState=Store, fromId:str, toId:str"},
    {"store_delete_board", Mode::Sync, "storeState=Store, id:str"},
    {"store_delete_contact", Mode::Sync, "storeState=Store, id:str"},
    {"store_delete_external_account", Mode::Sync, "storeState=Store, id:str"},
    {"store_delete_external_key", Mode::Sync, "storeState=Store, accountId:str"},
    {"store_delete_file", Mode::Task, "storeState=Store, id:str, reason:str?"},
    {"store_delete_file_folder", Mode::Sync, "storeState=Store, id:str"},
    {"store_delete_message_local", Mode::Sync, "storeState=Store, id:str"},
    {"store_doc_edits", Mode::Sync, "storeState=Store, fileId:str, limit:i64?"},
    {"store_drop_unkept_content", Mode::Task, "storeState=Store"},
    {"store_empty_local_file_trash", Mode::Task, "storeState=Store"},
    {"store_empty_local_trash", Mode::Task, "storeState=Store"},
    {"store_encrypt_insert_upload", Mode::Sync,
     "storeState=Store, id:str, parentId:str?, headersBlob:str, createdAt:str, path:str, "
     "recipients:[str]"},
    {"store_encrypt_replace_file_content", Mode::Task,
     "storeState=Store, id:str, plaintextB64:str, recipients:[str]"},
    {"store_fetch_file_content", Mode::Task, "app, net=Http, id:str"},
    {"store_file_content_b64", Mode::Sync, "storeState=Store, id:str"},
    {"store_file_decrypt_bin", Mode::Sync, "storeState=Store, cryptoState=Crypto, id:str"},
    {"store_file_decrypt_to_path", Mode::Task, "app, id:str, path:str"},
    {"store_file_folder_set_deleted", Mode::Sync, "storeState=Store, id:str, deletedAt:str?"},
    {"store_file_has_content", Mode::Sync, "storeState=Store, id:str"},
    {"store_file_set_deleted", Mode::Sync, "storeState=Store, id:str, deletedAt:str?"},
    {"store_file_set_headers", Mode::Sync, "storeState=Store, id:str, headersBlob:str"},
    {"store_file_set_parent", Mode::Sync, "storeState=Store, id:str, parentId:str?"},
    {"store_files_needing_content", Mode::Sync, "storeState=Store, limit:u32, keptOnly:bool?"},
    {"store_forget_folder", Mode::Sync, "storeState=Store, folderId:str"},
    {"store_get_body", Mode::Sync, "storeState=Store, id:str"},
    {"store_get_headers", Mode::Sync, "storeState=Store, id:str"},
    {"store_get_html", Mode::Sync, "storeState=Store, id:str"},
    {"store_get_raw", Mode::Sync, "storeState=Store, id:str"},
    {"store_has_external_key", Mode::Sync, "storeState=Store, accountId:str"},
    {"store_insert_local_file", Mode::Sync,
     "storeState=Store, id:str, parentId:str?, headersBlob:str, sizeBytes:i64, createdAt:str, "
     "contentB64:str"},
    {"store_insert_local_file_folder", Mode::Sync,
     "storeState=Store, id:str, parentId:str?, headersBlob:str, createdAt:str"},
    {"store_kv_get", Mode::Sync, "storeState=Store, key:str"},
    {"store_kv_set", Mode::Sync, "storeState=Store, key:str, value:str"},
    {"store_layout", Mode::Sync, "app"},
    {"store_list_accounts", Mode::Task, "storeState=Store"},
    {"store_list_all_unread", Mode::Sync, "storeState=Store"},
    {"store_list_attachments", Mode::Sync, "storeState=Store, messageId:str"},
    {"store_list_board_messages", Mode::Sync, "storeState=Store, boardId:str"},
    {"store_list_boards", Mode::Sync, "storeState=Store"},
    {"store_list_contacts", Mode::Sync, "storeState=Store"},
    {"store_list_external_accounts", Mode::Sync, "storeState=Store"},
    {"store_list_file_folders", Mode::Sync, "storeState=Store"},
    {"store_list_files", Mode::Sync, "storeState=Store, trashed:bool"},
    {"store_list_folder", Mode::Task, "storeState=Store, accountId:str, folderId:str, limit:i64?, previews:i64?, compact:bool?"},
    {"store_list_outbox", Mode::Sync, "storeState=Store"},
    {"store_list_previews", Mode::Task, "storeState=Store, ids:[str]"},
    {"store_log_doc_edit", Mode::Sync, "storeState=Store, fileId:str, baseVersion:i64, device:str"},
    {"store_mark_board_read", Mode::Sync, "storeState=Store, boardId:str"},
    {"store_mark_doc_edits_synced", Mode::Sync, "storeState=Store, fileId:str, newVersion:i64"},
    {"store_mark_file_server_purged", Mode::Sync, "storeState=Store, id:str"},
    {"store_mark_trashed_server_purged", Mode::Sync, "storeState=Store, accountId:str?"},
    {"store_messages_needing_attachments", Mode::Sync, "storeState=Store, limit:u32"},
    {"store_messages_needing_body", Mode::Sync, "storeState=Store, limit:u32"},
    {"store_open", Mode::Sync,
     "app, cryptoState=Crypto, storeState=Store, spoolState=Spool, net=Http, username:str"},
    {"store_promote_contact", Mode::Sync, "storeState=Store, localId:str, serverId:str"},
    {"store_prune_boards", Mode::Sync, "storeState=Store, keepIds:[str]"},
    {"store_put_attachments", Mode::Sync,
     "storeState=Store, messageId:str, attachments:[AttachmentPayload]"},
    {"store_put_board_attachment", Mode::Sync,
     "storeState=Store, id:str, boardMessageId:str, filename:str, mime:str, contentB64:str"},
    {"store_recent_deletions", Mode::Sync, "storeState=Store, limit:i64?"},
    {"store_reconcile_contacts", Mode::Sync, "storeState=Store, rows:[ContactRowInput]"},
    {"store_reorganise", Mode::Sync, "app, username:str, storeState=Store, spoolState=Spool"},
    {"store_repair", Mode::Sync, "storeState=Store"},
    {"store_replace_file_content", Mode::Sync,
     "storeState=Store, id:str, contentB64:str, sizeBytes:i64"},
    {"store_replace_structure", Mode::Sync,
     "storeState=Store, accounts:[StructureAccount], authoritative:bool"},
    {"store_resync_account", Mode::Sync, "storeState=Store"},
    {"store_search_messages", Mode::Sync, "storeState=Store, query:str, limit:i64?"},
    {"store_set_board_message_status", Mode::Sync,
     "storeState=Store, id:str, isRead:bool, readByJson:str?"},
    {"store_set_body", Mode::Sync, "storeState=Store, id:str, body:str"},
    {"store_set_deleted", Mode::Sync, "storeState=Store, id:str, deletedAt:str?"},
    {"store_set_download_all", Mode::Sync, "storeState=Store, spoolState=Spool, on:bool"},
    {"store_set_external_key", Mode::Sync,
     "storeState=Store, accountId:str, privateKey:str, passphrase:str"},
    {"store_set_file_content", Mode::Sync,
     "storeState=Store, spoolState=Spool, id:str, contentB64:str"},
    {"store_set_file_folder_name", Mode::Sync, "storeState=Store, id:str, name:str, kind:str?"},
    {"store_set_file_keep", Mode::Sync, "storeState=Store, spoolState=Spool, id:str, keep:bool"},
    {"store_set_file_name", Mode::Sync, "storeState=Store, id:str, name:str, contentType:str"},
    {"store_set_file_version", Mode::Sync, "storeState=Store, id:str, version:i64, driveUpload:bool?"},
    {"store_set_flag", Mode::Sync, "storeState=Store, id:str, flag:str?"},
    {"store_set_folder", Mode::Sync, "storeState=Store, id:str, parentId:str?"},
    {"store_set_folder_keep", Mode::Sync, "storeState=Store, spoolState=Spool, id:str, keep:bool"},
    {"store_set_message_sig", Mode::Sync, "storeState=Store, id:str, sigStatus:str"},
    {"store_set_pinned_cert", Mode::Sync, "storeState=Store, id:str, der:[u8]?"},
    {"store_set_read", Mode::Sync, "storeState=Store, id:str, read:bool"},
    {"store_sync_contact_keys", Mode::Sync, "storeState=Store, keys:[ContactKeyInput]"},
    {"store_update_external_account", Mode::Sync,
     "storeState=Store, id:str, account:ExternalAccountInput"},
    {"store_upsert_board", Mode::Sync, "storeState=Store, board:BoardRow"},
    {"store_upsert_board_message", Mode::Sync, "storeState=Store, message:BoardMessageRow"},
    {"store_upsert_contact", Mode::Sync,
     "storeState=Store, id:str, blob:str, updatedAt:str, pending:bool"},
    {"store_upsert_file", Mode::Sync,
     "storeState=Store, spoolState=Spool, id:str, parentId:str?, headersBlob:str, sizeBytes:i64, "
     "createdAt:str, deletedAt:str?, version:i64?"},
    {"store_upsert_file_folder", Mode::Sync,
     "storeState=Store, id:str, parentId:str?, headersBlob:str, createdAt:str, deletedAt:str?"},
    {"store_usage", Mode::Sync, "storeState=Store"},
    {"sync_pull", Mode::Task, "cryptoState=Crypto, storeState=Store, spoolState=Spool, net=Http"},
    {"sync_push", Mode::Task, "storeState=Store, net=Http"},
    {"walk_upload_paths", Mode::Sync, "paths:[str]"},
    {"webview_print", Mode::Sync, "window"},
    {"windows_holding_close", Mode::Sync, "app, window"},
    {"wipe_account", Mode::Sync,
     "app, cryptoState=Crypto, storeState=Store, spoolState=Spool, net=Http, username:str, "
     "revoked:bool?"},
    {"write_file", Mode::Sync, "path:str, contentsB64:str"},
    {"write_text_file", Mode::Sync, "path:str, contents:str"},
};

// Turns one declaration into the notation of kRows. Value kinds set the word for their type and
// leave the switch, to be joined with key and question mark at the end; holders, the application
// and the window return from inside it, as they are not read from the call's payload. For example
// a Text argument with key reason that is optional becomes "reason:str?".
std::string written(const ArgDecl& a) {
  // Indexed by the numeric value of HolderKind, so the names must stand in the order of that
  // enumeration. A holder added there needs its name here at the same place, or the lookup gives a
  // wrong name or reads past the end.
  static const char* const kHolders[] = {"Store", "Spool", "Crypto", "Http", "Drive", "Handoff"};
  // Stays empty for a kind the switch does not know. Such an argument would be written as its key
  // and a bare colon, which matches no row, so a new kind shows up as a failed comparison.
  std::string kind;
  switch (a.kind) {
    case ArgKind::Text:
      kind = "str";
      break;
    case ArgKind::Bool:
      kind = "bool";
      break;
    case ArgKind::I64:
      kind = "i64";
      break;
    case ArgKind::U16:
      kind = "u16";
      break;
    case ArgKind::U32:
      kind = "u32";
      break;
    case ArgKind::U64:
      kind = "u64";
      break;
    case ArgKind::TextList:
      kind = "[str]";
      break;
    case ArgKind::ByteList:
      kind = "[u8]";
      break;
    // Written in lower case as a word of its own, whereas the records in the rows are given by
    // their capitalised type names.
    case ArgKind::DialogKind:
      kind = "dlgkind";
      break;
    case ArgKind::Record:
      // The record's own name stands for the type, so the rows tell two records apart:
      // "req:UploadRequest" and "req:UploadMeta" are different arguments although both have the
      // kind Record.
      kind = std::string(a.record);
      break;
    case ArgKind::RecordList:
      // The brackets are the only difference from a single record: "wraps:[WrapIn]" is a list,
      // "board:BoardRow" is one value.
      kind = "[" + std::string(a.record) + "]";
      break;
    case ArgKind::Holder:
      // The key is kept beside the holder because commands name the same holder differently:
      // "state=Crypto" in crypto_lock, "cryptoState=Crypto" in sign_out. The optional mark is not
      // written for holders.
      return std::string(a.key) + "=" + kHolders[static_cast<std::size_t>(a.holder)];
    case ArgKind::App:
      // The key is left out here and for the window, so the rows do not pin it. The notation test
      // below reads the keys themselves and covers the window's.
      return "app";
    case ArgKind::Window:
      return "window";
  }
  // The question mark follows the whole type and not the key: an optional list of bytes named der
  // is "der:[u8]?".
  return std::string(a.key) + ":" + kind + (a.optional ? "?" : "");
}

TEST(CommandTable, EveryRowHasItsModeAndEachArgumentItsKind) {
  auto table = command_table();
  // Has to end the test on a mismatch, because the loop uses one index for both lists and would
  // run past the end of the shorter one.
  ASSERT_EQ(table.size(), std::size(kRows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    // With equal sizes, a command swapped for another or out of place shows here as a pair of
    // different names, and the mode and arguments of that pair then usually differ too.
    EXPECT_EQ(c.name, kRows[i].name);
    // The name is added to the message because the mode alone would not tell which of the rows
    // failed.
    EXPECT_EQ(c.mode, kRows[i].mode) << c.name;
    std::string args;
    // The separator goes before each argument but the first, told by the string still being empty.
    // For store_kv_get this builds "storeState=Store" and then "storeState=Store, key:str". It
    // works because written() never returns an empty string.
    for (const auto& a : c.args) args += (args.empty() ? "" : ", ") + written(a);
    // One comparison covers the number of arguments, their order, keys, kinds and optional marks,
    // and on failure prints both signatures in full.
    EXPECT_EQ(args, kRows[i].args) << c.name;
  }
}

TEST(CommandTable, CommandsAreInOrderWithTheirCountsOfModes) {
  auto table = command_table();
  std::size_t sync = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Each entry carries its own position, so code holding an entry can use the index to get back
    // to the same place in the table. Inserting a command shifts the index of all that follow it.
    EXPECT_EQ(table[i].index, i);
    if (i > 0) {
      // Strictly less, so the names are unique as well as sorted. The order is by character code:
      // a name comes before its own extensions, as crypto_unlock before crypto_unlock_cached, and
      // the underscore comes before the small letters, as store_file_set_parent before
      // store_files_needing_content.
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    // The comparison counts as 1 or 0, so this adds up the synchronous commands.
    sync += table[i].mode == Mode::Sync;
  }
  // The same total as the number of rows above, written out so that adding or dropping a command
  // in both lists together still has to be confirmed here.
  EXPECT_EQ(table.size(), 198u);
  // Leaves 198 - 155 = 43 tasks. Moving a command from one mode to the other changes this number
  // even though the total stays.
  EXPECT_EQ(sync, 155u);
}

TEST(CommandTable, OwnersAddUp) {
  std::map<Owner, int> count;
  // A missing key starts at zero in the map, so an owner without commands would read as 0 below
  // and not fail in some other way.
  for (const auto& c : command_table()) ++count[c.owner];
  // The nine counts add up to 198, the size of the table, so no command can belong to an owner
  // that is not listed here. Giving a command to another owner changes two of the counts and
  // leaves the sum as it is; a new command raises exactly one.
  EXPECT_EQ(count[Owner::LocalData], 119);
  EXPECT_EQ(count[Owner::Drive], 20);
  EXPECT_EQ(count[Owner::Keys], 18);
  EXPECT_EQ(count[Owner::ExternalMail], 9);
  EXPECT_EQ(count[Owner::Dispatcher], 8);
  EXPECT_EQ(count[Owner::Shell], 9);
  EXPECT_EQ(count[Owner::Api], 8);
  EXPECT_EQ(count[Owner::Surface], 5);
  EXPECT_EQ(count[Owner::Sync], 2);
}

TEST(CommandTable, MatchesNamesExactly) {
  // The one name that must be found. Without it a lookup that always returned null would pass the
  // rest of the list.
  EXPECT_NE(find_command("store_open"), nullptr);
  // Each entry misses by one thing: a capital letter, a space after or before, nothing at all, one
  // letter short, one letter over. The last is the longest command name with an underscore added,
  // 37 characters, so it also goes beyond the length of every entry.
  for (const char* n : {"Store_open", "store_open ", " store_open", "", "store_ope", "store_openx",
                        "store_clone_purged_file_for_reupload_"})
    EXPECT_EQ(find_command(n), nullptr) << '"' << n << '"';
  // 99 lies above the length of every name, so the first command already replaces it; zero does
  // the same for the longest.
  std::size_t shortest = 99, longest = 0;
  for (const auto& c : command_table()) {
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
  }
  // app_log has this length.
  EXPECT_EQ(shortest, 7u);
  // store_clone_purged_file_for_reupload has this length. The dispatcher's test for unknown names
  // relies on it with its name of 37 letters.
  EXPECT_EQ(longest, 36u);
}

TEST(CommandTable, ArgumentNotation) {
  // Joins the keys of a command with single spaces and marks the optional ones, leaving out the
  // kinds. It dereferences the result of find_command directly, so it may be given only names that
  // are in the table.
  auto keys = [](std::string_view name) {
    std::string out;
    for (const auto& a : find_command(name)->args) {
      if (!out.empty()) out += ' ';
      // The key is read for every kind of argument, holders and the window included, which is why
      // "storeState" and "window" appear in the expected strings.
      out += std::string(a.key) + (a.optional ? "?" : "");
    }
    return out;
  };
  // A command without arguments gives the empty string, as the loop body never runs.
  EXPECT_EQ(keys("app_log_path"), "");
  EXPECT_EQ(keys("store_set_flag"), "storeState id flag?");
  EXPECT_EQ(keys("native_confirm"), "window title message kind?");
  // Optional arguments may stand between required ones: parentId? comes before headersBlob, so the
  // mark belongs to each argument and does not mean that the rest may be left out.
  EXPECT_EQ(
      keys("store_upsert_file"),
      "storeState spoolState id parentId? headersBlob sizeBytes createdAt deletedAt? version?");

  // Positions count holders too: storeState is 0, id is 1 and der is 2.
  const auto& pinned = find_command("store_set_pinned_cert")->args[2];
  // A list of bytes is a kind of its own and not a list of texts or records, and it can be
  // optional like a plain value.
  EXPECT_EQ(pinned.kind, ArgKind::ByteList);
  EXPECT_TRUE(pinned.optional);
  const auto& accounts = find_command("store_replace_structure")->args[1];
  EXPECT_EQ(accounts.kind, ArgKind::RecordList);
  // The name is stored without the brackets; those are added by written() and belong to the kind.
  EXPECT_EQ(accounts.record, "StructureAccount");
  const auto& req = find_command("http_request")->args[1];
  EXPECT_EQ(req.kind, ArgKind::Record);
  // The wording that argument errors use after "expected" when the value has the wrong shape:
  // http_request called with a sequence for req answers "invalid type: sequence, expected struct
  // WebRequest".
  EXPECT_EQ(expectation(req), "struct WebRequest");
  const auto& net = find_command("http_request")->args[0];
  EXPECT_EQ(net.kind, ArgKind::Holder);
  // The holder says which registered object the command gets, whatever the key is called;
  // http_request names it net and the holder is Http.
  EXPECT_EQ(net.holder, HolderKind::Http);
  // Position 1, after host. As u16 the port is limited to 0 to 65535 by its type.
  EXPECT_EQ(find_command("imap_probe_certificate")->args[1].kind, ArgKind::U16);
  EXPECT_EQ(find_command("crypto_unlock")->args[0].kind, ArgKind::App);

  // Collected as a set of copied names, so that membership can be asked by name below and the size
  // gives the number of sensitive commands.
  std::set<std::string> sensitive;
  for (const auto& c : command_table())
    if (c.sensitive) sensitive.insert(std::string(c.name));
  // The exact number guards both directions: a command that loses the mark and one that gains it
  // each change it. Only two members are named below, so exchanging one of the others for a new
  // one would keep this test passing.
  EXPECT_EQ(sensitive.size(), 10u);
  // This command takes a key blob and its passphrase as arguments.
  EXPECT_TRUE(sensitive.count("crypto_unlock"));
  // Its record argument is an external account's input, so the mark also applies to a command
  // whose arguments do not name a secret directly.
  EXPECT_TRUE(sensitive.count("store_update_external_account"));
}

}  // namespace
}  // namespace quillmere::commands
