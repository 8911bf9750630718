/*
 * Builds a throwaway mail service in a temporary folder: it makes certificates, writes a user file
 * and configuration, forks Dovecot and, on request, Postfix, then polls until they answer. The
 * path runs from start to launch and, once Dovecot greets, to launch_postfix, which relies on the
 * ports and auth listener Dovecot already holds. All state hangs off the folder, the nine-entry
 * port array and the two process ids; an id of -1 means there is nothing to signal or reap. The
 * destructor undoes whatever was reached, so a launch that fails half-way needs no cleanup of its
 * own. Failures leave their reason in one global string.
 */
#include "peers/mail_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "base/openssl.hpp"
#include "support/x509.hpp"

namespace quillmere::testing {
namespace {

// Shared by all servers of the process and not cleared by a later success, so it means something
// only right after start() has returned nullptr.
std::string g_last_error;

// A file that cannot be opened reads as an empty string, so callers can join logs that may not
// have been created yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the file is
// there for whatever the caller starts next.
void spit(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The caller owns the key; launch wraps it in base::EvpPkey at once.
EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

using test_support::add_ext;
using test_support::pem_of;

// A certificate for `cn` with the given alternative names, valid from `from_days` to `to_days`
// relative to now, signed by the issuer (self-signed when none).
base::X509Cert make_cert(EVP_PKEY* key, const std::string& cn, const std::string& san,
                         long from_days, long to_days, long serial, X509* issuer,
                         EVP_PKEY* issuer_key, bool ca) {
  // Days become seconds here: -3 and -1 give -259200 and -86400, a validity that ended a day ago.
  base::X509Cert made = test_support::new_cert(key, cn, issuer, serial, from_days * 86400, to_days * 86400);
  X509* cert = made.get();
  // The extension helper needs an issuer to refer to; a certificate without one stands as its own.
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san.c_str());
  }
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions added above. Without an issuer
  // key the certificate's own key signs, which is what makes it self-signed.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return made;
}

// Returns the binary form of the first certificate in the text, or an empty vector when none can
// be parsed.
std::vector<std::uint8_t> der_of_pem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::vector<std::uint8_t> out;
  if (!cert) return out;
  // The first call, with no buffer, only measures the length.
  int n = i2d_X509(cert, nullptr);
  out.resize(static_cast<std::size_t>(n));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not the
  // vector's own.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return out;
}

// Free loopback ports, all different: every socket stays bound until the last port is picked,
// so the kernel cannot hand out one port twice. They come from below the kernel's range of
// ephemeral ports: a port from that range, released for the daemon to bind, can meanwhile become
// the local end of any other test's outgoing connection; below it only a program that binds a
// port by number (another of these servers) can take it, which the caller's retry covers.
void pick_free_ports(std::uint16_t* out, std::size_t n) {
  // Used when the range cannot be opened, as outside Linux.
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned floor = 10000;
  std::mt19937 pick(std::random_device{}());
  std::vector<int> fds;
  for (std::size_t i = 0; i < n; ++i) {
    int fd = -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The check on low keeps the modulus below well above zero; with a range starting at 11000 or
    // lower the loop is skipped and the kernel picks the port instead.
    for (int tries = 0; tries < 200 && fd < 0 && low > floor + 1000; ++tries) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      // With low at 32768 the remainder is 0 to 22767, so ports run from 10000 to 32767.
      a.sin_port = htons(static_cast<std::uint16_t>(floor + pick() % (low - floor)));
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {  // no room below the ephemeral range: any free port
      fd = socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = 0;
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Reads back the port really bound, which after the fallback with port 0 is known only to the
    // kernel.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    out[i] = ntohs(a.sin_port);
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
}

// Whether a daemon that ended at its start did so because a port of its was taken; the daemons
// write that to their own log or to their output.
bool port_was_taken(const std::string& said) {
  return said.find("Address already in use") != std::string::npos;
}

// Reads the greeting on the plain IMAP port, since a connection alone can succeed before any login
// process serves it. The text may arrive in pieces, so up to five reads are gathered and searched
// together.
bool imap_ready(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Each read waits at most one second; without this a silent server would block launch, which
  // could then neither notice that Dovecot ended nor keep its deadline.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ready = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string got;
    char buf[512];
    for (int i = 0; i < 5 && got.find("ready") == std::string::npos; ++i) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ready = got.find("ready") != std::string::npos;
  }
  close(fd);
  return ready;
}

}  // namespace

