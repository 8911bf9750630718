// The POP3 client's download against a server that answers with the input: greeting, USER and
// PASS, the listing, and every message it lists.
#include "fuzz/fuzz.hpp"
#include "fuzz/loopback_server.hpp"
#include "mail/pop/client.hpp"

using namespace quillmere;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::LoopbackServer server;
  auto served = server.answer_once(std::string(fuzz::text(data, size)));
  store::ExternalAccountInput account;
  account.protocol = "pop3";
  account.inHost = "127.0.0.1";
  account.inPort = server.port();
  account.inSecurity = "none";
  account.inUsername = "user";
  account.inPassword = base::SecretString("password");
  (void)mail::pop::pop3_download(
      account, [] { return Result<void>{}; },
      [](mail::pop::Pop3Message m) {
        QM_FUZZ_CHECK(m.raw.size() <= mail::pop::kMaxMessageBytes + 2);
        return Result<void>{};
      },
      5000ms);
  served.join();
  return 0;
}
