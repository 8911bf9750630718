#include "base/log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/utsname.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

namespace quillmere::base {
namespace fs = std::filesystem;

namespace {

thread_local std::string t_thread_name;    // empty: never named
thread_local bool t_in_log_write = false;  // the thread holds the log's lock

// The process-wide log: set at most once, read without a lock afterwards.
std::atomic<AppLog*> g_log{nullptr};
std::once_flag g_handlers_once;
std::mutex g_write_mutex;
std::atomic<bool> g_poisoned{false};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a lost line; later lines are tried again
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {:>2}: {}", i, names ? names[i] : "?");
    if (i + 1 < n) out += '\n';
  }
  std::free(names);
  return out;
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  std::optional<std::string> msg;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      msg = ex.what();
    } catch (...) {
    }
  }
  if (msg) {
    record_panic(*msg, "(uncaught exception)", 0);
  } else {
    record_panic(std::nullopt, "(uncaught exception)", 0);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig) {
  // Best effort: the record is written unless this thread was already inside the log.
  if (!t_in_log_write) {
    std::string m = fmt::format("fatal signal {} ({})", sig, ::strsignal(sig));
    record_panic(m, "(signal)", 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_fatal_handlers() {
  std::call_once(g_handlers_once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

std::string os_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  std::string s = u.sysname;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string arch_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "x86_64";
  return u.machine;
}

}  // namespace

std::string utc_timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto ms = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

AppLog::~AppLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppLog::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::path file = dir / "app.log";
  auto size = fs::file_size(file, ec);
  if (!ec && size > kLogRotateAbove) {
    fs::rename(file, dir / "app.log.1", ec);  // a failed rename leaves the file as it is
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = file;
  return true;
}

void AppLog::line(std::string_view text) {
  if (fd_ < 0) return;
  // One write per line: the time is taken under the lock, so stamps never go backwards.
  std::string out = utc_timestamp_now();
  out.reserve(out.size() + text.size() + 2);
  out += ' ';
  out += text;
  out += '\n';
  write_all(fd_, out.data(), out.size());
}

std::optional<fs::path> default_log_dir(std::string_view identifier) {
  fs::path base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x && fs::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier) / "logs";
}

void init_app_log(const LogSetup& setup) {
  if (!setup.dir) return;
  auto log = std::make_unique<AppLog>();
  if (!log->open(*setup.dir)) return;
  AppLog* expected = nullptr;
  if (!g_log.compare_exchange_strong(expected, log.get())) return;  // the earlier log stays
  log.release();  // lives to the end of the process
  install_fatal_handlers();
  log_line(fmt::format("START {} {} ({} {}) pid={}", setup.product, setup.version, os_name(),
                       arch_name(), ::getpid()));
}

void log_line(std::string_view text) {
  AppLog* log = g_log.load(std::memory_order_acquire);
  if (!log) return;
  std::unique_lock lock(g_write_mutex);
  if (g_poisoned.load(std::memory_order_relaxed)) return;
  t_in_log_write = true;
  try {
    log->line(text);
  } catch (...) {
    g_poisoned = true;  // a failure while holding the lock: every later line is dropped
  }
  t_in_log_write = false;
}

std::optional<fs::path> app_log_path() {
  AppLog* log = g_log.load(std::memory_order_acquire);
  if (!log) return std::nullopt;
  return log->path();
}

void app_log(std::string_view text) {
  std::string_view first = text;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    first = text.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  // At most 400 Unicode scalar values: count lead bytes, not continuation bytes.
  std::size_t chars = 0, end = 0;
  for (; end < first.size(); ++end) {
    auto c = static_cast<unsigned char>(first[end]);
    if ((c & 0xC0) != 0x80) {
      if (chars == 400) break;
      ++chars;
    }
  }
  log_line(fmt::format("[ui] {}", first.substr(0, end)));
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // The system name is limited to 15 bytes; ours is kept whole.
  std::string sys(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), sys.c_str());
}

std::string current_thread_name() { return t_thread_name.empty() ? "?" : t_thread_name; }

void record_panic(std::optional<std::string_view> message, std::string_view file, unsigned line) {
  std::string place = line ? fmt::format("{}:{}", file, line) : std::string(file);
  std::string text = fmt::format(
      "PANIC thread={} at {}: {}\n{}", current_thread_name(), place,
      message ? *message : std::string_view("(non-string panic payload)"), backtrace_text());
  log_line(text);
  // The default report on the standard error stream follows the record.
  std::string report = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(),
                                   place, message ? *message : "(non-string panic payload)");
  write_all(2, report.data(), report.size());
}

void panic(std::string_view message, std::source_location where) {
  record_panic(message, where.file_name(), where.line());
  throw Panic(std::string(message));
}

}  // namespace quillmere::base
