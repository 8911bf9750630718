// The bridge end to end: a real page in a real web view calls commands, host commands and
// events, opens a window under another label and a page of another origin, and reports.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "desktop_support.hpp"

namespace {

using namespace qmtest;

TEST(DesktopBridge, PagesReachCommandsEventsAndHostCommandsAndOtherOriginsDoNot) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  Child host(QM_TESTHOST_EXE,
             {{"HOME", (tmp.path() / "home").string()},
              {"XDG_STATE_HOME", (tmp.path() / "state").string()},
              {"XDG_DATA_HOME", (tmp.path() / "data").string()},
              {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
              {"DISPLAY", x.display()}},
             tmp.path());
  // Answers the page's two confirmation dialogs: OK by Return, then closing the second.
  XClient xc;
  ASSERT_TRUE(xc.ok());
  auto dialog = [&](const char* title) {
    std::optional<::Window> w;
    wait_for([&] { return (w = xc.find_window(title)) && xc.viewable(*w); }, 60s, 50ms);
    return w;
  };
  if (auto one = dialog("Confirm one")) {
    // The page first reports the dialog's icon.
    wait_for([&] { return host.out().find(" confirm-icon ") != std::string::npos; }, 30s, 50ms);
    xc.press_key(*one, XK_Return);
  }
  if (auto two = dialog("Confirm two")) xc.request_close(*two);
  auto code = host.wait(60s);
  std::string out = host.out();
  ASSERT_TRUE(code) << "the test page did not finish:\n" << out << host.err();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;

  const char* checks[] = {
      "label", "unknown-name", "wrong-case", "trailing-blank", "sync-reply",
      "no-args-is-empty-object", "null-reply", "bytes-payload", "tasks", "binary-reply",
      "error-text", "task-error-text", "acl-minimize", "acl-clipboard", "acl-reveal", "version",
      "opener-scope", "events", "unlisten-and-emit-to", "bad-event-name", "other-label",
      "other-host-command", "other-app-command", "duplicate-label", "foreign-origin",
      "secondary-window-once", "dispatcher-missing-key", "no-key-at-start", "confirm-kind-refused",
      "log-path", "csp-inline-blocked", "csp-eval-blocked", "secondary-close-keeps-running", "native-confirm", "confirm-icon", "secret-clipboard"};
  for (const char* c : checks)
    EXPECT_NE(out.find(std::string("REPORT PASS ") + c + " "), std::string::npos)
        << c << " did not pass:\n" << out;
  EXPECT_EQ(out.find("REPORT FAIL"), std::string::npos) << out;

  // The page ended the run with an exit request carrying code 0: it goes ahead at once,
  // without the quit decision.
  std::string log = read_file(tmp.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log");
  EXPECT_NE(log.find("exit requested code=Some(0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("quit: detaching the drive"), std::string::npos) << log;
  // Closing a secondary window is logged and does not start the quit sequence.
  EXPECT_NE(log.find("window close requested: chat"), std::string::npos) << log;
  EXPECT_NE(log.find("window destroyed: chat"), std::string::npos) << log;
}

TEST(DesktopBridge, LocalStorageOfThePagesSurvivesARestart) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  std::map<std::string, std::string> env{{"HOME", (tmp.path() / "home").string()},
                                         {"XDG_STATE_HOME", (tmp.path() / "state").string()},
                                         {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                                         {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
                                         {"DISPLAY", x.display()},
                                         {"QM_TESTHOST_MODE", "storage"}};
  for (const char* expected : {"previous=null", "previous=1"}) {
    Child host(QM_TESTHOST_EXE, env, tmp.path());
    auto code = host.wait(60s);
    ASSERT_TRUE(code) << host.out() << host.err();
    EXPECT_EQ(*code, 0);
    EXPECT_NE(host.out().find(std::string("REPORT PASS storage ") + expected), std::string::npos)
        << host.out();
  }
}

TEST(DesktopBridge, WithoutALogThePathIsNullAndRevealingItFails) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  // A regular file where the state folder should be: no log can be made.
  std::ofstream(tmp.path() / "state-file") << "x";
  Child host(QM_TESTHOST_EXE,
             {{"HOME", (tmp.path() / "home").string()},
              {"XDG_STATE_HOME", (tmp.path() / "state-file").string()},
              {"XDG_DATA_HOME", (tmp.path() / "data").string()},
              {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
              {"DISPLAY", x.display()},
              {"QM_TESTHOST_MODE", "nolog"}},
             tmp.path());
  auto code = host.wait(60s);
  ASSERT_TRUE(code) << host.out() << host.err();
  EXPECT_EQ(*code, 0);
  for (const char* c : {"no-log-path", "no-log-reveal"})
    EXPECT_NE(host.out().find(std::string("REPORT PASS ") + c + " "), std::string::npos)
        << c << ":\n" << host.out();
}

}  // namespace
