// The first refresh of a large inbox over IMAPS on loopback (envelopes into a fresh store) and
// the refresh with nothing new, side by side with mbsync pulling the same Dovecot mailbox into a
// maildir. mbsync downloads whole messages where the refresh takes only envelopes, so the
// messages are kept small (about 600 bytes). Neither side syncs each message to disk (mbsync
// runs with FSync no; the store commits in batches). After one untimed run of each, three
// rounds alternate which side goes first; the figures are medians.
//
//   build/bench/mail/mail_refresh_bench [messages]      (default 50,000; needs root for the
//                                                          mail user, Dovecot and mbsync)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/imap/refresh.hpp"
#include "peers/mail_server.hpp"
#include "store/external_accounts.hpp"
#include "store/open.hpp"
#include "support/load.hpp"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string message(std::size_t i) {
  static const char* words[] = {"quarterly", "report", "lunch", "meeting", "invoice", "travel",
                                "Grüße", "update", "draft", "review", "plan", "budget"};
  std::string subject = std::string(words[i % 12]) + " " + words[(i / 12) % 12] + " #" +
                        std::to_string(i);
  std::string m = "From: Sender " + std::to_string(i % 97) + " <sender" +
                  std::to_string(i % 97) + "@example.org>\r\n";
  m += "To: alice@localhost, Team <team@example.org>\r\n";
  if (i % 3 == 0) m += "Cc: carol@example.org\r\n";
  m += "Subject: " + (i % 5 == 0 ? "=?UTF-8?Q?" + subject.substr(0, 6) + "?= " + subject : subject) +
       "\r\n";
  m += "Date: Mon, 4 Nov 2024 10:" + std::to_string(10 + i % 50) + ":00 +0100\r\n";
  m += "Message-ID: <" + std::to_string(i) + "@example.org>\r\n\r\n";
  for (int l = 0; l < 4; ++l) m += "A short line of text for the body of the message here.\r\n";
  return m;
}

constexpr int kRounds = 3;

struct Pair {
  double first = 0;  // the first pull, seconds
  double again = 0;  // the pull with nothing new
  std::uint64_t items = 0;
  std::uint64_t again_items = 0;
};

