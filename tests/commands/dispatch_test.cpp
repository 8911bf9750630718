// Dispatching calls: names, synchronous answers, tasks and their failures, replies.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

using testing::Answer;
using testing::show;
using testing::TestApp;

// Binds a body for the test's lifetime and puts back what was bound before.
class ScopedBody {
 public:
  // The order of the members matters: bind_body hands back the body that was bound before, and
  // old_ keeps it until the destructor binds it again.
  ScopedBody(std::string_view name, Body body)
      : name_(name), old_(bind_body(name, std::move(body))) {}
  ~ScopedBody() { bind_body(name_, std::move(old_)); }

 private:
  // Owned, since the destructor needs the name again at the end of the scope.
  std::string name_;
  Body old_;
};

struct Dispatched {
  bool handled;
  // Read between the dispatcher's return and the wait, so it tells a synchronous answer from a
  // later one. For a task it may be either.
  bool answered_at_return;
  std::string reply;
};

// Waiting for the answer lets one helper serve synchronous commands and tasks alike. A wait that
// yields nothing gives "unanswered", which matches no expected reply.
Dispatched dispatched(TestApp& app, std::string_view name, std::string_view json, bool bytes = false) {
  Answer a;
  CommandContext ctx{app, "main"};
  bool handled =
      dispatch(ctx, name, bytes ? Payload::raw_bytes() : Payload::json_text(json), a.sink());
  bool at_return = a.has();
  auto r = a.wait();
  return {handled, at_return, r ? show(*r) : "unanswered"};
}

TEST(Dispatch, UnknownNamesAreAnsweredNotFound) {
  TestApp app;
  // The lengths are chosen: 37 letters is one more than the longest command name, and the explicit
  // length 11 keeps the NUL after the ten letters of store_open, so a comparison that stopped at
  // the NUL would wrongly match.
  for (std::string name :
       std::vector<std::string>{"Store_open", "store_open ", "", "plugin:app|version",
                                std::string(37, 'a'), std::string("store_open\0", 11)}) {
    auto d = dispatched(app, name, "{}");
    EXPECT_FALSE(d.handled) << name;
    EXPECT_TRUE(d.answered_at_return);
    EXPECT_EQ(d.reply, "err:Command " + name + " not found");
  }
}

TEST(Dispatch, SynchronousCommandsAnswerBeforeReturning) {
  TestApp app;
  // Built-in bodies, with payloads of every shape.
  for (const char* payload : {"{}", "[1,2]", "\"x\"", "null", "not json"}) {
    // package_format declares no arguments, so even a payload that is not JSON must not turn into
    // an error.
    auto d = dispatched(app, "package_format", payload);
    EXPECT_TRUE(d.handled);
    EXPECT_TRUE(d.answered_at_return);
    EXPECT_EQ(d.reply, "ok:\"msi\"");
  }
  EXPECT_EQ(dispatched(app, "store_layout", "{}").reply, "ok:\"none\"");
  EXPECT_EQ(dispatched(app, "app_log", R"({"line":"hello"})").reply, "ok:null");
  EXPECT_EQ(dispatched(app, "app_log", "{}").reply,
            "err:invalid args `line` for command `app_log`: command app_log missing required key "
            "line");
  // The body's own failure text is answered unchanged.
  ScopedBody body("store_kv_get",
                  [](Invocation&) -> Result<Reply> { return fail("store not open"); });
  // The key is supplied, so the text can only come from the body; an argument error would carry
  // the "invalid args" prefix.
  EXPECT_EQ(dispatched(app, "store_kv_get", R"({"key":"k"})").reply, "err:store not open");
}

TEST(Dispatch, CommandsWithoutABodySayTheyAreNotAvailable) {
  TestApp app;
  // A synchronous command and a task, their bodies taken away for the test.
  for (const char* name : {"store_list_boards", "sync_pull"}) {
    ScopedBody none(name, Body());
    auto d = dispatched(app, name, "{}");
    // A known name counts as handled even with no body, unlike an unknown one, which returns
    // false.
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.reply, "err:" + not_available_text(name));
  }
}

