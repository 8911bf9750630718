// Opening a user's store and closing an account: store_open, sign_out, wipe_account and
// set_aside_account.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/log.hpp"
#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "local_data/drive_link.hpp"
#include "local_data/files.hpp"
#include "local_data/local_data.hpp"
#include "store/accounts.hpp"
#include "store/content.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"

namespace quillmere::local_data {

namespace {

using base::SecretBytes;

// The store key from the key file, or nothing when the file cannot be read, cannot be opened
// with this account key or does not hold exactly 32 bytes.
std::optional<SecretBytes> read_store_key(const crypto::UnlockedKey& key, const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  auto opened = crypto::decrypt_and_verify(
      key, crypto::own_decryption_keys(key),
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), {});
  if (!opened) return std::nullopt;
  SecretBytes out(opened->plaintext);
  base::secure_wipe(opened->plaintext.data(), opened->plaintext.size());
  if (out.size() != store::kStoreKeySize) return std::nullopt;
  return out;
}

// A new store key, written encrypted to the account's own public key.
Result<SecretBytes> create_store_key(const crypto::UnlockedKey& key, const fs::path& file) {
  SecretBytes fresh(store::kStoreKeySize);
  base::random_fill(std::span(fresh.data(), fresh.size()));
  std::string pub = QM_TRY(crypto::armored_public_key(key.cert));
  std::string armored = QM_TRY(crypto::encrypt_for_recipients(
      nullptr, fresh.view(), true, {pub}, false, false));
  QM_TRY(write_private_file(file, armored));
  return fresh;
}

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ".set-aside-{seconds}", moved on to the next number while any of the names it would give is
// taken, so that nothing set aside earlier is ever replaced.
std::string set_aside_suffix(const std::vector<fs::path>& files) {
  for (std::uint64_t n = unix_seconds();; ++n) {
    std::string suffix = ".set-aside-" + std::to_string(n);
    bool free = true;
    for (const auto& f : files) {
      fs::path target = f;
      target += suffix;
      if (file_exists(target)) free = false;
    }
    if (free) return suffix;
  }
}

// Moves each existing path to its name followed by the suffix, in order; stops at the first
// failure with the system's text.
Result<void> move_aside(const std::vector<fs::path>& files, const std::string& suffix) {
  for (const auto& f : files) {
    if (!file_exists(f)) continue;
    fs::path target = f;
    target += suffix;
    if (std::rename(f.c_str(), target.c_str()) != 0) return fail(Error::io(errno));
  }
  return {};
}

// The user's store as it lies on disk: the database and its companions, its content
// directory, and the store key file last (so that a move that fails part-way is tried again
// on the next open).
std::vector<fs::path> store_files(const UserPaths& p) {
  return {p.database, wal_path(p.database), shm_path(p.database), content_dir(p.database),
          p.key_file};
}

// Step C: the key, then the store, then the spool, each lock released before the next.
void close_holders(CryptoState& crypto, StoreState& store, SpoolState& spool) {
  crypto.wipe();
  store.close();
  spool.lock().close();
}

// The spool name and its companions; every failure is ignored.
void remove_spool(AppHandle& app, std::string_view username) {
  auto spool = spool_path(app, username);
  if (!spool) return;
  for (const auto& f : {*spool, wal_path(*spool), shm_path(*spool)}) (void)remove_file(f);
}

const DriveLink& drive() { return drive_link(); }

// Removes every set-aside copy of these files (each one's name followed by ".set-aside-" and a
// number, a directory with all it holds); the first failure answers the file system's text.
Result<void> remove_set_aside(const std::vector<fs::path>& files) {
  std::vector<fs::path> copies;
  for (const auto& f : files) {
    const std::string prefix = f.filename().string() + ".set-aside-";
    std::error_code ec;
    for (fs::directory_iterator it(f.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        copies.push_back(it->path());
    }
  }
  for (const auto& c : copies) {
    std::error_code ec;
    fs::remove_all(c, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  return {};
}

}  // namespace

Result<void> store_open(AppHandle& app, CryptoState& crypto, StoreState& store, SpoolState&,
                        HttpClient& net, std::string_view username) {
  auto key_guard = crypto.lock();
  const crypto::UnlockedKey* key = key_guard.get();
  if (!key) return fail(std::string(kLocked));
  UserPaths paths = QM_TRY(user_paths(app, username));

  std::optional<SecretBytes> store_key;
  bool set_aside = false;
  if (file_exists(paths.key_file)) {
    store_key = read_store_key(*key, paths.key_file);
    // This account key cannot open the store: keep the old store under other names and
    // start a new one.
    set_aside = !store_key;
  } else if (file_exists(paths.database)) {
    // Without its key file the database can never be opened again.
    set_aside = true;
  }
  if (set_aside) {
    auto files = store_files(paths);
    std::string suffix = set_aside_suffix(files);
    QM_TRY(move_aside(files, suffix));
    base::log_line("store open: the local copy could not be opened with this key and was set aside as " +
                   suffix);
  }
  if (!store_key) store_key = QM_TRY(create_store_key(*key, paths.key_file));

  store::Connection conn = QM_TRY(store::open(
      paths.database.string(), store_key->view()));
  QM_TRY(store::ensure_own_mailbox(conn));
  // Temporaries of an encryption or decryption that an earlier run did not finish.
  if (auto swept = store::sweep_stale_temporaries(conn); !swept)
    base::log_line("store open: stale temporary files not removed: " + swept.error().chain());
  if (!net.has_cookies()) {
    std::optional<std::string> saved = QM_TRY(store::kv_get(conn, store::kSessionKey));
    if (saved) (void)net.import_cookies(*saved);
  }
  store.replace(std::move(conn));
  base::log_line("store opened");
  return {};
}

Result<void> sign_out(AppHandle& app, CryptoState& crypto, StoreState& store, SpoolState& spool,
                      HttpClient& net) {
  if (drive().detach_now) drive().detach_now(app);
  close_holders(crypto, store, spool);
  QM_TRY(net.clear_cookies());
  (void)app.emit(kLockStateEvent, "true");
  return {};
}

Result<void> wipe_account(AppHandle& app, CryptoState& crypto, StoreState& store,
                          SpoolState& spool, HttpClient& net, std::string_view username,
                          std::optional<bool> revoked) {
  base::log_line(fmt::format("wipe account revoked={}",
                             !revoked ? "None" : *revoked ? "Some(true)" : "Some(false)"));
  Result<void> removed = drive().remove ? drive().remove(app, revoked.value_or(false) ? 2 : 1)
                                        : Result<void>{};
  if (!removed && drive().detach_now) drive().detach_now(app);
  close_holders(crypto, store, spool);
  remove_spool(app, username);
  QM_TRY(net.clear_cookies());

  UserPaths paths = QM_TRY(user_paths(app, username));
  fs::path marker = QM_TRY(trust_marker_path(app, username));
  fs::path blobs = content_dir(paths.database);
  std::error_code ec;
  if (fs::is_directory(blobs, ec)) {
    fs::remove_all(blobs, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  const std::vector<fs::path> files = {paths.database,           paths.key_file,
                                       paths.cached_key,         wal_path(paths.database),
                                       shm_path(paths.database), marker};
  for (const auto& f : files) {
    if (!file_exists(f)) continue;
    if (::unlink(f.c_str()) != 0) return fail(Error::io(errno));
  }
  // The copies set aside earlier (by an open that could not read the key file, or by
  // set_aside_account) hold the same user's data: a wiped device keeps none of it.
  std::vector<fs::path> all = files;
  all.push_back(blobs);
  return remove_set_aside(all);
}

Result<void> set_aside_account(AppHandle& app, CryptoState& crypto, StoreState& store,
                               SpoolState& spool, HttpClient& net, std::string_view username) {
  if (drive().detach_now) drive().detach_now(app);
  close_holders(crypto, store, spool);
  remove_spool(app, username);
  QM_TRY(net.clear_cookies());

  UserPaths paths = QM_TRY(user_paths(app, username));
  fs::path marker = QM_TRY(trust_marker_path(app, username));
  // The content directory goes with the database it belongs to, so that a later wipe of the
  // new store cannot take the set-aside store's large content with it.
  std::vector<fs::path> files = {paths.database,           paths.key_file,
                                 paths.cached_key,         wal_path(paths.database),
                                 shm_path(paths.database), marker,
                                 content_dir(paths.database)};
  return move_aside(files, set_aside_suffix(files));
}

}  // namespace quillmere::local_data
