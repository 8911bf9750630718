// The bodies of the command surface itself and the log commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "records/json.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

using testing::Answer;
using testing::show;
using testing::TestApp;
using testing::call;

TEST(SurfaceBodies, FixedAnswers) {
  TestApp app;
  struct Row {
    const char* name;
    const char* payload;
    const char* reply;
  } rows[] = {
      {"package_format", "{}", "ok:\"msi\""},
      {"store_layout", "{}", "ok:\"none\""},
      {"drive_domain", R"({"on":true})", "ok:null"},
      {"drive_domain", R"({"on":"yes"})",
       "err:invalid args `on` for command `drive_domain`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"drive_unlock_from_app", R"({"blob":"b","secret":"s","username":"u"})", "ok:null"},
      {"drive_unlock_from_app", R"({"blob":"b","username":"u"})",
       "err:invalid args `secret` for command `drive_unlock_from_app`: command "
       "drive_unlock_from_app missing required key secret"},
  };
  for (const Row& r : rows) EXPECT_EQ(call(app, r.name, r.payload), r.reply) << r.name;
}

TEST(SurfaceBodies, ApplicationLog) {
  TestApp app;
  // Before the log is set up there is no path, and lines are dropped.
  EXPECT_EQ(call(app, "app_log_path", "{}"), "ok:null");
  EXPECT_EQ(call(app, "app_log", R"({"line":"early"})"), "ok:null");

  // A log folder whose name is not valid UTF-8: the path comes back with U+FFFD in its place.
  auto dir = std::filesystem::temp_directory_path() /
             ("qm-commands-log-\xff-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  init_app_log({dir, "Quillmere", "test"});
  auto path = app_log_path();
  ASSERT_TRUE(path);
  std::string expected_path = path->native();
  expected_path.replace(expected_path.find('\xff'), 1, "\xEF\xBF\xBD");
  std::string quoted;
  records::write_string(expected_path, quoted);
  EXPECT_EQ(call(app, "app_log_path", "[]"), "ok:" + quoted);
  EXPECT_EQ(call(app, "app_log", R"({"line":"first\r\nsecond"})"), "ok:null");

  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" [ui] first\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("second"), std::string::npos);
  EXPECT_EQ(text.str().find("early"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Waits (bounded) until the clipboard holds want.
bool clipboard_becomes(TestApp& app, const std::optional<std::string>& want) {
  for (int i = 0; i < 300; ++i) {
    if (app.get_clipboard() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return app.get_clipboard() == want;
}

TEST(SurfaceBodies, SecretClipboardCopyIsWipedOnlyByTheLatestCopy) {
  // The copy counter is process-wide, so the cases run one after another, each with a delay of
  // 0 (one second).
  TestApp app;
  EXPECT_EQ(call(app, "secret_clipboard_copy", R"({"text":"s3cret","seconds":0})"), "ok:null");
  EXPECT_EQ(app.get_clipboard(), "s3cret");
  EXPECT_TRUE(clipboard_becomes(app, std::nullopt));

  // A later copy whose write fails still moves the counter, so the earlier job does nothing.
  EXPECT_EQ(call(app, "secret_clipboard_copy", R"({"text":"first","seconds":0})"), "ok:null");
  app.refuse_writes = true;
  EXPECT_EQ(call(app, "secret_clipboard_copy", R"({"text":"second","seconds":0})"),
            "err:clipboard held by another party");
  app.refuse_writes = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(app.get_clipboard(), "first");

  // The user copies something else before the delay ends: it stays.
  EXPECT_EQ(call(app, "secret_clipboard_copy", R"({"text":"s3cret","seconds":0})"), "ok:null");
  app.set_clipboard("mine");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(app.get_clipboard(), "mine");

  // A negative delay is refused before anything is copied.
  app.set_clipboard(std::nullopt);
  EXPECT_EQ(call(app, "secret_clipboard_copy", R"({"text":"x","seconds":-1})"),
            "err:invalid args `seconds` for command `secret_clipboard_copy`: invalid value: "
            "integer `-1`, expected u64");
  EXPECT_EQ(app.get_clipboard(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::commands