const std::string& MailServer::last_error() { return g_last_error; }

// When launch fails, the unique_ptr destroys the partly started object on return, and the
// destructor stops its processes and removes the folder.
std::unique_ptr<MailServer> MailServer::start(const MailServerOptions& options) {
  std::unique_ptr<MailServer> s(new MailServer());
  if (!s->launch(options)) return nullptr;
  return s;
}

// Rewrites the whole file from users_, so the vector is the one source of truth and edits made to
// the file by hand are lost at the next add_user.
void MailServer::write_users() const {
  std::string lines;
  // One line per user in passwd-file form: name, password, uid, gid, an empty field, home. Alice
  // becomes "alice:{PLAIN}alice-Secret-1:UID:GID::DIR/mail/alice". Colons separate the fields, so
  // a name or password must not contain one.
  for (const auto& u : users_)
    lines += u.name + ":{PLAIN}" + u.password + ":" + std::to_string(mail_uid_) + ":" +
             std::to_string(mail_gid_) + "::" + (dir_ / "mail" / u.name).string() + "\n";
  spit(dir_ / "users.tmp", lines);
  // The rename replaces the file in one step, so a running Dovecot never reads a half-written
  // list.
  std::filesystem::rename(dir_ / "users.tmp", dir_ / "users");
}

void MailServer::add_user(const MailUser& user) {
  users_.push_back(user);
  write_users();
}

