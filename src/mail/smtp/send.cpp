/*
 * Turns a composed request into message bytes, submits them and keeps a copy. smtp_send copies the
 * account and key out of the store in one with_store call and works on those copies from then on.
 * assemble picks the layout, crlf_lines settles the line endings, and the same constant message
 * goes first to submit and then to file_sent_copy. Message, envelope and transport are all
 * complete before submit connects, so a local error ends the send without contacting the SMTP
 * server.
 */
#include "mail/smtp/send.hpp"

#include <optional>

#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "crypto/crypto.hpp"
#include "mail/actions/mailboxes.hpp"
#include "mail/smtp/client.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::mail::smtp {
namespace {

// Returns a view into s, so the result is valid only while the caller's characters are.
std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Reinterprets the characters without copying them; the string behind s must outlive the view,
// which is why assemble keeps its entity in a named local.
crypto::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every line end made exactly CR LF.
std::string crlf_lines(std::string_view text) {
  // First drops each CR that stands before an LF, then lets to_crlf put one back before every LF:
  // "a\r\nb\n" becomes "a\nb\n" and then "a\r\nb\r\n". A lone CR is kept. Text that has been
  // through this once comes out unchanged the second time.
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  return to_crlf(lf);
}

Result<std::string> assemble(const SendRequest& r, const store::ExternalAccountInput& account,
                             const std::optional<store::ExternalKeyRow>& key_row,
                             const std::vector<OutgoingAttachment>& attachments) {
  std::optional<std::string_view> html;
  if (!r.body_html.empty()) html = r.body_html;
  // The key is unlocked before a layout is chosen, so a wrong passphrase fails the send in every
  // case instead of letting the message go out unsigned.
  std::optional<crypto::UnlockedKey> own;
  if (key_row)
    own = QM_TRY(crypto::unlock_private_key(key_row->pgp_private.view(), key_row->pgp_passphrase));

  if (!r.encrypt_to.empty()) {
    const std::string entity = build_body_part(r.body, html, attachments);
    std::string armored;
    if (own) {
      std::vector<std::string> recipients = r.encrypt_to;
      // Encrypting to the account's own key as well lets the sender read the Sent copy. It is
      // added to a local list because the request is const.
      recipients.push_back(key_row->pgp_public);
      armored = QM_TRY(crypto::encrypt_for_recipients(&*own, bytes_of(entity), false, recipients,
                                                      true, true));
    } else {
      armored = QM_TRY(crypto::encrypt_for_recipients(nullptr, bytes_of(entity), false,
                                                      r.encrypt_to, false, true));
    }
    return build_encrypted_message(account.email, r.to, r.cc, r.subject, armored);
  }
  if (!own) return build_message(account.email, r.to, r.cc, r.subject, r.body, html, attachments);
  // The signature covers exact bytes, so line endings are settled before signing and the same
  // signed_part goes into the message. The later crlf_lines pass in smtp_send leaves it as it is.
  const std::string signed_part = crlf_lines(build_body_part(r.body, html, attachments));
  const std::string signature = QM_TRY(crypto::sign_detached(*own, signed_part));
  return build_signed_message(account.email, r.to, r.cc, r.subject, signed_part, signature);
}

// Builds the addresses for MAIL FROM and RCPT TO from the same lists as the headers. A request
// with only Cc entries is refused, and the first bad address fails the whole envelope. Duplicates
// are kept: an address in both To and Cc gets two RCPT TO commands.
Result<Envelope> envelope_of(const SendRequest& r, const std::string& from) {
  if (r.to.empty()) return fail("add at least one recipient");
  Envelope e;
  auto sender = parse_bare_address(from);
  if (!sender) return fail("invalid From '" + from + "': " + sender.error().outer());
  e.from = *sender;
  for (const auto* list : {&r.to, &r.cc})
    for (const auto& entry : *list) {
      auto a = parse_bare_address(entry);
      if (!a) return fail("invalid recipient '" + entry + "': " + a.error().outer());
      e.recipients.push_back(*a);
    }
  if (e.recipients.empty()) return fail("envelope: no recipients");
  return e;
}

// Files the sent bytes in the account's Sent mailbox with \Seen. Any failure ends the step.
void file_sent_copy(const store::ExternalAccountInput& a, std::string_view message,
                    const actions::ActionLimits& limits) {
  // Checked before the narrowing cast, which would turn 65536 into port 0.
  if (a.inPort < 0 || a.inPort > 65535) return;
  auto client = imap::imap_open(a.inHost, static_cast<std::uint16_t>(a.inPort), a.inSecurity,
                                a.tlsPinnedCert, limits.stages);
  if (!client) return;
  auto session =
      imap::imap_authenticate(std::move(*client), a.inUsername, a.inPassword, limits.stages);
  if (!session) return;
  // The earlier stages ran under limits.stages; this deadline is set once, ahead of both the
  // listing and the append.
  session->client.stream().set_deadline(Clock::now() + limits.exchange);
  auto listed = actions::list_mailboxes(*session);
  if (!listed) return;
  auto sent = actions::choose_sent_mailbox(*listed);
  // An account without a recognisable Sent mailbox gets no copy; the session is still closed
  // properly.
  if (!sent) {
    imap::imap_logout(*session, limits.stages);
    return;
  }
  if (!actions::append_seen(*session, *sent, message)) return;
  imap::imap_logout(*session, limits.stages);
}

}  // namespace

