// The application log ("app.log") and the record of fatal internal errors.
//
// One process-wide writer: log_line() appends "<UTC time> <text>\n" under one lock and does
// nothing before init_app_log() has opened the file. panic() records a broken invariant as
// "PANIC thread={} at {}: {}" with a backtrace and then unwinds the thread with base::Panic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace quillmere::base {

struct LogSetup {
  // The application log directory; none means this run keeps no log.
  std::optional<std::filesystem::path> dir;
  std::string product;  // "Quillmere"
  std::string version;  // "2026.1110.13"
};

inline constexpr std::uintmax_t kLogRotateAbove = 5242880;

// The log directory on this platform: $XDG_STATE_HOME/<identifier>/logs, with XDG_STATE_HOME
// defaulting to ~/.local/state. None when neither it nor HOME is set.
std::optional<std::filesystem::path> default_log_dir(std::string_view identifier);

// Sets the process-wide log up (rotation, open, fatal-error handlers, the START line). Only the
// first successful call takes effect.
void init_app_log(const LogSetup& setup);

// Appends one line. Never fails; lines before the set-up are dropped.
void log_line(std::string_view text);

// The log file's path once the log is set up.
std::optional<std::filesystem::path> app_log_path();

// The body of the command app_log: the first line of the text, at most 400 characters.
void app_log(std::string_view line);

// "%Y-%m-%dT%H:%M:%S.mmmZ" of the current UTC time.
std::string utc_timestamp_now();

// The thread's name in fatal-error records; "?" for a thread that was never named.
void set_thread_name(std::string_view name);
std::string current_thread_name();

// Thrown by panic() after the record is written: the thread's ordinary handling of a fatal
// failure. Task runners catch it so that a caller still gets an answer.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records a broken invariant and throws Panic.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Writes the fatal-error record alone (message absent: "(non-string panic payload)").
void record_panic(std::optional<std::string_view> message, std::string_view file, unsigned line);

// One log instance; the process-wide log is one of these. Exposed for tests.
class AppLog {
 public:
  AppLog() = default;
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Rotation and open (steps 2 to 4 of the set-up); false when there is no log.
  bool open(const std::filesystem::path& dir);
  void line(std::string_view text);
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }  // for the fatal-signal record

 private:
  Fd fd_;
  std::filesystem::path path_;
};

}  // namespace quillmere::base

#define QM_PANIC(msg) ::quillmere::base::panic((msg))
#define QM_ASSERT(cond)                                                \
  do {                                                                 \
    if (!(cond)) ::quillmere::base::panic("assertion failed: " #cond); \
  } while (0)
