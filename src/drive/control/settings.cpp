// The drive's keys in the store's key/value table and the small readers and writers over them.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "drive/backend/activity.hpp"
#include "drive/control/control.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::control {
namespace {

constexpr std::size_t kQueueCap = 1000;

std::optional<std::string> read_key(store::Connection& db, std::string_view key) {
  auto r = store::kv_get(db, key);
  if (!r) return std::nullopt;
  return *r;
}

// The ids the saved inode table still waits to hear of through a queue key: the local ids it
// holds files under (promotions), the ids it handed a replacement over for (uploads).
std::unordered_set<std::string> waited_for(std::string_view key, const std::string& table) {
  std::unordered_set<std::string> ids;
  auto saved = records::parse_saved_inodes(table);
  if (!saved) return ids;
  if (key == records::kDrivePromotions) {
    for (const auto& [k, n] : saved->map)
      if (k.starts_with("f:local:")) ids.insert(k.substr(2));
  } else {
    for (const auto& [id, n] : saved->uploading) ids.insert(id);
  }
  return ids;
}

// Appends one pair to a queue key once the drive has been set up here (drive_inodes present).
// Beyond kQueueCap pairs the oldest go, first those the saved table does not wait for; a pair
// it waits for goes only while more of them are queued than kQueueCap, so a bulk copy of new
// files taken by the engine late never loses the promotion that keeps a file's number (and
// the content on disk with it). A store that cannot be read or written (its disk full) fails
// and leaves the queue as it was.
template <class List, class Pair>
Result<void> append_pair(store::Connection& db, std::string_view key, Pair pair) {
  auto table = QM_TRY(store::kv_get(db, records::kDriveInodes));
  if (!table) return {};
  auto list = records::read_or_empty<List>(QM_TRY(store::kv_get(db, key)));
  list.push_back(std::move(pair));
  if (list.size() > kQueueCap) {
    const auto waited = waited_for(key, *table);
    auto excess = list.size() - kQueueCap;
    std::erase_if(list, [&](const auto& p) {
      if (excess == 0 || waited.contains(p.first)) return false;
      --excess;
      return true;
    });
    if (list.size() > std::max(kQueueCap, waited.size()))
      list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(std::max(kQueueCap, waited.size())));
  }
  return store::kv_set(db, key, records::write(list));
}

}  // namespace

std::optional<std::string> kv_read(const Env& env, std::string_view key) {
  if (!env.store) return std::nullopt;
  std::optional<std::string> out;
  env.store->with_connection([&](store::Connection* db) {
    if (db) out = read_key(*db, key);
  });
  return out;
}

Result<void> kv_write(const Env& env, std::string_view key, std::string_view value) {
  if (!env.store) return base::fail(std::string(kStoreNotOpen));
  Result<void> out = base::fail(std::string(kStoreNotOpen));
  env.store->with_connection([&](store::Connection* db) {
    if (db) out = store::kv_set(*db, key, value);
  });
  return out;
}

Result<void> record_upload(store::Connection& db, std::string_view file_id, std::uint64_t version) {
  return append_pair<records::IdNumberList>(
      db, records::kDriveUploads,
      std::pair<std::string, std::int64_t>(std::string(file_id), static_cast<std::int64_t>(version)));
}

Result<void> record_promotion(store::Connection& db, std::string_view local_id,
                              std::string_view server_id) {
  if (local_id.size() < 6 || !local_id.starts_with("local:")) return {};
  return append_pair<records::StringPairList>(
      db, records::kDrivePromotions,
      std::pair<std::string, std::string>(std::string(local_id), std::string(server_id)));
}

Result<void> record_upload(store::StoreState& store, std::string_view file_id,
                           std::int64_t version) {
  if (version < 0) return {};
  Result<void> out;
  store.with_connection([&](store::Connection* db) {
    if (db) out = record_upload(*db, file_id, static_cast<std::uint64_t>(version));
  });
  return out;
}

Result<void> record_promotion(store::StoreState& store, std::string_view local_id,
                              std::string_view server_id) {
  Result<void> out;
  store.with_connection([&](store::Connection* db) {
    if (db) out = record_promotion(*db, local_id, server_id);
  });
  return out;
}

std::optional<std::string> promotion_for(store::Connection& db, std::string_view local_id) {
  auto list = records::read_or_empty<records::StringPairList>(read_key(db, records::kDrivePromotions));
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->first == local_id) return it->second;
  return std::nullopt;
}

std::vector<std::string> chosen_folders(store::Connection& db) {
  return records::read_or_empty<std::vector<std::string>>(read_key(db, records::kDriveFolders));
}

std::vector<Activity> load_activity(store::Connection& db) { return backend::load_activity(db); }

void note_activity(store::Connection& db, std::string_view id, std::optional<std::string> name,
                   std::string_view state, std::string_view why) {
  backend::ActivityNote note{std::string(id), std::move(name), std::string(state), std::string(why)};
  backend::note_activities(db, std::span(&note, 1));
}

Result<std::filesystem::path> drive_root_path(const Env& env, std::string_view label) {
  std::filesystem::path home;
  if (env.home) {
    home = QM_TRY(env.home());
  } else {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return base::fail("the home folder is not known (HOME is not set)");
    home = h;
  }
  std::string clean;
  for (char c : label)
    if (c != '\0' && c != '/') clean.push_back(c);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!clean.empty() && blank(clean.back())) clean.pop_back();
  std::size_t b = 0;
  while (b < clean.size() && blank(clean[b])) ++b;
  clean.erase(0, b);
  std::string name = clean.empty() ? env.product : fmt::format("{} ({})", env.product, clean);
  return home / name;
}

void emit_drive_state(const Env& env, bool attached_now) {
  if (env.emit) env.emit("quillmere://drive-state", "", attached_now ? "true" : "false");
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string quit_choice(const Env& env) {
  auto v = kv_read(env, kDriveOnQuit);
  if (v && (*v == "remove" || *v == "keep" || *v == "ask")) return *v;
  return "ask";
}

DriveAuto get_auto(const Env& env) {
  return records::drive_auto_from_settings(kv_read(env, kDriveDetachSleep),
                                           kv_read(env, kDriveIdleHours));
}

Result<void> set_auto(const Env& env, const DriveAuto& a) {
  std::uint32_t h = a.idleHours;
  if (h != 0 && h != 1 && h != 2 && h != 4 && h != 8) return base::fail("Choose 1, 2, 4 or 8 hours.");
  QM_TRY(kv_write(env, kDriveDetachSleep, records::detach_sleep_setting(a)));
  return kv_write(env, kDriveIdleHours, records::idle_hours_setting(a));
}

Result<void> set_quit(const Env& env, std::string_view choice) {
  if (choice != "ask" && choice != "remove" && choice != "keep")
    return base::fail("Choose ask, remove or keep.");
  return kv_write(env, kDriveOnQuit, choice);
}

records::DriveNotice take_notice(const Env& env) {
  records::DriveNotice n;
  auto v = kv_read(env, records::kDriveNotice);
  if (!v || v->empty()) return n;
  (void)kv_write(env, records::kDriveNotice, "");
  n.files = records::read_or_empty<std::vector<OpenFile>>(v);
  return n;
}

}  // namespace quillmere::drive::control
