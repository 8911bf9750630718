// A client process for the crash tests: one pull or push against the fake service, from a
// store on disk, printing the summary. The tests kill it mid-way and run it again.
//
//   sync_child pull|push <store path> <port> <CA file> <key file> <passphrase>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/secret.hpp"
#include "crypto/crypto.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "records/record.hpp"
#include "store/open.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"

using namespace quillmere;

// Performs a single pull or push in its own process and exits, so that a test can kill it at any
// point and start it again on the same store. It opens the store, builds a client whose allowed
// hosts resolve to loopback, and hands both to the sync call. The summary goes to stdout and
// messages to stderr; the exit code is 0 on success, 1 on failure and 2 for wrong usage.
static std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sync_child pull|push store port ca key passphrase\n");
    return 2;
  }
  const std::string mode = argv[1];
  // The key is the same in every run, so a restarted process can open what the killed one left.
  auto db = store::open(argv[2], std::vector<std::uint8_t>(32, 0x42));
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().chain().c_str());
    return 1;
  }
  std::mutex m;
  std::optional<store::Connection> conn = std::move(*db);
  // The lock is held for the whole callback, so uses of the connection never overlap.
  sync::WithConnection with_store = [&](const std::function<void(store::Connection*)>& fn) {
    std::lock_guard g(m);
    fn(conn ? &*conn : nullptr);
  };

  net::HttpClient::TestHooks hooks;
  hooks.ca_pem = slurp(argv[4]);
  // With port 8443 an entry reads host:8443:127.0.0.1. The base URL set below must use the same
  // port for its entry to apply.
  for (auto host : net::ALLOWED_HOSTS)
    hooks.resolve.push_back(std::string(host) + ":" + argv[3] + ":127.0.0.1");
  auto client = net::HttpClient::create_for_tests(std::move(hooks));
  if (!client) return 1;
  auto base = (*client)->set_base("https://" + std::string(net::ALLOWED_HOSTS[0]) + ":" + argv[3]);
  if (!base) return 1;

  if (mode == "pull") {
    crypto::CryptoState crypto_state;
    auto key = crypto::unlock_private_key(slurp(argv[5]), base::SecretString(argv[6]));
    if (!key) return 1;
    crypto_state.replace(std::move(*key));
    // Hands the pull a null connection for the spool, so it runs without one.
    sync::WithConnection no_spool = [](const std::function<void(store::Connection*)>& fn) {
      fn(nullptr);
    };
    auto sum = sync::sync_pull(sync::Holders{crypto_state, with_store, no_spool}, **client);
    if (!sum) {
      std::fprintf(stderr, "pull: %s\n", error_text(sum.error()).c_str());
      return 1;
    }
    std::cout << records::write(*sum) << std::endl;
  } else {
    // The empty last argument means no IMAP delivery.
    auto sum = sync::sync_push(with_store, **client, {});
    if (!sum) {
      std::fprintf(stderr, "push: %s\n", error_text(sum.error()).c_str());
      return 1;
    }
    std::cout << records::write(*sum) << std::endl;
  }
  return 0;
}
