// The quit sequence for real: the test host (the real shell and desktop layer, with a test
// double of the drive control) under a virtual display; windows are closed as a window manager
// closes them, the desktop's quit is a signal, and the application log shows the sequence.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "desktop_support.hpp"

namespace {

using namespace qmtest;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DesktopQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    env_ = desktop_env(tmp_.path(), x_);
  }

  // Starts the host and waits until its main page reports that it is ready.
  void start(const std::string& mode, const std::string& drive = "") {
    env_["QM_TESTHOST_MODE"] = mode;
    if (!drive.empty()) env_["QM_TESTHOST_DRIVE"] = drive;
    host_.reset();
    fs::remove(tmp_.path() / "stdout.txt");  // not the report of an earlier run
    host_ = std::make_unique<Child>(QM_TESTHOST_EXE, env_, tmp_.path());
    ASSERT_TRUE(wait_for([&] { return host_->out().find("REPORT PASS ready ") != std::string::npos; },
                         60s, 50ms))
        << host_->out() << host_->err();
    ASSERT_TRUE(xc_.ok());
    ASSERT_TRUE(wait_for([&] { return (main_ = xc_.find_window("Quillmere")) && xc_.viewable(*main_); },
                         20s, 50ms));
  }

  void close_main() { xc_.request_close(*main_); }
  std::size_t questions() { return count(host_->out(), "REPORT PASS question "); }
  bool wait_questions(std::size_t n) {
    return wait_for([&] { return questions() >= n; }, 20s, 50ms);
  }
  std::string log() {
    return read_file(tmp_.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log");
  }
  // The exit code; fails the test when the host is still running after the limit.
  int exited(std::chrono::milliseconds limit = 20s) {
    auto code = host_->wait(limit);
    EXPECT_TRUE(code) << "the host did not exit:\n" << log() << host_->out();
    return code.value_or(-1);
  }
  // The lines appear in this order (others may come between them).
  void expect_sequence(const std::vector<std::string>& lines) {
    std::string text = log();
    std::size_t at = 0;
    for (const auto& line : lines) {
      auto found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
      at = found + line.size();
    }
  }

  Xvfb x_;
  TempDir tmp_;
  XClient xc_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> host_;
  std::optional<::Window> main_;
};

TEST_F(DesktopQuit, NoDriveClosingMainDestroysTheSecondaryWindowsAndDecidesTwice) {
  start("windows");
  EXPECT_NE(host_->out().find("REPORT PASS windows-once 1,1,1"), std::string::npos) << host_->out();
  // Sizes and smallest sizes of the three windows, as the window system sees them.
  struct Row {
    const char* title;
    int w, h, min_w, min_h;
  };
  for (const Row& r : {Row{"Quillmere Documents", 1150, 800, 720, 480},
                       Row{"Quillmere Files", 1150, 800, 720, 480},
                       Row{"Quillmere Chat", 1000, 720, 640, 480}}) {
    std::optional<::Window> w;
    ASSERT_TRUE(wait_for([&] { return (w = xc_.find_window(r.title)) && xc_.viewable(*w); }, 20s))
        << r.title;
    auto size = xc_.size(*w);
    EXPECT_EQ(size.width, r.w) << r.title;
    EXPECT_EQ(size.height, r.h) << r.title;
    auto min = xc_.min_size(*w);
    EXPECT_EQ(min.width, r.min_w) << r.title;
    EXPECT_EQ(min.height, r.min_h) << r.title;
  }
  close_main();
  EXPECT_EQ(exited(), 0);
  expect_sequence({"window close requested: main", "quit: detaching the drive, wiping the key",
                   "window destroyed: docs", "window destroyed: files", "window destroyed: chat",
                   "window destroyed: main", "exit requested code=None",
                   "quit: detaching the drive, wiping the key", "exit"});
  std::string text = log();
  // Destroyed, not asked: no close request for the secondary windows.
  EXPECT_EQ(count(text, "window close requested: "), 1u) << text;
  EXPECT_EQ(count(text, "quit: detaching the drive, wiping the key"), 2u) << text;
}

