// A writer process for the kill tests: forked with a pipe to the test, killed with SIGKILL at a
// moment the test picks, then reaped with everything it said.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillmere::test_support {

class KilledWriter {
 public:
  // Runs body(fd) in a child, fd being the write end of the pipe; body never returns (a child
  // that comes back from it exits with status 0). No child when the pipe or the fork failed.
  template <class Body>
  explicit KilledWriter(Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;
  ~KilledWriter() {
    if (pid_ > 0) kill_and_read();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  // The read end of the pipe, for reading what the writer says before the kill.
  int out() const { return out_; }

  // Kills the writer, reaps it and reads what it said and the test has not read; the writer's
  // status comes back in `status`. Answers that text.
  std::string kill_and_read(int* status = nullptr) {
    int st = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (status != nullptr) *status = st;
    std::string said;
    char buf[4096];
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(n));
    return said;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace quillmere::test_support
