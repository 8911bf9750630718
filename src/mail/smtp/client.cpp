/*
 * Carries one submission from opening the connection to the server's last reply. submit opens the
 * stream, runs the TLS handshake first in Tls mode, and wraps the result in a Session; dialogue
 * then drives that Session through the SMTP steps in order. In StartTls mode dialogue replaces the
 * Session with a new one over the encrypted stream. A refusal by the server travels as an error
 * whose code is kReplyCodeBase plus the reply code, and reply_code and send_error read it back to
 * tell refusals from other failures.
 */
#include "mail/smtp/client.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "base/openssl.hpp"
#include "mail/transport/connect.hpp"
#include "mail/transport/stream.hpp"

namespace quillmere::mail::smtp {
namespace {

// Error codes of refused steps: the base plus the server's reply code.
constexpr int kReplyCodeBase = 5000;

// The text is built in a statement of its own because e.outer() must be read before e is moved
// from.
Error step_error(std::string_view step, Error e) {
  std::string text = std::string(step) + ": " + e.outer();
  return std::move(e).context(std::move(text));
}

// One reply, which may span several lines. A code of 0 means that no line has been accepted yet;
// read_reply uses this to recognise the first line.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code on each line
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += ' ';
      out += lines[i];
    }
    return out;
  }
};

// Strips every trailing CR and LF, so "250 OK\r\n" and "250 OK\n" both give "250 OK".
std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Owns the stream and applies one time limit in two ways: as a fresh deadline for each line sent
// and each reply read, and as the idle limit that governs the message bytes.
class Session {
 public:
  Session(MailStream stream, std::chrono::milliseconds timeout)
      : stream_(std::move(stream)), timeout_(timeout) {
    stream_.set_idle_limit(timeout_);
  }

  MailStream& stream() { return stream_; }

  // Collects lines until one has a space, or nothing, after its code. "250-SIZE" followed by "250
  // HELP" gives code 250 with the lines "SIZE" and "HELP". The deadline is set once for the whole
  // reply, so a server that sends many continuation lines gets no extra time for them.
  Result<Reply> read_reply(std::string_view step) {
    stream_.set_deadline(Clock::now() + timeout_);
    Reply reply;
    // The cap ends a reply whose last line never comes.
    for (int n = 0; n < 1000; ++n) {
      auto line = read_reply_line(stream_);
      if (!line) return fail(step_error(step, std::move(line.error())));
      // Tested before the line ending is trimmed, so a blank line is not mistaken for a closed
      // connection; it fails below as unparsable.
      if (line->empty()) return fail(std::string(step) + ": connection closed by the server");
      std::string l = trim_line_end(std::move(*line));
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) ||
          !std::isdigit(static_cast<unsigned char>(l[2])) || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return fail(std::string(step) + ": unparsable reply: " + l);
      // The three digits were checked above, so stoi cannot throw here.
      int code = std::stoi(l.substr(0, 3));
      // Every line of a reply must repeat the code of the first: "250-a" followed by "550 b" is
      // rejected.
      if (reply.code && code != reply.code)
        return fail(std::string(step) + ": unparsable reply: " + l);
      reply.code = code;
      // The text starts after the separator at index 3. A bare "250" still adds an empty entry, so
      // lines keeps one entry for each line received.
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
    return fail(std::string(step) + ": reply too long");
  }

  // Sends a line (a CR LF is added) and reads the reply, which must have one of the codes.
  Result<Reply> command(std::string_view step, std::string line, std::initializer_list<int> ok) {
    QM_TRY(send(step, std::move(line)));
    return expect(step, ok);
  }

  // Reads one reply and turns a code outside ok into a Network error: 550 becomes error code 5550
  // with the text "550 ...". Failures to read come from read_reply with the step's name in front;
  // refusals carry no step name.
  Result<Reply> expect(std::string_view step, std::initializer_list<int> ok) {
    Reply r = QM_TRY(read_reply(step));
    for (int c : ok)
      if (r.code == c) return r;
    return fail(Error(std::to_string(r.code) + " " + r.text(), ErrorKind::Network,
                      kReplyCodeBase + r.code));
  }