TEST_F(DesktopQuit, AskHoldsEveryCloseUntilTheAnswerThenExitsWithCodeZero) {
  start("quit-answer-keep", "ask");
  close_main();
  ASSERT_TRUE(wait_questions(1)) << log();
  EXPECT_TRUE(host_->running());
  close_main();  // asked again; this time the page answers (keep the drive, quit)
  EXPECT_EQ(exited(), 0);
  EXPECT_EQ(questions(), 2u);
  expect_sequence({"window close requested: main", "[drive] quit question sent",
                   "window close requested: main", "[drive] quit question sent",
                   "[drive] detached", "quit: drive question answered, exiting",
                   "exit requested code=Some(0)", "exit"});
  std::string text = log();
  // The held closes neither detach nor wipe; the exit with a code is let go at once.
  EXPECT_EQ(count(text, "quit: detaching the drive"), 0u) << text;
  EXPECT_EQ(count(text, "[drive] detached"), 1u) << text;
}

TEST_F(DesktopQuit, AnswerToRemoveThatIsRefusedDetachesInstead) {
  start("quit-answer-remove", "ask-unsent");
  close_main();
  EXPECT_EQ(exited(), 0);
  expect_sequence({"[drive] quit question sent", "[drive] removal refused",
                   "[drive] detached", "quit: drive question answered, exiting",
                   "exit requested code=Some(0)", "exit"});
}

TEST_F(DesktopQuit, StandingChoicesQuitWithoutAsking) {
  for (const char* drive : {"keep", "remove-unsent", "remove"}) {
    SCOPED_TRACE(drive);
    start("quit-silent", drive);
    close_main();
    EXPECT_EQ(exited(), 0);
    EXPECT_EQ(questions(), 0u);
    std::vector<std::string> seq = {"window close requested: main"};
    if (std::string(drive) == "remove") seq.push_back("[drive] removed");
    if (std::string(drive) == "remove-unsent") seq.push_back("[drive] removal refused");
    seq.push_back("quit: detaching the drive, wiping the key");
    if (std::string(drive) != "remove") seq.push_back("[drive] detached");
    for (const char* l : {"exit requested code=None", "quit: detaching the drive, wiping the key",
                          "exit"})
      seq.emplace_back(l);
    expect_sequence(seq);
    host_.reset();
    fs::remove_all(tmp_.path() / "state");
  }
}

TEST_F(DesktopQuit, AQuestionNoPageAnswersNeverHoldsTheApplicationForEver) {
  // No listener: the question cannot be sent, so the quit goes on at once.
  {
    start("quit-nolistener", "ask");
    close_main();
    EXPECT_EQ(exited(), 0);
    expect_sequence({"window close requested: main", "[drive] quit question not sent",
                     "quit: detaching the drive, wiping the key", "[drive] detached", "exit"});
    host_.reset();
    fs::remove_all(tmp_.path() / "state");
  }
  // A listener that never answers, as when the user dismissed the question or is still reading
  // it: every close asks again, also after the wait. Once the page stops answering (its web
  // process stopped, found so by WebKit), the first close after the wait quits. The host's wait
  // is 1.5 s (the application's is ten seconds).
  {
    env_["QM_TESTHOST_QUIT_WAIT_MS"] = "1500";
    start("quit-silent", "ask");
    close_main();
    ASSERT_TRUE(wait_questions(1)) << log() << host_->out();
    close_main();
    ASSERT_TRUE(wait_questions(2)) << log() << host_->out();
    std::this_thread::sleep_for(1700ms);
    close_main();
    ASSERT_TRUE(wait_questions(3)) << log() << host_->out();
    EXPECT_TRUE(host_->running());
    auto web = descendants(host_->pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) kill(p, SIGSTOP);
    // Input to the page makes WebKit notice that it does not answer.
    EXPECT_TRUE(wait_for([&] {
      xc_.press_key(*main_, XK_a);
      close_main();
      return host_->wait(1s).has_value();
    }, 40s, 10ms)) << log();
    for (pid_t p : web) kill(p, SIGKILL);
    EXPECT_EQ(exited(), 0);
    EXPECT_EQ(questions(), 3u);
    expect_sequence({"[drive] quit question sent", "[drive] quit question sent",
                     "[drive] quit question sent", "window close requested: main",
                     "quit: the drive question went unanswered, quitting without it",
                     "quit: detaching the drive, wiping the key", "[drive] detached", "exit"});
    host_.reset();
    fs::remove_all(tmp_.path() / "state");
    env_.erase("QM_TESTHOST_QUIT_WAIT_MS");
  }
  // The desktop's quit twice: the first asks, the second ends the application.
  {
    start("quit-silent", "ask");
    host_->signal(SIGTERM);
    ASSERT_TRUE(wait_questions(1)) << log();
    EXPECT_TRUE(host_->running());
    host_->signal(SIGTERM);
    EXPECT_EQ(exited(), 0);
    expect_sequence({"exit requested code=None", "[drive] quit question sent",
                     "exit requested code=None",
                     "quit: the drive question went unanswered, quitting without it",
                     "quit: detaching the drive, wiping the key", "[drive] detached", "exit"});
    host_.reset();
    fs::remove_all(tmp_.path() / "state");
  }
  // The page's web process dies while the question is pending: the quit goes on.
  {
    start("quit-silent", "ask");
    close_main();
    ASSERT_TRUE(wait_questions(1)) << log() << host_->out();
    auto web = descendants(host_->pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) kill(p, SIGKILL);
    EXPECT_EQ(exited(), 0);
    expect_sequence({"[drive] quit question sent", "web page of window main crashed",
                     "window close requested: main",
                     "quit: the drive question went unanswered, quitting without it",
                     "quit: detaching the drive, wiping the key", "[drive] detached", "exit"});
  }
}

