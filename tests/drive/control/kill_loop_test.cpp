// The process serving the drive killed at random moments while a program saves files and makes
// folders in it: after each attach that follows, every save whose last call returned is in the
// store with its queued operation, no file the program did not delete is gone from disk, and
// every folder it made is on the service once, in the store, with its file still in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "drive/drive_user.hpp"
#include "drive_fixture.hpp"
#include "crypto/crypto.hpp"
#include "fakes/model.hpp"
#include "fakes/model_impl.hpp"
#include "fakes/service_client.hpp"
#include "net/url.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"
#include "records/json.hpp"
#include "service_model/user_client.hpp"
#include "support/must.hpp"
#include "support/probe_client.hpp"
#include "support/wait.hpp"

namespace quillmere::drive::control {
namespace {

using namespace mounted;
using testing::CommandProbe;
using test::kUserPass;
using test::user_key;

constexpr const char* kFolderHeaders = R"({"name":"Saves"})";
constexpr int kFiles = 4;
constexpr int kRounds = 50;
constexpr auto kBudget = 420s;  // the rounds stop early on a machine this slow

std::string q(std::string_view s) { return CommandProbe::quote(s); }

std::string name_of(int i) { return "f" + std::to_string(i) + ".txt"; }

// One save of the program: true once its last call returned success.
bool save(const fs::path& root, int i, const std::string& text, bool through_temp, const std::string& temp) {
  fs::path target = root / name_of(i);
  fs::path path = through_temp ? root / temp : target;
  // The drive holds a file for the moment it hands it over; a program is told EBUSY and tries
  // again, as editors do.
  int fd = -1;
  for (int tries = 0; tries < 200; ++tries) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EBUSY) break;
    std::this_thread::sleep_for(20ms);
  }
  if (fd < 0) return false;
  bool ok = base::write_all(fd, text);
  if (::close(fd) != 0 || !ok) return false;
  return !through_temp || ::rename(path.c_str(), target.c_str()) == 0;
}