// Prepares everything that stays the same between attempts (folder, certificates, users), then
// loops over what depends on the ports. It returns true only when every requested server answers;
// on false the destructor clears up.
bool MailServer::launch(const MailServerOptions& options) {
  char tmpl[] = "/tmp/qm-mail-XXXXXX";
  if (!mkdtemp(tmpl)) {
    g_last_error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  // mkdtemp makes the folder accessible to its owner alone, but under root the daemons' processes
  // run as other users and must be able to pass through it.
  chmod(dir_.c_str(), 0755);
  std::filesystem::create_directories(dir_ / "mail");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::create_directories(dir_ / "state");

  // Certificates.
  base::EvpPkey ca_key(new_key());
  base::EvpPkey key(new_key());
  base::X509Cert ca = make_cert(ca_key.get(), "Quillmere Test Mail CA", "", -1, 30, 1, nullptr, nullptr, true);
  const std::string names = "DNS:localhost,IP:127.0.0.1";
  base::X509Cert presented;
  // Each certificate carries a serial of its own, because those of one issuer must differ. Only
  // SelfSigned passes no issuer, so a client trusting ca.pem finds no chain for it although its
  // names and dates are right.
  switch (options.cert) {
    case MailCert::Good: presented = make_cert(key.get(), "localhost", names, -1, 30, 2, ca.get(), ca_key.get(), false); break;
    case MailCert::Expired: presented = make_cert(key.get(), "localhost", names, -3, -1, 3, ca.get(), ca_key.get(), false); break;
    case MailCert::WrongHost:
      presented = make_cert(key.get(), "mail.other.test", "DNS:mail.other.test", -1, 30, 4, ca.get(), ca_key.get(), false);
      break;
    case MailCert::SelfSigned: presented = make_cert(key.get(), "localhost", names, -1, 30, 5, nullptr, nullptr, false); break;
  }
  // Same key and names as the Good certificate, but another serial and validity, so the DER bytes
  // differ while the public key does not. It is signed by the CA whatever certificate the options
  // chose.
  base::X509Cert renewed = make_cert(key.get(), "localhost", names, 0, 60, 6, ca.get(), ca_key.get(), false);
  spit(dir_ / "ca.pem", pem_of(ca.get()));
  spit(dir_ / "server.pem", pem_of(presented.get()));
  spit(dir_ / "renewed.pem", pem_of(renewed.get()));
  spit(dir_ / "server.key", pem_of(key.get()));
  chmod((dir_ / "server.key").c_str(), 0600);

  // Who owns the mail: Dovecot's own user when we are root (mail processes never run as root).
  std::string internal_user, login_user;
  if (geteuid() == 0) {
    passwd* dv = getpwnam("dovecot");
    if (!dv || !getpwnam("dovenull")) {
      g_last_error = "the dovecot and dovenull users are missing (is dovecot-imapd installed?)";
      return false;
    }
    mail_uid_ = dv->pw_uid;
    mail_gid_ = dv->pw_gid;
    internal_user = "dovecot";
    login_user = "dovenull";
    // Mail processes run under the mail uid and have to create each user's home below this folder.
    chown((dir_ / "mail").c_str(), mail_uid_, mail_gid_);
  } else {
    passwd* me = getpwuid(geteuid());
    mail_uid_ = geteuid();
    mail_gid_ = getegid();
    // Without root the daemons cannot switch users, so everything runs as the account that started
    // the test.
    internal_user = login_user = me ? me->pw_name : "nobody";
  }
  // Alice has to be the first entry, since user() and password() return the front of the vector.
  users_.push_back({"alice", "alice-Secret-1"});
  write_users();

  // At most three attempts. Every one picks all nine ports afresh and therefore writes the
  // configuration anew; the last three ports matter only with Postfix.
  for (int attempt = 1;; ++attempt) {
    pick_free_ports(ports_, std::size(ports_));
    const std::string d = dir_.string();
    std::ostringstream conf;
    // A "<" before a path makes Dovecot take the file's content as the value. first_valid_uid is
    // lowered because system accounts have small uids that the default would reject. The chroot
    // settings are emptied because only root can chroot. The "~" in mail_location is the home from
    // the users file, so an inbox lies in mail/NAME/Maildir, the place seed_inbox writes to.
    conf << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "log_path = " << d << "/dovecot.log\n"
         << "default_internal_user = " << internal_user << "\n"
         << "default_login_user = " << login_user << "\n"
         << "first_valid_uid = 1\n"
         << "protocols = imap pop3" << (options.smtp ? " lmtp" : "") << "\n"
         << "listen = 127.0.0.1\n"
         << "ssl = yes\n"
         << "ssl_cert = <" << d << "/server.pem\n"
         << "ssl_key = <" << d << "/server.key\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "disable_plaintext_auth = no\n"
         << "auth_mechanisms = plain login\n"
         << "auth_username_chars =\n"
         << "auth_failure_delay = 0\n"
         << "auth_verbose = yes\n"
         << "mail_location = maildir:~/Maildir\n"
         << "passdb {\n  driver = passwd-file\n  args = " << d << "/users\n}\n"
         << "userdb {\n  driver = passwd-file\n  args = " << d << "/users\n}\n"
         << "service imap-login {\n  chroot =\n"
         << "  inet_listener imap {\n    port = " << ports_[0] << "\n  }\n"
         << "  inet_listener imaps {\n    port = " << ports_[1] << "\n    ssl = yes\n  }\n}\n"
         << "service pop3-login {\n  chroot =\n"
         << "  inet_listener pop3 {\n    port = " << ports_[2] << "\n  }\n"
         << "  inet_listener pop3s {\n    port = " << ports_[3] << "\n    ssl = yes\n  }\n}\n"
         << "service anvil {\n  chroot =\n}\n"

         << "service stats {\n  unix_listener stats-reader {\n    mode = 0666\n  }\n"
         << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n"
         << "namespace inbox {\n  inbox = yes\n  separator = /\n"
         << "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
         << "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n}\n";
    // With both options on, nothing is written and Dovecot announces its own list. With uidplus
    // off and move on, the list lacks UIDPLUS and still names MOVE.
    if (!options.uidplus || !options.move) {
      // Dovecot's own list after login, less what the options leave out.
      std::string caps =
          "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
          "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
          "NAMESPACE";
      if (options.uidplus) caps += " UIDPLUS";
      caps += " LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN "
              "CONTEXT=SEARCH LIST-STATUS BINARY";
      if (options.move) caps += " MOVE";
      caps += " SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE";
      conf << "protocol imap {\n  imap_capability = " << caps << "\n}\n";
    }
    // Two more listeners for Postfix: LMTP on ports_[4] takes its deliveries, and auth on
    // ports_[5] checks its logins. launch_postfix writes the same two ports into main.cf. The %Ln
    // format lowercases and drops the domain, so mail for "Alice@localhost" finds the user
    // "alice".
    if (options.smtp) {
      conf << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = "
           << ports_[4] << "\n  }\n}\n"
           << "protocol lmtp {\n  auth_username_format = %Ln\n}\n"
           << "service auth {\n  inet_listener auth-inet {\n    address = 127.0.0.1\n    port = "
           << ports_[5] << "\n  }\n}\n";
    }
    spit(dir_ / "dovecot.conf", conf.str());

    pid_t pid = fork();
    if (pid == 0) {
      // A new session makes the child leader of its own process group, which lets the destructor
      // kill the whole group through the negative pid.
      setsid();
      std::string out = d + "/dovecot.out";
      // Opening with "w" empties the file, so after a retry it holds only the output of the
      // current attempt.
      freopen(out.c_str(), "w", stdout);
      freopen(out.c_str(), "a", stderr);
      // -F keeps Dovecot in the foreground, so pid_ is the master itself and waitpid can see it
      // end.
      execlp("dovecot", "dovecot", "-F", "-c", (d + "/dovecot.conf").c_str(), nullptr);
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // process.
      _exit(127);
    }
    pid_ = pid;
    bool retry = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been reaped and its number may be reused, so the destructor must not
        // signal it.
        pid_ = -1;
        const std::string said = slurp(dir_ / "dovecot.out") + log();
        // A port picked free was taken before Dovecot bound it: pick them all again (a bounded
        // number of times).
        if (attempt < 3 && port_was_taken(said)) {
          retry = true;
          break;
        }
        g_last_error = "dovecot exited: " + said;
        return false;
      }
      // Postfix starts only once Dovecot answers, because it depends on Dovecot's LMTP and auth
      // listeners.
      if (imap_ready(ports_[0])) return !options.smtp || launch_postfix();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (retry) {
      // Dovecot's log would still hold the "Address already in use" of this attempt, and the next
      // one would take any other failure for a taken port.
      std::filesystem::remove(dir_ / "dovecot.log");
      continue;
    }
    // Dovecot is still running here; pid_ stays set so that the destructor stops it.
    g_last_error = "dovecot did not become ready: " + log();
    return false;
  }
}