TEST(Dispatch, RepliesOfEveryShape) {
  TestApp app;
  ScopedBody bin("store_file_decrypt_bin", [](Invocation& c) -> Result<Reply> {
    // One zero byte per character of the id and then 0xFF, which never occurs in UTF-8 text: "abc"
    // gives 3 + 1 = 4 bytes, shown as "bytes:4".
    std::vector<std::uint8_t> b(c.text("id").size(), 0);
    b.push_back(0xFF);
    return Reply::raw(std::move(b));
  });
  ScopedBody none("store_get_body", [](Invocation&) -> Result<Reply> { return Reply::null(); });
  ScopedBody list("store_list_files", [](Invocation& c) -> Result<Reply> {
    return json_reply(std::vector<std::string>{c.boolean("trashed") ? "t" : "f", "\"q\""});
  });
  EXPECT_EQ(dispatched(app, "store_file_decrypt_bin", R"({"id":"abc"})").reply, "bytes:4");
  EXPECT_EQ(dispatched(app, "store_get_body", R"({"id":"abc"})").reply, "ok:null");
  EXPECT_EQ(dispatched(app, "store_list_files", R"({"trashed":true})").reply, R"(ok:["t","\"q\""])");
}

TEST(Dispatch, TaskAnswersFromAWorkerAfterTheDispatcherReturned) {
  TestApp app;
  // Holds the body back until the test has noted that dispatch returned. Run in place, the body
  // would spin for ever, because release is set only after that return.
  std::atomic<bool> release{false};
  ScopedBody probe("imap_probe_certificate", [&](Invocation& c) -> Result<Reply> {
    while (!release) std::this_thread::yield();
    // The port is cut to its low byte to fit the list: 443 - 256 = 187, hence "[187]".
    return json_reply(std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.u16("port") & 0xFF)});
  });
  struct Row {
    const char* payload;
    const char* reply;
  } rows[] = {
      {R"({"host":"h","port":443,"security":"tls"})", "ok:[187]"},
      // The argument error, too, comes from the task.
      {R"({"host":"h","security":"tls"})",
       "err:invalid args `port` for command `imap_probe_certificate`: command "
       "imap_probe_certificate missing required key port"},
  };
  for (const Row& row : rows) {
    Answer a;
    std::atomic<bool> returned{false}, answered_after_return{false};
    std::thread::id answered_on;
    ReplySink inner = a.sink();
    ReplySink sink([&, inner = std::move(inner)](Reply r) mutable {
      // Both observations are stored before the inner sink answers, because that answer wakes the
      // test thread, which then reads them.
      answered_on = std::this_thread::get_id();
      answered_after_return = returned.load();
      inner.answer(std::move(r));
    });
    CommandContext ctx{app, "main"};
    // The previous row left this true; without the reset the next body would not wait.
    release = false;
    EXPECT_TRUE(
        dispatch(ctx, "imap_probe_certificate", Payload::json_text(row.payload), std::move(sink)));
    // Set before release, so a body that had to wait cannot answer while returned is still false.
    returned = true;
    release = true;
    auto r = a.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(show(*r), row.reply);
    EXPECT_EQ(a.count(), 1);
    EXPECT_NE(answered_on, std::this_thread::get_id());
    // Only a successful reply is sure to have passed the body's wait; an argument error may be
    // raised without it, so its timing is not checked.
    if (std::string_view(row.reply).starts_with("ok:")) {
      EXPECT_TRUE(answered_after_return);
    }
  }
}

TEST(Dispatch, TasksRunConcurrently) {
  TestApp app;
  constexpr int kCalls = 6;
  // With fewer than six workers at once the barrier never opens and no call is answered.
  std::barrier meet(kCalls);
  ScopedBody pull("sync_pull", [&](Invocation& c) -> Result<Reply> {
    // Every call must be running at once to get past this point.
    meet.arrive_and_wait();
    return Reply::value("\"" + c.window() + "\"");
  });
  Answer answers[kCalls];
  std::string windows[kCalls];
  for (int i = 0; i < kCalls; ++i) {
    windows[i] = "w" + std::to_string(i);
    // The context ends with each pass while its task is still held at the barrier, so a right
    // reply shows that the call kept its own window name.
    CommandContext ctx{app, windows[i]};
    dispatch(ctx, "sync_pull", Payload::json_text("{}"), answers[i].sink());
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = answers[i].wait();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(show(*r), "ok:\"w" + std::to_string(i) + "\"");
  }
}

