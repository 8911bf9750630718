// Shared set-up of the sync tests: one user key made once per process, headers sealed to it,
// a real store on disk behind a holder, and the fake service with the sync routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/crypto.hpp"
#include "crypto/state.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "fakes/sync_routes.hpp"
#include "records/sync.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"
#include "support/must.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync::testing {

using test_support::must;

// The user whose client pulls, and the passphrase of the private key.
const crypto::GeneratedKey& user_key();
inline constexpr const char* kUserPassphrase = "pass of the sync user";
crypto::UnlockedKey unlocked_user();
// A key holder with the user unlocked (fresh per call).
std::unique_ptr<crypto::CryptoState> unlocked_state();

// Headers JSON encrypted to the user, armored.
std::string seal(const std::string& headers_json);
// A change with encrypted headers from sender to recipient.
records::DeltaMessage change(const std::string& id, const std::string& mailbox,
                             const std::string& folder, const std::string& subject = "hello",
                             const std::string& received_at = "2026-01-02T03:04:05Z");

// A real store on disk behind a lock, like the application's holder.
class TestStore {
 public:
  TestStore();
  store::Connection& db() { return *conn_; }
  store::WithStore access();
  void close();
  void reopen();
  const std::string& path() const { return path_; }
  void add_account(const std::string& id, int locked = 0);
  std::int64_t count(const std::string& sql);
  std::optional<std::string> text(const std::string& sql);
  std::optional<std::string> kv(const std::string& key);

 private:
  test_support::TempDir dir_;
  std::string path_;
  std::mutex mutex_;
  std::optional<store::Connection> conn_;
};

// A holder that never has a connection (the spool of this client).
WithConnection no_connection();

// The fake service with the feed and operation routes, and an API client pointed at it.
struct Service {
  fakes::FakeService svc{net::testing::test_ca()};
  fakes::SyncRoutes routes{svc};
  std::unique_ptr<net::HttpClient> client;
  Service();
  std::string base() const { return net::testing::service_url(svc, ""); }
};

}  // namespace quillmere::sync::testing
