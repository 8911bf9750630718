// The external-mail commands: argument glue around the mail module's bodies. Each runs as a
// task; the store holder is locked only for the mail module's short reads and writes.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "base/helpers.hpp"
#include "commands/bodies.hpp"
#include "crypto/crypto.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/imap/refresh.hpp"
#include "mail/mime/downloaded.hpp"
#include "mail/pop/fetch.hpp"
#include "records/json.hpp"
#include "store/external_accounts.hpp"
#include "store/messages.hpp"
#include "store/state.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

using store::StoreState;

store::WithStore with_store(Invocation& c) {
  return store::with_store(store_of(c));
}

Result<Reply> imap_test_connection(Invocation& c) {
  QM_TRY(mail::imap::imap_test_connection(with_store(c), c.text("id")));
  return Reply::null();
}

Result<Reply> imap_probe_certificate(Invocation& c) {
  std::vector<std::uint8_t> der =
      QM_TRY(mail::imap::imap_probe_certificate(c.text("host"), c.u16("port"), c.text("security")));
  return json_reply(der);
}

// A POP3 account (protocol "pop3" in any letter case) is fetched by the POP3 client.
Result<Reply> imap_fetch(Invocation& c) {
  const std::string id = c.text("id");
  auto store = with_store(c);
  auto account = QM_TRY(mail::imap::load_external_account(store, id));
  if (base::ascii_iequals(account.protocol, "pop3"))
    return json_reply(QM_TRY(mail::pop::pop3_fetch_account(
        c.holder<crypto::CryptoState>("cryptoState"), store, id, account)));
  return json_reply(QM_TRY(mail::imap::imap_fetch(store, id)));
}

Result<Reply> imap_fetch_folder(Invocation& c) {
  return json_reply(
      QM_TRY(mail::imap::imap_fetch_folder(with_store(c), c.text("accountId"), c.text("folderId"))));
}

// The UID after the last colon of an external message id: decimal, one leading "+" allowed.
std::optional<std::uint32_t> uid_of(std::string_view id) {
  std::size_t colon = id.rfind(':');
  std::string_view t = colon == std::string_view::npos ? id : id.substr(colon + 1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  // UID 0 names no message (an envelope fetch never stores one).
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Downloads one message of an IMAP account (EXAMINE, BODY.PEEK: flags untouched), renders it
// with the account's own key or the user's, and fills its body columns and attachments; answers
// the JSON string of its text.
Result<std::string> fetch_message_body(const mail::imap::WithStore& with_store,
                                       crypto::CryptoState& crypto_state, const std::string& id) {
  std::string account_id, folder;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    auto location = QM_TRY(store::message_location(db, id));
    if (!location) return fail("message not found");
    account_id = location->first;
    folder = location->second;
    return {};
  }));
  auto uid = uid_of(id);
  if (!uid) return fail("bad external message id");
  const std::string prefix = account_id + ":";
  const std::string mailbox = folder.starts_with(prefix) ? folder.substr(prefix.size()) : folder;

  std::optional<store::ExternalAccountInput> account;
  std::optional<store::ExternalKeyRow> key_row;
  std::vector<std::string> sender_keys;
  std::optional<std::uint32_t> known_validity;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    account = QM_TRY(store::external_account(db, account_id));
    if (!account) return fail("account not found");
    key_row = QM_TRY(store::external_key(db, account_id));
    sender_keys = QM_TRY(mail::mime::sender_contact_keys(db, id));
    known_validity = QM_TRY(mail::imap::stored_uidvalidity(db, folder));
    return {};
  }));

  mail::imap::Command examine("EXAMINE");
  examine.string(mailbox);
  if (examine.invalid()) return fail(*examine.invalid());
  mail::imap::ImapClient client =
      QM_TRY(mail::imap::imap_open(account->inHost, static_cast<std::uint16_t>(account->inPort),
                                   account->inSecurity, account->tlsPinnedCert));
  mail::imap::ImapSession session = QM_TRY(
      mail::imap::imap_authenticate(std::move(client), account->inUsername, account->inPassword));
  auto validity = QM_TRY(mail::imap::examine_mailbox(session, mailbox));
  // A recreated mailbox gives its UIDs to other messages: this id no longer names the one the
  // row was made from. The folder refresh drops such rows; nothing is fetched or written here.
  if (known_validity && validity && *known_validity != *validity) {
    mail::imap::imap_logout(session);
    return fail("mailbox " + mailbox + " was recreated on the server; refresh the folder");
  }
  auto body = QM_TRY(mail::imap::fetch_body_by_uid(session, *uid));
  mail::imap::imap_logout(session);
  if (!body) return fail("message body not found (uid " + std::to_string(*uid) + ")");

  auto rendered = QM_TRY(mail::mime::render_downloaded(*body, key_row, crypto_state, sender_keys));
  // A large message's text is let go once written and its answer made from the stored text a
  // piece at a time, so that the answer never stands beside a whole copy of the text. The row is
  // looked for first: a message deleted meanwhile gets nothing written and is answered as held.
  std::optional<std::string> answer;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    if (body->size() < store::kInPlaceBytes || !QM_TRY(store::message_location(db, id)))
      return mail::mime::store_rendered(db, id, *body, rendered, mail::mime::AfterStore::TextKept);
    QM_TRY(mail::mime::store_rendered(db, id, *body, rendered, mail::mime::AfterStore::LetGo));
    std::string json;
    QM_TRY(store::read_message_body(
        db, id, [&](std::size_t size) { records::write_string_start(size, json); },
        [&](std::string_view piece) { records::write_string_piece(piece, json); }));
    json += '"';
    answer = std::move(json);
    return {};
  }));
  if (answer) return std::move(*answer);
  return records::write(mail::mime::take_text(std::move(*body), rendered));
}

Result<Reply> imap_fetch_body(Invocation& c) {
  return Reply::value(QM_TRY(fetch_message_body(
      with_store(c), c.holder<crypto::CryptoState>("cryptoState"), c.text("id"))));
}

Result<Reply> imap_create_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_create_folder(with_store(c), c.text("accountId"), c.text("name")));
  return Reply::null();
}

Result<Reply> imap_rename_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_rename_folder(with_store(c), c.text("accountId"), c.text("from"),
                                        c.text("to")));
  return Reply::null();
}

Result<Reply> imap_delete_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_delete_folder(with_store(c), c.text("accountId"), c.text("name")));
  return Reply::null();
}

}  // namespace

void bind_mail_bodies() {
  bind_list({
      {"imap_test_connection", &imap_test_connection},
      {"imap_probe_certificate", &imap_probe_certificate},
      {"imap_fetch", &imap_fetch},
      {"imap_fetch_folder", &imap_fetch_folder},
      {"imap_fetch_body", &imap_fetch_body},
      {"imap_create_folder", &imap_create_folder},
      {"imap_rename_folder", &imap_rename_folder},
      {"imap_delete_folder", &imap_delete_folder},
  });
}

}  // namespace quillmere::app::bodies