// Call it only after Dovecot is up. main.cf is written once, as it names only ports Dovecot
// already holds; master.cf is written per attempt, as it names the SMTP ports that a retry
// replaces.
bool MailServer::launch_postfix() {
  if (geteuid() != 0) {
    g_last_error = "Postfix runs only as root";
    return false;
  }
  passwd* pf = getpwnam("postfix");
  if (!pf) {
    g_last_error = "the postfix user is missing (is postfix installed?)";
    return false;
  }
  const std::string d = dir_.string();
  std::filesystem::create_directories(dir_ / "postfix");
  std::filesystem::create_directories(dir_ / "pf-queue");
  std::filesystem::create_directories(dir_ / "pf-data");
  // Postfix requires its data directory to belong to the mail_owner account.
  chown((dir_ / "pf-data").c_str(), pf->pw_uid, pf->pw_gid);
  std::ostringstream main;
  // mydestination is empty and localhost is a virtual domain, so its mail goes to Dovecot over
  // LMTP instead of to local system accounts. Postfix has no list of the mailboxes, hence no
  // rejection of unlisted recipients. Clients that log in may send to any domain, others only to
  // localhost. maillog_file_prefixes must name the folder, or Postfix refuses a log file there.
  main << "compatibility_level = 3.6\n"
       << "queue_directory = " << d << "/pf-queue\n"
       << "data_directory = " << d << "/pf-data\n"
       << "mail_owner = postfix\nsetgid_group = postdrop\n"
       << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
       << "myhostname = localhost\nmydestination =\n"
       << "mynetworks = 127.0.0.1/32\n"
       << "virtual_mailbox_domains = localhost\n"
       << "virtual_transport = lmtp:inet:127.0.0.1:" << ports_[4] << "\n"
       << "smtpd_reject_unlisted_recipient = no\n"
       << "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n"
       << "smtpd_recipient_restrictions = check_recipient_access texthash:" << d
       << "/postfix/refused\n"
       << "smtpd_tls_cert_file = " << d << "/server.pem\n"
       << "smtpd_tls_key_file = " << d << "/server.key\n"
       << "smtpd_tls_security_level = may\n"
       << "smtpd_tls_auth_only = no\n"
       << "smtpd_sasl_type = dovecot\n"
       << "smtpd_sasl_path = inet:127.0.0.1:" << ports_[5] << "\n"
       << "smtpd_sasl_auth_enable = yes\n"
       << "maillog_file = " << d << "/postfix.log\n"
       << "maillog_file_prefixes = " << d << "\n"
       << "alias_maps =\nalias_database =\n";
  spit(dir_ / "postfix" / "main.cf", main.str());
  // A texthash table is read directly as plain text, so no postmap run is needed. The 550 reply is
  // permanent, the 450 one invites the sender to try again.
  spit(dir_ / "postfix" / "refused",
       "refused@localhost 550 5.7.1 this recipient is refused\n"
       "later@localhost 450 4.2.1 this recipient cannot take mail now\n");
  for (int attempt = 1;; ++attempt) {
    std::ostringstream master;
    // The -o options override main.cf for one listener each: the first demands STARTTLS before
    // login, the second speaks TLS from the first byte, the third offers no TLS and so takes
    // logins in the clear.
    master << "127.0.0.1:" << ports_[6]
           << " inet n - n - - smtpd -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes\n"
           << "127.0.0.1:" << ports_[7] << " inet n - n - - smtpd -o smtpd_tls_wrappermode=yes\n"
           << "127.0.0.1:" << ports_[8] << " inet n - n - - smtpd -o smtpd_tls_security_level=none\n";
    // The columns are service, type, private, unprivileged, chroot, wakeup, process limit and
    // command. Chroot is "n" throughout, so the daemons can open the paths in the temporary
    // folder. The postlog service is what writes maillog_file.
    for (const char* line :
         {"pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup",
          "qmgr unix n - n 300 1 qmgr", "rewrite unix - - n - - trivial-rewrite",
          "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
          "trace unix - - n - 0 bounce", "verify unix - - n - 1 verify",
          "flush unix n - n 1000? 0 flush", "proxymap unix - - n - - proxymap",
          "smtp unix - - n - - smtp", "relay unix - - n - - smtp", "showq unix n - n - - showq",
          "error unix - - n - - error", "retry unix - - n - - error",
          "discard unix - - n - - discard", "lmtp unix - - n - - lmtp",
          "anvil unix - - n - 1 anvil", "scache unix - - n - 1 scache",
          "tlsmgr unix - - n 1000? 1 tlsmgr",
          "postlog unix-dgram n - n - 1 postlogd"})
      master << line << "\n";
    spit(dir_ / "postfix" / "master.cf", master.str());
    // The master runs in the foreground of a process of ours, so the wait below can tell it ending
    // from it starting slowly, and stopping can wait for it (a "postfix start" runs it detached and
    // gives up after a fixed time, which a loaded machine exceeds).
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      std::string out = d + "/postfix.out";
      freopen(out.c_str(), "w", stdout);
      freopen(out.c_str(), "a", stderr);
      execlp("postfix", "postfix", "-c", (d + "/postfix").c_str(), "start-fg", nullptr);
      _exit(127);
    }
    postfix_pid_ = pid;
    // Started when the master holds its lock (so "postfix stop" finds it) and plain SMTP answers.
    auto listening = [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(ports_[8]);
      // The kernel completes the connection as soon as the master listens, so this proves the port
      // is bound, not that an smtpd has greeted.
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return up;
    };
    bool retry = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(postfix_pid_, &status, WNOHANG) == postfix_pid_) {
        postfix_pid_ = -1;
        const std::string out = slurp(dir_ / "postfix.out");
        // A port picked free was taken by another program before the master bound it (the
        // master says so in its log): pick the SMTP ports again (a bounded number of times).
        if (attempt < 3 && port_was_taken(out + slurp(dir_ / "postfix.log"))) {
          retry = true;
          break;
        }
        // Status 127 is the child's own exit when the postfix command could not be run; -1 stands
        // for an end by a signal.
        g_last_error = "postfix did not start (status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " +
                       out + slurp(dir_ / "postfix.log");
        return false;
      }
      // The cheap connection test comes first, so the status command is run only once the port is
      // open.
      if (listening() &&
          run_program({"postfix", "-c", d + "/postfix", "status"}, {}, 60).status == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (retry) {
      std::uint16_t fresh[3];
      pick_free_ports(fresh, 3);
      // Only entries 6 to 8 change. The first six belong to the running Dovecot and are already
      // written into its configuration and main.cf.
      std::copy(std::begin(fresh), std::end(fresh), ports_ + 6);
      // As with Dovecot's log, old text about a taken port would mislead the check after the next
      // attempt.
      std::filesystem::remove(dir_ / "postfix.log");
      continue;
    }
    g_last_error = "postfix did not listen within 120 s: " + slurp(dir_ / "postfix.out") +
                   slurp(dir_ / "postfix.log");
    return false;
  }
}

