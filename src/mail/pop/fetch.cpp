#include "mail/pop/fetch.hpp"

#include "base/log.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/mime/downloaded.hpp"
#include "mail/mime/render.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"

namespace quillmere::mail::pop {
namespace {

std::vector<imap::MailAddress> addresses(const std::vector<mime::MailAddress>& in) {
  std::vector<imap::MailAddress> out;
  for (const auto& a : in) out.push_back({a.email, a.name});
  return out;
}

// A server's unique-id as a log line may carry it: printable ASCII, at most 100 characters.
std::string loggable(std::string_view uid) {
  std::string out;
  for (char c : uid.substr(0, 100)) out.push_back(c > 0x20 && c < 0x7f ? c : '?');
  return out;
}

// Why a message cannot be parsed at all, or nothing when it can.
std::optional<std::string_view> unparsable(std::string_view raw) {
  switch (mime::check_before_parse(raw).refusal) {
    case mime::Refusal::None: return std::nullopt;
    case mime::Refusal::TooDeep: return "nested more than 64 levels deep";
    case mime::Refusal::HeaderTooLarge: return "header too large";
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> pop3_fetch_account(crypto::CryptoState& crypto_state,
                                         const WithStore& with_store, const std::string& account_id,
                                         const store::ExternalAccountInput& account,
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
    // One message that cannot be parsed is passed over (and downloaded again next time, since
    // the server keeps it), never a reason to leave the rest of the maildrop unstored.
    if (auto why = unparsable(m.raw)) {
      base::log_line("POP3 fetch: message " + loggable(m.uid) + " skipped: " + std::string(*why));
      return {};
    }
    const std::string id = "ext:" + account_id + ":INBOX:" + m.uid;
    bool stored = false;
    std::vector<std::string> sender_keys;
    QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
      if (QM_TRY(store::message_has_body(db, id))) {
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
      // A message downloaded again starts over: unread, unmarked, out of the trash.
      const std::string headers = imap::headers_json(s);
      store::MessageUpsert row;
      row.id = id;
      row.account_id = account_id;
      row.folder_id = folder;
      row.received_at = ad.date;
      if (ad.from_name) row.from_name = *ad.from_name;
      row.from_email = ad.from_email;
      row.subject = ad.subject;
      row.headers_json = headers;
      QM_TRY(store::upsert_messages(db, {&row, 1}));
      if (auto key = QM_TRY(store::contact_key_for_email(db, ad.from_email)))
        sender_keys.push_back(std::move(*key));
      return {};
    }));
    if (stored) return {};

    auto rendered = QM_TRY(mime::render_downloaded(m.raw, key_row, crypto_state, sender_keys));
    return with_store([&](store::Connection& db) -> Result<void> {
      return mime::store_rendered(db, id, m.raw, rendered, mime::AfterStore::LetGo);
    });
  };

  return pop3_download(account, listed, store_message, stage);
}

}  // namespace quillmere::mail::pop
