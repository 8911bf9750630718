// A client killed with SIGKILL in the middle of a pull and of a push, then run again: nothing
// is lost and nothing is applied twice. The client is its own process (sync_child).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "records/record.hpp"
#include "store/outbox.hpp"
#include "sync/push.hpp"

extern char** environ;

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Holds the first request the predicate picks (after the service has applied it) until
// released, and tells the test when it arrived.
class Gate {
 public:
  std::function<bool(const fakes::Request&)> pick;
  std::optional<fakes::Reply> operator()(fakes::SyncRoutes& routes, const fakes::Request& r) {
    if (!pick || !pick(r)) return std::nullopt;
    auto reply = routes.handle(r);
    std::unique_lock l(m_);
    if (used_) return reply;
    used_ = true;
    held_ = true;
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
  std::mutex m_;
  std::condition_variable cv_;
  bool used_ = false, held_ = false, released_ = false;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_account("a1");
    store.close();
    ca_file = files.file("ca.pem");
    key_file = files.file("key.asc");
    std::ofstream(ca_file) << net::testing::test_ca().ca_pem;
    std::ofstream(key_file) << user_key().private_key_armored;
  }

  Child spawn(const std::string& mode) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string port = std::to_string(service.svc.port());
    std::vector<std::string> args = {QM_SYNC_CHILD, mode, store.path(), port, ca_file, key_file,
                                     kUserPassphrase};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, QM_SYNC_CHILD, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.out = fds[0];
    return c;
  }

  // Waits (bounded) for the child to end; its exit status and what it printed.
  std::pair<int, std::string> finish(Child c) {
    int status = -1;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) break;
      std::this_thread::sleep_for(100ms);
      if (i == 599) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
      }
    }
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(c.out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // Runs the child until the gate holds a request, then kills it.
  void run_and_kill(const std::string& mode, std::function<bool(const fakes::Request&)> pick) {
    auto gate = std::make_shared<Gate>();
    gate->pick = std::move(pick);
    service.routes.intercept = [this, gate](const fakes::Request& r) {
      return (*gate)(service.routes, r);
    };
    Child c = spawn(mode);
    ASSERT_TRUE(gate->wait_held());
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.out);
    EXPECT_TRUE(WIFSIGNALED(status));
    gate->release();
    service.routes.intercept = nullptr;
  }

  store::testing::TempDir files;
  std::string ca_file, key_file;
  TestStore store;
  Service service;
};

TEST_F(CrashTest, KilledMidPullThenRunAgain) {
  service.routes.set_page_size(2);
  for (int i = 1; i <= 6; ++i)
    service.routes.add_change(records::write(change("m" + std::to_string(i), "a1", "Inbox")));
  service.routes.add_tombstone("m1");
  run_and_kill("pull", [](const fakes::Request& r) {
    return r.path == "/api/sync/changes" && r.query_param("since") == "4";
  });
  store.reopen();
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 4);
  EXPECT_EQ(store.kv("sync_cursor"), "4");
  store.close();

  auto [status, out] = finish(spawn("pull"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, R"({"changes":2,"tombstones":1})");
  store.reopen();
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 6);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE server_purged_at IS NOT NULL"), 1);
  EXPECT_EQ(store.kv("sync_cursor"), "7");
}

TEST_F(CrashTest, KilledMidPushAfterDeliveryThenRunAgain) {
  store.reopen();
  auto send = must(store::enqueue_outbox_op(store.db(), "send", R"({"subject":"once"})"));
  must(store::enqueue_outbox_op(store.db(), "file_delete", R"({"id":"f1"})"));
  must(store::enqueue_outbox_op(store.db(), "trash", R"({"id":"m1"})"));
  must(store::enqueue_outbox_op(store.db(), "file_trash", R"({"id":"f2"})"));
  store.close();

  // Killed after the service took the mail, before the client could note it.
  run_and_kill("push", [](const fakes::Request& r) { return r.path == "/api/mailbox/send"; });
  // Killed after the service deleted f1 for good.
  run_and_kill("push", [](const fakes::Request& r) { return r.path == "/api/files/f1/permanent"; });
  auto [status, out] = finish(spawn("push"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, R"({"pushed":3,"dropped":0,"failed":0,"lastError":null})");

  EXPECT_EQ(service.routes.applied("send " + send), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/files/f1/permanent"), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/mailbox/messages/m1"), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/files/f2"), 1);
  int sends = 0;
  for (auto& r : service.svc.requests())
    if (r.path == "/api/mailbox/send") {
      ++sends;
      EXPECT_EQ(r.header("idempotency-key"), send);
    }
  EXPECT_EQ(sends, 2);  // sent again after the crash, under the same key
  store.reopen();
  EXPECT_TRUE(must(store::list_outbox(store.db())).empty());
}

}  // namespace
}  // namespace quillmere::sync::testing
