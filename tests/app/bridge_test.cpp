// The bridge end to end: a real page in a real web view calls commands, host commands and
// events, opens a window under another label and a page of another origin, and reports.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "desktop_support.hpp"
#include "support/memory_scan.hpp"

namespace {

using namespace qmtest;

// How long a test host may take for its page's whole script: a loaded machine starts and
// paints a window slowly (one such run took 67 s).
constexpr auto kHostRun = std::chrono::seconds(180);

TEST(DesktopBridge, PagesReachCommandsEventsAndHostCommandsAndOtherOriginsDoNot) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  auto env = desktop_env(tmp.path(), x);
  Child host(QM_TESTHOST_EXE, env, tmp.path());
  // Answers the page's two confirmation dialogs: OK by Return, then closing the second.
  XClient xc;
  ASSERT_TRUE(xc.ok());
  auto dialog = [&](const char* title) {
    std::optional<::Window> w;
    wait_for([&] { return (w = xc.find_window(title)) && xc.viewable(*w); }, 60s, 50ms);
    return w;
  };
  // The page first reports each dialog's icon.
  auto reported = [&](const char* what) {
    wait_for([&] { return host.out().find(what) != std::string::npos; }, 30s, 50ms);
  };
  if (auto one = dialog("Confirm one")) {
    reported(" confirm-icon ");
    xc.press_key(*one, XK_Return);
  }
  if (auto two = dialog("Confirm two")) {
    reported(" confirm-icon-error ");
    xc.press_key(*two, XK_Escape);
  }
  if (auto three = dialog("Confirm three")) {
    reported(" confirm-icon-info ");
    xc.request_close(*three);
  }
  auto code = host.wait(kHostRun);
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
      "log-path", "csp-inline-blocked", "csp-eval-blocked", "secondary-close-keeps-running", "native-confirm", "confirm-icon", "confirm-icon-error", "confirm-icon-info",
      "secret-clipboard"};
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

// The navigation guard in a real window, with a test double of the system's URL handler (a
// desktop entry made the default for the schemes, as the desktop's own handlers are found).
TEST(DesktopBridge, OutsideLinksGoToTheSystemHandlerAndOtherOriginsGetNoEvents) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  fs::create_directories(tmp.path() / "data" / "applications");
  fs::create_directories(tmp.path() / "config");
  const fs::path opened = tmp.path() / "opened.txt";
  const fs::path script = tmp.path() / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const char* schemes[] = {"http", "https", "mailto", "tel", "file", "ftp"};
  {
    std::ofstream entry(tmp.path() / "data" / "applications" / "qm-test-opener.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string()
          << " %u\nMimeType=";
    for (const char* s : schemes) entry << "x-scheme-handler/" << s << ";";
    entry << "\n";
    std::ofstream apps(tmp.path() / "config" / "mimeapps.list");
    apps << "[Default Applications]\n";
    for (const char* s : schemes) apps << "x-scheme-handler/" << s << "=qm-test-opener.desktop\n";
  }
  auto env = desktop_env(tmp.path(), x);
  env["QM_TESTHOST_MODE"] = "links";
  Child host(QM_TESTHOST_EXE, env, tmp.path());
  auto code = host.wait(kHostRun);
  std::string out = host.out();
  ASSERT_TRUE(code) << out << host.err();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(out.find("REPORT PASS page-stays "), std::string::npos) << out;
  const std::set<std::string> expected = {"https://example.org/a?b#c", "mailto:someone@example.org",
                                          "http://[::1]:8080/", "http://api.localhost/",
                                          "http://127.0.0.1:8080/from-our-page", "tel:+439876"};
  std::set<std::string> got;
  wait_for([&] {
    std::istringstream lines(read_file(opened));
    got.clear();
    for (std::string l; std::getline(lines, l);) got.insert(l);
    return got.size() >= expected.size();
  }, 60s, 50ms);
  std::this_thread::sleep_for(300ms);
  std::istringstream lines(read_file(opened));
  got.clear();
  for (std::string l; std::getline(lines, l);) got.insert(l);
  // Never file:, ftp: or a tel: URL reached by navigation; each outside link once.
  EXPECT_EQ(got, expected) << host.err();
  // The window sent to a loopback page of another origin stays there and hears nothing more,
  // neither another window's event nor the back end's.
  EXPECT_NE(out.find("FOREIGN-LOADED"), std::string::npos) << out;
  EXPECT_EQ(out.find("LEAK "), std::string::npos) << out;
}

// A window is mapped once its page has committed; one whose page fails, or never comes, shows
// all the same (when the load fails, or after a bound).
TEST(DesktopBridge, AWindowWhosePageFailsOrNeverComesStillShows) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  auto env = desktop_env(tmp.path(), x);
  env["QM_TESTHOST_MODE"] = "unloaded";
  Child host(QM_TESTHOST_EXE, env, tmp.path());
  XClient xc;
  ASSERT_TRUE(xc.ok());
  for (const char* title : {"Quillmere", "test missing", "test silent"})
    EXPECT_TRUE(wait_for([&] {
      auto w = xc.find_window(title);
      return w && xc.viewable(*w);
    }, 60s, 50ms)) << title << " was not shown\n" << host.out() << host.err();
}

