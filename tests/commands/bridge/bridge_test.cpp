// The command bridge end to end: the real application under a virtual display, a page of its
// own origin calling commands through the host, and the answers as the page saw them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/desktop_support.hpp"

namespace {

using namespace qmtest;

// Starts the bridge host as a child process under Xvfb, waits until its probe page has logged that
// it is done, then stops it and reads the page's answers back out of the application log. Each
// probe line becomes a name and an answer, which are compared with a table of expected texts. The
// test and the page exchange nothing directly: the log is the only channel.
TEST(CommandBridge, PageSeesEveryKindOfAnswer) {
  Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  std::map<std::string, std::string> env = {
      {"HOME", (tmp.path() / "home").string()},
      {"XDG_STATE_HOME", (tmp.path() / "state").string()},
      {"XDG_DATA_HOME", (tmp.path() / "data").string()},
      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
      {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
      {"DISPLAY", x.display()}};
  // This path follows from XDG_STATE_HOME above. If the two differ, the wait below finds nothing
  // and runs its full 60 seconds.
  fs::path log = tmp.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log";
  Child app(QM_BRIDGE_HOST, env, tmp.path());
  bool done = wait_for([&] { return read_file(log).find("[ui] probe done") != std::string::npos; },
                       60s, 100ms);
  std::string text = read_file(log);
  // The application does not exit when the page is done, so it is stopped here, before the
  // assertion, whether or not the probe finished.
  app.signal(SIGTERM);
  app.wait(20s);
  ASSERT_TRUE(done) << "the probe page did not finish\nlog:\n" << text << "\nstderr:\n" << app.err();

  std::map<std::string, std::string> seen;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("[ui] probe ");
    if (at == std::string::npos) continue;
    // 11 is the length of "[ui] probe ". What follows is split at its first space: "u32 ok [...]"
    // gives the name u32, and "done" alone gives an empty answer.
    std::string rest = line.substr(at + 11);
    auto sp = rest.find(' ');
    seen[rest.substr(0, sp)] = sp == std::string::npos ? "" : rest.substr(sp + 1);
  }
  const std::string tail = "\u00e9\u2713\U0001F600\",[]{}\\";
  const std::map<std::string, std::string> expected = {
      {"unknown", "err Command Store_open not found"},
      {"sync", "ok \"msi\""},
      {"missing",
       "err invalid args `line` for command `app_log`: command app_log missing required key line"},
      {"overflow",
       "err invalid args `limit` for command `store_files_needing_content`: invalid value: "
       "integer `4294967296`, expected u32"},
      {"u32", "ok [\"4294967295\"]"},
      {"wrongcase",
       "err invalid args `limit` for command `store_files_needing_content`: command "
       "store_files_needing_content missing required key limit"},
      {"binary", "bytes 0,1,2,255"},
      {"large", "ok 100000 true 0" + tail + " 33333" + tail + " 99999" + tail},
      {"small", "ok 1000 true 0" + tail + " 333" + tail + " 999" + tail},
      {"task", "ok \"command-task\""},
      {"taskfatal", "err internal error"},
      {"unavailable", "err command store_list_boards is not available in this build"},
      {"parallel", "ok \"command-task\" | ok \"command-task\""},
  };
  // operator[] yields an empty string for a name the page never logged, so a missing answer fails
  // like a wrong one.
  for (const auto& [name, want] : expected) EXPECT_EQ(seen[name], want) << name;
  // The fatal task left its record in the log, and the application went on.
  EXPECT_NE(text.find("probe: a task that fails"), std::string::npos);
}

}  // namespace
