// The sync commands through the application's real command surface (command-probe): answers
// before the store is open and while the key is locked, a pull and a push, and the probe
// killed with SIGKILL in the middle of a pull and of a push, then run again: nothing is lost
// and nothing is applied twice.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixture.hpp"
#include "base/helpers.hpp"
#include "records/json.hpp"
#include "records/record.hpp"
#include "support/probe_client.hpp"

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::CommandProbe;

// Holds the first request the predicate picks (after the service has applied it) until
// released, and tells the test when it arrived.
class Gate {
 public:
  explicit Gate(std::function<bool(const fakes::Request&)> pick) : pick_(std::move(pick)) {}
  std::optional<fakes::Reply> operator()(fakes::SyncRoutes& routes, const fakes::Request& r) {
    if (!pick_(r)) return std::nullopt;
    auto reply = routes.handle(r);
    std::unique_lock l(m_);
    if (used_) return reply;
    used_ = held_ = true;
    cv_.notify_all();
    cv_.wait_for(l, 20s, [&] { return released_; });
    return reply;
  }
  bool wait_held() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] { return held_; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::function<bool(const fakes::Request&)> pick_;
  std::mutex m_;
  std::condition_variable cv_;
  bool used_ = false, held_ = false, released_ = false;
};

// The process id of our running command-probe child (found by its parent and executable).
pid_t probe_child() {
  pid_t found = -1;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  const std::string exe = std::filesystem::canonical(QM_COMMAND_PROBE).string();
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec) == exe) found = pid;
  }
  ::closedir(d);
  return found;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file = home.file("ca.pem");
    std::ofstream(ca_file) << net::testing::test_ca().ca_pem;
  }
  std::unique_ptr<CommandProbe> start() {
    CommandProbe::Options o;
    o.home = home.path();
    o.env["QM_SERVICE_URL"] = "https://127.0.0.1:" + std::to_string(service.svc.port());
    o.env["QM_TEST_CA"] = ca_file;
    o.timeout = std::chrono::seconds(60);
    return std::make_unique<CommandProbe>(o);
  }
  void open(CommandProbe& p) {
    std::string unlock = p.call("crypto_unlock", "{\"blob\":" + records::write(user_key().privateKeyArmored) +
                                                     ",\"passphrase\":\"" + kUserPassphrase + "\"}");
    ASSERT_TRUE(unlock.starts_with("ok:")) << unlock;
    ASSERT_EQ(p.call("store_open", R"({"username":"sync"})"), "ok:null");
  }
  void feed(const std::string& id) {
    service.routes.add_change(records::write(change(id, "quillmere", "Inbox")));
  }
  // The messages in the application's store, read beside the running probe.
  std::int64_t inbox(CommandProbe& p) {
    const std::string user = base::hex_encode(std::string_view("sync"));
    std::ifstream in(p.data_dir() / ("store-" + user + ".key"), std::ios::binary);
    std::string armored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = must(crypto::decrypt_bytes(
        unlocked_user(), std::span(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size())));
    auto db = must(store::Connection::open((p.data_dir() / ("quillmere-" + user + ".db")).string()));
    must(db.exec("PRAGMA key = \"x'" + base::hex_encode(key) + "'\";"));
    return must(db.query_int64(
        "SELECT count(*) FROM messages WHERE account_id='quillmere' AND folder_id='quillmere:inbox'"));
  }
  // Starts the call as a task, waits until the gate holds its request (and `ready`, when given,
  // holds of the running probe), kills the probe.
  void kill_during(const std::string& cmd, std::function<bool(const fakes::Request&)> pick,
                   std::function<bool(CommandProbe&)> ready = nullptr) {
    auto gate = std::make_shared<Gate>(std::move(pick));
    service.routes.intercept = [this, gate](const fakes::Request& r) { return (*gate)(service.routes, r); };
    auto p = start();
    open(*p);
    p->send(1, cmd);
    ASSERT_TRUE(gate->wait_held());
    if (ready) {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (!ready(*p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(ready(*p));
    }
    pid_t pid = probe_child();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(p->stop(), -1);
    gate->release();
    service.routes.intercept = nullptr;
  }

  test_support::TempDir home;
  std::string ca_file;
  Service service;
};

TEST_F(ProbeTest, TheCommandsThroughTheApplication) {
  auto p = start();
  EXPECT_EQ(p->call("sync_pull"), "err:store not open");
  EXPECT_EQ(p->call("sync_push"), "err:store not open");
  open(*p);
  service.routes.set_page_size(2);
  for (const char* id : {"m1", "m2", "m3"}) feed(id);
  EXPECT_EQ(p->call("sync_pull"), R"(ok:{"changes":3,"tombstones":0})");
  EXPECT_EQ(inbox(*p), 3);
  EXPECT_EQ(p->call("store_kv_get", R"({"key":"sync_cursor"})"), R"(ok:"3")");

  ASSERT_TRUE(p->call("outbox_enqueue", R"({"kind":"trash","payloadJson":"{\"id\":\"m1\"}"})").starts_with("ok:"));
  ASSERT_TRUE(p->call("outbox_enqueue", R"({"kind":"compose","payloadJson":"{}"})").starts_with("ok:"));
  EXPECT_EQ(p->call("sync_push"), R"(ok:{"pushed":1,"dropped":0,"failed":0,"lastError":null})");
  EXPECT_EQ(service.routes.applied("DELETE /api/mailbox/messages/m1"), 1);

  feed("m4");
  ASSERT_EQ(p->call("crypto_lock"), "ok:null");
  EXPECT_EQ(p->call("sync_pull"), "err:locked");
  EXPECT_EQ(p->stop(), 0);
}

TEST_F(ProbeTest, KilledMidPullThenRunAgain) {
  service.routes.set_page_size(2);
  for (int i = 1; i <= 6; ++i) feed("m" + std::to_string(i));
  service.routes.add_tombstone("m1");
  // The next page is fetched while the one before is written: the kill comes once the second
  // page is in the store.
  kill_during(
      "sync_pull",
      [](const fakes::Request& r) { return r.path == "/api/sync/changes" && r.query_param("since") == "4"; },
      [this](CommandProbe& p) { return inbox(p) == 4; });
  auto p = start();
  open(*p);
  EXPECT_EQ(p->call("store_kv_get", R"({"key":"sync_cursor"})"), R"(ok:"4")");
  EXPECT_EQ(inbox(*p), 4);
  EXPECT_EQ(p->call("sync_pull"), R"(ok:{"changes":2,"tombstones":1})");
  EXPECT_EQ(p->call("store_kv_get", R"({"key":"sync_cursor"})"), R"(ok:"7")");
  EXPECT_EQ(inbox(*p), 6);
}

TEST_F(ProbeTest, KilledMidPushAfterDeliveryThenRunAgain) {
  std::string send_op;
  {
    auto p = start();
    open(*p);
    auto r = p->call("outbox_enqueue", R"({"kind":"send","payloadJson":"{\"subject\":\"once\"}"})");
    ASSERT_TRUE(r.starts_with("ok:\"")) << r;
    send_op = r.substr(4, r.size() - 5);
    for (const char* row : {R"({"kind":"file_delete","payloadJson":"{\"id\":\"f1\"}"})",
                            R"({"kind":"trash","payloadJson":"{\"id\":\"m1\"}"})",
                            R"({"kind":"file_trash","payloadJson":"{\"id\":\"f2\"}"})"})
      ASSERT_TRUE(p->call("outbox_enqueue", row).starts_with("ok:"));
    p->stop();
  }
  // Killed after the service took the mail, before the client could note it; then after the
  // service deleted f1 for good.
  kill_during("sync_push", [](const fakes::Request& r) { return r.path == "/api/mailbox/send"; });
  kill_during("sync_push", [](const fakes::Request& r) { return r.path == "/api/files/f1/permanent"; });

  auto p = start();
  open(*p);
  EXPECT_EQ(p->call("sync_push"), R"(ok:{"pushed":3,"dropped":0,"failed":0,"lastError":null})");
  EXPECT_EQ(p->call("store_list_outbox"), "ok:[]");
  EXPECT_EQ(service.routes.applied("send " + send_op), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/files/f1/permanent"), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/mailbox/messages/m1"), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/files/f2"), 1);
  int sends = 0;
  for (auto& r : service.svc.requests())
    if (r.path == "/api/mailbox/send") {
      ++sends;
      EXPECT_EQ(r.header("idempotency-key"), send_op);
    }
  EXPECT_EQ(sends, 2);  // sent again after the crash, under the same key
}

}  // namespace
}  // namespace quillmere::sync::testing