  Result<void> send(std::string_view step, std::string line) {
    line += "\r\n";
    stream_.set_deadline(Clock::now() + timeout_);
    auto w = stream_.write_all(line);
    // AUTH lines hold credentials, so the buffer is wiped before w is tested, which covers a
    // failed write as well.
    base::secure_wipe(line.data(), line.size());
    if (!w) return fail(step_error(step, std::move(w.error())));
    return {};
  }

  // The message itself may take longer than one step's limit on a slow link: it goes on as long
  // as the server keeps taking bytes, and fails once it has taken none for the limit.
  Result<void> send_bytes(std::string_view step, std::string_view bytes) {
    // Clears the deadline left by the previous command, which would otherwise cut off a long
    // transfer. The idle limit set in the constructor stays in force.
    stream_.set_deadline(std::nullopt);
    auto w = stream_.write_all(bytes);
    if (!w) return fail(step_error(step, std::move(w.error())));
    return {};
  }

 private:
  MailStream stream_;
  std::chrono::milliseconds timeout_;
};

// What a single EHLO reply offered. It describes the connection as it was at that moment, so
// dialogue builds it again after the TLS upgrade.
struct Extensions {
  bool starttls = false;
  bool eight_bit = false;
  std::vector<std::string> auth;  // upper-cased mechanisms
};

// Starts at index 1 because the first EHLO line holds the server's name and greeting, not an
// extension. Lines are upper-cased before comparison since the keywords are case-insensitive.
Extensions extensions_of(const Reply& ehlo) {
  Extensions x;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string line = ehlo.lines[i];
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (line == "STARTTLS") x.starttls = true;
    if (line == "8BITMIME") x.eight_bit = true;
    if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
      // Both prefixes are five characters long, so the mechanisms start at 5: "AUTH PLAIN LOGIN"
      // gives "PLAIN" and "LOGIN". The end > pos test skips repeated spaces.
      std::size_t pos = 5;
      while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        if (end > pos) x.auth.push_back(line.substr(pos, end - pos));
        pos = end + 1;
      }
    }
  }
  return x;
}

bool offers(const Extensions& x, std::string_view mech) {
  for (const auto& m : x.auth)
    if (m == mech) return true;
  return false;
}

std::string b64(std::string_view s) { return base::base64_encode(s); }

// Prefers PLAIN, which needs a single round trip, and falls back to LOGIN. A server that offers
// neither, or no AUTH at all, ends the submission, so the mail is not sent without authentication.
Result<void> authenticate(Session& s, const Extensions& x, const std::string& user,
                          const base::SecretString& password) {
  if (offers(x, "PLAIN")) {
    std::string token;
    // The token is NUL, user, NUL, password; the leading NUL leaves the authorization identity
    // empty. A two-letter user with a two-letter password makes 6 bytes, or 8 Base64 characters.
    token.push_back('\0');
    token += user;
    token.push_back('\0');
    token += password.view();
    std::string line = "AUTH PLAIN " + b64(token);
    base::secure_wipe(token.data(), token.size());
    QM_TRY(s.command("AUTH", std::move(line), {235}));
    return {};
  }
  if (offers(x, "LOGIN")) {
    // LOGIN sends user and password as separate Base64 lines. Code 334 asks for the next one, and
    // 235 is accepted only after the password.
    QM_TRY(s.command("AUTH", "AUTH LOGIN", {334}));
    QM_TRY(s.command("AUTH", b64(user), {334}));
    std::string pw(password.view());
    std::string line = b64(pw);
    base::secure_wipe(pw.data(), pw.size());
    QM_TRY(s.command("AUTH", std::move(line), {235}));
    return {};
  }
  return fail("no authentication mechanism in common (the client offers PLAIN and LOGIN)");
}

// Takes the stream by value and gives it back only when TLS is up. The new deadline covers the
// whole handshake, whatever time the earlier steps used.
Result<MailStream> handshake(MailStream stream, const SmtpTransport& t, const char* step) {
  std::string name = QM_TRY(mail_server_name(t.host, t.tls.pinned));
  stream.set_deadline(Clock::now() + t.timeout);
  auto r = stream.start_tls(t.tls, name);
  if (!r) return fail(step_error(step, std::move(r.error())));
  return stream;
}

