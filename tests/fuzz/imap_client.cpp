// The IMAP client's session against a server that answers with the input: greeting, login,
// LIST, EXAMINE and the envelope fetch, then one body fetch.
#include "fuzz/fuzz.hpp"
#include "fuzz/loopback_server.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/imap/session.hpp"

using namespace quillmere;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::LoopbackServer server;
  auto served = server.answer_once(std::string(fuzz::text(data, size)));
  mail::imap::StageLimits limits{5000ms, 5000ms, 5000ms, 2000ms, 5000ms};
  auto client = mail::imap::imap_open("127.0.0.1", server.port(), "none", std::nullopt, limits);
  if (client) {
    auto session = mail::imap::imap_authenticate(std::move(*client), "user",
                                                 base::SecretString("password"), limits);
    // Each step as the client's callers take them: the session is given up at its first
    // failure. (A step after the server has closed the connection waits for its limit.)
    if (session && mail::imap::list_mailboxes(*session) &&
        mail::imap::imap_fetch_envelopes(*session, "INBOX", std::nullopt) &&
        mail::imap::fetch_body_by_uid(*session, 1, 5000ms))
      mail::imap::imap_logout(*session, limits);
  }
  served.join();
  return 0;
}