// Keeps the order of the inputs and stops at the first one that does not decode, naming it in the
// error. White space around the Base64 text is trimmed because the decoder is strict.
Result<std::vector<OutgoingAttachment>> decode_attachments(
    const std::vector<records::SmtpAttachmentInput>& inputs) {
  std::vector<OutgoingAttachment> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto bytes = base::base64_decode_strict(trimmed(in.bytesBase64));
    if (!bytes)
      return fail("bad attachment '" + in.filename + "': " + bytes.error().outer());
    out.push_back({in.filename, in.contentType, std::move(*bytes)});
  }
  return out;
}

Result<void> smtp_send(const imap::WithStore& with_store, const SendRequest& request,
                       const SendOptions& options) {
  // Decoding comes first, so a bad attachment is reported without taking the store lock.
  auto attachments = QM_TRY(decode_attachments(request.attachments));

  // Declared outside the callback, which returns no data of its own: it fills these two, and they
  // remain usable after the lock is released.
  std::optional<store::ExternalAccountInput> account;
  std::optional<store::ExternalKeyRow> key_row;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    account = QM_TRY(store::external_account(db, request.account_id));
    if (!account) return fail("account not found");
    key_row = QM_TRY(store::external_key(db, request.account_id));
    return {};
  }));

  // Line ends made CR LF throughout (armored blocks come with bare line feeds), so the server
  // and the Sent copy get the same well-formed bytes; signed parts are CR LF already.
  const std::string message =
      crlf_lines(QM_TRY(assemble(request, *account, key_row, attachments)));
  const Envelope envelope = QM_TRY(envelope_of(request, account->email));
  if (account->smtpPort < 0 || account->smtpPort > 65535)
    return fail("invalid port: " + std::to_string(account->smtpPort));
  SmtpTransport transport = QM_TRY(build_transport(
      account->smtpHost, static_cast<std::uint16_t>(account->smtpPort), account->smtpSecurity,
      account->smtpUsername, account->smtpPassword, account->tlsPinnedCert, options.roots_file));
  if (auto sent = submit(transport, envelope, message); !sent)
    return fail(send_error(sent.error()));

  // The server has accepted the message by now. A failed copy is not reported, since an error here
  // could lead the user to send the mail twice.
  if (base::ascii_iequals(account->protocol, "imap"))
    file_sent_copy(*account, message, options.sent_copy);
  return {};
}

}  // namespace quillmere::mail::smtp
