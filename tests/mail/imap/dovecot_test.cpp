// IMAP sessions, certificate checks, the connection test and the certificate probe against a
// real Dovecot on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/accounts.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/session.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "peers/mail_server.hpp"
#include "store/external_accounts.hpp"
#include "store/open.hpp"

namespace quillmere::mail {
namespace {

using imap::ImapClient;
using quillmere::testing::MailCert;
using quillmere::testing::MailServer;
using quillmere::testing::run_program;
using test_support::must;

// Runs the IMAP client against one Dovecot server that the whole suite shares through server_.
// Most logins go through login_with, which connects, authenticates, logs out and turns the outcome
// into a string to compare. Trust comes either from the test CA (test_roots) or from one exact
// certificate (pin), and the tests play the two against each other. Tests that need a different
// certificate start a server of their own, and the last one reaches the shared server through
// accounts kept in a temporary store.
class Dovecot : public ::testing::Test {
 protected:
  // The suite owns the server through a raw static pointer: release() takes it from the smart
  // pointer and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    server_ = MailServer::start().release();
    ASSERT_NE(server_, nullptr) << MailServer::last_error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Every test dereferences server_ or relies on this check, so without a server they are
    // skipped.
    if (!server_) GTEST_SKIP() << "no mail server";
  }

  // outer() is the topmost message, chain() also holds the causes beneath it. Taking auto lets
  // both helpers accept results of any value type.
  static std::string error_of(const auto& r) { return r ? "(no error)" : r.error().outer(); }
  static std::string chain_of(const auto& r) { return r ? "(no error)" : r.error().chain(); }

  // Connects and logs in with the TLS settings given; the chain of the failure, or "ok".
  static std::string login_with(const MailServer& s, std::string_view security, std::uint16_t port,
                                const TlsConfig& tls, const std::string& password) {
    // A failed connection answers with the whole chain, a failed login with its outer message
    // only, so expected strings depend on the stage that fails.
    auto client = imap::imap_open_with(s.host(), port, security, tls);
    if (!client) return client.error().chain();
    auto session =
        imap::imap_authenticate(std::move(*client), s.user(), base::SecretString(password));
    if (!session) return session.error().outer();
    imap::imap_logout(*session);
    return "ok";
  }

  static TlsConfig test_roots(const MailServer& s) {
    return TlsConfig{std::make_shared<RootsCertVerifier>(s.ca_file()), false};
  }
  static TlsConfig pin(const std::vector<std::uint8_t>& der) { return mail_tls_config(der); }