template <class F>
double median(const std::vector<Pair>& v, F of) {
  std::vector<double> x;
  for (const auto& p : v) x.push_back(of(p));
  std::sort(x.begin(), x.end());
  return x.empty() ? 0 : x[x.size() / 2];
}


}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::stoul(argv[1]) : 50000;
  auto server = testing::MailServer::start();
  if (!server) {
    std::fprintf(stderr, "mail server: %s\n", testing::MailServer::last_error().c_str());
    return 1;
  }
  std::vector<std::string> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) messages.push_back(message(i));
  server->seed_inbox(server->user(), messages);
  // Let Dovecot index the mailbox once, so that neither client pays for that.
  auto t0 = Clock::now();
  auto st = server->doveadm({"mailbox", "status", "-u", server->user(), "messages", "INBOX"});
  std::printf("dovecot indexing of %zu messages: %.2f s (%s)\n", count, seconds_since(t0),
              st.out.c_str());

  const std::string dir = (server->dir() / "bench").string();
  std::filesystem::create_directories(dir);
  const std::string acc = "00000000000000000000000000000001";
  // Ours: the first refresh into a fresh store, then the refresh with nothing new.
  auto ours = [&](int run) -> Pair {
    const std::string path = dir + "/s" + std::to_string(run) + ".db";
    auto db = store::open(path, std::vector<std::uint8_t>(32, 1));
    if (!db) std::exit(1);
    store::ExternalAccountInput a;
    a.label = "Bench";
    a.email = "alice@localhost";
    a.protocol = "imap";
    a.inHost = server->host();
    a.inPort = server->imaps_port();
    a.inSecurity = "tls";
    a.inUsername = server->user();
    a.inPassword = base::SecretString(server->password());
    a.smtpHost = server->host();
    a.smtpPort = 25;
    a.smtpSecurity = "none";
    a.smtpUsername = server->user();
    a.tlsPinnedCert = server->cert_der();
    if (!store::insert_external_account(*db, acc, a)) std::exit(1);
    mail::imap::WithStore with_store = [&](const auto& fn) -> Result<void> { return fn(*db); };
    Pair p;
    auto t1 = Clock::now();
    auto first = mail::imap::imap_fetch(with_store, acc);
    p.first = seconds_since(t1);
    if (!first) {
      std::fprintf(stderr, "refresh: %s\n", first.error().chain().c_str());
      std::exit(1);
    }
    auto t2 = Clock::now();
    auto second = mail::imap::imap_fetch(with_store, acc);
    p.again = seconds_since(t2);
    p.items = *first;
    p.again_items = second ? *second : 0;
    db->close();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    return p;
  };
  // The peer: a first pull into an empty maildir (its sync state inside it), then again.
  const std::string conf = dir + "/mbsyncrc";
  std::ofstream(conf) << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << server->imaps_port()
                      << "\nUser " << server->user() << "\nPass " << server->password()
                      << "\nSSLType IMAPS\nCertificateFile " << server->ca_file()
                      << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << dir
                      << "/maildir/\nInbox " << dir << "/maildir/INBOX\n\nChannel bench\n"
                      << "Far :remote:\nNear :local:\nPatterns INBOX\nSync Pull\nCreate Near\n"
                      << "SyncState *\n";
  auto peer = [&](int) -> Pair {
    std::filesystem::remove_all(dir + "/maildir");
    std::filesystem::create_directories(dir + "/maildir");
    Pair p;
    auto t3 = Clock::now();
    auto m1 = testing::run_program({"mbsync", "-q", "-c", conf, "-a"}, {}, 1800);
    p.first = seconds_since(t3);
    auto t4 = Clock::now();
    auto m2 = testing::run_program({"mbsync", "-q", "-c", conf, "-a"}, {}, 1800);
    p.again = seconds_since(t4);
    if (m1.status != 0 || m2.status != 0)
      std::fprintf(stderr, "mbsync: %d %d %s\n", m1.status, m2.status, m1.err.c_str());
    for (const char* sub : {"/maildir/INBOX/new", "/maildir/INBOX/cur"})
      for (const auto& e : std::filesystem::directory_iterator(dir + sub)) {
        (void)e;
        ++p.items;
      }
    return p;
  };

  // One untimed run of each first, so that neither meets a cold server (its caches, the
  // mailbox's files in the page cache); then rounds in alternating order.
  (void)ours(0);
  (void)peer(0);
  std::vector<Pair> o, m;
  for (int round = 1; round <= kRounds; ++round) {
    if (round % 2) {
      o.push_back(ours(round));
      m.push_back(peer(round));
    } else {
      m.push_back(peer(round));
      o.push_back(ours(round));
    }
  }
  auto first_of = [](const Pair& p) { return p.first; };
  auto again_of = [](const Pair& p) { return p.again; };
  double of = median(o, first_of), mf = median(m, first_of);
  double oa = median(o, again_of), ma = median(m, again_of);

  std::string version = testing::run_program({"mbsync", "--version"}, {}, 30).out;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  std::printf("peer: %s, IMAPS to the same Dovecot, whole messages into a maildir,"
              " FSync no (no fsync per message), SyncState in the maildir, Sync Pull\n",
              version.c_str());
  std::printf("%d rounds after one untimed run of each, alternating which goes first; medians\n",
              kRounds);
  std::printf("load average %s\n", quillmere::bench::load_average().c_str());
  std::printf("%-28s %12s %12s %8s\n", "", "refresh", "mbsync", "ratio");
  std::printf("%-28s %10.2f s %10.2f s %8.2f   (%llu envelopes; mbsync %zu messages)\n",
              "first refresh", of, mf, of / mf, static_cast<unsigned long long>(o.back().items),
              static_cast<std::size_t>(m.back().items));
  std::printf("%-28s %10.3f s %10.3f s %8.2f   (%llu new)\n", "no-change refresh", oa, ma,
              oa / ma, static_cast<unsigned long long>(o.back().again_items));
  for (std::size_t i = 0; i < o.size(); ++i)
    std::printf("  round %zu: refresh %.2f / %.3f s, mbsync %.2f / %.3f s\n", i + 1, o[i].first,
                o[i].again, m[i].first, m[i].again);
  return 0;
}
