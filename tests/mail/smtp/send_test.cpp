// smtp_send end to end on loopback: through Postfix (submission with STARTTLS, SMTPS and plain
// SMTP, each with a login) into Dovecot, fetched back with our IMAP client and checked with our
// renderer and with gpg; the Sent copy; the server's refusals and the send's own.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "crypto/crypto.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/mail_store.hpp"
#include "mail/mime/render.hpp"
#include "mail/smtp/send.hpp"
#include "peers/gnupg_home.hpp"
#include "mail/accounts.hpp"
#include "peers/mail_server.hpp"
#include "store/external_accounts.hpp"
#include "store/state.hpp"
#include "support/must.hpp"

namespace quillmere::mail::smtp {
namespace {

using quillmere::testing::GnupgHome;
using quillmere::testing::MailServer;
using test_support::must;

// One passphrase for both keys: make_key protects them with it, add stores it beside the account's
// key, and the tests unlock with it.
const std::string kPass = "key-Pass-1";

struct Key {
  std::string public_armored;
  std::string secret_armored;
};

// Makes a key without an expiry date in the given home and exports both halves. The uid also picks
// the key for the exports, so it should match just one key in that home.
Key make_key(const GnupgHome& g, const std::string& uid) {
  auto made = g.gpg_with_passphrase(kPass, {"--quick-gen-key", uid, "future-default", "default", "never"});
  EXPECT_EQ(made.status, 0) << made.err;
  return {g.gpg({"--armor", "--export", uid}).out,
          g.gpg_with_passphrase(kPass, {"--armor", "--export-secret-keys", uid}).out};
}

// The parts of a PGP/MIME message: what lies between its first delimiter and the next, and the
// body of the second part.
struct Parts {
  // Exactly the bytes a detached signature covers, without the line end before the next delimiter.
  std::string first;
  std::string second_body;
};
// Works on the outer multipart only: the first boundary declared in the raw text is the outer one,
// and nested parts declare theirs later.
Parts split(const std::string& raw) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(raw, m, std::regex(R"re(boundary="([0-9a-f]{24})")re")));
  const std::string b = m[1];
  // The delimiter line is CR LF, two dashes, the boundary and CR LF, which makes b.size() + 6
  // characters. Adding that to its position gives the first byte of the part.
  std::size_t start = raw.find("\r\n--" + b + "\r\n") + b.size() + 6;
  std::size_t mid = raw.find("\r\n--" + b + "\r\n", start);
  // The search starts at the second part's headers; the blank line that ends them is four
  // characters long and is skipped.
  std::size_t body = raw.find("\r\n\r\n", mid + b.size() + 6) + 4;
  // No CR LF is asked for before the closing delimiter, so the line end in front of it stays in
  // second_body.
  std::size_t end = raw.find("--" + b + "--", body);
  EXPECT_NE(end, std::string::npos) << raw;
  return {raw.substr(start, mid - start), raw.substr(body, end - body)};
}

// The message's own Message-ID, which must be ours: the server adds one only when it is missing.
std::string message_id(const std::string& raw) {
  std::smatch m;
  // Cut to the header block, so that an id quoted in the body cannot be taken for the message's
  // own.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  EXPECT_TRUE(std::regex_search(head, m, std::regex(R"((?:^|\r\n)Message-I[Dd]: *(<[^\r]*>)\r\n)")))
      << head;
  EXPECT_TRUE(std::regex_match(std::string(m[1]), std::regex(R"(<[0-9a-f]{32}@localhost>)"))) << m[1];
  return m[1];
}

