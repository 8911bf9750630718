// The peak memory of one POP3 fetch of a large message into a fresh store (download, addresses,
// rendering, the rows and the attachment), against the message's size, for a long text body
// and for one large Base64 attachment. The server is a child process on loopback that writes
// the message as it goes, so only the fetch's own memory is counted. Goal: a peak of at most
// 2x the message's size above what the process held before. The download holds at most the
// message and one piece of it as the pieces are joined (1.5x at 64 MiB, less above); a text body
// is left in the source while it is rendered and stored (about 1.1-1.2x at 200-400 MiB), a
// Base64 attachment is held beside it (about 1.75x); the store's writes add little (the content
// is written into room made in its row, the search index takes the start of the body from the
// writer). bench/mail_body measures the other kinds of body, over POP3 and IMAP, with Dovecot.
// Each case runs in a process of its own.
//
//   build/bench/mail_pop/mail_pop_memory_bench [MiB [text|attachment]]   (default 200, both)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "crypto/crypto.hpp"
#include "mail/pop/fetch.hpp"
#include "store/open.hpp"
#include "support/bench_dir.hpp"
#include "support/load.hpp"
#include "support/process_memory.hpp"

using namespace quillmere;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The message, written line by line to the connection; `attachment` makes it one Base64 part.
void serve_message(int fd, std::size_t size, bool attachment) {
  std::string head = "From: Big <big@example.org>\r\nTo: alice@localhost\r\nSubject: big\r\n";
  if (attachment)
    head +=
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nsee the file\r\n--b\r\nContent-Type: application/"
        "octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  else
    head += "\r\n";
  std::string chunk;
  const std::string line = attachment
                               ? std::string(76, 'A') + "\r\n"
                               : "A line of ordinary text, as a long report would have it.\r\n";
  std::size_t sent = head.size();
  send_all(fd, "+OK\r\n" + head);
  while (sent + line.size() + 16 < size) {
    chunk += line;
    sent += line.size();
    if (chunk.size() > 256 * 1024) {
      if (!send_all(fd, chunk)) return;
      chunk.clear();
    }
  }
  chunk += attachment ? "--b--\r\n.\r\n" : ".\r\n";
  send_all(fd, chunk);
}

void serve(int listener, std::size_t size, bool attachment) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) _exit(1);
  send_all(fd, "+OK ready\r\n");
  std::string buf;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c != '\n') {
      buf.push_back(c);
      continue;
    }
    if (buf.starts_with("UIDL"))
      send_all(fd, "+OK\r\n1 big-one\r\n.\r\n");
    else if (buf.starts_with("RETR"))
      serve_message(fd, size, attachment);
    else if (buf.starts_with("QUIT"))
      break;
    else
      send_all(fd, "+OK\r\n");
    buf.clear();
  }
  ::close(fd);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::stoul(argv[1]) : 200) * kMiB;
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("goal: peak memory of a fetch at most 2.0x the message's size\n");
  auto generated = crypto::generate_user_key("Bench <bench@localhost>", base::SecretString("pw"));
  if (!generated) return 1;
  auto key = crypto::unlock_private_key(generated->privateKeyArmored, base::SecretString("pw"));
  if (!key) return 1;
  crypto::CryptoState crypto_state;
  crypto_state.replace(std::move(*key));
  static bench::BenchDir dir("qm-pop-memory");
  const std::string only = argc > 2 ? argv[2] : "";
  std::fflush(stdout);
  for (bool attachment : {false, true}) {
    if (!only.empty() && only != (attachment ? "attachment" : "text")) continue;
    // Each case in a process of its own, so that what the allocator keeps from one case is not
    // counted in the next.
    if (pid_t measured = fork(); measured != 0) {
      int status = 0;
      if (measured < 0 || waitpid(measured, &status, 0) != measured || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0)
        return 1;
      continue;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return 1;
    pid_t server = fork();
    if (server == 0) serve(listener, size, attachment);
    ::close(listener);

    const std::string path = dir.file(attachment ? "attachment.db" : "text.db");
    auto db = store::open(path, std::vector<std::uint8_t>(32, 7));
    if (!db) return 1;
    store::WithStore with_store = [&](const auto& fn) -> Result<void> { return fn(*db); };
    store::ExternalAccountInput a;
    a.label = "Bench";
    a.email = "alice@localhost";
    a.protocol = "pop3";
    a.inHost = "127.0.0.1";
    a.inPort = ntohs(addr.sin_port);
    a.inSecurity = "none";
    a.inUsername = "alice";
    a.inPassword = base::SecretString("secret");

    test_support::reset_peak_memory();
    const std::size_t before = test_support::process_memory("VmRSS:");
    auto t = std::chrono::steady_clock::now();
    auto n = mail::pop::pop3_fetch_account(crypto_state, with_store,
                                           "00000000000000000000000000000001", a);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const std::size_t peak = test_support::process_memory("VmHWM:");
    waitpid(server, nullptr, 0);
    if (!n) {
      std::fprintf(stderr, "fetch: %s\n", n.error().chain().c_str());
      return 1;
    }
    const double ratio = static_cast<double>(peak - before) / static_cast<double>(size);
    std::printf("%-22s %5zu MiB  peak +%6.0f MiB  %.2fx  %.1f s  %s\n",
                attachment ? "one Base64 attachment" : "a long text body", size / kMiB,
                static_cast<double>(peak - before) / kMiB, ratio, seconds,
                ratio <= 2.0 ? "ok" : "MISSED");
    std::fflush(stdout);
    db->close();
    _exit(0);
  }
  return 0;
}
