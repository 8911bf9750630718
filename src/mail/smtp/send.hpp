// Sending one composed message from an external account: the body of smtp_send.
//
//   SendRequest req{.account_id = id, .to = {"bob@example.org"}, .subject = "Hi", .body = "..."};
//   QM_TRY(smtp_send(with_store, req));
//
// In order: the attachments' Base64 is decoded ("bad attachment '{}': {}"); the account and its
// own key are read under the store lock (released before any network wait); the message is
// assembled: encrypted (PGP/MIME) when encrypt_to holds keys, signed with the account's own key
// (and encrypted to it as the last recipient) when it has one, PGP/MIME signed when it has a
// key and nothing is to be encrypted, plain otherwise; the envelope takes bare addresses only,
// To then Cc; the message goes out through the account's SMTP server ("permanent: {}" for a
// refusal that a retry will not cure, "send failed: {}" otherwise); for an IMAP account ("imap"
// in any letter case) the very same bytes are then filed in its Sent mailbox with \Seen, a step
// whose failures are dropped. Nothing is written to the store. Blocking: a worker thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "mail/actions/push.hpp"
#include "mail/imap/commands.hpp"
#include "mail/smtp/build.hpp"
#include "mail/transport/verifiers.hpp"
#include "records/attachments_input.hpp"

namespace quillmere::mail::smtp {

struct SendRequest {
  std::string account_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body;
  std::vector<std::string> encrypt_to;  // armored public keys; empty: no encryption
  std::string body_html;                // empty: none
  std::vector<records::SmtpAttachmentInput> attachments;
};

struct SendOptions {
  // The trusted roots of the SMTP connection.
  std::string roots_file = RootsCertVerifier::kSystemBundle;
  // The Sent copy's session.
  actions::ActionLimits sent_copy;
};

Result<std::vector<OutgoingAttachment>> decode_attachments(
    const std::vector<records::SmtpAttachmentInput>& inputs);

Result<void> smtp_send(const imap::WithStore& with_store, const SendRequest& request,
                       const SendOptions& options = {});

}  // namespace quillmere::mail::smtp
