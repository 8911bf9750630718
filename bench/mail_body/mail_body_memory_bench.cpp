// The peak memory of one large message's download into a fresh store, through the real commands
// against Dovecot on loopback: over POP3 (imap_fetch on a POP3 account), a POP3 refresh that
// downloads it again into the store that has it ("pop3-again"), and over IMAP (the envelope
// refresh first, unmeasured, then imap_fetch_body, whose reply carries the text). One
// message in the mailbox per case, each case in a process of its own (what the allocator keeps
// from one case is not counted in the next); the peak is VmHWM above what the process held before
// the command, against the message's size. Goal: at most 2x.
//
// The cases are the bodies a renderer treats differently: plain 7bit text (left where it stands
// in the source), quoted-printable and Base64 text and ISO-8859-1 text (decoded or converted from
// the source as they are written), an HTML body alone (its text made from it as it is written)
// and one Base64 attachment (decoded beside the source). For IMAP the figure includes the reply,
// the text as a JSON string (its size is printed beside it).
//
//   build/bench/mail_body/mail_body_memory_bench [MiB [pop3|pop3-again|imap [case]]]
//     (default 200, both protocols, every case; needs Dovecot, as the mail tests do)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/test_app.hpp"
#include "crypto/crypto.hpp"
#include "mail/accounts.hpp"
#include "peers/mail_server.hpp"
#include "store/open.hpp"
#include "store/state.hpp"
#include "support/bench_dir.hpp"
#include "support/load.hpp"
#include "support/process_memory.hpp"

using namespace quillmere;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Case {
  const char* name;
  const char* header;  // the header lines after the envelope's, and the blank line
  std::string line;    // repeated up to the size
  const char* tail;    // after the last line
};

std::vector<Case> cases() {
  const std::string b64(76, 'Q');
  return {
      {"text", "\r\n", "A line of ordinary text, as a long report would have it.\r\n", ""},
      {"quoted-printable",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n",
       "Gr=C3=BC=C3=9Fe aus dem Bericht, eine Zeile wie viele andere auch.=\r\n", "\r\n"},
      {"base64-text",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n",
       // "Quarterly figures, as a long report would have them, i.e."
       "UXVhcnRlcmx5IGZpZ3VyZXMsIGFzIGEgbG9uZyByZXBvcnQgd291bGQgaGF2ZSB0aGVtLCBpLmUu\r\n", ""},
      {"latin1",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\n",
       "Gr\xFC\xDF"
       "e aus dem Bericht, eine Zeile wie viele andere auch.\r\n",
       ""},
      {"html", "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
       "<p>A line of <b>ordinary</b> text, as a long report would have it.</p>\r\n", ""},
      {"attachment",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nsee the file\r\n--b\r\nContent-Type: application/"
       "octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
       b64 + "\r\n", "--b--\r\n"},
  };
}

std::string message(const Case& c, std::size_t size) {
  std::string m = "From: Big <big@example.org>\r\nTo: alice@localhost\r\nSubject: big\r\n";
  m += c.header;
  m.reserve(size + c.line.size());
  while (m.size() + c.line.size() + std::string_view(c.tail).size() <= size) m += c.line;
  m += c.tail;
  return m;
}

// One command through the dispatcher, as the window calls it; the reply is looked at where it
// arrives (its size, and the peak up to then), not copied.
struct Called {
  bool ok = false;
  std::string error;
  std::size_t reply_bytes = 0;
};
Called call(commands::testing::TestApp& app, const char* name, const std::string& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Called> got;
  commands::CommandContext ctx{app, "main"};
  commands::dispatch(ctx, name, commands::Payload::json_text(args),
                     commands::ReplySink([&](commands::Reply r) {
                       Called c;
                       c.ok = r.kind == commands::Reply::Kind::Json;
                       c.error = r.error;
                       c.reply_bytes = r.json.size();
                       std::lock_guard lock(mu);
                       got = std::move(c);
                       cv.notify_all();
                     }));
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return got.has_value(); }))
    return {false, "no answer within 10 minutes", 0};
  return *got;
}

enum class Protocol { Pop3, Pop3Again, Imap };
constexpr const char* kProtocolNames[] = {"pop3", "pop3-again", "imap"};
constexpr const char* kProtocolShown[] = {"POP3", "POP3 again", "IMAP"};

