// Attachments and contacts handed over by the interface as elements of list arguments: the
// attachments of a message to keep, the attachments of a mail to send through an outside SMTP
// server, the contacts' public keys and the contacts' encrypted rows. All members are required
// text; none of these records is written back to the interface.
#pragma once

#include <string>

#include "records/record.hpp"

namespace quillmere::records {

// One attachment of store_put_attachments; bytesB64 is decoded exactly as given.
struct AttachmentPayload {
  std::string filename;
  std::string mime;
  std::string bytesB64;
};
QM_RECORD_KEYS(AttachmentPayload, filename, mime, bytesB64);

// One attachment of smtp_send; bytesBase64 is trimmed of white space before decoding.
struct SmtpAttachmentInput {
  std::string filename;
  std::string contentType;
  std::string bytesBase64;
};
QM_RECORD_KEYS(SmtpAttachmentInput, filename, contentType, bytesBase64);

// One contact key of store_sync_contact_keys (the address is stored in lower case).
struct ContactKeyInput {
  std::string email;
  std::string publicKey;
};
QM_RECORD_KEYS(ContactKeyInput, email, publicKey);

// One contact of store_reconcile_contacts, as the service holds it. updatedAt is text and only
// ever compared as text.
struct ContactRowInput {
  std::string id;
  std::string blob;
  std::string updatedAt;
};
QM_RECORD_KEYS(ContactRowInput, id, blob, updatedAt);

}  // namespace quillmere::records
