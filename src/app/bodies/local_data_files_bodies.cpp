// The local data commands on files: argument glue around the local data module's file bodies.
#include <string>
#include <utility>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "crypto/state.hpp"
#include "drive/control/control.hpp"
#include "local_data/file_data.hpp"
#include "net/http_client.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

namespace ld = local_data;
using store::StoreState;

// The tasks reach their holders through the application; a host without one behaves as if it
// were empty ("store not open", "locked").
StoreState& app_store(Invocation& c) {
  // Static because a reference to it is returned and must stay valid after the call. It is built
  // once, on first use, and every later call without a holder shares the same object.
  static StoreState none;
  auto* s = c.app().states().get<StoreState>(HolderKind::Store);
  // A missing holder is thus never seen as null by the callers, which can pass the reference on
  // without a test.
  return s ? *s : none;
}
// The same fallback for the keys. Only store_file_decrypt_to_path uses it; the in-memory decrypt
// below takes its holder by name from the call.
crypto::CryptoState& app_crypto(Invocation& c) {
  static crypto::CryptoState none;
  auto* s = c.app().states().get<crypto::CryptoState>(HolderKind::Crypto);
  return s ? *s : none;
}

// Builds the row shared by two commands: store_upsert_file passes remote as true,
// store_insert_local_file as false. The argument names read here are therefore part of both
// commands.
ld::FileUpsert upsert_of(Invocation& c, bool remote) {
  ld::FileUpsert f;
  f.id = c.text("id");
  // An absent parentId stays nullopt and does not become an empty id.
  f.parent_id = c.opt_text("parentId");
  f.headers_blob = c.text("headersBlob");
  f.size_bytes = c.i64("sizeBytes");
  f.created_at = c.text("createdAt");
  // A local insert does not even look at these two arguments, so they keep the defaults of
  // FileUpsert. For example, a "version" of 3 sent with store_insert_local_file has no effect.
  if (remote) {
    f.deleted_at = c.opt_text("deletedAt");
    f.version = c.opt_i64("version");
  }
  return f;
}

}  // namespace