// Asks Postfix to stop, waits up to 200 times 50 ms, which is 10 s, and then kills. On return the
// process is reaped and postfix_pid_ is -1, so a second call does nothing.
void MailServer::stop_postfix() {
  if (postfix_pid_ <= 0) return;
  const auto conf = (dir_ / "postfix").string();
  run_program({"postfix", "-c", conf, "stop"}, {}, 60);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(postfix_pid_, &status, WNOHANG) == postfix_pid_) {
      postfix_pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still there after 10 s: the master (its own session) by its pid file, then our process.
  std::istringstream pid_file(slurp(dir_ / "pf-queue" / "pid" / "master.pid"));
  long master = 0;
  // A missing or unreadable pid file leaves master at 0. The check matters because kill treats 0
  // and negative numbers as groups of processes, and 1 is init.
  if (pid_file >> master && master > 1) kill(static_cast<pid_t>(master), SIGKILL);
  // The negative number addresses the group that setsid made in the child.
  kill(-postfix_pid_, SIGKILL);
  waitpid(postfix_pid_, &status, 0);
  postfix_pid_ = -1;
}

// Postfix goes first, while the Dovecot it delivers to and the configuration its stop command
// reads still exist. The folder is removed last.
MailServer::~MailServer() {
  stop_postfix();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // 100 rounds of 50 ms give Dovecot 5 s to end by itself.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still positive only if the loop above never reaped it, so the group is killed and then
    // waited for without a limit.
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. dir_ is
  // empty when mkdtemp failed.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::uint8_t> MailServer::cert_der() const {
  return der_of_pem(slurp(dir_ / "server.pem"));
}

