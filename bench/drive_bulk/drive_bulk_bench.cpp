// Bulk copies into the attached drive against a plain folder on the same disk: `cp -a` of 5,000
// small files in 50 folders, and `git clone` of a local repository of 1,000 files. The drive is
// the product's: the attach of the drive control over a SQLCipher store, the real backend and
// the fake service on loopback (folders are made there at once; files are queued in the store's
// outbox, which no interface drains here). Prints, for each, the program's own time in both
// places and their ratio (goal <= 3x), then how long the drive took to hand every file over
// (queued with its content in the store) and its rate (goal >= 100 files/s), and the load.
//
//   bench_drive_bulk [work folder]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/secret.hpp"
#include "crypto/crypto.hpp"
#include "crypto/state.hpp"
#include "drive/control/control.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/model.hpp"
#include "fakes/service_client.hpp"
#include "local_data/local_data.hpp"
#include "net/commands.hpp"
#include "records/drive.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "store/open.hpp"
#include "support/load.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillmere;
using namespace std::chrono_literals;

namespace {

constexpr int kFolders = 50;
constexpr int kPerFolder = 100;
constexpr int kCloneFiles = 1000;

[[noreturn]] void give_up(const std::string& why) {
  std::printf("setup failed: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) give_up(std::string(what) + ": " + r.error().chain());
  return std::move(*r);
}
void need(Result<void> r, const char* what) {
  if (!r) give_up(std::string(what) + ": " + r.error().chain());
}

double timed(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) give_up("command failed: " + cmd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A JSON member of an answer.
std::string member(const std::string& json, std::string_view key) {
  auto v = records::parse_value(json);
  if (!v || !v->find(key) || !v->find(key)->string()) return {};
  return *v->find(key)->string();
}

net::WebResponse send(net::HttpClient& http, const std::string& base, const std::string& method,
                      const std::string& path, std::optional<std::string> body, const std::string& token = {}) {
  net::HttpRequest r{method, base + path, {}, std::move(body)};
  if (!token.empty()) r.headers.emplace_back("X-CSRF-Token", token);
  if (r.body) r.headers.emplace_back("Content-Type", "application/json");
  return need(net::send_same_origin_request(http, r), "request");
}

// The operations queued in the store's outbox (only the drive queues any here: one per file).
std::size_t queued(store::StoreState& store) {
  auto g = store.lock();
  return static_cast<std::size_t>(need(store::outbox_watermark(*g.get()), "outbox").second);
}

// Waits until `want` files are queued, or until no more came for 30 s; answers the seconds since
// `from` and the number queued since `base`.
std::pair<double, std::size_t> handed_over(store::StoreState& store, std::size_t base, std::size_t want,
                                           Clock::time_point from) {
  std::size_t last = 0;
  auto last_change = Clock::now();
  for (;;) {
    std::size_t n = queued(store) - base;
    auto now = Clock::now();
    if (n != last) last = n, last_change = now;
    if (n >= want || now - last_change > 30s)
      return {std::chrono::duration<double>((n >= want ? now : last_change) - from).count(), n};
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-drive-bulk-bench";
  fs::remove_all(work);
  fs::create_directories(work / "home");
  fs::create_directories(work / "plain");

  // The service, a signed-in user and the store, as a sync pass leaves them.
  fakes::FakeService svc(net::testing::test_ca());
  svc.record_bodies(false);
  fakes::ServiceModel model;
  model.attach(svc);
  auto key = need(crypto::generate_user_key("bench <bench@example.org>", base::SecretString("bench pass")), "key");
  model.add_user(fakes::UserSpec{.username = "bench", .public_key = key.publicKeyArmored});
  auto http = net::testing::client_for(svc);
  const std::string base = net::testing::service_url(svc, "");
  need(http->set_base(base), "base");
  (void)send(*http, base, "GET", "/api/auth/csrf-token", std::nullopt);
  (void)send(*http, base, "POST", "/api/auth/request-code", R"({"username":"bench"})");
  auto code = model.sign_in_code("bench");
  if (!code) give_up("no sign-in code");
  auto tokens = send(*http, base, "GET", "/api/auth/csrf-token", std::nullopt).body;
  if (send(*http, base, "POST", "/api/auth/verify", R"({"code":")" + *code + R"(","username":"bench"})",
           member(tokens, "authenticate"))
          .status != 200)
    give_up("sign-in");

  store::StoreState store;
  store::SpoolState spool;
  crypto::CryptoState keys;
  store.replace(need(store::open((work / "user.db").string(), std::vector<std::uint8_t>(32, 7)), "store"));
  keys.replace(need(crypto::unlock_private_key(key.privateKeyArmored, base::SecretString("bench pass")), "unlock"));
  std::string headers = need(crypto::encrypt_for_recipients(nullptr, std::span(reinterpret_cast<const std::uint8_t*>(R"({"name":"Bench"})"), 16),
                                                            false, {key.publicKeyArmored}, false, false),
                             "headers");
  std::string folder = model.add_folder("bench", std::nullopt, headers);
  {
    auto g = store.lock();
    need(g.get()->execute("INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,NULL,?2,?3)", folder,
                          headers, "2026-01-01T00:00:00.000Z"),
         "folder row");
    need(store::kv_set(*g.get(), records::kDriveFolders, "[\"" + folder + "\"]"), "folders");
  }

  drive::control::DriveState drive_state;
  drive::control::Env env;
  env.drive = &drive_state;
  env.store = &store;
  env.spool = &spool;
  env.crypto = &keys;
  env.http = http.get();
  env.emit = [](std::string_view, std::string_view, std::string) {};
  env.home = [&]() -> Result<fs::path> { return work / "home"; };
  env.data_dir = [&]() -> Result<fs::path> { return work / "appdata"; };
  env.log_dir = [&]() -> Result<fs::path> { return work / "logs"; };
  fs::path root = need(drive::control::attach_worker(env, "Work"), "attach");

  // The source: 5,000 files of 200 to 4,000 bytes in 50 folders, and a repository of 1,000.
  fs::path src = work / "src";
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(src / ("d" + std::to_string(d)));
    for (int f = 0; f < kPerFolder; ++f) {
      std::ofstream out(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"));
      std::size_t size = 200 + static_cast<std::size_t>((d * 131 + f * 37) % 3800);
      out << std::string(size, static_cast<char>('a' + (d + f) % 26));
    }
  }
  fs::path repo = work / "repo";
  const std::string git = "git -c user.name=Bench -c user.email=bench@example.org -c init.defaultBranch=main";
  {
    fs::create_directories(repo);
    for (int i = 0; i < kCloneFiles; ++i) {
      fs::path p = repo / ("m" + std::to_string(i % 20)) / ("s" + std::to_string(i) + ".c");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "int f" << i << "(void) { return " << i << "; }\n" << std::string(static_cast<std::size_t>(300 + i % 900), '/') << "\n";
    }
    (void)timed("cd " + q(repo) + " && " + git + " init -q . && " + git + " add . && " + git + " commit -q -m one");
  }
  (void)timed("sync");
  std::string load_before = bench::load_average();

  double cp_plain = timed("cp -a " + q(src) + " " + q(work / "plain" / "copy"));
  auto cp_started = Clock::now();
  double cp_drive = timed("cp -a " + q(src) + " " + q(root / "copy"));
  const std::size_t copied = static_cast<std::size_t>(kFolders * kPerFolder);
  auto [cp_handed, cp_count] = handed_over(store, 0, copied, cp_started);

  double clone_plain = timed(git + " clone -q " + q(repo) + " " + q(work / "plain" / "clone"));
  std::size_t before_clone = queued(store);
  auto clone_started = Clock::now();
  double clone_drive = timed(git + " clone -q " + q(repo) + " " + q(root / "clone"));
  // What git wrote below its folder, files only (its own .git included).
  std::size_t clone_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "plain" / "clone"))
    clone_files += e.is_regular_file();
  auto [clone_handed, clone_count] = handed_over(store, before_clone, clone_files, clone_started);

  std::printf("load average %s before, %s after\n", load_before.c_str(), bench::load_average().c_str());
  std::printf("cp -a of %zu small files in %d folders\n", copied, kFolders);
  std::printf("  plain folder %.2f s, drive %.2f s: ratio %.2f (goal <= 3.00)\n", cp_plain, cp_drive, cp_drive / cp_plain);
  std::printf("  %zu files handed over (queued in the store) %.1f s after the copy began: %.0f files/s (goal >= 100)\n",
              cp_count, cp_handed, cp_handed > 0 ? static_cast<double>(cp_count) / cp_handed : 0.0);
  std::printf("git clone of a local repository of %d files (%zu files with its .git)\n", kCloneFiles, clone_files);
  std::printf("  plain folder %.2f s, drive %.2f s: ratio %.2f (goal <= 3.00)\n", clone_plain, clone_drive,
              clone_drive / clone_plain);
  std::printf("  %zu files handed over %.1f s after the clone began: %.0f files/s (goal >= 100)\n", clone_count,
              clone_handed, clone_handed > 0 ? static_cast<double>(clone_count) / clone_handed : 0.0);

  drive::control::detach(env, false, false);
  fs::remove_all(work);
  return 0;
}