TEST(Dispatch, ManyTasksAreEachAnsweredOnce) {
  TestApp app;
  ScopedBody detach("drive_detach", [](Invocation& c) -> Result<Reply> {
    return Reply::value("\"" + c.window() + "\"");
  });
  constexpr int kCalls = 2000;
  std::vector<std::atomic<int>> answers(kCalls);
  std::atomic<int> wrong{0};
  for (int i = 0; i < kCalls; ++i) {
    CommandContext ctx{app, std::to_string(i)};
    // The index is captured by value because the loop moves on before the task answers; the
    // counters are shared by reference.
    dispatch(ctx, "drive_detach", Payload::json_text("{}"), ReplySink([&, i](Reply r) {
               // A wrong reply is counted before the answer is, so once every slot is filled the
               // count of wrong first answers is complete.
               if (show(r) != "ok:\"" + std::to_string(i) + "\"") ++wrong;
               ++answers[i];
             }));
  }
  auto all_answered = [&] {
    for (auto& a : answers)
      if (a.load() == 0) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_answered(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling above only looks for zeros; comparing with exactly 1 also catches a call answered
  // twice.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].load(), 1) << i;
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Dispatch, FatalFailuresStillAnswer) {
  TestApp app;
  ScopedBody panics("sync_push", [](Invocation&) -> Result<Reply> { QM_PANIC("broken"); });
  ScopedBody throws("fetch_update_manifest",
                    [](Invocation&) -> Result<Reply> { throw std::runtime_error("boom"); });
  // The table declares key as text, so reading it as i64 is a mistake of the body and not of the
  // caller: the reply is the internal error, not an argument error. This command is synchronous,
  // the two above are tasks.
  ScopedBody wrong("store_kv_get", [](Invocation& c) -> Result<Reply> {
    return Reply::value(std::to_string(c.i64("key")));  // not this command's kind
  });
  ScopedBody fine("drive_detach", [](Invocation&) -> Result<Reply> { return Reply::null(); });
  // Neither the panic's text nor the exception's reaches the caller.
  EXPECT_EQ(dispatched(app, "sync_push", "{}").reply, "err:internal error");
  EXPECT_EQ(dispatched(app, "fetch_update_manifest", "{}").reply, "err:internal error");
  EXPECT_EQ(dispatched(app, "store_kv_get", R"({"key":"k"})").reply, "err:internal error");
  // The pool goes on serving.
  EXPECT_EQ(dispatched(app, "drive_detach", "{}").reply, "ok:null");
}

TEST(Dispatch, BlockingWorkFromATask) {
  TestApp app;
  ScopedBody gen("crypto_generate_key", [](Invocation& c) -> Result<Reply> {
    std::string user = c.text("userId");
    // run_blocking gives the task the result of its function, here the name of the thread that ran
    // it, which shows that the work moved to the blocking pool.
    std::string where = run_blocking([] { return current_thread_name(); });
    return json_reply(std::vector<std::string>{user, where});
  });
  EXPECT_EQ(dispatched(app, "crypto_generate_key", R"({"userId":"u","passphrase":"p"})").reply,
            R"(ok:["u","command-blocking"])");
}

TEST(ThreadPool, GrowsToTheLoadAndStops) {
  std::atomic<int> done{0};
  {
    ThreadPool pool("test-pool", 4, std::chrono::milliseconds(50));
    // Four tasks must be inside at once before one can finish, so done reaching 4 proves that the
    // pool grew to four threads.
    std::barrier meet(4);
    for (int i = 0; i < 4; ++i)
      pool.post([&] {
        meet.arrive_and_wait();
        ++done;
      });
    // Bounded waits of 30 s: what a loaded machine may need.
    for (int i = 0; i < 3000 && done < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done, 4);
    EXPECT_LE(pool.threads(), 4u);
    // Idle threads retire.
    for (int i = 0; i < 3000 && pool.threads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.threads(), 0u);
    // Posted to a pool with no threads left, just before its destructor runs. The task may or may
    // not get its turn, so the final count is 4 or 5.
    pool.post([&] { ++done; });
  }
  EXPECT_LE(done, 5);
}

}  // namespace
}  // namespace quillmere::commands