// A file's bytes as a program reads them: like the program's saves, it tries again while the
// drive holds the file for its hand-over. Nothing when it cannot be read.
std::optional<std::string> read_back(const fs::path& path) {
  int fd = -1;
  test_support::wait_for(
      [&] {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 || errno != EBUSY;
      },
      30s);
  if (fd < 0) return std::nullopt;
  base::Fd held(fd);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Killed {
  fakes::FakeService svc{net::testing::test_ca()};
  fakes::ServiceModel model;
  std::string saves;                                      // the drive's folder, on the service
  fs::path home;
  std::map<std::string, std::string> env;
  std::unique_ptr<CommandProbe> probe;
  crypto::UnlockedKey unlocked = test::unlocked_user();

  Killed() {
    std::string tmpl = (fs::temp_directory_path() / "qm-kill-loop-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    fs::path ca = home / "ca.pem";
    std::ofstream(ca) << net::testing::test_ca().ca_pem;
    env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())}, {"QM_TEST_CA", ca.string()}};
    model.attach(svc);
    model.add_user(fakes::UserSpec{.username = "kit", .public_key = user_key().publicKeyArmored});
    saves = model.add_folder("kit", std::nullopt, test::seal(kFolderHeaders));
    // The drive log of every round, for a failure's message.
    fs::create_directories(home / "state" / "com.quillmere.desktop" / "logs");
    std::ofstream(home / "state" / "com.quillmere.desktop" / "logs" / "drive-debug") << "";
  }
  std::string drive_log() { return mounted::slurp(home / "state" / "com.quillmere.desktop" / "logs" / "drive.log"); }
  // A request through the probe's own client, as the interface sends it; answers its status
  // and body.
  std::optional<std::pair<int, std::string>> request(const std::string& method, const std::string& path,
                                     const std::string& body, const std::string& token) {
    std::string req = "{\"method\":" + q(method) + ",\"url\":" + q(std::string(net::DEFAULT_BASE) + path) +
                      ",\"headers\":[[\"Content-Type\",\"application/json\"]" +
                      (token.empty() ? std::string() : ",[\"X-CSRF-Token\"," + q(token) + "]") + "]" +
                      (body.empty() ? std::string() : ",\"body\":" + q(body)) + "}";
    auto a = probe->call("http_request", "{\"req\":" + req + "}");
    if (!a.starts_with("ok:")) return std::nullopt;
    auto v = must(records::parse_value(a.substr(3)));
    const auto* answer = v.find("body");
    const auto* status = v.find("status");
    const auto* code = status ? std::get_if<std::uint64_t>(&status->v) : nullptr;
    if (answer == nullptr || answer->string() == nullptr || code == nullptr) return std::nullopt;
    return std::pair{static_cast<int>(*code), *answer->string()};
  }
  // Signs the probe in, unless the session it keeps from an earlier round still holds. Each
  // round is a new sign-in to the service, which takes only so many a while: the rounds come
  // as if far apart.
  bool sign_in() {
    if (auto me = request("GET", "/api/auth/me", "", ""); me && me->first == 200) return true;
    model.edit([](fakes::ServiceModel::Impl& m) { m.code_requests.clear(); });
    if (!request("GET", "/api/auth/csrf-token", "", "") ||
        !request("POST", "/api/auth/request-code", R"({"username":"kit"})", ""))
      return false;
    auto code = model.sign_in_code("kit");
    if (!code) return false;
    auto tokens = request("GET", "/api/auth/csrf-token", "", "");
    if (!tokens) return false;
    auto verified = request("POST", "/api/auth/verify", R"({"code":")" + *code + R"(","username":"kit"})",
                            service_model::test::member(tokens->second, "authenticate"));
    return verified && verified->first == 200;
  }
  // The live folders under the drive's folder by name: the service's (with their count) and
  // the store's.
  std::map<std::string, int> service_folders() {
    std::vector<fakes::model::FolderRow> folders;
    model.edit([&](fakes::ServiceModel::Impl& m) { folders = m.st.folders; });
    std::map<std::string, int> out;
    for (const auto& f : folders) {
      if (f.trashed || f.parentId != saves) continue;
      auto h = crypto::decrypt_text(unlocked, f.headersBlob);
      if (!h) continue;
      auto name = must(records::parse_value(*h)).find("name");
      if (name && name->string()) ++out[*name->string()];
    }
    return out;
  }
  std::set<std::string> stored_folders() {
    std::set<std::string> out;
    auto a = probe->call("store_list_file_folders");
    if (!a.starts_with("ok:")) return out;
    auto v = must(records::parse_value(a.substr(3)));
    for (const auto& row : *v.array()) {
      const auto* p = row.find("parentId");
      const auto* name = row.find("name");
      if (p && p->string() && *p->string() == saves && name && name->string()) out.insert(*name->string());
    }
    return out;
  }
  ~Killed() {
    if (probe) probe->stop();
    for (const auto& m : platform::cloudfiles::mounts_of_ours(home)) platform::cloudfiles::release_stale_mount(m);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // A new process with the same home, unlocked, its store open and the drive attached.
  std::string attach() {
    probe = std::make_unique<CommandProbe>(CommandProbe::Options{.env = env, .home = home});
    auto& p = *probe;
    if (!p.call("crypto_unlock", "{\"blob\":" + q(user_key().privateKeyArmored) + ",\"passphrase\":" + q(kUserPass) + "}")
             .starts_with("ok:"))
      return "unlock failed";
    if (p.call("store_open", R"({"username":"kit"})") != "ok:null") return "store_open failed";
    if (!sign_in()) return "sign-in failed";
    return p.call("drive_attach", R"({"label":"Work"})");
  }
  // The stored content of each live file of the drive's folder with a queued operation, by name.
  std::map<std::string, std::vector<std::string>> stored() {
    std::map<std::string, std::vector<std::string>> out;
    auto files = probe->call("store_list_files", R"({"trashed":false})");
    auto outbox = probe->call("store_list_outbox");
    if (!files.starts_with("ok:") || !outbox.starts_with("ok:")) return out;
    auto rows = must(records::parse_value(files.substr(3)));
    auto ops = must(records::parse_value(outbox.substr(3)));
    for (const auto& row : *std::get_if<records::Value::Array>(&rows.v)) {
      const auto* id = row.find("id")->string();
      const auto* name = row.find("name") ? row.find("name")->string() : nullptr;
      if (!id || !name) continue;
      bool queued = false;
      for (const auto& op : *std::get_if<records::Value::Array>(&ops.v))
        if (op.find("payloadJson")->string()->find(q(*id)) != std::string::npos) queued = true;
      auto c = probe->call("store_file_content_b64", "{\"id\":" + q(*id) + "}");
      if (!queued || !c.starts_with("ok:\"")) {
        out[*name].push_back("<not queued or no content>");
        continue;
      }
      auto sealed = must(base::base64_decode(c.substr(4, c.size() - 5)));
      auto plain = crypto::decrypt_bytes(unlocked, sealed);
      out[*name].push_back(plain ? std::string(plain->begin(), plain->end()) : "<undecryptable>");
    }
    return out;
  }
};