TEST_F(DesktopQuit, TheDesktopsQuitEndsOpenDialogsAsCancelled) {
  start("modal");
  std::optional<::Window> confirm, pick;
  ASSERT_TRUE(wait_for([&] { return (confirm = xc_.find_window("Confirm modal")) && xc_.viewable(*confirm); }, 20s));
  ASSERT_TRUE(wait_for([&] { return (pick = xc_.find_window("Pick modal")) && xc_.viewable(*pick); }, 20s));
  auto asked = std::chrono::steady_clock::now();
  host_->signal(SIGTERM);
  EXPECT_EQ(exited(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  expect_sequence({"exit requested code=None", "quit: detaching the drive, wiping the key", "exit"});
}

// A confirmation and a file chooser are modal over their own window only: another window
// closes while one is shown, and a close of the main window that arrives meanwhile is acted on
// (with no drive it ends the application; the chooser is answered as cancelled).
TEST_F(DesktopQuit, ADialogShownLosesNoCloseOfAnyWindow) {
  struct Row {
    const char* mode;
    const char* title;
  };
  for (const Row& r : {Row{"confirm", "Confirm modal"}, Row{"pick", "Pick over main"}}) {
    SCOPED_TRACE(r.mode);
    start(r.mode);
    std::optional<::Window> dialog, docs;
    ASSERT_TRUE(wait_for([&] { return (dialog = xc_.find_window(r.title)) && xc_.viewable(*dialog); }, 20s))
        << host_->out();
    ASSERT_TRUE(wait_for([&] { return (docs = xc_.find_window("test docs")) && xc_.viewable(*docs); }, 20s));
    xc_.request_close(*docs);
    EXPECT_TRUE(wait_for([&] { return log().find("window destroyed: docs") != std::string::npos; }, 20s, 50ms))
        << log();
    close_main();
    EXPECT_EQ(exited(), 0);
    expect_sequence({"window close requested: main", "quit: detaching the drive, wiping the key", "exit"});
    host_.reset();
    fs::remove_all(tmp_.path() / "state");
  }
}

// The system's print dialog runs a loop of its own: the desktop's quit ends it as cancelled and
// the application exits.
TEST_F(DesktopQuit, TheDesktopsQuitEndsAPrintDialog) {
  start("print");
  std::optional<::Window> dialog;
  ASSERT_TRUE(wait_for([&] { return (dialog = xc_.find_window("Print")) && xc_.viewable(*dialog); }, 20s))
      << log() << host_->out();
  host_->signal(SIGTERM);
  EXPECT_EQ(exited(15s), 0);
  expect_sequence({"exit requested code=None", "quit: detaching the drive, wiping the key", "exit"});
}

}  // namespace