  static MailServer* server_;
};
MailServer* Dovecot::server_ = nullptr;

// "tls" encrypts from the first byte and has its own port; "starttls" and "none" share the plain
// port, where only the first upgrades.
TEST_F(Dovecot, LogsInOverEverySecurityMode) {
  const MailServer& s = *server_;
  EXPECT_EQ(login_with(s, "tls", s.imaps_port(), test_roots(s), s.password()), "ok");
  EXPECT_EQ(login_with(s, "starttls", s.imap_port(), test_roots(s), s.password()), "ok");
  EXPECT_EQ(login_with(s, "none", s.imap_port(), test_roots(s), s.password()), "ok");
  EXPECT_EQ(login_with(s, "tls", s.imaps_port(), pin(s.cert_der()), s.password()), "ok");
  EXPECT_EQ(login_with(s, "starttls", s.imap_port(), pin(s.cert_der()), s.password()), "ok");
}

// The pin is right, so the handshake passes and the password alone is at fault. The server's
// response code and text must both survive into the message.
TEST_F(Dovecot, WrongPasswordAnswersTheServersRefusal) {
  const MailServer& s = *server_;
  EXPECT_EQ(login_with(s, "tls", s.imaps_port(), pin(s.cert_der()), "wrong"),
            "login failed: no response: code: Some(\"AUTHENTICATIONFAILED\"), info: "
            "Some(\"Authentication failed.\")");
}

// A password with a backslash, double quotes, a blank and bytes outside ASCII (sent as a
// literal) reaches the server intact. (User names are checked byte for byte on the wire by the
// scripted-server tests.)
TEST_F(Dovecot, OddPasswordsReachTheServerIntact) {
  // Not const, because bob is added to the shared server. login_with signs in as s.user(), so this
  // test opens its own session.
  MailServer& s = *server_;
  const std::string password = "p\\ä \"wörd\"";
  s.add_user({"bob", password});
  auto client = must(imap::imap_open(s.host(), s.imaps_port(), "tls", s.cert_der()));
  auto session = imap::imap_authenticate(std::move(client), "bob", base::SecretString(password));
  ASSERT_TRUE(session) << session.error().chain() << "\n" << s.log();
  imap::imap_logout(*session);
}

TEST_F(Dovecot, PinnedCertificateIsTheOnlyOneAccepted) {
  const MailServer& s = *server_;
  // The system's roots do not know the test CA.
  EXPECT_EQ(error_of(imap::imap_open(s.host(), s.imaps_port(), "tls", std::nullopt)),
            "TLS handshake");
  // A renewed certificate (same key, names and issuer) is another certificate.
  auto renewed = imap::imap_open(s.host(), s.imaps_port(), "tls", s.renewed_cert_der());
  // An unknown issuer and a wrong pin give the same outer message; only the chain shows that the
  // pin check refused this one.
  EXPECT_EQ(error_of(renewed), "TLS handshake");
  EXPECT_NE(chain_of(renewed).find(PinnedCertVerifier::kMismatch), std::string::npos);
  EXPECT_EQ(error_of(imap::imap_open(s.host(), s.imap_port(), "starttls", s.renewed_cert_der())),
            "STARTTLS handshake");
}

TEST_F(Dovecot, ExpiredAndWrongHostCertificates) {
  // Each kind gets a server of its own, which ends with its pass through the loop.
  for (MailCert kind : {MailCert::Expired, MailCert::WrongHost, MailCert::SelfSigned}) {
    auto other = MailServer::start({.cert = kind});
    ASSERT_NE(other, nullptr) << MailServer::last_error();
    const MailServer& o = *other;
    // Pinned: exactly these bytes, whatever their dates, names or issuer.
    EXPECT_EQ(login_with(o, "tls", o.imaps_port(), pin(o.cert_der()), o.password()), "ok");
    // Through the roots: refused, with the reason in the chain.
    auto r = imap::imap_open_with(o.host(), o.imaps_port(), "tls", test_roots(o));
    EXPECT_EQ(error_of(r), "TLS handshake");
    // The outer message is the same for all three kinds, so a fragment of the reason tells them
    // apart in the chain.
    const char* reason = kind == MailCert::Expired     ? "certificate has expired"
                         : kind == MailCert::WrongHost ? "mismatch"
                                                       : "self-signed";
    EXPECT_NE(chain_of(r).find(reason), std::string::npos) << reason;
  }
}

TEST_F(Dovecot, ProbeReturnsTheServersLeafCertificate) {
  const MailServer& s = *server_;
  // The openssl program converts the certificate file to DER on its own, so the expected bytes do
  // not come from the client under test.
  auto openssl = run_program({"openssl", "x509", "-outform", "der", "-in", s.cert_file()});
  ASSERT_EQ(openssl.status, 0) << openssl.err;
  std::vector<std::uint8_t> expected(openssl.out.begin(), openssl.out.end());
  // The probe is given no roots and no pin, and returns a certificate that the system's roots
  // reject.
  EXPECT_EQ(must(imap::imap_probe_certificate(s.host(), s.imaps_port(), "tls")), expected);
  EXPECT_EQ(must(imap::imap_probe_certificate(s.host(), s.imap_port(), "starttls")), expected);
  // An unknown mode is immediate TLS; POP3S presents the same certificate.
  EXPECT_EQ(must(imap::imap_probe_certificate(s.host(), s.imaps_port(), "bogus")), expected);
  // With immediate TLS the handshake comes before any mail protocol, so a POP3 port serves as
  // well. STARTTLS needs the greeting first, and there "+OK" is not an IMAP one.
  EXPECT_EQ(must(imap::imap_probe_certificate(s.host(), s.pop3s_port(), "tls")), expected);
  EXPECT_EQ(error_of(imap::imap_probe_certificate(s.host(), s.imaps_port(), "none")),
            "this account is set to no encryption, so there is no certificate");
  auto pop = imap::imap_probe_certificate(s.host(), s.pop3_port(), "starttls");
  EXPECT_TRUE(error_of(pop).starts_with("unexpected IMAP greeting: +OK")) << error_of(pop);
  // A plain-text port probed with TLS: the handshake fails.
  EXPECT_EQ(error_of(imap::imap_probe_certificate(s.host(), s.imap_port(), "tls")),
            "TLS handshake");
}

TEST_F(Dovecot, ConnectionTestCommandReadsTheStoredAccount) {
  const MailServer& s = *server_;
  test_support::TempDir tmp("qm-mailstore");
  const std::string dir = tmp.path().string();
  std::vector<std::uint8_t> key(32, 7);
  auto db = must(store::open(dir + "/store.db", key));
  // Starts from the usual account and replaces what a case varies; std::nullopt removes the pin
  // that account_on sets.
  auto add = [&](const std::string& id, const std::string& security, std::uint16_t port,
                 const std::string& password, std::optional<std::vector<std::uint8_t>> pinned) {
    auto a = quillmere::testing::account_on(s, "Test");
    a.inPort = port;
    a.inSecurity = security;
    a.inPassword = base::SecretString(password);
    a.tlsPinnedCert = std::move(pinned);
    must(store::insert_external_account(db, id, a));
  };
  add("good", "tls", s.imaps_port(), s.password(), s.cert_der());
  add("plain", "none", s.imap_port(), s.password(), std::nullopt);
  // Each failing account has one fault: this one has the right pin and a wrong password, the next
  // the right password and the renewed certificate as its pin.
  add("badpw", "starttls", s.imap_port(), "nope", s.cert_der());
  add("mismatch", "starttls", s.imap_port(), s.password(), s.renewed_cert_der());
  bool open = true;
  // Stands in for the application's store access. It captures open by reference, so clearing the
  // flag later closes the store for this same function.
  imap::WithStore with_store = [&](const auto& fn) -> Result<void> {
    if (!open) return fail("store not open");
    return fn(db);
  };
  EXPECT_TRUE(imap::imap_test_connection(with_store, "good"));
  EXPECT_TRUE(imap::imap_test_connection(with_store, "plain"));
  EXPECT_EQ(error_of(imap::imap_test_connection(with_store, "badpw")),
            "login failed: no response: code: Some(\"AUTHENTICATIONFAILED\"), info: "
            "Some(\"Authentication failed.\")");
  EXPECT_EQ(error_of(imap::imap_test_connection(with_store, "mismatch")), "STARTTLS handshake");
  // No account was stored under this id.
  EXPECT_EQ(error_of(imap::imap_test_connection(with_store, "nobody")), "account not found");
  // The account "good" connected above, so the error that follows can only come from the closed
  // store.
  open = false;
  EXPECT_EQ(error_of(imap::imap_test_connection(with_store, "good")), "store not open");
}

}  // namespace
}  // namespace quillmere::mail
