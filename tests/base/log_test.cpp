/*
 * Drives the log first as a plain object on a temporary folder, then as the process-wide log
 * inside child processes. The parent waits for the child to exit and then picks the file apart by
 * fixed columns: 24 characters of UTC time, a blank, then the message. Set-up has to come before
 * the first line that is to be kept, since earlier lines are dropped and a second set-up changes
 * nothing.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillmere::base {
namespace {
namespace fs = std::filesystem;

using test_support::TempDir;

// A missing file gives an empty string, not a failure.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The pattern includes the blank after the stamp, so it matches 25 characters.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");

TEST(AppLogFile, RotatesOnlyAboveTheLimit) {
  // Exactly at the limit the file is kept and appended to; one byte more moves it to app.log.1,
  // over the older generation.
  for (std::uintmax_t size : {kLogRotateAbove, kLogRotateAbove + 1}) {
    TempDir dir;
    { std::ofstream(dir.path() / "app.log.1") << "older generation"; }
    {
      std::ofstream f(dir.path() / "app.log", std::ios::binary);
      f << std::string(size, 'x');
    }
    AppLog log;
    ASSERT_TRUE(log.open(dir.path()));
    log.line("hello");
    bool rotated = size > kLogRotateAbove;
    // 16 is the length of the text "older generation", so without a rotation that file is
    // unchanged.
    EXPECT_EQ(fs::file_size(dir.path() / "app.log.1"), rotated ? size : 16u);
    auto now = read_file(dir.path() / "app.log");
    if (rotated) {
      EXPECT_TRUE(std::regex_search(now, kStamp));
      EXPECT_EQ(now.substr(24), " hello\n");
    } else {
      // 24 for the stamp and 7 for the blank, hello and the newline.
      EXPECT_EQ(now.size(), size + 24 + 7);
    }
  }
}

TEST(AppLogFile, NoDirectoryMeansNoLog) {
  AppLog log;
  EXPECT_FALSE(log.open("/proc/definitely/not/here"));
  log.line("dropped");  // must not crash
  EXPECT_FALSE(log.is_open());
}

TEST(AppLogFile, TimestampFormat) {
  EXPECT_TRUE(std::regex_match(utc_timestamp_now() + " ", kStamp));
}

// The process-wide log is set once per process, so these run in a child process each.
TEST(AppLogGlobal, StartLinePanicsAndConcurrentWriters) {
  // Made outside the child, and std::exit does not destroy locals, so the folder is still there
  // for the parent to read.
  TempDir dir;
  fs::path logdir = dir.path() / "state" / "com.quillmere.desktop" / "logs";
  EXPECT_EXIT(
      {
        log_line("before set-up: dropped");
        init_app_log({logdir, "Quillmere", "2026.1110.13"});
        init_app_log({dir.path() / "other", "Quillmere", "2026.1110.13"});  // ignored
        std::thread named([] {
          set_thread_name("sync-worker");
          try {
            panic("invariant broken");
          } catch (const Panic&) {
          }
        });
        named.join();
        std::thread unnamed([] {
          try {
            panic("no name here");
          } catch (const Panic&) {
          }
        });
        unnamed.join();
        std::thread payload([] { record_panic(std::nullopt, "src/x.cpp", 9); });
        payload.join();
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
          writers.emplace_back([t] {
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i) log_line("w" + std::to_string(t) + " " + body);
          });
        for (auto& w : writers) w.join();
        app_log("first line\r\nsecond line");
        app_log("carriage\rreturn stays");
        app_log("");
        app_log(std::string(401, 'z'));
        std::string wide;
        for (int i = 0; i < 401; ++i) wide += "\u00e9";
        app_log(wide);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  auto text = read_file(logdir / "app.log");
  EXPECT_EQ(read_file(dir.path() / "other" / "app.log"), "");  // the second set-up is dropped
  auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(.{24} START Quillmere 2026\.1110\.13 \(linux x86_64\) pid=\d+)")))
      << lines[0];
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(Z PANIC thread=sync-worker at .*log_test\.cpp:\d+: invariant broken\n)")));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(Z PANIC thread=\? at .*log_test\.cpp:\d+: no name here\n)")));
  EXPECT_NE(text.find("PANIC thread=? at src/x.cpp:9: (non-string panic payload)\n"),
            std::string::npos);
  // A backtrace follows each record on its own lines.
  auto at = text.find("invariant broken\n");
  ASSERT_NE(at, std::string::npos);
  // 17 skips the message and its newline; frame 0 must follow at once.
  EXPECT_EQ(text.substr(at + 17, 4), "   0");

  int writer_lines = 0;
  for (auto& l : lines) {
    // For writer 3, column 25 holds w, 26 the digit 3 and 28 the first d of its body. A line torn
    // or mixed by another thread fails the full comparison or the count of 4000.
    if (l.size() > 25 && l[24] == ' ' && l[25] == 'w') {
      ++writer_lines;
      ASSERT_TRUE(std::regex_search(l, kStamp)) << l;
      char c = l[28];
      EXPECT_EQ(l.substr(24), " w" + std::string(1, l[26]) + " " + std::string(200, c));
    }
  }
  EXPECT_EQ(writer_lines, 8 * 500);

  // Only the text before the first line break is kept, a lone carriage return is no break, and
  // empty text still gives a tagged line.
  std::string tail;
  for (auto& l : lines)
    if (l.size() >= 29 && l.substr(24, 5) == " [ui]") tail += l.substr(25) + "|";
  // Each é takes two bytes, so this shows that the cut is at 400 characters, not 400 bytes.
  std::string wide400;
  for (int i = 0; i < 400; ++i) wide400 += "\u00e9";
  EXPECT_EQ(tail, "[ui] first line|[ui] carriage\rreturn stays|[ui] |[ui] " +
                      std::string(400, 'z') + "|[ui] " + wide400 + "|");
}

TEST(AppLogGlobal, WithoutSetUpNothingIsWrittenAndPathIsNone) {
  // The exit code carries the answer back to the parent: 0 only if there is no path.
  EXPECT_EXIT(
      {
        log_line("nothing");
        app_log("nothing either");
        std::exit(app_log_path().has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmere::base