Result<void> dialogue(Session& s, const SmtpTransport& t, const Envelope& envelope,
                      std::string_view message);

}  // namespace

// Gives the size of the pinned certificate rather than its bytes, for example "pinned: 812 bytes".
std::string AnchorCertVerifier::describe() const {
  return "AnchorCertVerifier { roots: \"" + roots_file_ + "\", pinned: " +
         (pinned_der_ ? std::to_string(pinned_der_->size()) + " bytes" : std::string("none")) +
         " }";
}

// Tries the roots first, with the host-name match, and turns to the pin only when they reject the
// chain. If the pin does not help either, the caller gets the error from the roots check. Roots
// that cannot be loaded fail the check even when a pin is set.
Result<void> AnchorCertVerifier::verify(const PresentedCerts& presented) {
  base::X509Store roots(X509_STORE_new());
  if (!roots || X509_STORE_load_file(roots.get(), roots_file_.c_str()) != 1) {
    // OpenSSL keeps its error queue per thread; entries left behind could be blamed on a later TLS
    // call on this thread.
    ERR_clear_error();
    return fail("could not load the trusted root certificates");
  }
  auto by_roots = verify_presented_chain(roots.get(), presented, true);
  if (by_roots || !pinned_der_) return by_roots;
  // A chain that ends at the pinned certificate (the pin itself may be the server's own).
  base::X509Cert pin = parse_der_certificate(*pinned_der_);
  base::X509Store anchor(X509_STORE_new());
  if (!pin || !anchor || X509_STORE_add_cert(anchor.get(), pin.get()) != 1) {
    ERR_clear_error();
    return by_roots;
  }
  // Without the partial-chain flag OpenSSL wants the chain to end at a self-signed certificate, so
  // a pinned server or intermediate certificate would not be accepted as an anchor.
  if (verify_presented_chain(anchor.get(), presented, false, X509_V_FLAG_PARTIAL_CHAIN))
    return {};
  return by_roots;
}

Result<SmtpTransport> build_transport(const std::string& host, std::uint16_t port,
                                      std::string_view security, const std::string& username,
                                      const base::SecretString& password,
                                      const std::optional<base::Bytes>& pinned,
                                      const std::string& roots_file) {
  std::optional<base::Bytes> pin;
  if (pinned && !pinned->empty()) {
    if (!parse_der_certificate(*pinned)) {
      ERR_clear_error();
      return fail("stored certificate for this account is unusable: not a DER certificate");
    }
    pin = *pinned;
  }
  SmtpTransport t;
  t.host = host;
  t.port = port;
  t.username = username;
  t.password = base::SecretString(password.view());
  if (security == "tls")
    t.security = Security::Tls;
  else if (security == "starttls")
    t.security = Security::StartTls;
  else if (security == "none")
    t.security = Security::None;
  else
    return fail("unknown SMTP security mode: " + std::string(security));
  if (t.security != Security::None) {
    auto verifier = std::make_shared<AnchorCertVerifier>(roots_file, pin);
    if (!verifier) return fail(t.security == Security::Tls ? "smtp tls: out of memory"
                                                           : "smtp starttls: out of memory");
    t.tls = TlsConfig{verifier, pin.has_value()};
  }
  return t;
}

// Makes one pass and tracks whether the next character begins a line. For example, "a\n.b" becomes
// "a\r\n..b\r\n".
std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  // Starts as true so that a dot at the very beginning of the message is doubled too.
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair so that the pair counts as one line ending, not two.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // The server removes one leading dot from each line; undoubled, a line holding a single dot
    // would end the message early.
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended here. An
  // empty message stays empty.
  if (!line_start) out += "\r\n";
  return out;
}

Result<void> submit(const SmtpTransport& t, const Envelope& envelope, std::string_view message) {
  auto opened = open_tcp(t.host, t.port, Clock::now() + t.timeout);
  if (!opened) return fail(std::move(opened.error()));
  MailStream stream = std::move(*opened);
  // In Tls mode the handshake comes before the server's greeting. In StartTls mode the stream goes
  // on in plain text, and dialogue upgrades it.
  if (t.security == Security::Tls) stream = QM_TRY(handshake(std::move(stream), t, "TLS handshake"));
  Session s(std::move(stream), t.timeout);
  auto done = dialogue(s, t, envelope, message);
  // A server that refused a step is still listening: it is told goodbye.
  if (!done && reply_code(done.error())) (void)s.command("QUIT", "QUIT", {221});
  return done;
}

