#include "store/external_accounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

namespace {

bool same_host(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The columns both the account and the listing read, under their members' names.
constexpr std::string_view kAccountColumns =
    "label,email,protocol,in_host AS inHost,in_port AS inPort,in_security AS inSecurity,"
    "in_username AS inUsername,smtp_host AS smtpHost,smtp_port AS smtpPort,"
    "smtp_security AS smtpSecurity,smtp_username AS smtpUsername";

}  // namespace

Result<std::optional<ExternalAccountInput>> external_account(Connection& db, std::string_view id) {
  return db.query_optional(
      fmt::format("SELECT {},in_password AS inPassword,smtp_password AS smtpPassword,"
                  "tls_pinned_cert AS tlsPinnedCert\n"
                  "FROM external_accounts WHERE id=?1",
                  kAccountColumns),
      as_row<ExternalAccountInput>, id);
}

Result<std::vector<ExternalAccountRow>> list_external_accounts(Connection& db) {
  return db.query_all(
      fmt::format("SELECT id,{} FROM external_accounts ORDER BY created_at", kAccountColumns),
      as_row<ExternalAccountRow>);
}

Result<void> insert_external_account(Connection& db, std::string_view id,
                                     const ExternalAccountInput& a) {
  auto st = QM_TRY(db.prepare(
      "INSERT INTO external_accounts\n"
      "(id,label,email,protocol,in_host,in_port,in_security,in_username,in_password,\n"
      "smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,tls_pinned_cert,created_at)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)"));
  QM_TRY(st.bind_all(id, a.label, a.email, a.protocol, a.inHost, a.inPort, a.inSecurity,
                     a.inUsername, a.inPassword.view(), a.smtpHost, a.smtpPort, a.smtpSecurity,
                     a.smtpUsername, a.smtpPassword.view(), a.tlsPinnedCert, now_stamp()));
  return st.run();
}

Result<void> update_external_account(Connection& db, std::string_view id,
                                     const ExternalAccountInput& a) {
  struct Server {
    std::string host;
    std::string security;
    std::string username;
    // Whether a stored password may still be sent after the change: to the same host as the
    // same user, over TLS or over the plain connection it already went over. A new port or
    // another TLS mode (STARTTLS 587 to TLS 465) keeps it.
    bool keeps_password(std::string_view h, std::string_view sec, std::string_view user) const {
      return same_host(host, h) && username == user && (sec != "none" || security == "none");
    }
  };
  struct Before {
    Server in, smtp;
    bool pinned = false;
  };
  auto before = QM_TRY(db.query_optional(
      "SELECT in_host, in_port, in_security, in_username, smtp_host, smtp_port, smtp_security, "
      "smtp_username, tls_pinned_cert IS NOT NULL FROM external_accounts WHERE id=?1",
      [](Statement& s) -> Result<Before> {
        Before b;
        b.in = {QM_TRY(s.text(0)), QM_TRY(s.text(2)), QM_TRY(s.text(3))};
        b.smtp = {QM_TRY(s.text(4)), QM_TRY(s.text(6)), QM_TRY(s.text(7))};
        b.pinned = QM_TRY(s.boolean(8));
        return b;
      },
      id));
  if (!before) return {};  // an unknown id changes nothing

  // An empty password means "keep the stored one", which the interface cannot see. Kept only
  // while it goes to the same host as the same user and does not move to plain text: anywhere
  // else it would hand the user's credential to whoever answers there, so it is cleared
  // instead (the form asks for it again in exactly these cases). A certificate trusted for the
  // old servers is not trusted for new ones.
  const bool keep_in = before->in.keeps_password(a.inHost, a.inSecurity, a.inUsername);
  const bool keep_smtp = before->smtp.keeps_password(a.smtpHost, a.smtpSecurity, a.smtpUsername);
  const bool keep_pin =
      same_host(before->in.host, a.inHost) && same_host(before->smtp.host, a.smtpHost);
  auto st = QM_TRY(db.prepare(
      "UPDATE external_accounts SET\n"
      "label=?2, email=?3, protocol=?4, in_host=?5, in_port=?6, in_security=?7, in_username=?8,\n"
      "in_password   = CASE WHEN ?9  <> '' THEN ?9  WHEN ?15 THEN in_password   ELSE '' END,\n"
      "smtp_host=?10, smtp_port=?11, smtp_security=?12, smtp_username=?13,\n"
      "smtp_password = CASE WHEN ?14 <> '' THEN ?14 WHEN ?16 THEN smtp_password ELSE '' END,\n"
      "tls_pinned_cert = CASE WHEN ?17 THEN tls_pinned_cert ELSE NULL END\n"
      "WHERE id=?1"));
  QM_TRY(st.bind_all(id, a.label, a.email, a.protocol, a.inHost, a.inPort, a.inSecurity,
                     a.inUsername, a.inPassword.view(), a.smtpHost, a.smtpPort, a.smtpSecurity,
                     a.smtpUsername, a.smtpPassword.view(), keep_in, keep_smtp, keep_pin));
  QM_TRY(st.run());

  if (a.inPassword.empty() && !keep_in) {
    base::log_line(
        fmt::format("external account {}: incoming server, user or security changed, stored password cleared", id));
  }
  if (a.smtpPassword.empty() && !keep_smtp) {
    base::log_line(
        fmt::format("external account {}: outgoing server, user or security changed, stored password cleared", id));
  }
  if (before->pinned && !keep_pin) {
    base::log_line(
        fmt::format("external account {}: server changed, pinned certificate dropped", id));
  }
  return {};
}

Result<void> delete_external_account(Connection& db, std::string_view id) {
  QM_TRY(db.execute("DELETE FROM external_accounts WHERE id=?1", id));
  return {};
}

Result<void> set_pinned_cert(Connection& db, std::string_view id,
                             const std::optional<Bytes>& cert_der) {
  QM_TRY(db.execute("UPDATE external_accounts SET tls_pinned_cert=?2 WHERE id=?1", id, cert_der));
  return {};
}

Result<void> set_external_key(Connection& db, std::string_view account_id,
                              std::string_view private_key, std::string_view passphrase,
                              std::string_view public_key) {
  QM_TRY(db.execute(
      "INSERT INTO external_keys(account_id,pgp_private,pgp_passphrase,pgp_public)\n"
      "VALUES(?1,?2,?3,?4)\n"
      "ON CONFLICT(account_id) DO UPDATE SET pgp_private=?2, pgp_passphrase=?3, pgp_public=?4",
      account_id, private_key, passphrase, public_key));
  return {};
}

Result<void> delete_external_key(Connection& db, std::string_view account_id) {
  QM_TRY(db.execute("DELETE FROM external_keys WHERE account_id=?1", account_id));
  return {};
}

Result<std::optional<ExternalKeyRow>> external_key(Connection& db, std::string_view account_id) {
  return db.query_optional(
      "SELECT pgp_private, pgp_passphrase, pgp_public FROM external_keys WHERE account_id=?1",
      as_row<ExternalKeyRow>, account_id);
}

Result<bool> external_key_count(Connection& db, std::string_view account_id) {
  auto n =
      QM_TRY(db.query_int64("SELECT COUNT(*) FROM external_keys WHERE account_id=?1", account_id));
  return n > 0;
}

}  // namespace quillmere::store
