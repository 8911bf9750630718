// The drive commands through command-probe, the application's real command surface: their
// answers and error texts with no store, with a store and no drive, and with a drive mounted
// in the probe's home; the key lock suspending the drive for the resume, and sign-out
// detaching it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crypto/crypto.hpp"
#include "drive/drive_user.hpp"
#include "fakes/service_client.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"
#include "support/fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/probe_client.hpp"
#include "support/wait.hpp"

namespace quillmere::drive::control {
namespace {

namespace fs = std::filesystem;
using testing::CommandProbe;
using test::kUserPass;
using test::user_key;
using namespace std::chrono_literals;


std::string q(std::string_view s) { return CommandProbe::quote(s); }

using test_support::eventually;

std::string status(bool attached, const std::string& mountpoint, bool warned, bool left) {
  return std::string("ok:{\"supported\":true,\"attached\":") + (attached ? "true" : "false") +
         ",\"mountpoint\":" + (attached ? q(mountpoint) : "null") + ",\"warned\":" + (warned ? "true" : "false") +
         ",\"copiesOnDisk\":true,\"leftOnDisk\":" + (left ? "true" : "false") + "}";
}

int drive_states(CommandProbe& p, const char* payload) {
  int n = 0;
  for (auto& [e, v] : p.events())
    if (e == "quillmere://drive-state" && v == payload) ++n;
  return n;
}

// The window the first event of this name and payload was sent to ("" for every window).
std::optional<std::string> window_of(CommandProbe& p, std::string_view event, std::string_view payload) {
  auto events = p.events();
  auto windows = p.event_windows();
  for (std::size_t i = 0; i < events.size() && i < windows.size(); ++i)
    if (events[i].first == event && events[i].second == payload) return windows[i];
  return std::nullopt;
}

std::string unlock(CommandProbe& p) {
  return p.call("crypto_unlock", "{\"blob\":" + q(user_key().privateKeyArmored) + ",\"passphrase\":" + q(kUserPass) + "}");
}

// The probe talks only to a fake service on loopback (the drive's quota look-ups and folder
// creation find nothing there).
struct Probe {
  fakes::FakeService svc{net::testing::test_ca()};
  CommandProbe home;
  std::unique_ptr<CommandProbe> p;
  Probe() {
    fs::path ca = home.home() / "ca.pem";
    std::ofstream(ca) << net::testing::test_ca().ca_pem;
    p = std::make_unique<CommandProbe>(CommandProbe::Options{
        .env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())}, {"QM_TEST_CA", ca.string()}}});
  }
  ~Probe() {
    if (p) p->stop();
    for (const auto& m : platform::cloudfiles::mounts_of_ours(p->home())) platform::cloudfiles::release_stale_mount(m);
  }
  std::string unlock() { return control::unlock(*p); }
};