TEST(DesktopBridge, LocalStorageOfThePagesSurvivesARestart) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  auto env = desktop_env(tmp.path(), x);
  env["QM_TESTHOST_MODE"] = "storage";
  for (const char* expected : {"previous=null", "previous=1"}) {
    Child host(QM_TESTHOST_EXE, env, tmp.path());
    auto code = host.wait(kHostRun);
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
  // A regular file where the state folder should be: no log can be made.
  std::ofstream(tmp.path() / "state-file") << "x";
  auto env = desktop_env(tmp.path(), x);
  env["XDG_STATE_HOME"] = (tmp.path() / "state-file").string();
  env["QM_TESTHOST_MODE"] = "nolog";
  Child host(QM_TESTHOST_EXE, env, tmp.path());
  auto code = host.wait(kHostRun);
  ASSERT_TRUE(code) << host.out() << host.err();
  EXPECT_EQ(*code, 0);
  for (const char* c : {"no-log-path", "no-log-reveal"})
    EXPECT_NE(host.out().find(std::string("REPORT PASS ") + c + " "), std::string::npos)
        << c << ":\n" << host.out();
}

// A secret that passes through the bridge, in a call's arguments, in its answer and in an event
// of the back end, is left in none of the C library's heap of the host once the calls are done:
// every copy the host made was wiped as it went (the host has the application's heap, which
// wipes each block given back), and a binary answer whose page was reloaded before it came is
// not kept for a fetch that never comes, nor one whose page's web process died before it was
// fetched. One arena, so that every thread's blocks are in the
// heap searched. The web engine's own allocator and script heap keep copies of the messages
// outside it, until they reuse that memory: counted and printed, not failed. A secret the page
// gives as a byte argument leaves no copy anywhere, the engine's memory included.
TEST(DesktopBridge, APayloadLeavesNoCopyInTheHostsHeap) {
  Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir tmp;
  auto env = desktop_env(tmp.path(), x);
  env["QM_TESTHOST_MODE"] = "secret";
  env["MALLOC_ARENA_MAX"] = "1";
  env["QM_TESTHOST_ANSWER_FILE"] = (tmp.path() / "answer-now").string();
  env["QM_SCAN_CANARY"] = "canary~4c1e~scan";
  Child host(QM_TESTHOST_EXE, env, tmp.path());
  ASSERT_TRUE(wait_for([&] { return host.out().find("REPORT PASS secret-calls") != std::string::npos; },
                       60s, 50ms))
      << host.out() << host.err();
  // The page waits for an answer: it is made while the page's web process is stopped, so it
  // waits for a fetch, and then the web process dies.
  auto web = descendants(host.pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process found";
  for (pid_t p : web) kill(p, SIGSTOP);
  std::ofstream(tmp.path() / "answer-now") << "now";
  EXPECT_TRUE(wait_for([&] { return host.out().find("ANSWER-WAITING") != std::string::npos; },
                       60s, 50ms)) << host.out();
  for (pid_t p : web) kill(p, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return host.out().find("REPORT PASS secret-after-crash") != std::string::npos; },
                       60s, 50ms))
      << host.out() << host.err();
  // What the page sent (made in the page from its parts), and, to show that the search sees
  // what is there, a text of the host's environment.
  using quillmere::test_support::text_needle;
  auto scan = quillmere::test_support::find_in_memory(
      host.pid(), {text_needle("secret", "ssap~drow~rekram"), text_needle("given", "etyb~mrof~terces"),
                   text_needle("canary", "canary~4c1e~scan")});
  ASSERT_TRUE(scan.readable);
  EXPECT_GT(scan.scanned, 1u << 20);
  std::string in_heap, given;
  bool canary = false;
  int elsewhere = 0;
  for (const auto& h : scan.hits) {
    if (h.what == "canary") {
      canary = true;
    } else if (h.what == "given") {
      given += h.mapping + ": " + h.around + "\n";
    } else if (h.mapping.ends_with("[heap]")) {
      std::ostringstream at;
      at << std::hex << h.address;
      in_heap += at.str() + ": " + h.around + "\n";
    } else {
      ++elsewhere;
    }
  }
  EXPECT_TRUE(canary) << "the search did not see the environment";
  EXPECT_EQ(in_heap, "") << "the secret is left in the host's heap";
  EXPECT_EQ(given, "") << "a secret given as bytes is left in the host's memory";
  std::cout << "copies in the web engine's own memory: " << elsewhere << std::endl;
  RecordProperty("web_engine_copies", elsewhere);
}

}  // namespace
