// The API client's commands that need no store: argument glue around the client's bodies.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "net/commands.hpp"
#include "net/records.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;
namespace {

using net::HttpClient;

// Passes web requests from commands to one shared HttpClient, the holder named "net". A request
// body reads its "req" argument as a typed record, gives it to the net module with the client, and
// turns the result into a JSON reply; an error leaves through QM_TRY before a reply is made.
// bind_net_bodies registers the record types and ties the command names to these bodies.
Result<Reply> http_request(Invocation& c) {
  return json_reply(
      QM_TRY(net::http_request(c.holder<HttpClient>("net"), c.record<net::WebRequest>("req"))));
}

Result<Reply> http_request_multipart(Invocation& c) {
  return json_reply(QM_TRY(net::http_request_multipart(c.holder<HttpClient>("net"),
                                                       c.record<net::MultipartRequest>("req"))));
}

// Takes no argument from the caller: the client alone decides where the manifest comes from.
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

// Works on the shared client itself, not on a copy, so the change outlives this command. A base
// that set_base refuses comes back as the error; success has no value to give and answers null.
Result<Reply> net_set_base(Invocation& c) {
  QM_TRY(c.holder<HttpClient>("net").set_base(c.text("base")));
  return Reply::null();
}

}  // namespace

// net_bodies.cpp defines this same function, so one program can link just one of the two.
void bind_net_bodies() {
  BodyList out;
  register_record<net::WebRequest>("WebRequest");
  register_record<net::MultipartRequest>("MultipartRequest");
  register_record<net::UploadRequest>("UploadRequest");
  register_record<net::BlobReplaceRequest>("BlobReplaceRequest");
  register_record<net::UploadMeta>("UploadMeta");
  register_record<net::BlobReplaceMeta>("BlobReplaceMeta");
  out.insert(out.end(), {
                            {"http_request", &http_request},
                            {"http_request_multipart", &http_request_multipart},
                            {"fetch_update_manifest", &fetch_update_manifest},
                            {"http_upload_file", &http_upload_file},
                            {"http_blob_replace", &http_blob_replace},
                            {"net_set_base", &net_set_base},
                        });
  bind_list(std::move(out));
}

}  // namespace quillmere::app::bodies