TEST(DriveCommands, AnswersWithoutAStoreAndSettingsWithOne) {
  Probe pr;
  auto& p = *pr.p;
  struct Case {
    const char* cmd;
    const char* args;
    std::string answer;
  };
  const std::vector<Case> closed = {
      {"drive_status", "{}", status(false, "", false, false)},
      {"drive_activity", "{}", "err:store not open"},
      {"drive_activity_update", R"({"updates":[{"id":"a","state":"sent"}]})", "err:store not open"},
      {"drive_activity_clear", "{}", "err:store not open"},
      {"drive_get_folders", "{}", "err:store not open"},
      {"drive_set_folders", R"({"ids":["x"]})", "err:store not open"},
      {"drive_set_warned", "{}", "err:store not open"},
      {"drive_get_auto", "{}", R"(ok:{"sleep":false,"idleHours":0})"},
      {"drive_set_auto", R"({"auto":{"sleep":false,"idleHours":2}})", "err:store not open"},
      {"drive_set_auto", R"({"auto":{"idleHours":2}})",
       "err:invalid args `auto` for command `drive_set_auto`: missing field `sleep`"},
      {"drive_get_quit", "{}", R"(ok:"ask")"},
      {"drive_set_quit", R"({"choice":"keep"})", "err:store not open"},
      {"drive_take_notice", "{}", R"(ok:{"files":[]})"},
      {"drive_open_files", "{}", "ok:[]"},
      {"drive_unsent", "{}", "err:store not open"},
      {"drive_detach", "{}", "ok:null"},
      {"drive_remove", "{}", "err:store not open"},
      {"drive_resume", "{}", "ok:null"},
      {"drive_home_folder", "{}", "ok:null"},
      {"drive_attach", R"({"label":"Work"})", "err:Unlock Quillmere first."},
  };
  for (const auto& c : closed) EXPECT_EQ(p.call(c.cmd, c.args), c.answer) << c.cmd;
  EXPECT_EQ(drive_states(p, "false"), 0);

  ASSERT_TRUE(pr.unlock().starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", R"({"username":"dee"})"), "ok:null");
  const std::vector<Case> open = {
      {"drive_set_auto", R"({"auto":{"sleep":true,"idleHours":3}})", "err:Choose 1, 2, 4 or 8 hours."},
      {"drive_get_auto", "{}", R"(ok:{"sleep":false,"idleHours":0})"},
      {"drive_set_auto", R"({"auto":{"sleep":true,"idleHours":4}})", "ok:null"},
      {"drive_get_auto", "{}", R"(ok:{"sleep":true,"idleHours":4})"},
      {"drive_set_auto", R"({"auto":{"sleep":false,"idleHours":0}})", "ok:null"},
      {"drive_get_auto", "{}", R"(ok:{"sleep":false,"idleHours":0})"},
      {"drive_set_quit", R"({"choice":"Ask"})", "err:Choose ask, remove or keep."},
      {"drive_set_quit", R"({"choice":"keep"})", "ok:null"},
      {"drive_get_quit", "{}", R"(ok:"keep")"},
      {"drive_set_warned", "{}", "ok:null"},
      {"drive_status", "{}", status(false, "", true, false)},
      {"drive_activity_update", R"({"updates":[{"id":"nobody","state":"sent"}]})", "ok:null"},
      {"drive_activity", "{}", "ok:[]"},
      {"drive_activity_clear", "{}", "ok:null"},
      {"drive_set_folders", R"({"ids":["f1","f2"]})", "ok:null"},
      {"drive_get_folders", "{}", R"(ok:["f1","f2"])"},
      {"drive_unsent", "{}", R"(ok:{"files":[],"pending":0})"},
      {"drive_remove", "{}", "ok:null"},
  };
  for (const auto& c : open) EXPECT_EQ(p.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
  // Once the drive is set up here, a new version of a file and a local file's content taking
  // its server id are kept for the drive's next rebuild.
  ASSERT_EQ(p.call("store_set_file_version", R"({"id":"f1","version":2})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"drive_uploads"})"), "ok:null");
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"drive_inodes","value":"{}"})"), "ok:null");
  for (const char* id : {"f1", "local:1", "s1"})
    ASSERT_EQ(p.call("store_upsert_file", std::string("{\"id\":\"") + id +
                                              R"(","parentId":null,"headersBlob":"h","sizeBytes":2,"createdAt":"1"})"),
              "ok:null");
  ASSERT_EQ(p.call("store_set_file_version", R"({"id":"f1","version":3})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"drive_uploads"})"), R"(ok:"[[\"f1\",3]]")");
  // A save sent for the application's windows sets the version but is none of the drive's.
  ASSERT_EQ(p.call("store_set_file_version", R"({"id":"f1","version":4,"driveUpload":false})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"drive_uploads"})"), R"(ok:"[[\"f1\",3]]")");
  ASSERT_EQ(p.call("store_set_file_content", R"({"id":"local:1","contentB64":"aGk="})"), "ok:null");
  ASSERT_EQ(p.call("store_copy_file_content", R"({"fromId":"local:1","toId":"s1"})"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"drive_promotions"})"), R"(ok:"[[\"local:1\",\"s1\"]]")");

  // Two queued operations on one file and one on another count two files.
  for (const char* op : {R"({"kind":"file_upload","payloadJson":"{\"id\":\"a\"}"})",
                         R"({"kind":"file_rename","payloadJson":"{\"id\":\"a\"}"})",
                         R"({"kind":"file_trash","payloadJson":"{\"id\":\"b\"}"})",
                         R"({"kind":"trash","payloadJson":"{\"id\":\"m\"}"})"})
    ASSERT_TRUE(p.call("outbox_enqueue", op).starts_with("ok:"));
  EXPECT_EQ(p.call("drive_unsent"), R"(ok:{"files":[],"pending":2})");
  EXPECT_EQ(p.call("drive_remove"), "err:2 files are not in Quillmere yet, so the drive stays on this computer.");
}

TEST(DriveCommands, AttachLockResumeDetachAndSignOutOnAMount) {
  QM_NEEDS_FUSE();
  Probe pr;
  auto& p = *pr.p;
  ASSERT_TRUE(pr.unlock().starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", R"({"username":"dee"})"), "ok:null");
  // The user chose no folders: nothing is looked for or made on the service.
  ASSERT_EQ(p.call("drive_set_folders", R"({"ids":[]})"), "ok:null");

  fs::path foreign = p.home() / "Quillmere (Work)";
  fs::create_directories(foreign);
  std::ofstream(foreign / "keep.txt") << "someone else's";
  p.send(1, "drive_attach", R"({"label":"Work"})");
  EXPECT_EQ(p.wait(1), "err:The folder " + foreign.string() +
                           " already exists and isn't empty. Rename or move it, then attach again.");

  fs::path root = p.home() / "Quillmere (Home)";
  p.send(2, "drive_attach", R"({"label":"Home"})");
  ASSERT_EQ(p.wait(2), "ok:" + q(root.string()));
  EXPECT_EQ(p.call("drive_status"), status(true, root.string(), false, false));
  EXPECT_EQ(drive_states(p, "true"), 1);
  EXPECT_FALSE(platform::cloudfiles::mounts_of_ours(root).empty());

  // A file saved in the drive and held open by a program.
  std::ofstream(root / "a.txt") << "a file of the drive\n";
  pid_t holder = ::fork();
  if (holder == 0) {
    std::string f = (root / "a.txt").string();
    ::execl("/bin/sh", "sh", "-c", "exec 3<\"$0\"; exec sleep 60", f.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(eventually([&] { return p.call("drive_open_files") == R"(ok:[{"path":"a.txt","program":"sleep"}])"; }));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // No folder is chosen, so the file stays the user's own: on disk and not on the service.
  // The drive's notice file about choosing folders is not something to send.
  EXPECT_EQ(p.call("drive_unsent"), R"(ok:{"files":["a.txt"],"pending":0})");
  // The refusal of a file at the drive's top level is told to the main window alone; the
  // drive's state goes to every window.
  EXPECT_TRUE(eventually([&] { return window_of(p, "quillmere://drive-top-level", "\"a.txt\"").has_value(); }));
  EXPECT_EQ(window_of(p, "quillmere://drive-top-level", "\"a.txt\""), "main");
  EXPECT_EQ(window_of(p, "quillmere://drive-state", "true"), "");
  p.send(3, "drive_remove");
  EXPECT_EQ(p.wait(3), "err:1 file is not in Quillmere yet, so the drive stays on this computer.");

  // The key lock detaches in the background; the resume after the unlock attaches it again,
  // once.
  ASSERT_EQ(p.call("crypto_lock"), "ok:null");
  EXPECT_EQ(p.call("drive_status"), status(false, "", false, true));
  EXPECT_TRUE(eventually([&] { return drive_states(p, "false") == 1; }));
  EXPECT_TRUE(eventually([&] { return platform::cloudfiles::mounts_of_ours(root).empty(); }));
  ASSERT_TRUE(pr.unlock().starts_with("ok:"));
  p.send(4, "drive_resume");
  EXPECT_EQ(p.wait(4), "ok:" + q(root.string()));
  p.send(5, "drive_resume");
  EXPECT_EQ(p.wait(5), "ok:null");
  EXPECT_EQ(drive_states(p, "true"), 2);

  p.send(6, "drive_detach");
  EXPECT_EQ(p.wait(6), "ok:null");
  EXPECT_EQ(p.call("drive_status"), status(false, "", false, true));
  EXPECT_EQ(drive_states(p, "false"), 2);
  EXPECT_EQ(std::ifstream(root / "a.txt").good(), true);

  // Signing out detaches the drive at once.
  p.send(7, "drive_attach", R"({"label":"Home"})");
  ASSERT_EQ(p.wait(7), "ok:" + q(root.string()));
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(drive_states(p, "false"), 3);
  EXPECT_TRUE(platform::cloudfiles::mounts_of_ours(root).empty());
  EXPECT_EQ(p.call("drive_status"), status(false, "", false, false));
}

// Two processes of the same user and data: the second attach of the folder is refused while
// the first serves it, and leaves its mount alone. Once the first is killed, its mount is left
// dead over the folder, and the next attach releases it before it makes anything there.
TEST(DriveCommands, OneProcessHoldsTheFolderAndADeadMountIsReleased) {
  QM_NEEDS_FUSE();
  fakes::FakeService svc{net::testing::test_ca()};
  test_support::TempDir home;
  fs::path ca = home.path() / "ca.pem";
  std::ofstream(ca) << net::testing::test_ca().ca_pem;
  CommandProbe::Options options{
      .env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())}, {"QM_TEST_CA", ca.string()}},
      .home = home.path()};
  auto first = std::make_unique<CommandProbe>(options);
  CommandProbe second(options);
  for (CommandProbe* p : {first.get(), &second}) {
    ASSERT_TRUE(unlock(*p).starts_with("ok:"));
    ASSERT_EQ(p->call("store_open", R"({"username":"dee"})"), "ok:null");
  }
  ASSERT_EQ(first->call("drive_set_folders", R"({"ids":[]})"), "ok:null");
  fs::path root = home.path() / "Quillmere (Home)";
  first->send(1, "drive_attach", R"({"label":"Home"})");
  ASSERT_EQ(first->wait(1), "ok:" + q(root.string()));
  std::ofstream(root / "a.txt") << "made through the first one\n";

  second.send(1, "drive_attach", R"({"label":"Home"})");
  std::string refused = second.wait(1);
  EXPECT_TRUE(refused.starts_with("err:The drive folder " + root.string() + " is attached by another Quillmere"))
      << refused;
  EXPECT_EQ(second.call("drive_status"), status(false, "", false, true));
  // The first one's mount is untouched and still serves the folder.
  EXPECT_EQ(first->call("drive_status"), status(true, root.string(), false, false));
  EXPECT_FALSE(platform::cloudfiles::mounts_of_ours(root).empty());
  std::ofstream(root / "b.txt") << "still through the first one\n";
  EXPECT_EQ(first->call("drive_open_files"), "ok:[]");

  // Killed, the first one leaves a mount that answers nothing (asked with a statfs: a stat
  // may be answered from the kernel's cache for a moment).
  first->kill_now();
  struct ::statfs sf {};
  ASSERT_NE(::statfs(root.c_str(), &sf), 0);
  ASSERT_EQ(errno, ENOTCONN);
  second.send(2, "drive_attach", R"({"label":"Home"})");
  ASSERT_EQ(second.wait(2), "ok:" + q(root.string()));
  EXPECT_EQ(platform::cloudfiles::mounts_of_ours(root).size(), 1u);
  std::ifstream a(root / "a.txt");
  std::string line;
  EXPECT_TRUE(std::getline(a, line) && line == "made through the first one");
  EXPECT_TRUE(fs::exists(root / "b.txt"));
  second.send(3, "drive_detach");
  EXPECT_EQ(second.wait(3), "ok:null");
  EXPECT_TRUE(platform::cloudfiles::mounts_of_ours(root).empty());
}

}  // namespace
}  // namespace quillmere::drive::control
