// Test support for the real application under a virtual display: an Xvfb server started by the
// test itself, a child process with its own environment and bounded waits, and X11 look-ups of
// the application's windows and their pixels.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/wait.hpp"
#include <vector>

#include "support/temp_dir.hpp"

namespace qmtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using quillmere::test_support::wait_for;

// Processes below pid whose name begins with prefix.
inline std::vector<pid_t> descendants(pid_t pid, const std::string& prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string d = e.path().filename().string();
    if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) continue;
    std::string stat = read_file(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t p = std::stoi(d);
    name[p] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t pp = 0;
    rest >> state >> pp;
    parent[p] = pp;
  }
  std::vector<pid_t> out;
  for (auto& [p, n] : name) {
    if (!n.starts_with(prefix)) continue;
    for (pid_t up = parent[p]; up > 1; up = parent[up])
      if (up == pid) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

// An Xvfb server on a free display; DISPLAY points at it while it lives.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (poll(&p, 1, 200) > 0) {
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        num.append(buf, static_cast<std::size_t>(n));
        if (num.find('\n') != std::string::npos) break;
      }
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    if (!num.empty()) {
      display_ = ":" + num;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The environment of a program a test starts on the display of `x`: its home (made here) and
// its XDG folders under `dir`, so it reads and leaves nothing outside the test's folder.
inline std::map<std::string, std::string> desktop_env(const fs::path& dir, const Xvfb& x) {
  fs::create_directories(dir / "home");
  return {{"HOME", (dir / "home").string()},
          {"XDG_STATE_HOME", (dir / "state").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"DISPLAY", x.display()}};
}

// A child process with extra environment, its output in files.
class Child {
 public:
  Child(const std::string& exe, const std::map<std::string, std::string>& env,
        const fs::path& out_dir, std::vector<std::string> args = {}) {
    out_ = out_dir / "stdout.txt";
    err_ = out_dir / "stderr.txt";
    pid_ = fork();
    if (pid_ == 0) {
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code (or 128 + signal), none when it is still running after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (code_) return code_;
    wait_for([&] {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return code_.has_value();
    }, limit, 10ms);
    return code_;
  }
  bool running() {
    if (code_) return false;
    return !wait(0ms).has_value();
  }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  fs::path out_, err_;
};

using quillmere::test_support::TempDir;

// The X11 side: finding a top-level window by title, its size, its pixels, closing it.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(nullptr)) {
    // A window that goes away between two requests is not a failure of the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The viewable window with that title, else any window with it.
  std::optional<Window> find_window(const std::string& title) {
    std::vector<Window> all;
    find_in(DefaultRootWindow(dpy_), title, all);
    for (Window w : all)
      if (viewable(w)) return w;
    if (!all.empty()) return all.front();
    return std::nullopt;
  }

  struct Size {
    int width = 0, height = 0;
  };
  Size size(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return {};
    return {a.width, a.height};
  }
  // The smallest size the window asks the window manager for (0 by 0 when it sets none).
  Size min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {};
    return {hints.min_width, hints.min_height};
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The window's pixels as 0xRRGGBB values.
  std::vector<std::uint32_t> pixels(Window w, Size& size_out) {
    std::vector<std::uint32_t> out;
    size_out = size(w);
    if (size_out.width <= 0 || !viewable(w)) return out;
    XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(size_out.width),
                            static_cast<unsigned>(size_out.height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>(size_out.width) * static_cast<std::size_t>(size_out.height));
    for (int y = 0; y < size_out.height; ++y)
      for (int x = 0; x < size_out.width; ++x)
        out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xffffff));
    XDestroyImage(img);
    return out;
  }

  // Presses and releases a key in the window (given the input focus first).
  void press_key(Window w, KeySym sym) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(100ms);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XFlush(dpy_);
  }

  // Asks the window to close, as a window manager's close button does.
  void request_close(Window w) {
    Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

 private:
  void find_in(Window parent, const std::string& title, std::vector<Window>& out) {
    Window root, par, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, parent, &root, &par, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, kids[i], &name) && name) {
        if (title == name) out.push_back(kids[i]);
        XFree(name);
      }
      find_in(kids[i], title, out);
    }
    if (kids) XFree(kids);
  }

  Display* dpy_;
};

// Distinct colours in a pixel buffer (a blank or unpainted window has one or two).
inline std::size_t distinct_colours(const std::vector<std::uint32_t>& px) {
  std::set<std::uint32_t> s(px.begin(), px.end());
  return s.size();
}

}  // namespace qmtest
