/*
 * Builds what the sync tests share: a user key, header blobs encrypted to its public half, and a
 * store on disk reached through a mutex. seal() and unlocked_user() both start from user_key(), so
 * headers made by change() open under the state from unlocked_state(). A key that cannot be made
 * or unlocked, or a missing client, aborts the process.
 */
#include "fixture.hpp"

#include <cstdlib>

#include "base/secret.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"

namespace quillmere::sync::testing {
namespace {

std::vector<std::uint8_t> store_key() { return std::vector<std::uint8_t>(32, 0x42); }

}  // namespace

// The function-local static is initialised by the first caller, even when threads race, so blobs
// sealed anywhere in the process fit the same private key.
const crypto::GeneratedKey& user_key() {
  static const crypto::GeneratedKey k = [] {
    auto g = crypto::generate_user_key("sync user <sync@example.org>",
                                       base::SecretString(kUserPassphrase));
    if (!g) std::abort();
    return std::move(*g);
  }();
  return k;
}

crypto::UnlockedKey unlocked_user() {
  auto k = crypto::unlock_private_key(user_key().privateKeyArmored,
                                      base::SecretString(kUserPassphrase));
  if (!k) std::abort();
  return std::move(*k);
}

std::unique_ptr<crypto::CryptoState> unlocked_state() {
  auto s = std::make_unique<crypto::CryptoState>();
  s->replace(unlocked_user());
  return s;
}

std::string seal(const std::string& headers_json) {
  // The span only borrows the bytes of headers_json, which outlives the call below.
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(headers_json.data()),
                        headers_json.size());
  return must(crypto::encrypt_for_recipients(nullptr, data, false, {user_key().publicKeyArmored},
                                             false, false));
}

records::DeltaMessage change(const std::string& id, const std::string& mailbox,
                             const std::string& folder, const std::string& subject,
                             const std::string& received_at) {
  records::DeltaMessage m;
  m.id = id;
  m.mailboxId = mailbox;
  m.folder = folder;
  m.receivedAt = received_at;
  // The subject is spliced in without escaping, so callers pass text free of quotes and
  // backslashes.
  m.headersBlob = seal(R"({"from":[{"email":"ann@example.org","name":"Ann"}],)"
                       R"("to":[{"email":"sync@example.org"}],"subject":")" +
                       subject + "\"}");
  return m;
}

// The mutex and the empty connection are initialised before the body runs, so reopen() can use
// both.
TestStore::TestStore() : path_(dir_.file("user.db")) { reopen(); }

void TestStore::reopen() {
  std::lock_guard g(mutex_);
  conn_ = must(store::open(path_, store_key()));
  must(store::ensure_own_mailbox(*conn_));
}

void TestStore::close() {
  std::lock_guard g(mutex_);
  conn_.reset();
}

store::WithStore TestStore::access() {
  // The returned function captures this, so the TestStore must outlive it. The lock is held while
  // fn runs and is not recursive: fn must not call access()'s function, close() or reopen() on the
  // same store.
  return [this](const std::function<Result<void>(store::Connection&)>& fn) -> Result<void> {
    std::lock_guard g(mutex_);
    if (!conn_) return fail(std::string(store::kStoreNotOpen));
    return fn(*conn_);
  };
}

void TestStore::add_account(const std::string& id, int locked) {
  must(db().execute("INSERT INTO accounts(id,label,address,kind,locked) VALUES(?1,?1,?1,'quillmere',?2)",
                    id, locked));
}

std::int64_t TestStore::count(const std::string& sql) { return must(db().query_int64(sql)); }

std::optional<std::string> TestStore::text(const std::string& sql) {
  // No row and a NULL in the first column both end as nullopt.
  auto v = must(db().query_optional(sql, [](store::Statement& s) { return s.opt_text(0); }));
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> TestStore::kv(const std::string& key) {
  auto v = must(db().query_optional("SELECT value FROM kv WHERE key=?1",
                                    [](store::Statement& s) { return s.text(0); }, key));
  return v;
}

WithConnection no_connection() {
  // The callback still runs, once, with a null pointer.
  return [](const std::function<void(store::Connection*)>& fn) { fn(nullptr); };
}

Service::Service() : client(net::testing::client_for(svc)) {
  if (!client) std::abort();
  must(client->set_base(base()));
}

}  // namespace quillmere::sync::testing
