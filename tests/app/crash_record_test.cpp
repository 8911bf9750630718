// The fatal-error record of a process that dies: one uncaught exception gives one PANIC record
// (not a second one for the abort that follows), and a fatal signal gives its record from the
// signal handler, backtrace included. Each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

// While set, any allocation ends the process with code 77: the fatal-signal handler must not
// allocate (the crash may come from inside the allocator, with its lock held). The process's
// allocation functions are these, forwarding to the C library's own.
std::atomic<bool> g_no_alloc{false};

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

static void refuse_allocation() {
  if (g_no_alloc.load(std::memory_order_relaxed)) _exit(77);
}
void* malloc(std::size_t n) {
  refuse_allocation();
  return __libc_malloc(n);
}
void free(void* p) { __libc_free(p); }
void* calloc(std::size_t a, std::size_t b) {
  refuse_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  refuse_allocation();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  refuse_allocation();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) { return memalign(a, n); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  *out = memalign(a, n);
  return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace {

namespace fs = std::filesystem;
using namespace quillmere;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs fn in a child with the log set up in dir; returns the child's log and how it ended.
std::string die_in_child(const fs::path& dir, void (*fn)(), int& signal_out) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    base::init_app_log({dir, "Quillmere", "test"});
    fn();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  signal_out = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  std::ifstream in(dir / "app.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CrashRecord, OneRecordPerDeathWhateverEndsTheProcess) {
  struct Case {
    const char* name;
    void (*fn)();
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"uncaught exception on a named thread",
       [] {
         std::thread([] {
           base::set_thread_name("worker-7");
           throw std::runtime_error("the disk is on fire");
         }).join();
       },
       SIGABRT, "PANIC thread=worker-7 at (uncaught exception): the disk is on fire"},
      {"uncaught fatal internal error",
       [] {
         std::thread([] {
           base::set_thread_name("checker");
           QM_PANIC("broken invariant");
         }).join();
       },
       SIGABRT, "PANIC thread=checker at "},
      {"segmentation fault",
       [] {
         base::set_thread_name("crasher");
         std::raise(SIGSEGV);
       },
       SIGSEGV, "PANIC thread=crasher at (signal): fatal signal 11 (Segmentation fault)"},
      {"segmentation fault with every allocation refused",
       [] {
         base::set_thread_name("crasher");
         g_no_alloc = true;
         std::raise(SIGSEGV);
       },
       SIGSEGV, "PANIC thread=crasher at (signal): fatal signal 11 (Segmentation fault)"},
      {"abort outside an exception",
       [] { std::abort(); }, SIGABRT, "PANIC thread=? at (signal): fatal signal 6 (Aborted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::test_support::TempDir tmp("qm-crash");
    const fs::path& dir = tmp.path();
    int sig = 0;
    std::string log = die_in_child(dir, c.fn, sig);
    EXPECT_EQ(sig, c.signal);
    EXPECT_EQ(count(log, "PANIC "), 1u) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    // The record has the log's timestamp, and a backtrace follows on the next lines.
    auto at = log.find(" PANIC ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at, log.rfind('\n', at) + 1 + 24) << log;
    EXPECT_EQ(log[at - 1], 'Z');
    EXPECT_GT(count(log.substr(at), "\n"), 2u) << log;
  }
}

}  // namespace
