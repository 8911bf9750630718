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
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <time.h>
#include <exception>
#include <mutex>

#include "base/fd.hpp"

namespace quillmere::base {
namespace fs = std::filesystem;

namespace {

thread_local std::string t_thread_name;    // empty: never named
thread_local char t_thread_name_raw[64];   // the same, for the fatal-signal handler
thread_local bool t_in_log_write = false;  // the thread holds the log's lock

// The process-wide log: set at most once, read without a lock afterwards.
std::atomic<AppLog*> g_log{nullptr};
std::once_flag g_handlers_once;
std::atomic<bool> g_poisoned{false};
// Set once an uncaught exception's record is written: the abort that follows writes none.
std::atomic<bool> g_dying{false};

// The log's lock: one word, so that the fatal-signal handler can try it without blocking.
std::atomic<int> g_lock_word{0};
static_assert(std::atomic<int>::is_always_lock_free);

void lock_log() {
  int expected = 0;
  while (!g_lock_word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    if (expected == 1) g_lock_word.wait(1, std::memory_order_relaxed);
    expected = 0;
  }
}

void unlock_log() {
  g_lock_word.store(0, std::memory_order_release);
  g_lock_word.notify_one();
}

// A line that fails to write is lost; later lines are tried again.
void write_line(int fd, const char* p, std::size_t n) { (void)base::write_all(fd, p, n); }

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
  bool recorded = false;  // a base::Panic has its record already
  std::optional<std::string> msg;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic&) {
      recorded = true;
    } catch (const std::exception& ex) {
      msg = ex.what();
    } catch (...) {
    }
  }
  if (!g_dying.exchange(true) && !recorded) record_panic(msg, "(uncaught exception)", 0);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// --- The fatal-signal record, with async-signal-safe calls only -------------------------------
// No allocation, no formatting library, no lock that could be held by the interrupted code:
// the text is put together in a buffer on the stack and written with write(2).

struct SignalText {
  char buf[1024];
  std::size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void put_num(unsigned long v, int width = 0) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < 24);
    while (k < width && k < 24) digits[k++] = '0';
    while (k > 0 && n < sizeof buf) buf[n++] = digits[--k];
  }
};

// The UTC time as the log writes it, from the clock alone (days to a civil date by hand).
void put_utc_now(SignalText& t) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  t.put_num(static_cast<unsigned long>(y), 4);
  t.put("-");
  t.put_num(static_cast<unsigned long>(m), 2);
  t.put("-");
  t.put_num(static_cast<unsigned long>(d), 2);
  t.put("T");
  t.put_num(static_cast<unsigned long>(rem / 3600), 2);
  t.put(":");
  t.put_num(static_cast<unsigned long>(rem / 60 % 60), 2);
  t.put(":");
  t.put_num(static_cast<unsigned long>(rem % 60), 2);
  t.put(".");
  t.put_num(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
  t.put("Z");
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating point exception";
    case SIGABRT:
      return "Aborted";
  }
  return "Fatal signal";
}

void on_fatal_signal(int sig) {
  // An abort that follows an uncaught exception's record writes none of its own; a crash inside
  // the log's own write cannot take the log again.
  if (!g_dying.exchange(true) && !t_in_log_write) {
    const char* name = t_thread_name_raw[0] ? t_thread_name_raw : "?";
    SignalText head;
    head.put(" PANIC thread=");
    head.put(name);
    head.put(" at (signal): fatal signal ");
    head.put_num(static_cast<unsigned long>(sig));
    head.put(" (");
    head.put(signal_text(sig));
    head.put(")\n");
    if (AppLog* log = g_log.load(std::memory_order_acquire); log && log->fd() >= 0) {
      // The lock is tried for a while only: a thread that holds it may never run again.
      bool locked = false;
      for (int i = 0; i < 200 && !locked; ++i) {
        int expected = 0;
        locked = g_lock_word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
        if (!locked) {
          timespec pause{0, 1000000};
          ::nanosleep(&pause, nullptr);
        }
      }
      SignalText stamp;
      put_utc_now(stamp);
      write_line(log->fd(), stamp.buf, stamp.n);
      write_line(log->fd(), head.buf, head.n);
      void* frames[64];
      int n = ::backtrace(frames, 64);  // loaded at set-up, so it does not allocate here
      ::backtrace_symbols_fd(frames, n, log->fd());
      if (locked) g_lock_word.store(0, std::memory_order_release);
    }
    SignalText report;
    report.put("thread '");
    report.put(name);
    report.put("' panicked at (signal):\nfatal signal ");
    report.put_num(static_cast<unsigned long>(sig));
    report.put(" (");
    report.put(signal_text(sig));
    report.put(")\n");
    write_line(2, report.buf, report.n);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_fatal_handlers() {
  std::call_once(g_handlers_once, [] {
    // backtrace() loads its unwinder on first use (which allocates): done here, not in a crash.
    void* warm[2];
    ::backtrace(warm, 2);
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

AppLog::~AppLog() = default;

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
  fd_.reset(fd);
  path_ = file;
  return true;
}

void AppLog::line(std::string_view text) {
  if (!fd_) return;
  // One write per line: the time is taken under the lock, so stamps never go backwards.
  std::string out = utc_timestamp_now();
  out.reserve(out.size() + text.size() + 2);
  out += ' ';
  out += text;
  out += '\n';
  write_line(fd_.get(), out.data(), out.size());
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
  lock_log();
  if (g_poisoned.load(std::memory_order_relaxed)) {
    unlock_log();
    return;
  }
  t_in_log_write = true;
  try {
    log->line(text);
  } catch (...) {
    g_poisoned = true;  // a failure while holding the lock: every later line is dropped
  }
  t_in_log_write = false;
  unlock_log();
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
  std::size_t n = std::min(name.size(), sizeof t_thread_name_raw - 1);
  std::memcpy(t_thread_name_raw, name.data(), n);
  t_thread_name_raw[n] = '\0';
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
  write_line(2, report.data(), report.size());
}

void panic(std::string_view message, std::source_location where) {
  record_panic(message, where.file_name(), where.line());
  throw Panic(std::string(message));
}

}  // namespace quillmere::base