void bind_local_data_files_bodies() {
  // The lambdas capture nothing: everything a body needs comes from its Invocation, so no state
  // passes between calls except through the holders.
  bind_list({
      {"walk_upload_paths",
       [](Invocation& c) { return answer(ld::walk_upload_paths(c.texts("paths"))); }},
      // stored content
      {"store_set_file_content",
       [](Invocation& c) {
         return done(ld::store_set_file_content(store_of(c), c.text("id"), c.text("contentB64")));
       }},
      {"store_clear_file_content",
       [](Invocation& c) { return done(ld::store_clear_file_content(store_of(c), c.text("id"))); }},
      {"store_copy_file_content",
       [](Invocation& c) {
         // The copy has to come first: a promotion is recorded only for content that has really
         // reached the new id. If the copy fails, the drive's record is not touched.
         auto r = ld::store_copy_file_content(store_of(c), c.text("fromId"), c.text("toId"));
         // A promotion the drive could not record fails the copy: the interface keeps the local
         // file and sends it again, and the drive keeps the file's number and its bytes on disk.
         if (r) r = drive::control::record_promotion(store_of(c), c.text("fromId"), c.text("toId"));
         // Carries the failure of whichever step ran last. A failed reply can therefore mean that
         // the copy itself was done, and the caller's retry runs both steps again.
         return done(std::move(r));
       }},
      {"store_replace_file_content",
       [](Invocation& c) {
         // The size is taken from the caller and not worked out from the base64 text, which is
         // about a third longer than the bytes it stands for.
         return done(ld::store_replace_file_content(store_of(c), c.text("id"),
                                                    c.text("contentB64"), c.i64("sizeBytes")));
       }},
      {"store_encrypt_replace_file_content",
       [](Invocation& c) {
         // The content arrives unencrypted here, unlike in store_replace_file_content, so the
         // recipients must come with it.
         return done(ld::store_encrypt_replace_file_content(
             store_of(c), c.text("id"), c.text("plaintextB64"), c.texts("recipients")));
       }},
      {"store_file_content_b64",
       [](Invocation& c) { return answer(ld::store_file_content_b64(store_of(c), c.text("id"))); }},
      {"store_file_has_content",
       [](Invocation& c) { return answer(ld::store_file_has_content(store_of(c), c.text("id"))); }},
      {"store_file_decrypt_bin",
       [](Invocation& c) -> Result<Reply> {
         auto r = ld::store_file_decrypt_bin(store_of(c),
                                             c.holder<crypto::CryptoState>("cryptoState"),
                                             c.text("id"));
         // The two returns have different types, fail's and Reply::raw's, so the lambda needs its
         // explicit return type to compile.
         if (!r) return fail(std::move(r.error()));
         // The decrypted bytes are moved into a raw reply, which spares a large file the cost of
         // base64 or JSON.
         return Reply::raw(std::move(*r));
       }},
      {"store_files_needing_content",
       [](Invocation& c) {
         // Without keptOnly the flag is false and the search is not narrowed to kept files. The
         // limit is required, and is read as an unsigned 32-bit number.
         return answer(ld::store_files_needing_content(store_of(c), c.u32("limit"),
                                                       c.opt_bool("keptOnly").value_or(false)));
       }},
      // encrypting, fetching, decrypting
      {"store_encrypt_insert_upload",
       [](Invocation& c) {
         // The members are filled by position. Several of them are text, so reordering the fields
         // of EncryptInsert would still compile and put the values in the wrong places.
         ld::EncryptInsert in{c.text("id"), c.opt_text("parentId"), c.text("headersBlob"),
                              c.text("createdAt"), c.texts("recipients")};
         // The file is named by its path and read on this side, so its content does not travel
         // through the call.
         return answer(ld::store_encrypt_insert_upload(store_of(c), in, c.text("path")));
       }},
      {"store_fetch_file_content",
       [](Invocation& c) {
         // The store comes from the application and not from the call, as this is one of the tasks
         // described above app_store.
         return done(ld::store_fetch_file_content(app_store(c), c.holder<net::HttpClient>("net"),
                                                  c.text("id")));
       }},
      {"store_file_decrypt_to_path",
       [](Invocation& c) {
         // Both holders use the fallback, so on a host that lacks them this ends in an ordinary
         // error reply.
         return done(ld::store_file_decrypt_to_path(app_store(c), app_crypto(c), c.text("id"),
                                                    c.text("path")));
       }},
      // deleting and dropping
      {"store_delete_file",
       [](Invocation& c) {
         // The reason is optional, and its absence is passed on as it is.
         return done(ld::store_delete_file(store_of(c), c.text("id"), c.opt_text("reason")));
       }},
      {"store_drop_unkept_content",
       [](Invocation& c) { return answer(ld::store_drop_unkept_content(store_of(c))); }},
      {"store_empty_local_file_trash",
       [](Invocation& c) { return answer(ld::store_empty_local_file_trash(store_of(c))); }},
      // offline keeping
      {"store_set_file_keep",
       [](Invocation& c) {
         return done(ld::store_set_file_keep(store_of(c), c.text("id"), c.boolean("keep")));
       }},
      {"store_set_folder_keep",
       [](Invocation& c) {
         return done(ld::store_set_folder_keep(store_of(c), c.text("id"), c.boolean("keep")));
       }},
      {"store_set_download_all",
       [](Invocation& c) { return done(ld::store_set_download_all(store_of(c), c.boolean("on"))); }},
      // the index
      {"store_list_files",
       [](Invocation& c) { return answer(ld::store_list_files(store_of(c), c.boolean("trashed"))); }},
      {"store_list_file_folders",
       [](Invocation& c) { return answer(ld::store_list_file_folders(store_of(c))); }},
      {"store_upsert_file",
       [](Invocation& c) { return done(ld::store_upsert_file(store_of(c), upsert_of(c, true))); }},
      {"store_upsert_file_folder",
       [](Invocation& c) {
         // Takes deletedAt as well, since a folder being mirrored may already be in the trash; the
         // local insert below has no such argument.
         return done(ld::store_upsert_file_folder(store_of(c), c.text("id"), c.opt_text("parentId"),
                                                  c.text("headersBlob"), c.text("createdAt"),
                                                  c.opt_text("deletedAt")));
       }},
      {"store_insert_local_file",
       [](Invocation& c) {
         // The row and its content go in through one call, so the interface need not follow the
         // insert with a separate content command.
         return done(
             ld::store_insert_local_file(store_of(c), upsert_of(c, false), c.text("contentB64")));
       }},
      {"store_insert_local_file_folder",
       [](Invocation& c) {
         return done(ld::store_insert_local_file_folder(store_of(c), c.text("id"),
                                                        c.opt_text("parentId"),
                                                        c.text("headersBlob"), c.text("createdAt")));
       }},
      {"store_file_set_deleted",
       [](Invocation& c) {
         // One command serves both directions: a given deletedAt marks the file, and an absent one
         // arrives as nullopt, not as an empty time. The folder command below follows the same
         // form.
         return done(ld::store_file_set_deleted(store_of(c), c.text("id"), c.opt_text("deletedAt")));
       }},
      {"store_file_folder_set_deleted",
       [](Invocation& c) {
         return done(
             ld::store_file_folder_set_deleted(store_of(c), c.text("id"), c.opt_text("deletedAt")));
       }},
      {"store_file_set_parent",
       [](Invocation& c) {
         // A missing parentId names no folder at all, so leaving it out by mistake is not an error
         // but a different request.
         return done(ld::store_file_set_parent(store_of(c), c.text("id"), c.opt_text("parentId")));
       }},
      {"store_file_set_headers",
       [](Invocation& c) {
         // Takes a finished headers blob, while store_set_file_name takes the name and content
         // type as separate texts.
         return done(ld::store_file_set_headers(store_of(c), c.text("id"), c.text("headersBlob")));
       }},
      {"store_set_file_name",
       [](Invocation& c) {
         return done(ld::store_set_file_name(store_of(c), c.text("id"), c.text("name"),
                                             c.text("contentType")));
       }},
      {"store_set_file_folder_name",
       [](Invocation& c) {
         return done(ld::store_set_file_folder_name(store_of(c), c.text("id"), c.text("name"),
                                                    c.opt_text("kind")));
       }},
      {"store_set_file_version",
       [](Invocation& c) {
         // An upload the interface says is not the drive's own save (`driveUpload` false) leaves
         // the drive's record alone: the drive's copy on disk does not hold that version. A
         // record the store cannot write (its disk full) is answered as it failed: the caller
         // keeps the upload's row and sets the version again later, or the drive would take its
         // own bytes for stale. Setting a version twice is harmless.
         auto r = ld::store_set_file_version(store_of(c), c.text("id"), c.i64("version"));
         // The drive is told only after the store has accepted the version, and by default it is
         // told: with driveUpload absent or true, version 7 is recorded for both; with false, the
         // store alone holds 7.
         if (r && c.opt_bool("driveUpload").value_or(true))
           r = drive::control::record_upload(store_of(c), c.text("id"), c.i64("version"));
         // Holds the drive's result if that step ran, otherwise the store's. A failure may
         // therefore leave the version already set in the store.
         return done(std::move(r));
       }},
      {"store_delete_file_folder",
       [](Invocation& c) { return done(ld::store_delete_file_folder(store_of(c), c.text("id"))); }},
      {"store_mark_file_server_purged",
       [](Invocation& c) {
         return answer(ld::store_mark_file_server_purged(store_of(c), c.text("id")));
       }},
      {"store_clone_purged_file_for_reupload",
       [](Invocation& c) {
         // The existing id comes first and the new one second; both are text, so swapping them
         // would compile.
         return answer(ld::store_clone_purged_file_for_reupload(store_of(c), c.text("id"),
                                                                c.text("newId")));
       }},
      // the document edit log
      {"store_log_doc_edit",
       [](Invocation& c) {
         // The edit is logged against the version it started from; store_mark_doc_edits_synced
         // later names the version that resulted.
         return answer(ld::store_log_doc_edit(store_of(c), c.text("fileId"), c.i64("baseVersion"),
                                              c.text("device")));
       }},
      {"store_mark_doc_edits_synced",
       [](Invocation& c) {
         return answer(
             ld::store_mark_doc_edits_synced(store_of(c), c.text("fileId"), c.i64("newVersion")));
       }},
      {"store_doc_edits",
       [](Invocation& c) {
         // Without a limit, nullopt is passed and the body decides how many edits to return.
         return answer(ld::store_doc_edits(store_of(c), c.text("fileId"), c.opt_i64("limit")));
       }},
  });
}

}  // namespace quillmere::app::bodies
