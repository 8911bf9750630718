/*
 * Opens a connection to a mail server in plain text, with TLS from the first byte, or with a
 * STARTTLS upgrade, and returns the stream ready for the protocol. The functions that take a
 * PinnedCert turn it into a TlsConfig and pass it to their _with counterparts, which do the work.
 * The deadline is set on the stream in open_tcp and covers the later steps too, because nothing
 * here sets another. After an upgrade the greeting has already been read, whereas in the other
 * modes it is still waiting for the caller.
 */
#include "mail/transport/connect.hpp"

#include <cctype>

namespace quillmere::mail {
namespace {

// Trims white space at both ends (the line ending included).
std::string trimmed(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                         c == '\v' || c == '\f'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The status word after the tag of a tagged line ("A001 OK ..." -> "OK"), upper-cased.
std::string status_word(std::string_view line) {
  // "A001 ok done" gives "OK" and "A001 NO not OK" gives "NO". A line without a space gives an
  // empty word, which the caller treats as a refusal.
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = line.substr(sp + 1);
  std::string word;
  for (char c : rest) {
    if (c == ' ' || c == '\r' || c == '\n') break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return word;
}

// The stream comes back only on success; after a failure it is dropped here, so no caller can go
// on in plain text by mistake.
Result<MailStream> handshake(MailStream stream, const std::string& host, const TlsConfig& tls,
                             const char* failure) {
  std::string name = QM_TRY(mail_server_name(host, tls.pinned));
  auto r = stream.start_tls(tls, name);
  if (!r) return fail(std::move(r.error()).context(failure));
  return stream;
}

}  // namespace

// The deadline is set before connecting so that it covers the connection attempt as well. Errors
// name the target, as in "connect mail.example.org:993".
Result<MailStream> open_tcp(const std::string& host, std::uint16_t port, Deadline deadline) {
  MailStream s;
  s.set_deadline(deadline);
  auto r = s.connect(host, port);
  if (!r) return fail(std::move(r.error()).context("connect " + host + ":" + std::to_string(port)));
  return s;
}

Result<MailStream> connect_mail_stream(const std::string& host, std::uint16_t port,
                                       std::string_view security, const PinnedCert& pinned,
                                       Deadline deadline) {
  // An unknown mode is rejected before any connection is made, and "none" returns before a TLS
  // configuration is built.
  if (security != "tls" && security != "none" && security != "starttls")
    return fail("unknown security mode: " + std::string(security));
  if (security == "none") return open_tcp(host, port, deadline);
  return connect_mail_stream_with(host, port, security, mail_tls_config(pinned), deadline);
}

// Checks the mode again because it can be called directly. Its "starttls" speaks IMAP; a POP3
// caller has to use starttls_upgrade or starttls_upgrade_with and name the dialogue.
Result<MailStream> connect_mail_stream_with(const std::string& host, std::uint16_t port,
                                            std::string_view security, const TlsConfig& tls,
                                            Deadline deadline) {
  if (security == "tls") {
    MailStream s = QM_TRY(open_tcp(host, port, deadline));
    return handshake(std::move(s), host, tls, "TLS handshake");
  }
  if (security == "none") return open_tcp(host, port, deadline);
  if (security == "starttls") return starttls_upgrade_with(host, port, tls, Dialogue::Imap, deadline);
  return fail("unknown security mode: " + std::string(security));
}

Result<MailStream> starttls_upgrade(const std::string& host, std::uint16_t port,
                                    const PinnedCert& pinned, Dialogue dialogue,
                                    Deadline deadline) {
  return starttls_upgrade_with(host, port, mail_tls_config(pinned), dialogue, deadline);
}

// Connects in plain text, reads the greeting, asks for TLS in the chosen protocol and starts the
// handshake only after a positive answer. Any other answer is an error, so there is no fallback to
// an unencrypted session.
Result<MailStream> starttls_upgrade_with(const std::string& host, std::uint16_t port,
                                         const TlsConfig& tls, Dialogue dialogue,
                                         Deadline deadline) {
  MailStream s = QM_TRY(open_tcp(host, port, deadline));
  // If the server closes at once the greeting is empty, matches neither protocol and is reported
  // as unexpected.
  std::string greeting = QM_TRY(read_reply_line(s));
  if (dialogue == Dialogue::Imap) {
    bool ok = (greeting.size() > 3 && starts_with(greeting, "* OK")) ||
              (greeting.size() > 8 && starts_with(greeting, "* PREAUTH"));
    if (!ok) return fail("unexpected IMAP greeting: " + trimmed(greeting));
    QM_TRY(s.write_all("A001 STARTTLS\r\n"));
    // Untagged lines may arrive before the answer, so lines are skipped until one starts with the
    // tag A001, the tag of the command just sent.
    for (;;) {
      std::string line = QM_TRY(read_reply_line(s));
      if (line.empty()) return fail("connection closed during STARTTLS");
      if (line.size() > 3 && starts_with(line, "A001")) {
        // Only a tagged OK starts the handshake; a refusal whose text happens to hold the
        // letters "OK" is still a refusal.
        if (status_word(line) == "OK") break;
        return fail("STARTTLS refused: " + trimmed(line));
      }
    }
  } else {
    if (!(greeting.size() > 2 && starts_with(greeting, "+OK")))
      return fail("unexpected POP3 greeting: " + trimmed(greeting));
    QM_TRY(s.write_all("STLS\r\n"));
    // The answer to STLS is a single line, so one read is enough. An empty line from a closed
    // connection counts as a refusal.
    std::string line = QM_TRY(read_reply_line(s));
    if (!(line.size() >= 3 && starts_with(line, "+OK")))
      return fail("STLS refused: " + trimmed(line));
  }
  return handshake(std::move(s), host, tls, "STARTTLS handshake");
}

// The "s" is added here, so seconds_text supplies the number without a unit.
std::string timed_out_text(std::string_view label, std::chrono::milliseconds limit) {
  return std::string(label) + " timed out after " + seconds_text(limit) + "s";
}

}  // namespace quillmere::mail