// The server and the keys are made once and shared by the tests of the suite. The store and the
// send options belong to the fixture object, so each test starts with no accounts and its own
// options. Messages do stay on the server between tests, which is why subjects differ and Sent is
// counted before and after.
class Send : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = MailServer::start({.smtp = true}).release();
    // The pointers stay null when the server does not start; SetUp then fails each test with the
    // reason, and deleting null at the end does nothing.
    if (!server_) return;
    // The recipient's home: Bob's own key and Alice's public key.
    auto alice_home = GnupgHome();
    // Alice's secret key is made in a home that lasts only for this function. Bob's home gets just
    // her public key, so what gpg decrypts there was opened with Bob's key.
    alice_ = new Key(make_key(alice_home, "Alice <alice@localhost>"));
    gpg_ = new GnupgHome();
    bob_ = new Key(make_key(*gpg_, "Bob <bob@example.org>"));
    gpg_->gpg({"--import"}, alice_->public_armored);
    // The local signature makes Alice's key valid in Bob's home. It needs a secret key to sign
    // with, so Bob's must exist by now.
    gpg_->gpg({"--quick-lsign-key", "Alice <alice@localhost>"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete gpg_;
    delete alice_;
    delete bob_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << MailServer::last_error();
    options_.roots_file = server_->ca_file();
  }

  // What a test may vary in an account. Port 0, an empty password and an absent pin stand for the
  // server's own values, which add fills in.
  struct Account {
    std::string protocol = "imap";
    std::uint16_t port = 0;
    std::string security = "starttls";
    std::string password;
    // Absent means the server's certificate is pinned. An empty value is different: it is stored
    // as it is and leaves the account without a pin.
    std::optional<base::Bytes> pin;
    bool own_key = false;
  };
  // Stores the account and returns its id, so that a call can stand directly inside request().
  std::string add(const std::string& id, Account a) {
    auto in = quillmere::testing::account_on(*server_, id);
    in.protocol = a.protocol;
    in.smtpPort = a.port ? a.port : server_->submission_port();
    in.smtpSecurity = a.security;
    in.smtpPassword = base::SecretString(a.password.empty() ? server_->password() : a.password);
    in.tlsPinnedCert = a.pin ? a.pin : std::optional<base::Bytes>(server_->cert_der());
    must(store::insert_external_account(db_, id, in));
    // The key row is what makes a send sign, and what adds the sender to the readers of an
    // encrypted message.
    if (a.own_key)
      must(db_.execute("INSERT INTO external_keys(account_id, pgp_private, pgp_passphrase, "
                       "pgp_public) VALUES (?1, ?2, ?3, ?4)",
                       id, alice_->secret_armored, kPass, alice_->public_armored));
    return id;
  }

  SendRequest request(const std::string& account, const std::string& subject) {
    SendRequest r;
    r.account_id = account;
    r.to = {"alice@localhost"};
    r.subject = subject;
    // The line with a lone dot takes every send that uses this body through dot stuffing.
    r.body = "Hello Bob,\nsee the file.\n.\nAlice";
    return r;
  }
  std::string send_text(const SendRequest& r) {
    auto sent = smtp_send(with_store_, r, options_);
    return sent ? "ok" : sent.error().outer();
  }

  // The message with this subject in the mailbox, through our IMAP client, waiting for delivery.
  std::string fetch(const std::string& mailbox, const std::string& subject) {
    // Delivery goes on after the server has accepted the message, so the mailbox is polled: 100
    // rounds with 200 ms between them, at least 20 seconds before giving up. Each round logs in
    // afresh.
    for (int round = 0; round < 100; ++round) {
      auto s = must(imap::imap_authenticate(
          must(imap::imap_open(server_->host(), server_->imaps_port(), "tls", server_->cert_der())),
          server_->user(), base::SecretString(server_->password())));
      // EXAMINE opens the mailbox read-only, so fetching does not set \Seen; the tests check that
      // flag on the Sent copy after they have fetched it.
      imap::Command examine("EXAMINE");
      examine.string(mailbox);
      must(s.client.run(examine));
      std::optional<std::uint32_t> uid;
      imap::Command search("UID SEARCH");
      // SUBJECT matches any part of a subject and the first hit is taken, so a subject that is
      // fetched must not occur within another one in the same mailbox.
      search.raw("SUBJECT").string(subject);
      must(s.client.run(search, [&](imap::Response& r) -> Result<void> {
        std::vector<std::uint32_t> uids;
        QM_TRY(imap::search_uids(r, uids));
        if (!uids.empty()) uid = uids.front();
        return {};
      }));
      if (uid) {
        auto body = must(imap::fetch_body_by_uid(s, *uid));
        imap::imap_logout(s);
        return must(std::move(body));
      }
      imap::imap_logout(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The failure is not fatal: the caller gets an empty string and goes on, and its own checks
    // then fail as well.
    ADD_FAILURE() << "no message '" << subject << "' in " << mailbox << "\n"
                  << server_->log();
    return {};
  }
  std::string flags(const std::string& mailbox, const std::string& subject) {
    auto r = server_->doveadm({"fetch", "-u", server_->user(), "flags", "mailbox", mailbox,
                               "subject", subject});
    return r.out;
  }
  int count(const std::string& mailbox) {
    auto r = server_->doveadm({"mailbox", "status", "-u", server_->user(), "messages", mailbox});
    // The count is what follows the "=" in the status output. Without one, find gives npos, npos +
    // 1 is 0, and stoi gets the whole text and throws unless that starts with a number.
    return std::stoi(r.out.substr(r.out.find('=') + 1));
  }
  bool gpg_ok(const std::vector<std::string>& args, std::string* out = nullptr) {
    auto r = gpg_->gpg_with_passphrase(kPass, args);
    // Both streams are joined because gpg writes its verdict on a signature to stderr and
    // decrypted text to stdout.
    if (out) *out = r.out + r.err;
    return r.status == 0;
  }

  static MailServer* server_;
  static GnupgHome* gpg_;
  static Key* alice_;
  static Key* bob_;
  // store_ has to be declared before the two references below, which are bound to its members in
  // declaration order.
  quillmere::testing::MailStore store_{"qm-send"};
  store::Connection& db_ = store_.db;
  const store::WithStore& with_store_ = store_.with_store;
  SendOptions options_;
};
MailServer* Send::server_ = nullptr;
GnupgHome* Send::gpg_ = nullptr;
Key* Send::alice_ = nullptr;
Key* Send::bob_ = nullptr;

TEST_F(Send, SignedWithTheAccountsKeyThroughStartTlsVerifiesEverywhere) {
  auto acc = add("signed", {.own_key = true});
  SendRequest r = request(acc, "signed one");
  r.body_html = "<p>Hello <b>Bob</b></p>";
  r.attachments = {{"notes.txt", "text/plain", base::base64_encode(std::string("line one\n"))}};
  ASSERT_EQ(send_text(r), "ok");

  const std::string raw = fetch("INBOX", "signed one");
  EXPECT_NE(raw.find("micalg=\"pgp-sha512\""), std::string::npos);
  Parts p = split(raw);
  // The signature covers these exact bytes, so a line end changed anywhere on the way would make
  // the check fail.
  const std::string part = gpg_->write_file("part", p.first);
  const std::string sig = gpg_->write_file("part.asc", p.second_body);
  std::string out;
  EXPECT_TRUE(gpg_ok({"--verify", sig, part}, &out)) << out;
  EXPECT_NE(out.find("Good signature"), std::string::npos) << out;
  ASSERT_TRUE(gpg_ok({"--list-packets", sig}, &out)) << out;
  EXPECT_NE(out.find("digest algo 10"), std::string::npos) << out;  // SHA-512, as micalg says

  auto key = must(crypto::unlock_private_key(alice_->secret_armored, base::SecretString(kPass)));
  auto shown = mime::render_incoming_message(raw, key, {alice_->public_armored}, {alice_->public_armored});
  EXPECT_EQ(shown.sig, records::SigVerdict::Good);
  EXPECT_NE(shown.text.find("see the file."), std::string::npos) << shown.text;
  ASSERT_FALSE(shown.attachments.empty());
  EXPECT_EQ(shown.attachments[0].filename, "notes.txt");
  EXPECT_EQ(std::string(shown.attachments[0].bytes.begin(), shown.attachments[0].bytes.end()),
            "line one\n");

  // The Sent copy: the same bytes, read, with the same Message-ID.
  const std::string copy = fetch("Sent", "signed one");
  // Only the signed part and the id are compared, because the delivered message also carries
  // headers the servers added on the way.
  EXPECT_EQ(split(copy).first, p.first);
  EXPECT_EQ(message_id(copy), message_id(raw));
  EXPECT_NE(flags("Sent", "signed one").find("\\Seen"), std::string::npos);
}

TEST_F(Send, EncryptedOverImplicitTls) {
  // With the account's own key: signed, and readable by the recipient and by the sender.
  auto own = add("enc-own", {.port = server_->smtps_port(), .security = "tls", .own_key = true});
  SendRequest r = request(own, "sealed one");
  // Only Bob is listed. That Alice's key opens the message further down shows that the account's
  // own key was added.
  r.encrypt_to = {bob_->public_armored};
  ASSERT_EQ(send_text(r), "ok");
  const std::string raw = fetch("INBOX", "sealed one");
  EXPECT_NE(raw.find("multipart/encrypted"), std::string::npos);
  // The body must not be readable in the raw message. The subject stays in the clear, which is how
  // fetch finds it.
  EXPECT_EQ(raw.find("see the file"), std::string::npos);
  std::string out;
  const std::string armored = gpg_->write_file("enc.asc", split(raw).second_body);
  ASSERT_TRUE(gpg_ok({"--decrypt", armored}, &out)) << out;
  EXPECT_NE(out.find("see the file."), std::string::npos) << out;
  auto key = must(crypto::unlock_private_key(alice_->secret_armored, base::SecretString(kPass)));
  auto shown = mime::render_incoming_message(raw, key, {alice_->public_armored}, {alice_->public_armored});
  EXPECT_TRUE(shown.encrypted);
  EXPECT_EQ(shown.sig, records::SigVerdict::Good);
  EXPECT_NE(shown.text.find("see the file."), std::string::npos);
  EXPECT_EQ(message_id(fetch("Sent", "sealed one")), message_id(raw));

  // Without one: encrypted to the listed keys only, unsigned; the sender's key cannot read it.
  auto plain = add("enc-plain", {.port = server_->smtps_port(), .security = "tls"});
  r = request(plain, "sealed two");
  r.encrypt_to = {bob_->public_armored};
  ASSERT_EQ(send_text(r), "ok");
  const std::string raw2 = fetch("INBOX", "sealed two");
  ASSERT_TRUE(gpg_ok({"--decrypt", gpg_->write_file("enc2.asc", split(raw2).second_body)}, &out)) << out;
  EXPECT_EQ(out.find("Good signature"), std::string::npos) << out;
  auto shown2 = mime::render_incoming_message(raw2, key, {}, {});
  // Alice's key is not among the recipients here, so the renderer shows its notice in place of the
  // text. The Sent copy is filed all the same.
  EXPECT_EQ(shown2.text, mime::kUndecryptableNotice);
  EXPECT_NE(flags("Sent", "sealed two").find("\\Seen"), std::string::npos);
}

TEST_F(Send, PlainMessagesAndWhatIsRefusedBeforeSending) {
  auto acc = add("plain", {.protocol = "IMAP", .port = server_->smtp_port(), .security = "none"});
  SendRequest r = request(acc, "plain one");
  // The line break is dropped, so the sent subject still contains "plain one" and the fetch below
  // finds it.
  r.subject = "plain one\r\nBcc: evil@example.org";
  r.cc = {"alice@localhost"};
  ASSERT_EQ(send_text(r), "ok");
  const std::string raw = fetch("INBOX", "plain one");
  EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Hello Bob,"), std::string::npos);
  EXPECT_NE(flags("Sent", "plain one").find("\\Seen"), std::string::npos);  // "IMAP" in capitals
  EXPECT_EQ(message_id(fetch("Sent", "plain one")), message_id(raw));

  const int sent_before = count("Sent");
  r = request(acc, "refused");
  // The send takes bare addresses only, although build_message itself accepts a display name.
  r.to = {"Alice <alice@localhost>"};
  EXPECT_EQ(send_text(r), "invalid recipient 'Alice <alice@localhost>': invalid character in local part");
  r.to = {};
  r.cc = {"alice@localhost"};
  EXPECT_EQ(send_text(r), "add at least one recipient");
  r = request(acc, "refused");
  r.attachments = {{"a.bin", "application/octet-stream", "AA=A"}};
  EXPECT_TRUE(send_text(r).starts_with("bad attachment 'a.bin': ")) << send_text(r);
  r = request("nobody", "refused");
  EXPECT_EQ(send_text(r), "account not found");
  store::StoreState no_store;
  store::WithStore closed = store::with_store(no_store);
  // Called directly because send_text goes through the fixture's open store.
  EXPECT_EQ(smtp_send(closed, request(acc, "x"), options_).error().outer(), "store not open");
  EXPECT_EQ(send_text(request(add("bogus", {.security = "bogus"}), "x")),
            "unknown SMTP security mode: bogus");
  // The pin is checked even with security "none", where no TLS connection would use it.
  EXPECT_EQ(send_text(request(add("badpin", {.security = "none", .pin = base::Bytes{1, 2, 3}}), "x")),
            "stored certificate for this account is unusable: not a DER certificate");
  // None of the refusals above may have filed a copy in Sent.
  EXPECT_EQ(count("Sent"), sent_before);
}

TEST_F(Send, ServerRefusalsAndTheAccountsProtocol) {
  auto acc = add("refusals", {});
  SendRequest r = request(acc, "x");
  r.to = {"refused@localhost"};
  // The server's own words follow the code. A 5xx reply to RCPT is permanent; the 450 below is
  // only a failed send.
  EXPECT_EQ(send_text(r),
            "permanent: 550 5.7.1 <refused@localhost>: Recipient address rejected: this recipient "
            "is refused");
  r.to = {"later@localhost"};
  EXPECT_TRUE(send_text(r).starts_with("send failed: 450 4.2.1 <later@localhost>")) << send_text(r);
  EXPECT_TRUE(send_text(request(add("badlogin", {.password = "wrong"}), "x"))
                  .starts_with("permanent: 535 "));
  // The reason depends on the system, so only the prefix is checked.
  EXPECT_TRUE(send_text(request(add("closed", {.port = 1}), "x")).starts_with("send failed: "));
  // STARTTLS offered nowhere on the plain port's own configuration is not the case here; a
  // server certificate that neither the roots nor a pin vouch for fails the handshake.
  options_.roots_file = RootsCertVerifier::kSystemBundle;
  // The empty pin leaves the certificate to the roots, and the system bundle does not know the
  // test server's CA.
  EXPECT_TRUE(send_text(request(add("nopin", {.pin = base::Bytes{}}), "x"))
                  .starts_with("send failed: STARTTLS handshake: "));
  // With the server's CA back in place the same kind of account, still without a pin, must get
  // through on the roots alone.
  options_.roots_file = server_->ca_file();
  EXPECT_EQ(send_text(request(add("roots", {.pin = base::Bytes{}}), "by roots")), "ok");

  // Counted only now, because the send just above files a Sent copy of its own.
  const int sent_before = count("Sent");
  EXPECT_EQ(send_text(request(add("pop", {.protocol = "pop3"}), "from pop")), "ok");
  // Waits until the message has arrived, which shows that it was really sent; only the copy in
  // Sent is left out for a POP3 account.
  fetch("INBOX", "from pop");
  EXPECT_EQ(count("Sent"), sent_before);
}

}  // namespace
}  // namespace quillmere::mail::smtp
