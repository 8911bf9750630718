/*
 * Takes a connection from socket to logged-in session in two calls, with the client handed from
 * one to the next by move. Opening connects and, unless STARTTLS is used, waits for the greeting;
 * authenticating sends LOGIN and wraps the client in a session. Each stage puts an absolute
 * deadline on the client's stream and clears it on success, which leaves the idle limit to govern
 * later commands.
 */
#include "mail/imap/session.hpp"

namespace quillmere::mail::imap {
namespace {

Result<void> imap_wait_greeting(ImapClient& client) {
  auto r = client.read_response(nullptr, kMaxSmallAnswer);
  if (!r) {
    Error e = std::move(r.error());
    // The reader's own text without the client's "io: " or "parse: " prefix.
    std::string reason = e.contexts().size() >= 2 ? e.contexts()[e.contexts().size() - 2]
                                                  : e.root_display();
    // For these two kinds the outermost text is the useful one: "parse: response line too long"
    // loses its first 7 characters and is reported as "response line too long".
    if (failure_of(e) == Failure::Parse || failure_of(e) == Failure::TooLarge) {
      std::string t = e.outer();
      reason = t.starts_with("parse: ") ? t.substr(7) : t;
    }
    return fail(std::move(e).context("greeting read failed: " + reason));
  }
  if (!*r) return fail("connection closed before greeting");
  return {};
}

Result<ImapSession> imap_login(ImapClient client, std::string_view user,
                               const base::SecretString& password) {
  auto login_failed = [](Error e) {
    // Built before the move below, while e still holds its text.
    std::string text = "login failed: " + e.outer();
    return std::move(e).context(std::move(text));
  };
  if (!client.stream().is_tls()) {
    // A plain connection: the password goes out only when the server allows it.
    if (!client.capabilities()) {
      auto caps = client.run(Command("CAPABILITY"));
      if (!caps) return fail(login_failed(std::move(caps.error())));
    }
    if (client.has_capability("LOGINDISABLED"))
      return fail(std::string("login failed: ") + kLoginDisabledText);
  }
  Command login("LOGIN");
  login.string(user).string(password.view());
  auto r = client.run(login);
  // Comes before the result is checked, so the command is wiped whether LOGIN succeeded or failed.
  login.wipe();
  if (!r) return fail(login_failed(std::move(r.error())));
  return ImapSession{std::move(client)};
}

}  // namespace

Result<ImapClient> imap_open(const std::string& host, std::uint16_t port,
                             std::string_view security, const PinnedCert& pinned,
                             const StageLimits& limits) {
  // Checked only here: imap_open_with treats any mode but "starttls" as one whose greeting is
  // still to come.
  if (security != "tls" && security != "none" && security != "starttls")
    return fail("unknown security mode: " + std::string(security));
  return imap_open_with(host, port, security, mail_tls_config(pinned), limits);
}

Result<ImapClient> imap_open_with(const std::string& host, std::uint16_t port,
                                  std::string_view security, const TlsConfig& tls,
                                  const StageLimits& limits) {
  MailStream stream = QM_TRY(run_stage("connect", limits.connect, [&](Clock::time_point d) {
    return connect_mail_stream_with(host, port, security, tls, d);
  }));
  stream.set_idle_limit(limits.idle);
  ImapClient client(std::move(stream));
  // After STARTTLS a second wait would find no greeting and run into the stage limit.
  if (security != "starttls") {
    QM_TRY(run_stage("greeting", limits.greeting, [&](Clock::time_point d) {
      client.stream().set_deadline(d);
      return imap_wait_greeting(client);
    }));
  }
  client.stream().set_deadline(std::nullopt);
  return client;
}

Result<ImapSession> imap_authenticate(ImapClient client, std::string_view user,
                                      const base::SecretString& password,
                                      const StageLimits& limits) {
  auto session = QM_TRY(run_stage("login", limits.login, [&](Clock::time_point d) {
    // Set before the move, so the deadline travels with the stream into the session, where it is
    // cleared below.
    client.stream().set_deadline(d);
    return imap_login(std::move(client), user, password);
  }));
  session.client.stream().set_deadline(std::nullopt);
  return session;
}

void imap_logout(ImapSession& session, const StageLimits& limits) {
  session.client.stream().set_deadline(Clock::now() + limits.logout);
  (void)session.client.run(Command("LOGOUT"));
  // The deadline is a fixed point in time, so left in place it would cut off any later use of the
  // stream.
  session.client.stream().set_deadline(std::nullopt);
}

}  // namespace quillmere::mail::imap
