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

// Every command the interface may call, in alphabetical order.
const char* const kNames[] = {
    "app_foreground",
    "app_log",
    "app_log_path",
    "app_log_reveal",
    "cache_key",
    "cached_key_blob",
    "cached_key_present",
    "crypto_decrypt_binary_b64",
    "crypto_decrypt_bytes_b64",
    "crypto_decrypt_text",
    "crypto_decrypt_text_verified",
    "crypto_encrypt",
    "crypto_encrypt_binary_b64",
    "crypto_generate_key",
    "crypto_is_unlocked",
    "crypto_lock",
    "crypto_matches_account",
    "crypto_parse_public_key",
    "crypto_rewrap_key",
    "crypto_sign_detached",
    "crypto_unlock",
    "crypto_unlock_cached",
    "device_name",
    "diag_log",
    "drive_activity",
    "drive_activity_clear",
    "drive_activity_update",
    "drive_attach",
    "drive_detach",
    "drive_domain",
    "drive_get_auto",
    "drive_get_folders",
    "drive_get_quit",
    "drive_home_folder",
    "drive_open_files",
    "drive_quit",
    "drive_remove",
    "drive_resume",
    "drive_set_auto",
    "drive_set_folders",
    "drive_set_quit",
    "drive_set_warned",
    "drive_status",
    "drive_take_notice",
    "drive_unlock_from_app",
    "drive_unsent",
    "fetch_update_manifest",
    "forget_cached_key",
    "handoff_set",
    "handoff_take",
    "http_blob_replace",
    "http_blob_replace_from_store",
    "http_request",
    "http_request_multipart",
    "http_upload_file",
    "http_upload_file_from_store",
    "imap_create_folder",
    "imap_delete_folder",
    "imap_fetch",
    "imap_fetch_body",
    "imap_fetch_folder",
    "imap_probe_certificate",
    "imap_rename_folder",
    "imap_test_connection",
    "is_trusted",
    "native_confirm",
    "net_set_base",
    "open_chat_window",
    "open_docs_window",
    "open_files_window",
    "outbox_bump",
    "outbox_enqueue",
    "outbox_remove",
    "package_format",
    "persist_session",
    "read_text_file",
    "secret_clipboard_copy",
    "sending_done",
    "sending_ready",
    "set_aside_account",
    "set_trusted",
    "share_fingerprints",
    "share_generate_key",
    "share_load",
    "share_refresh",
    "share_wrap",
    "sign_out",
    "smtp_send",
    "store_add_external_account",
    "store_attachment_b64",
    "store_board_attachment",
    "store_board_message_ids",
    "store_board_unread_total",
    "store_check_integrity",
    "store_clear_contact_pending",
    "store_clear_file_content",
    "store_clone_purged_file_for_reupload",
    "store_copy_file_content",
    "store_delete_board",
    "store_delete_contact",
    "store_delete_external_account",
    "store_delete_external_key",
    "store_delete_file",
    "store_delete_file_folder",
    "store_delete_message_local",
    "store_doc_edits",
    "store_drop_unkept_content",
    "store_empty_local_file_trash",
    "store_empty_local_trash",
    "store_encrypt_insert_upload",
    "store_fetch_file_content",
    "store_file_content_b64",
    "store_file_decrypt_bin",
    "store_file_decrypt_to_path",
    "store_file_folder_set_deleted",
    "store_file_has_content",
    "store_file_set_deleted",
    "store_file_set_headers",
    "store_file_set_parent",
    "store_files_needing_content",
    "store_forget_folder",
    "store_get_body",
    "store_get_headers",
    "store_get_html",
    "store_get_raw",
    "store_has_external_key",
    "store_insert_local_file",
    "store_insert_local_file_folder",
    "store_kv_get",
    "store_kv_set",
    "store_layout",
    "store_list_accounts",
    "store_list_all_unread",
    "store_list_attachments",
    "store_list_board_messages",
    "store_list_boards",
    "store_list_contacts",
    "store_list_external_accounts",
    "store_list_file_folders",
    "store_list_files",
    "store_list_folder",
    "store_list_outbox",
    "store_log_doc_edit",
    "store_mark_board_read",
    "store_mark_doc_edits_synced",
    "store_mark_file_server_purged",
    "store_mark_trashed_server_purged",
    "store_messages_needing_attachments",
    "store_messages_needing_body",
    "store_open",
    "store_promote_contact",
    "store_prune_boards",
    "store_put_attachments",
    "store_put_board_attachment",
    "store_recent_deletions",
    "store_reconcile_contacts",
    "store_reorganise",
    "store_repair",
    "store_replace_file_content",
    "store_replace_structure",
    "store_resync_account",
    "store_search_messages",
    "store_set_board_message_status",
    "store_set_body",
    "store_set_deleted",
    "store_set_download_all",
    "store_set_external_key",
    "store_set_file_content",
    "store_set_file_folder_name",
    "store_set_file_keep",
    "store_set_file_name",
    "store_set_file_version",
    "store_set_flag",
    "store_set_folder",
    "store_set_folder_keep",
    "store_set_message_sig",
    "store_set_pinned_cert",
    "store_set_read",
    "store_sync_contact_keys",
    "store_update_external_account",
    "store_upsert_board",
    "store_upsert_board_message",
    "store_upsert_contact",
    "store_upsert_file",
    "store_upsert_file_folder",
    "store_usage",
    "sync_pull",
    "sync_push",
    "walk_upload_paths",
    "webview_print",
    "wipe_account",
    "write_file",
    "write_text_file",
};

