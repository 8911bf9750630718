// The API client's commands: argument glue around the client's bodies.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "net/commands.hpp"
#include "net/request.hpp"
#include "net/store_uploads.hpp"
#include "store/state.hpp"
#include "store/upload_progress.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;
namespace {

using net::HttpClient;

// Serves web requests and uploads through one shared HttpClient, the holder named "net". The plain
// commands pass a record from "req" straight to the net module. The from_store pair instead names
// a stored file by "fileId" and reads its content through the access that upload_store builds,
// which also reports progress. Results go back as JSON, apart from the raw bytes of http_get_bytes
// and the null of net_set_base.
Result<Reply> http_request(Invocation& c) {
  return json_reply(
      QM_TRY(net::http_request(c.holder<HttpClient>("net"), c.record<net::WebRequest>("req"))));
}

Result<Reply> http_request_multipart(Invocation& c) {
  return json_reply(QM_TRY(net::http_request_multipart(c.holder<HttpClient>("net"),
                                                       c.record<net::MultipartRequest>("req"))));
}

// Answers with Reply::raw, so the downloaded bytes are handed over as they are and not written out
// as JSON.
Result<Reply> http_get_bytes(Invocation& c) {
  return Reply::raw(QM_TRY(net::http_get_bytes(c.holder<HttpClient>("net"), c.text("url"))));
}

Result<Reply> fetch_update_manifest(Invocation& c) {
  return json_reply(QM_TRY(net::fetch_update_manifest(c.holder<HttpClient>("net"))));
}

Result<Reply> http_upload_file(Invocation& c) {
  return json_reply(QM_TRY(
      net::http_upload_file(c.holder<HttpClient>("net"), c.record<net::UploadRequest>("req"))));
}

Result<Reply> http_blob_replace(Invocation& c) {
  return json_reply(QM_TRY(net::http_blob_replace(c.holder<HttpClient>("net"),
                                                  c.record<net::BlobReplaceRequest>("req"))));
}

// Uploads of stored content: the file is read under the store's lock, never held across the
// request; progress goes to the windows as events.
net::UploadStore upload_store(Invocation& c) {
  // The callbacks below capture this pointer and not the invocation, so they do not depend on c
  // still being there when progress is reported. The app handle itself must outlive them.
  AppHandle* app = &c.app();
  return net::store_uploads(
      store::with_store(c.holder<store::StoreState>("storeState")),
      [app](const std::string& file_id, const std::optional<std::string>& name,
            std::uint64_t total) {
        // The result of emit is dropped on purpose: a progress event that can't be delivered must
        // not fail the upload.
        return store::upload_progress_callback(
            [app](std::string_view event, const std::string& payload) {
              (void)app->emit(event, payload);
            },
            file_id, name, total);
      });
}

// Here "req" is an UploadMeta, not the UploadRequest of http_upload_file, because the content
// comes from the store under "fileId".
Result<Reply> http_upload_file_from_store(Invocation& c) {
  return json_reply(QM_TRY(net::http_upload_file_from_store(
      upload_store(c), c.text("fileId"), c.holder<HttpClient>("net"),
      c.record<net::UploadMeta>("req"))));
}

// The same split as above: BlobReplaceMeta goes with the stored file, BlobReplaceRequest with
// http_blob_replace.
Result<Reply> http_blob_replace_from_store(Invocation& c) {
  return json_reply(QM_TRY(net::http_blob_replace_from_store(
      upload_store(c), c.text("fileId"), c.holder<HttpClient>("net"),
      c.record<net::BlobReplaceMeta>("req"))));
}

// Changes the client that the other commands here share, and answers null when set_base succeeds.
Result<Reply> net_set_base(Invocation& c) {
  QM_TRY(c.holder<HttpClient>("net").set_base(c.text("base")));
  return Reply::null();
}

}  // namespace

void bind_net_bodies() {
  BodyList out;
  register_record<net::WebRequest>("WebRequest");
  register_record<net::MultipartRequest>("MultipartRequest");
  register_record<net::UploadRequest>("UploadRequest");
  register_record<net::BlobReplaceRequest>("BlobReplaceRequest");
  // The two Meta records are what the from_store commands read from "req"; the four above belong
  // to the commands that work without the store.
  register_record<net::UploadMeta>("UploadMeta");
  register_record<net::BlobReplaceMeta>("BlobReplaceMeta");
  out.insert(out.end(), {
                            {"http_request", &http_request},
                            {"http_request_multipart", &http_request_multipart},
                            {"http_get_bytes", &http_get_bytes},
                            {"fetch_update_manifest", &fetch_update_manifest},
                            {"http_upload_file", &http_upload_file},
                            {"http_blob_replace", &http_blob_replace},
                            {"http_upload_file_from_store", &http_upload_file_from_store},
                            {"http_blob_replace_from_store", &http_blob_replace_from_store},
                            {"net_set_base", &net_set_base},
                        });
  bind_list(std::move(out));
}

}  // namespace quillmere::app::bodies