TEST(DriveKillLoop, EverySaveWhoseCloseReturnedOutlivesAKilledDrive) {
  QM_NEEDS_FUSE();
  Killed run;
  {
    run.probe = std::make_unique<CommandProbe>(CommandProbe::Options{.env = run.env, .home = run.home});
    auto& p = *run.probe;
    ASSERT_TRUE(p.call("crypto_unlock", "{\"blob\":" + q(user_key().privateKeyArmored) + ",\"passphrase\":" + q(kUserPass) + "}")
                    .starts_with("ok:"));
    ASSERT_EQ(p.call("store_open", R"({"username":"kit"})"), "ok:null");
    std::string headers = test::seal(kFolderHeaders);
    ASSERT_EQ(p.call("store_upsert_file_folder", "{\"id\":" + q(run.saves) + ",\"parentId\":null,\"headersBlob\":" +
                                                     q(headers) + ",\"createdAt\":\"2026-01-01T00:00:00.000Z\"}"),
              "ok:null");
    ASSERT_EQ(p.call("drive_set_folders", "{\"ids\":[" + q(run.saves) + "]}"), "ok:null");
    p.stop();
    run.probe.reset();
  }

  std::mt19937 rng(std::random_device{}());
  std::map<int, std::string> recorded;  // the last save of each file whose last call returned
  std::optional<int> torn;              // the file whose save the kill cut short
  // The folders the program made, with the file written in each once its close returned.
  std::map<std::string, std::optional<std::string>> dirs;
  // A slow answer to a folder creation: the service has made the folder while the kill may
  // still come before the drive records it.
  run.model.inject(fakes::Fault{.method = "POST", .path = "/api/folders", .delay = 300ms});
  const fs::path root = run.home / "Quillmere (Work)";
  const auto started = std::chrono::steady_clock::now();
  int rounds = 0, losses = 0, saves_recorded = 0;
  std::string last_problem;
  // Every recorded save, and the torn file as the kill left it on disk, reaches the store with
  // its queued operation; the next rounds check from what is there now, whatever the answer.
  auto every_save_in_store = [&] {
    std::map<int, std::string> want = recorded;
    if (torn) want[*torn] = read_back(root / name_of(*torn)).value_or("<unreadable>");
    bool in_store = eventually(
        [&] {
          auto s = run.stored();
          for (auto& [i, text] : want) {
            auto it = s.find(name_of(i));
            if (it == s.end() || it->second.size() != 1 || it->second[0] != text) return false;
          }
          return true;
        },
        60s);
    recorded = std::move(want);
    torn.reset();
    return in_store;
  };
  // Every folder the program made reaches the service once and the store, and keeps its file.
  std::string folder_problem;
  auto every_folder_once = [&] {
    bool there = eventually(
        [&] {
          auto on_service = run.service_folders();
          auto in_store = run.stored_folders();
          for (auto& [name, text] : dirs) {
            if (on_service[name] != 1 || !in_store.contains(name)) return false;
            if (text && read_back(root / name / "in.txt") != *text) return false;
          }
          return true;
        },
        60s);
    folder_problem.clear();
    auto on_service = run.service_folders();
    auto in_store = run.stored_folders();
    for (auto& [name, n] : on_service)
      if (n != 1) folder_problem += " " + name + " is on the service " + std::to_string(n) + " times;";
    for (auto& [name, text] : dirs) {
      if (!on_service.contains(name)) folder_problem += " " + name + " is not on the service;";
      if (!in_store.contains(name)) folder_problem += " " + name + " is not in the store;";
    }
    for (auto& [name, text] : dirs)
      if (text && read_back(root / name / "in.txt") != *text)
        folder_problem += " " + name + "/in.txt reads \"" +
                          read_back(root / name / "in.txt").value_or("<unreadable>") + "\", not as written;";
    return there && folder_problem.empty();
  };
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() - started < kBudget; ++round) {
    auto attached = run.attach();
    if (attached != "ok:" + q(root.string())) {
      struct ::stat st {};
      int stat_error = ::stat(root.c_str(), &st) == 0 ? 0 : errno;
      FAIL() << "round " << round << ": " << attached << "; the folder answers " << std::strerror(stat_error)
             << "; mounts: " << ::testing::PrintToString(platform::cloudfiles::mounts_of_ours(run.home));
    }

    // What the last round's program saved is on disk and, once handed over, in the store.
    for (auto& [i, text] : recorded) {
      if (torn == i) continue;
      std::string disk = read_back(root / name_of(i)).value_or("<unreadable>");
      if (disk != text) {
        ++losses;
        last_problem = "round " + std::to_string(round) + ": " + name_of(i) + " on disk is not its last save";
      }
    }
    if (!every_save_in_store()) {
      ++losses;
      last_problem = "round " + std::to_string(round) + ": a save is not in the store with its queued operation";
    }
    if (!every_folder_once()) {
      ++losses;
      last_problem = "round " + std::to_string(round) + ": a folder is not on the service once with its file:" +
                     folder_problem;
    }

    // The program saves; the drive's process is killed at a random moment.
    std::atomic<bool> stop{false};
    std::mutex m;
    std::optional<int> busy;
    std::thread writer([&, round] {
      std::mt19937 wr(static_cast<unsigned>(round) * 7919u + 1);
      for (int k = 0; !stop; ++k) {
        int i = static_cast<int>(wr() % kFiles);
        std::string text = "round " + std::to_string(round) + " save " + std::to_string(k) + "\n";
        text += std::string(wr() % 20000, static_cast<char>('a' + k % 26));
        bool temp = wr() % 3 == 0;
        if (wr() % 4 == 0) {
          // A few folders at once, each with a file, as a checkout makes them.
          for (int j = 0; j < 3 && !stop; ++j) {
            std::string name = "g" + std::to_string(round) + "-" + std::to_string(k) + "-" + std::to_string(j);
            if (::mkdir((root / name).c_str(), 0755) != 0) break;
            {
              // Made: it must reach the service whatever comes next.
              std::lock_guard l(m);
              dirs[name] = std::nullopt;
            }
            std::string inside = "in " + name + "\n";
            int fd = ::open((root / name / "in.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && base::write_all(fd, inside);
            if (fd < 0 || ::close(fd) != 0 || !ok) break;
            std::lock_guard l(m);
            dirs[name] = inside;
          }
          continue;
        }
        {
          std::lock_guard l(m);
          busy = i;
        }
        bool ok = save(root, i, text, temp, name_of(i) + "." + std::to_string(round) + "-" + std::to_string(k));
        std::lock_guard l(m);
        busy.reset();
        if (!ok) {
          // The kill struck this save: only the program's own partial write is at stake.
          torn = i;
          return;
        }
        recorded[i] = text;
        ++saves_recorded;
        if (wr() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(wr() % 2500));
        else std::this_thread::sleep_for(std::chrono::milliseconds(wr() % 300));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 3500));
    run.probe->kill_now();
    stop = true;
    writer.join();
    {
      std::lock_guard l(m);
      if (busy) torn = busy;
    }
    run.probe.reset();
    platform::cloudfiles::release_stale_mount(root);
    ++rounds;
  }
  // The last round's saves, checked once more.
  ASSERT_EQ(run.attach(), "ok:" + q(root.string()));
  if (!every_save_in_store()) ++losses;
  if (!every_folder_once()) {
    ++losses;
    last_problem = "at the end: a folder is not on the service once with its file:" + folder_problem;
  }
  std::printf("kill loop: %d rounds, %d saves recorded, %zu folders made, %d losses in %llds\n", rounds,
              saves_recorded, dirs.size(), losses,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_EQ(losses, 0) << last_problem;
  if (losses != 0) std::printf("drive log:\n%s\n", run.drive_log().c_str());
  EXPECT_GE(rounds, 20);
}

}  // namespace
}  // namespace quillmere::drive::control
