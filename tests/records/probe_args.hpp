// The command-argument records records-probe knows, added to its table.
// probe_types.hpp includes this file inside its namespace: the headers are included at file
// scope.
#pragma once

}  // namespace quillmere::records::probe

#include "net/records.hpp"
#include "records/account_input.hpp"
#include "records/attachments_input.hpp"
#include "records/drive_settings.hpp"
#include "records/mailbox_structure.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::records::probe {

#define QM_PROBE_ARGS                                                                         \
  QM_PROBE(AttachmentPayload), QM_PROBE(SmtpAttachmentInput), QM_PROBE(ContactKeyInput),      \
      QM_PROBE(ContactRowInput), QM_PROBE(StructureAccount), QM_PROBE(StructureFolder),       \
      QM_PROBE(ExternalAccountInput), QM_PROBE(ActivityUpdate), QM_PROBE(DriveAuto),          \
      {"WebRequest", {from_text<net::WebRequest>, from_value<net::WebRequest>}},              \
      {"MultipartRequest", {from_text<net::MultipartRequest>, from_value<net::MultipartRequest>}}, \
      {"MultipartFilePart",                                                                   \
       {from_text<net::MultipartFilePart>, from_value<net::MultipartFilePart>}},              \
      {"UploadRequest", {from_text<net::UploadRequest>, from_value<net::UploadRequest>}},     \
      {"UploadMeta", {from_text<net::UploadMeta>, from_value<net::UploadMeta>}},              \
      {"BlobReplaceRequest",                                                                  \
       {from_text<net::BlobReplaceRequest>, from_value<net::BlobReplaceRequest>}},            \
      {"BlobReplaceMeta", {from_text<net::BlobReplaceMeta>, from_value<net::BlobReplaceMeta>}},  \
      {"WrapIn", {from_text<share_keys::WrapIn>, from_value<share_keys::WrapIn>}},
