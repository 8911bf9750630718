/*
 * Checks an account's incoming mail server without changing anything in the store. The connection
 * test first reads the account through the store callback, then opens a client, turns it into an
 * authenticated session and logs out. The certificate probe needs no stored account: it handshakes
 * with a verifier that records what the server presents, then closes the stream. Each step returns
 * a Result, and the first failure ends the command.
 */
#include "mail/imap/commands.hpp"

#include <memory>
#include <optional>

namespace quillmere::mail::imap {

Result<store::ExternalAccountInput> load_external_account(const WithStore& with_store,
                                                          const std::string& id) {
  std::optional<store::ExternalAccountInput> account;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    auto r = store::external_account(db, id);
    if (!r) return fail(std::move(r.error()));
    account = std::move(*r);
    return {};
  }));
  // The callback succeeds even when no row exists, so an unknown id shows up here as an empty
  // optional and not as an error from the store.
  if (!account) return fail("account not found");
  if (account->inPort < 0 || account->inPort > 65535)
    return fail("invalid port: " + std::to_string(account->inPort));
  return std::move(*account);
}

Result<void> imap_test_connection(const WithStore& with_store, const std::string& id,
                                  const StageLimits& limits) {
  store::ExternalAccountInput account = QM_TRY(load_external_account(with_store, id));
  // The narrowing cast loses nothing, because load_external_account has already refused ports
  // outside 0 to 65535.
  ImapClient client = QM_TRY(imap_open(account.inHost, static_cast<std::uint16_t>(account.inPort),
                                       account.inSecurity, account.tlsPinnedCert, limits));
  ImapSession session =
      QM_TRY(imap_authenticate(std::move(client), account.inUsername, account.inPassword, limits));
  imap_logout(session, limits);
  return {};
}

Result<std::vector<std::uint8_t>> imap_probe_certificate(const std::string& host,
                                                         std::uint16_t port,
                                                         std::string_view security,
                                                         const StageLimits& limits) {
  if (security == "none")
    return fail("this account is set to no encryption, so there is no certificate");
  auto capture = std::make_shared<CapturingCertVerifier>();
  TlsConfig tls{capture, true};  // the name is chosen as for a pinned connection
  std::string_view mode = security == "starttls" ? "starttls" : "tls";
  MailStream stream = QM_TRY(run_stage("connect", limits.connect, [&](Clock::time_point d) {
    return connect_mail_stream_with(host, port, mode, tls, d);
  }));
  stream.close();
  // The certificate outlives the closed stream because the verifier is shared and still held here.
  std::optional<Bytes> der = capture->captured();
  if (!der || der->empty()) return fail("the server did not present a certificate");
  return std::move(*der);
}

}  // namespace quillmere::mail::imap
