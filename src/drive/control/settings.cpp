// The drive's keys in the store's key/value table and the small readers and writers over them.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "drive/control/control.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::control {
namespace {

constexpr std::size_t kQueueCap = 1000;
constexpr std::size_t kActivityCap = 200;

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::optional<std::string> read_key(store::Connection& db, std::string_view key) {
  auto r = store::kv_get(db, key);
  if (!r) return std::nullopt;
  return *r;
}

// Appends one pair to a queue key once the drive has been set up here (drive_inodes present).
template <class List, class Pair>
void append_pair(store::Connection& db, std::string_view key, Pair pair) {
  if (!read_key(db, records::kDriveInodes)) return;
  auto list = records::read_or_empty<List>(read_key(db, key));
  list.push_back(std::move(pair));
  if (list.size() > kQueueCap) list.erase(list.begin(), list.end() - kQueueCap);
  (void)store::kv_set(db, key, records::write(list));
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

void record_upload(store::Connection& db, std::string_view file_id, std::uint64_t version) {
  append_pair<records::IdNumberList>(
      db, records::kDriveUploads,
      std::pair<std::string, std::int64_t>(std::string(file_id), static_cast<std::int64_t>(version)));
}

void record_promotion(store::Connection& db, std::string_view local_id, std::string_view server_id) {
  if (local_id.size() < 6 || !local_id.starts_with("local:")) return;
  append_pair<records::StringPairList>(
      db, records::kDrivePromotions,
      std::pair<std::string, std::string>(std::string(local_id), std::string(server_id)));
}

void record_upload(store::StoreState& store, std::string_view file_id, std::int64_t version) {
  if (version < 0) return;
  store.with_connection([&](store::Connection* db) {
    if (db) record_upload(*db, file_id, static_cast<std::uint64_t>(version));
  });
}

void record_promotion(store::StoreState& store, std::string_view local_id, std::string_view server_id) {
  store.with_connection([&](store::Connection* db) {
    if (db) record_promotion(*db, local_id, server_id);
  });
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

std::vector<Activity> load_activity(store::Connection& db) {
  return records::read_or_empty<std::vector<Activity>>(read_key(db, records::kDriveActivity));
}

void note_activity(store::Connection& db, std::string_view id, std::optional<std::string> name,
                   std::string_view state, std::string_view why) {
  auto list = load_activity(db);
  std::optional<std::string> old_name;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      old_name = it->name;
      list.erase(it);
      break;
    }
  }
  if (!name && !old_name) return;
  list.insert(list.begin(), Activity{std::string(id), name ? *name : *old_name, std::string(state),
                                     std::string(why), now_text()});
  if (list.size() > kActivityCap) list.resize(kActivityCap);
  (void)store::kv_set(db, records::kDriveActivity, records::write(list));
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