// The case in this process: a fresh store, the command, the figures. Exits.
[[noreturn]] void measure(const quillmere::testing::MailServer& server, Protocol protocol,
                          const Case& c, std::size_t size, std::uint32_t uid,
                          const std::string& path) {
  app::bodies::bind_all();
  commands::testing::TestApp app;
  auto store_state = std::make_shared<store::StoreState>();
  app.states().put(commands::HolderKind::Store, store_state);
  auto crypto_state = std::make_shared<crypto::CryptoState>();
  app.states().put(commands::HolderKind::Crypto, crypto_state);
  auto generated = crypto::generate_user_key("Bench <bench@localhost>", base::SecretString("pw"));
  if (!generated) _exit(1);
  auto key = crypto::unlock_private_key(generated->privateKeyArmored, base::SecretString("pw"));
  if (!key) _exit(1);
  crypto_state->replace(std::move(*key));
  const bool imap = protocol == Protocol::Imap;
  auto account = quillmere::testing::account_on(server, "Bench");
  if (!imap) {
    account.protocol = "pop3";
    account.inPort = server.pop3s_port();
  }
  auto db = store::open(path, std::vector<std::uint8_t>(32, 3));
  if (!db || !store::insert_external_account(*db, "bench", account)) _exit(1);
  store_state->replace(std::move(*db));
  if (protocol != Protocol::Pop3) {
    auto listed = call(app, "imap_fetch", R"({"id":"bench"})");
    if (!listed.ok) {
      std::fprintf(stderr, "imap_fetch: %s\n", listed.error.c_str());
      _exit(1);
    }
  }
  test_support::reset_peak_memory();
  const std::size_t before = test_support::process_memory("VmRSS:");
  auto t = std::chrono::steady_clock::now();
  auto r = imap ? call(app, "imap_fetch_body",
                       R"({"id":"ext:bench:INBOX:)" + std::to_string(uid) + R"("})")
                : call(app, "imap_fetch", R"({"id":"bench"})");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  const std::size_t peak = test_support::process_memory("VmHWM:");
  if (!r.ok) {
    std::fprintf(stderr, "%s: %s\n", c.name, r.error.c_str());
    _exit(1);
  }
  const double grew = static_cast<double>(peak - before);
  const double ratio = grew / static_cast<double>(size);
  std::printf("%-10s %-17s %5zu MiB  peak +%5.0f MiB  %.2fx  %5.1f s  reply %4zu MiB  %s\n",
              kProtocolShown[static_cast<int>(protocol)], c.name, size / kMiB, grew / kMiB, ratio,
              seconds, r.reply_bytes / kMiB, ratio <= 2.0 ? "ok" : "MISSED");
  std::fflush(stdout);
  store_state->close();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::stoul(argv[1]) : 200) * kMiB;
  const std::string only_protocol = argc > 2 ? argv[2] : "";
  const std::string only_case = argc > 3 ? argv[3] : "";
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("goal: peak memory of a message's download at most 2.0x its size\n");
  std::fflush(stdout);
  auto server = quillmere::testing::MailServer::start();
  if (!server) {
    std::fprintf(stderr, "Dovecot: %s\n", quillmere::testing::MailServer::last_error().c_str());
    return 1;
  }
  const std::string& user = server->user();
  static bench::BenchDir dir("qm-body-memory");
  const std::string path = dir.file("case.db");
  int failed = 0;
  for (const Case& c : cases()) {
    if (!only_case.empty() && only_case != c.name) continue;
    for (Protocol protocol : {Protocol::Pop3, Protocol::Pop3Again, Protocol::Imap}) {
      if (!only_protocol.empty() && only_protocol != kProtocolNames[static_cast<int>(protocol)])
        continue;
      // The mailbox holds this one message.
      server->doveadm({"expunge", "-u", user, "mailbox", "INBOX", "all"});
      server->seed_inbox(user, {message(c, size)});
      auto fetched = server->doveadm({"fetch", "-u", user, "uid", "mailbox", "INBOX"});
      const auto at = fetched.out.find("uid: ");
      if (fetched.status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "doveadm fetch: %s\n", fetched.err.c_str());
        return 1;
      }
      const auto uid = static_cast<std::uint32_t>(std::stoul(fetched.out.substr(at + 5)));
      const pid_t child = fork();
      if (child == 0) measure(*server, protocol, c, size, uid, path);
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0)
        ++failed;
      std::filesystem::remove(path);
    }
  }
  return failed == 0 ? 0 : 1;
}
