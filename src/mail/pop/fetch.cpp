#include "mail/pop/fetch.hpp"

#include "crypto/crypto.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/mime/render.hpp"
#include "records/sharing.hpp"
#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"

namespace quillmere::mail::pop {
namespace {

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages\n"
    "           (id,account_id,folder_id,received_at,is_read,has_attachments,deleted_at,\n"
    "            from_name,from_email,subject,headers_json,flag,answered,forwarded)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "           folder_id=?3, is_read=?5, has_attachments=?6, deleted_at=?7,\n"
    "           from_name=?8, from_email=?9, subject=?10, headers_json=?11, flag=?12,\n"
    "           answered=?13, forwarded=?14";

std::vector<imap::MailAddress> addresses(const std::vector<mime::MailAddress>& in) {
  std::vector<imap::MailAddress> out;
  for (const auto& a : in) out.push_back({a.email, a.name});
  return out;
}

}  // namespace

Result<std::uint64_t> pop3_fetch_account(crypto::CryptoState& crypto_state,
                                         const WithStore& with_store,
                                         const std::string& account_id,
                                         const store::ExternalAccountConfig& account,
                                         std::chrono::milliseconds stage) {
  const std::string folder = imap::folder_id(account_id, "INBOX");
  std::optional<store::ExternalKeyRow> key_row;
  // Once the server has listed its maildrop: the account's key, its row and its one folder.
  auto listed = [&]() -> Result<void> {
    QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
      key_row = QM_TRY(store::external_key(db, account_id));
      return {};
    }));
    return with_store([&](store::Connection& db) -> Result<void> {
      QM_TRY(store::upsert_account(db, account_id, account.label, account.email, "external"));
      QM_TRY(store::upsert_folder(db, folder, account_id, "Inbox", "inbox", "system", std::nullopt, 0));
      return {};
    });
  };

  // Each message is stored as it arrives and dropped before the next one is retrieved.
  auto store_message = [&](Pop3Message m) -> Result<void> {
    const std::string id = "ext:" + account_id + ":INBOX:" + m.uid;
    bool stored = false;
    std::vector<std::string> sender_keys;
    QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
      if (QM_TRY(store::message_body(db, id))) {
        stored = true;
        return {};
      }
      mime::MessageAddresses ad = mime::parse_message_addresses(m.raw);
      imap::EnvelopeSummary s;
      s.from_email = ad.from_email;
      s.from_name = ad.from_name;
      s.to = addresses(ad.to);
      s.cc = addresses(ad.cc);
      s.subject = ad.subject;
      const std::optional<std::string> none;
      QM_TRY(db.execute(kInsertMessage, id, account_id, folder, ad.date, 0, 0, none, ad.from_name,
                        ad.from_email, ad.subject, imap::headers_json(s), none, 0, 0));
      if (auto key = QM_TRY(store::contact_key_for_email(db, ad.from_email)))
        sender_keys.push_back(std::move(*key));
      return {};
    }));
    if (stored) return {};

    mime::RenderedMessage rendered;
    if (key_row) {
      auto key = QM_TRY(crypto::unlock_private_key(key_row->pgp_private.view(), key_row->pgp_passphrase));
      rendered = mime::render_incoming_message(m.raw, key, sender_keys, sender_keys);
    } else {
      auto guard = crypto_state.lock();
      if (!guard.get()) return fail("locked");
      rendered = mime::render_incoming_message(m.raw, *guard.get(), sender_keys, sender_keys);
    }

    return with_store([&](store::Connection& db) -> Result<void> {
      QM_TRY(db.execute("UPDATE messages SET body_plaintext=?2 WHERE id=?1", id, rendered.text));
      QM_TRY(store::set_message_html(db, id, rendered.html));
      QM_TRY(store::set_message_raw_eml(db, id, records::lossy_utf8(m.raw)));
      QM_TRY(store::set_message_signature(db, id, rendered.encrypted,
                                          crypto::verdict_name(rendered.sig)));
      std::vector<store::NewAttachment> attachments;
      for (const auto& a : rendered.attachments) attachments.push_back({a.filename, a.mime, a.bytes});
      return store::replace_message_attachments(db, id, attachments);
    });
  };

  return pop3_download(account, listed, store_message, stage);
}

}  // namespace quillmere::mail::pop