// The commands that run as tasks; every other one is answered at once.
const char* const kTasks[] = {
    "crypto_generate_key",
    "drive_attach",
    "drive_detach",
    "drive_home_folder",
    "drive_quit",
    "drive_remove",
    "drive_resume",
    "fetch_update_manifest",
    "http_blob_replace",
    "http_blob_replace_from_store",
    "http_request",
    "http_request_multipart",
    "http_upload_file",
    "http_upload_file_from_store",
    "imap_create_folder",
    "imap_delete_folder",
    "imap_fetch",
    "imap_fetch_body",
    "imap_fetch_folder",
    "imap_probe_certificate",
    "imap_rename_folder",
    "imap_test_connection",
    "native_confirm",
    "open_chat_window",
    "open_docs_window",
    "open_files_window",
    "share_refresh",
    "smtp_send",
    "store_delete_file",
    "store_drop_unkept_content",
    "store_empty_local_file_trash",
    "store_empty_local_trash",
    "store_fetch_file_content",
    "store_file_decrypt_to_path",
    "sync_pull",
    "sync_push",
};

TEST(CommandTable, ListsExactlyTheCommandsWithTheirModes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), std::size(kNames));
  std::set<std::string> tasks(std::begin(kTasks), std::end(kTasks));
  ASSERT_EQ(tasks.size(), 36u);
  std::size_t sync = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, kNames[i]);
    EXPECT_EQ(table[i].index, i);
    bool task = tasks.count(std::string(table[i].name)) != 0;
    EXPECT_EQ(table[i].mode, task ? Mode::Task : Mode::Sync) << table[i].name;
    sync += table[i].mode == Mode::Sync;
  }
  EXPECT_EQ(sync, 157u);
}

TEST(CommandTable, OwnersAddUp) {
  std::map<Owner, int> count;
  for (const auto& c : command_table()) ++count[c.owner];
  EXPECT_EQ(count[Owner::LocalData], 117);
  EXPECT_EQ(count[Owner::Drive], 20);
  EXPECT_EQ(count[Owner::Keys], 18);
  EXPECT_EQ(count[Owner::ExternalMail], 9);
  EXPECT_EQ(count[Owner::Dispatcher], 8);
  EXPECT_EQ(count[Owner::Shell], 7);
  EXPECT_EQ(count[Owner::Api], 7);
  EXPECT_EQ(count[Owner::Surface], 5);
  EXPECT_EQ(count[Owner::Sync], 2);
}

TEST(CommandTable, MatchesNamesExactly) {
  EXPECT_NE(find_command("store_open"), nullptr);
  for (const char* n : {"Store_open", "store_open ", " store_open", "", "store_ope", "store_openx",
                        "store_clone_purged_file_for_reupload_"})
    EXPECT_EQ(find_command(n), nullptr) << '"' << n << '"';
  std::size_t shortest = 99, longest = 0;
  for (const auto& c : command_table()) {
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
  }
  EXPECT_EQ(shortest, 7u);
  EXPECT_EQ(longest, 36u);
}

TEST(CommandTable, ArgumentNotation) {
  auto keys = [](std::string_view name) {
    std::string out;
    for (const auto& a : find_command(name)->args) {
      if (!out.empty()) out += ' ';
      out += std::string(a.key) + (a.optional ? "?" : "");
    }
    return out;
  };
  EXPECT_EQ(keys("app_log_path"), "");
  EXPECT_EQ(keys("store_set_flag"), "storeState id flag?");
  EXPECT_EQ(keys("native_confirm"), "window title message kind?");
  EXPECT_EQ(
      keys("store_upsert_file"),
      "storeState spoolState id parentId? headersBlob sizeBytes createdAt deletedAt? version?");

  const auto& pinned = find_command("store_set_pinned_cert")->args[2];
  EXPECT_EQ(pinned.kind, ArgKind::ByteList);
  EXPECT_TRUE(pinned.optional);
  const auto& accounts = find_command("store_replace_structure")->args[1];
  EXPECT_EQ(accounts.kind, ArgKind::RecordList);
  EXPECT_EQ(accounts.record, "StructureAccount");
  const auto& req = find_command("http_request")->args[1];
  EXPECT_EQ(req.kind, ArgKind::Record);
  EXPECT_EQ(expectation(req), "struct WebRequest");
  const auto& net = find_command("http_request")->args[0];
  EXPECT_EQ(net.kind, ArgKind::Holder);
  EXPECT_EQ(net.holder, HolderKind::Http);
  EXPECT_EQ(find_command("imap_probe_certificate")->args[1].kind, ArgKind::U16);
  EXPECT_EQ(find_command("crypto_unlock")->args[0].kind, ArgKind::App);

  std::set<std::string> sensitive;
  for (const auto& c : command_table())
    if (c.sensitive) sensitive.insert(std::string(c.name));
  EXPECT_EQ(sensitive.size(), 10u);
  EXPECT_TRUE(sensitive.count("crypto_unlock"));
  EXPECT_TRUE(sensitive.count("store_update_external_account"));
}

}  // namespace
}  // namespace quillmere::commands
