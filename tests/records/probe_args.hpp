// The command-argument records records-probe knows, added to its table.
// probe_types.hpp includes this file inside its namespace: the headers are included at file
// scope.
#pragma once

}  // namespace quillmere::records::probe

#include "records/requests.hpp"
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
      {"WebRequest", {from_text<records::WebRequest>, from_value<records::WebRequest>}},              \
      {"MultipartRequest", {from_text<records::MultipartRequest>, from_value<records::MultipartRequest>}}, \
      {"MultipartFilePart",                                                                   \
       {from_text<records::MultipartFilePart>, from_value<records::MultipartFilePart>}},              \
      {"UploadRequest", {from_text<records::UploadRequest>, from_value<records::UploadRequest>}},     \
      {"UploadMeta", {from_text<records::UploadMeta>, from_value<records::UploadMeta>}},              \
      {"BlobReplaceRequest",                                                                  \
       {from_text<records::BlobReplaceRequest>, from_value<records::BlobReplaceRequest>}},            \
      {"BlobReplaceMeta", {from_text<records::BlobReplaceMeta>, from_value<records::BlobReplaceMeta>}},  \
      {"WrapIn", {from_text<share_keys::WrapIn>, from_value<share_keys::WrapIn>}},