namespace {
// Each step returns at its first failure, and until the final dot is sent such a failure means the
// server has not accepted the message.
Result<void> dialogue(Session& s, const SmtpTransport& t, const Envelope& envelope,
                      std::string_view message) {
  QM_TRY(s.expect("greeting", {220}));
  Reply ehlo = QM_TRY(s.command("EHLO", "EHLO localhost", {250}));
  Extensions x = extensions_of(ehlo);
  if (t.security == Security::StartTls) {
    if (!x.starttls) return fail("the server does not offer STARTTLS");
    QM_TRY(s.command("STARTTLS", "STARTTLS", {220}));
    // Moving the stream out leaves s unusable until the next line assigns the new Session.
    MailStream upgraded = QM_TRY(handshake(std::move(s.stream()), t, "STARTTLS handshake"));
    s = Session(std::move(upgraded), t.timeout);
    ehlo = QM_TRY(s.command("EHLO", "EHLO localhost", {250}));
    // Extensions announced before encryption are discarded; servers often offer other AUTH
    // mechanisms once TLS is up.
    x = extensions_of(ehlo);
  }
  QM_TRY(authenticate(s, x, t.username, t.password));

  // A line break in an address would end the command and start another, and an angle bracket would
  // end the path early. Both checks run before MAIL FROM, so no mail transaction has been opened
  // when they fail.
  for (const auto& a : envelope.recipients)
    if (a.find_first_of("\r\n<>") != std::string::npos)
      return fail("invalid recipient address: " + a);
  if (envelope.from.find_first_of("\r\n<>") != std::string::npos)
    return fail("invalid sender address: " + envelope.from);
  // The BODY parameter goes only to servers that announced 8BITMIME; others may refuse a parameter
  // they do not know.
  QM_TRY(s.command("MAIL FROM",
                   "MAIL FROM:<" + envelope.from + ">" + (x.eight_bit ? " BODY=8BITMIME" : ""),
                   {250}));
  for (const auto& rcpt : envelope.recipients)
    QM_TRY(s.command("RCPT TO", "RCPT TO:<" + rcpt + ">", {250, 251}));
  QM_TRY(s.command("DATA", "DATA", {354}));
  // Sent apart from the final dot, so a failure here is still a certain non-delivery and gets no
  // warning about a possible duplicate.
  QM_TRY(s.send_bytes("DATA", dot_stuffed(message)));
  // From the final dot on, only the server's own reply tells whether it took the message.
  auto accepted = s.send_bytes("DATA", ".\r\n");
  if (accepted) {
    auto reply = s.expect("DATA", {250});
    if (!reply) accepted = fail(std::move(reply.error()));
  }
  if (!accepted) {
    Error e = std::move(accepted.error());
    // A refusal is a definite answer and passes unchanged. Any other failure at this point leaves
    // the outcome open, so the warning is added to its text.
    if (reply_code(e)) return fail(std::move(e));
    std::string text = e.outer() + "; " + std::string(kMayHaveBeenDelivered);
    return fail(std::move(e).context(std::move(text)));
  }
  (void)s.command("QUIT", "QUIT", {221});
  // The 250 has already settled delivery, so whatever happened to QUIT is ignored.
  return {};
}
}  // namespace

// Undoes the mapping made in Session::expect: 5550 gives 550. Only 5100 to 5599 with the Network
// kind count, which keeps out other errors that carry a code of their own.
std::optional<int> reply_code(const Error& e) {
  if (e.kind() == ErrorKind::Network && e.code() >= kReplyCodeBase + 100 &&
      e.code() < kReplyCodeBase + 600)
    return e.code() - kReplyCodeBase;
  return std::nullopt;
}

// A 550 reply gives "permanent: 550 ...", while a 451 reply or a lost connection gives "send
// failed: ...".
std::string send_error(const Error& e) {
  auto code = reply_code(e);
  if (code && *code >= 500) return "permanent: " + e.outer();
  return "send failed: " + e.outer();
}

}  // namespace quillmere::mail::smtp
