// Hostile message shapes through the render path (render_mime_message, the signature check and
// parse_message_addresses, as opening or fetching a message runs them), at 1 MiB and at 4 MiB.
// Each shape runs in a child process, so one that crashes is reported and the others still run.
// Goal per shape: at most 4.5x the time for 4x the input, and no shape above 1 s per MiB. A
// second table does the same at 60 KiB and 240 KiB, inside the header limits, where the header
// shapes are parsed rather than refused; there only the time per MiB counts.
//
//   build/bench/mail_mime/mail_render_bench [shape...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mail/mime/render.hpp"
#include "support/load.hpp"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Repeats `unit` until the message reaches `size` bytes; `head` and `tail` frame it.
std::string fill(const std::string& head, const std::function<std::string(std::size_t)>& unit,
                 const std::string& tail, std::size_t size) {
  std::string m = head;
  for (std::size_t i = 0; m.size() + tail.size() < size; ++i) m += unit(i);
  return m + tail;
}

const std::string kBody = "\r\n\r\nhello\r\n";

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Shape> kShapes = {
    {"nested address groups",
     [](std::size_t n) {
       return fill(
           "To: ", [](std::size_t) { return "g: "; }, "a@b;" + kBody, n);
     }},
    {"nested comments in an address",
     [](std::size_t n) {
       std::string open((n - 40) / 2, '(');
       return "From: " + open + std::string(open.size(), ')') + " a@b" + kBody;
     }},
    {"many addresses",
     [](std::size_t n) {
       return fill(
           "To: ", [](std::size_t i) { return "u" + std::to_string(i) + "@example.org, "; },
           "last@example.org" + kBody, n);
     }},
    {"many groups",
     [](std::size_t n) {
       return fill(
           "To: ", [](std::size_t i) { return "g" + std::to_string(i) + ": a@b.c;, "; },
           "x@y.z" + kBody, n);
     }},
    {"one long folded header",
     [](std::size_t n) {
       return fill(
           "Subject: ", [](std::size_t) { return "word word word word word word\r\n "; },
           "end" + kBody, n);
     }},
    {"one long unfolded header line",
     [](std::size_t n) { return "Subject: " + std::string(n - 30, 'x') + kBody; }},
    {"many headers",
     [](std::size_t n) {
       return fill(
           "", [](std::size_t i) { return "X-H" + std::to_string(i) + ": value\r\n"; },
           "Subject: s" + kBody, n);
     }},
    {"encoded words",
     [](std::size_t n) {
       return fill(
           "Subject: ", [](std::size_t) { return "=?utf-8?q?caf=C3=A9?= "; }, kBody, n);
     }},
    {"nested multiparts",
     [](std::size_t n) {
       return fill(
           "",
           [](std::size_t i) {
             std::string b = "b" + std::to_string(i);
             return "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
           },
           "Content-Type: text/plain\r\n\r\ndeep\r\n", n);
     }},
    {"nested messages",
     [](std::size_t n) {
       return fill(
           "", [](std::size_t) { return std::string("Content-Type: message/rfc822\r\n\r\n"); },
           "Content-Type: text/plain\r\n\r\ndeep\r\n", n);
     }},
    {"many parts",
     [](std::size_t n) {
       return fill(
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n",
           [](std::size_t i) {
             return "--b\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
                    "\"\r\n\r\nAAAA\r\n";
           },
           "--b--\r\n", n);
     }},
    {"many parameters",
     [](std::size_t n) {
       return fill(
           "Content-Type: text/plain",
           [](std::size_t i) { return ";\r\n p" + std::to_string(i) + "=v"; }, kBody, n);
     }},
    {"plain text body",
     [](std::size_t n) {
       return fill(
           "Subject: s\r\n\r\n",
           [](std::size_t) { return std::string("a line of ordinary text here\r\n"); }, "", n);
     }},
};

double render_seconds(const std::string& m) {
  auto t = Clock::now();
  auto body = mail::mime::render_mime_message(m);
  (void)mail::mime::verify_pgp_mime_signature(m, {"not a key"});
  auto ad = mail::mime::parse_message_addresses(m);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (body.text.empty() && ad.subject == "\x01") std::puts("");  // keep the results alive
  return s;
}

// Runs one size in a child; the seconds, or a negative value when the child died.
double in_child(const Shape& shape, std::size_t size, int* sig) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    (void)render_seconds("Subject: warm-up\r\n\r\nx\r\n");  // GMime's start-up is not timed
    std::string m = shape.make(size);
    // The best of three, so that a busy machine's pauses do not pass for growth.
    double s = render_seconds(m);
    for (int i = 0; i < 2; ++i) s = std::min(s, render_seconds(m));
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  double s = -1;
  bool got = read(fds[0], &s, sizeof s) == sizeof s;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return got ? s : -1;
}

// One table: each wanted shape at `small` and 4x `small` bytes; false when one missed the goal.
// With `growth`, the ratio counts toward the goal; without, only the time per MiB does (at
// tens of KiB the caches make the ratio say little).
bool table(std::size_t small, const char* label, bool growth, int argc, char** argv) {
  std::printf("%-32s %10s %10s %7s %8s\n", label, "1x s", "4x s", "ratio", "s/MiB");
  bool all_met = true;
  for (const Shape& shape : kShapes) {
    if (argc > 1) {
      bool wanted = false;
      for (int i = 1; i < argc; ++i) wanted |= std::strstr(shape.name, argv[i]) != nullptr;
      if (!wanted) continue;
    }
    int sig1 = 0, sig4 = 0;
    double one = in_child(shape, small, &sig1);
    double four = in_child(shape, 4 * small, &sig4);
    if (one < 0 || four < 0) {
      std::printf("%-32s crashed (signal %d at 1x, %d at 4x)\n", shape.name, sig1, sig4);
      all_met = false;
      continue;
    }
    // Times of a few milliseconds say nothing about growth on a shared machine: the ratio is
    // taken from 10 ms up.
    double ratio = four / std::max(one, 1e-2);
    double per_mib =
        std::max(one, four / 4) * static_cast<double>(kMiB) / static_cast<double>(small);
    bool met = (!growth || ratio <= 4.5) && per_mib <= 1.0;
    all_met &= met;
    std::printf("%-32s %10.4f %10.4f %6.2fx %8.4f  %s\n", shape.name, one, four, ratio, per_mib,
                met ? "ok" : "MISSED");
  }
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("goal: 4x the input at most 4.5x the time, and at most 1 s per MiB\n");
  bool met = table(kMiB, "shape at 1 MiB and 4 MiB", true, argc, argv);
  met &= table(60 * 1024, "at 60 KiB and 240 KiB (s/MiB)", false, argc, argv);
  std::printf("%s\n", met ? "all shapes within the goal" : "some shapes miss the goal");
  return 0;
}