std::vector<std::uint8_t> MailServer::renewed_cert_der() const {
  return der_of_pem(slurp(dir_ / "renewed.pem"));
}

// The -c option points doveadm at this server's own configuration, so it does not touch a Dovecot
// installed on the machine.
RunResult MailServer::doveadm(const std::vector<std::string>& args,
                              const std::string& input) const {
  std::vector<std::string> argv{"doveadm", "-c", (dir_ / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, 60);
}

// Writes the files without asking Dovecot. The names depend only on the index, so a second call
// for the same user overwrites the first messages instead of adding to them.
void MailServer::seed_inbox(const std::string& user,
                            const std::vector<std::string>& messages) const {
  const auto home = dir_ / "mail" / user;
  const auto maildir = home / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir / sub);
  long stamp = 1700000000;
  // Message 2 becomes "1700000002.M2P1.qm:2,". The rising number keeps names distinct, and nothing
  // after the "2," means no flags, so the message counts as unread.
  for (std::size_t i = 0; i < messages.size(); ++i)
    spit(maildir / "cur" /
             (std::to_string(stamp + static_cast<long>(i)) + ".M" + std::to_string(i) +
              "P1.qm:2,"),
         messages[i]);
  // Under root the new folders and files belong to root, and the mail processes could not rename
  // or flag them. The iterator yields only what lies below home, so home itself is changed after
  // the loop.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home))
    chown(e.path().c_str(), mail_uid_, mail_gid_);
  chown(home.c_str(), mail_uid_, mail_gid_);
}

std::string MailServer::log() const { return slurp(dir_ / "dovecot.log"); }

}  // namespace quillmere::testing
