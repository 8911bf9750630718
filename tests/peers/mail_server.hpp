// Real mail servers for tests, on loopback: Dovecot (IMAP with STARTTLS, IMAPS, POP3 with STLS,
// POP3S) from a configuration of its own in a private temporary folder, with certificates made
// at start-up, and on request Postfix delivering to it.
//
//   auto server = MailServer::start();                       // the CA-signed certificate
//   ASSERT_TRUE(server) << MailServer::last_error();
//   connect to server->host() : server->imaps_port() as server->user() / server->password();
//   server->doveadm({"mailbox", "create", "-u", "alice", "Archive"});
//   // another certificate presented by the same kind of server:
//   auto old = MailServer::start({.cert = MailCert::Expired});
//
// With Postfix, the recipients refused@localhost and later@localhost are refused at RCPT TO with
// 550 and 450 replies.
//
// Certificates (all EC P-256, made per server): a test CA; the server's certificate, for
// localhost and 127.0.0.1 and signed by the CA unless the options ask for another; a "renewed"
// certificate with the same key and names but other bytes, never presented. The server is
// stopped and its folder removed when the object goes. Runs as root (Dovecot's own users then
// own the mail) or as an ordinary user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/gnupg_home.hpp"

namespace quillmere::testing {

enum class MailCert : std::uint8_t {
  Good,       // CA-signed, localhost and 127.0.0.1, valid now
  Expired,    // CA-signed, the same names, validity ended yesterday
  WrongHost,  // CA-signed for mail.other.test only
  SelfSigned, // not signed by the CA
};

struct MailServerOptions {
  MailCert cert = MailCert::Good;
  // Also a Postfix instance (root only) that delivers mail for "@localhost" to this Dovecot
  // over LMTP and lets Dovecot's users log in (SASL through Dovecot): submission with
  // STARTTLS required, SMTPS, and plain SMTP without TLS.
  bool smtp = false;
  // Whether the IMAP server announces UIDPLUS and MOVE after login.
  bool uidplus = true;
  bool move = true;
};

struct MailUser {
  std::string name;
  std::string password;
};

class MailServer {
 public:
  // A started server, or nullptr (then last_error() says why).
  static std::unique_ptr<MailServer> start(const MailServerOptions& options = {});
  static const std::string& last_error();
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t imap_port() const { return ports_[0]; }   // plain, STARTTLS offered
  std::uint16_t imaps_port() const { return ports_[1]; }
  std::uint16_t pop3_port() const { return ports_[2]; }   // plain, STLS offered
  std::uint16_t pop3s_port() const { return ports_[3]; }
  std::uint16_t submission_port() const { return ports_[6]; }  // STARTTLS required
  std::uint16_t smtps_port() const { return ports_[7]; }
  std::uint16_t smtp_port() const { return ports_[8]; }        // plain

  // The first user ("alice"); more with add_user.
  const std::string& user() const { return users_.front().name; }
  const std::string& password() const { return users_.front().password; }
  void add_user(const MailUser& user);

  // PEM files of the CA and of the certificate the server presents, and that certificate and
  // the renewed one as DER.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::vector<std::uint8_t> cert_der() const;
  std::vector<std::uint8_t> renewed_cert_der() const;

  // doveadm with this server's configuration (and the given standard input).
  RunResult doveadm(const std::vector<std::string>& args, const std::string& input = {}) const;
  const std::filesystem::path& dir() const { return dir_; }
  // Writes messages straight into a user's maildir INBOX (fast seeding of large mailboxes;
  // Dovecot numbers them when it next looks), owned by the mail user.
  void seed_inbox(const std::string& user, const std::vector<std::string>& messages) const;
  std::string log() const;

 private:
  MailServer() = default;
  bool launch(const MailServerOptions& options);
  bool launch_postfix();
  void stop_postfix();
  void write_users() const;

  std::filesystem::path dir_;
  std::string host_ = "127.0.0.1";
  // imap, imaps, pop3, pop3s, lmtp, auth, submission, smtps, smtp
  std::uint16_t ports_[9] = {};
  // The "postfix start-fg" process: it lives as long as the Postfix master does.
  int postfix_pid_ = -1;
  std::vector<MailUser> users_;
  int pid_ = -1;
  unsigned mail_uid_ = 0;
  unsigned mail_gid_ = 0;
};

}  // namespace quillmere::testing
