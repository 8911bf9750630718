// The test mail server as its own process, for end-to-end tests that are not C++:
//
//   mail-server --info-out FILE [--cert good|self-signed|expired|wrong-host] [--smtp] [--seed N]
//
// starts Dovecot (and Postfix with --smtp) on loopback, puts N messages ("Subject: Message {i}")
// into the first user's inbox, writes FILE as one JSON object
// {"host","imap","imaps","pop3","pop3s","submission","smtps","smtp","user","password","ca",
// "cert"} (ports as numbers, "ca" and "cert" PEM file paths) and runs until SIGTERM, SIGINT or
// the end of its standard input; the servers and their folder go with it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "peers/mail_server.hpp"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int usage() {
  std::fputs(
      "usage: mail-server --info-out FILE [--cert good|self-signed|expired|wrong-host] [--smtp]"
      " [--seed N]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quillmere::testing::MailCert;
  using quillmere::testing::MailServer;
  using quillmere::testing::MailServerOptions;

  std::string info_out;
  int seed = 0;
  MailServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--info-out" && i + 1 < argc) {
      info_out = argv[++i];
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::atoi(argv[++i]);
    } else if (a == "--smtp") {
      options.smtp = true;
    } else if (a == "--cert" && i + 1 < argc) {
      std::string_view c = argv[++i];
      if (c == "good") options.cert = MailCert::Good;
      else if (c == "self-signed") options.cert = MailCert::SelfSigned;
      else if (c == "expired") options.cert = MailCert::Expired;
      else if (c == "wrong-host") options.cert = MailCert::WrongHost;
      else return usage();
    } else {
      return usage();
    }
  }
  if (info_out.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto server = MailServer::start(options);
  if (!server) {
    std::fprintf(stderr, "mail-server: %s\n", MailServer::last_error().c_str());
    return 1;
  }
  if (seed > 0) {
    std::vector<std::string> messages;
    for (int i = 1; i <= seed; ++i) {
      messages.push_back("From: Sender <sender@example.org>\r\nTo: " + server->user() +
                         "@localhost\r\nSubject: Message " + std::to_string(i) +
                         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <seed" +
                         std::to_string(i) + "@example.org>\r\n\r\nBody of message " +
                         std::to_string(i) + ".\r\n");
    }
    server->seed_inbox(server->user(), messages);
  }
  {
    const std::string tmp = info_out + ".tmp";
    std::ofstream f(tmp, std::ios::trunc);
    f << "{\"host\":" << json_text(server->host()) << ",\"imap\":" << server->imap_port()
      << ",\"imaps\":" << server->imaps_port() << ",\"pop3\":" << server->pop3_port()
      << ",\"pop3s\":" << server->pop3s_port() << ",\"submission\":" << server->submission_port()
      << ",\"smtps\":" << server->smtps_port() << ",\"smtp\":" << server->smtp_port()
      << ",\"user\":" << json_text(server->user()) << ",\"password\":" << json_text(server->password())
      << ",\"ca\":" << json_text(server->ca_file()) << ",\"cert\":" << json_text(server->cert_file())
      << "}\n";
    f.close();
    if (!f || std::rename(tmp.c_str(), info_out.c_str()) != 0) {
      std::fprintf(stderr, "mail-server: cannot write %s\n", info_out.c_str());
      return 1;
    }
  }

  // Bounded waits: a signal or the end of standard input ends the run.
  while (!stop_requested) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, 500);
    if (n > 0 && (p.revents & (POLLIN | POLLHUP))) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
