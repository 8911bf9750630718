// Drives command-probe (tests/probe) from a test: the application's real commands in a child
// process with a private home, one call at a time or several at once.
//
//   testing::CommandProbe probe;                      // a fresh temporary HOME and XDG folders
//   EXPECT_EQ(probe.call("store_kv_get", R"({"key":"x"})"), "err:store not open");
//   probe.send(1, "store_fetch_file_content", R"({"id":"f1"})");   // runs as a task
//   EXPECT_EQ(probe.wait(1), "ok:null");
//   probe.events();                                   // (name, payload JSON) in arrival order
//   probe.event_windows();                            // the window each was sent to ("" all)
//   probe.choose("save", {"/tmp/x/out.eml"});         // as if picked in a native save dialog
//
// Replies read "ok:<JSON value as written>", "b64:<Base64 of a binary reply>" or "err:<text>";
// "unanswered" after the time-out. The test target defines QM_COMMAND_PROBE as the path of the
// executable (see tests/probe/CMakeLists.txt) and links qm_records. Not thread-safe: one test
// thread drives one probe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "records/json.hpp"

namespace quillmere::testing {

class CommandProbe {
 public:
  struct Options {
    // Added to (or replacing) the environment, after the private folders are set.
    std::map<std::string, std::string> env;
    // An existing home to use instead of a fresh one (kept when the probe ends).
    std::filesystem::path home;
    std::chrono::seconds timeout{60};
  };

  CommandProbe() : CommandProbe(Options{}) {}
  explicit CommandProbe(Options options) : timeout_(options.timeout) {
    if (options.home.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qm-probe-XXXXXX").string();
      if (char* p = ::mkdtemp(tmpl.data())) home_ = p;
      own_home_ = true;
    } else {
      home_ = options.home;
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_STATE_HOME"] = (home_ / "state").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["XDG_CACHE_HOME"] = (home_ / "cache").string();
    for (auto& [k, v] : options.env) env[k] = v;
    start(env);
  }

  ~CommandProbe() { stop(); }
  CommandProbe(const CommandProbe&) = delete;
  CommandProbe& operator=(const CommandProbe&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The probe's process id (for tests that look at its memory).
  pid_t pid() const { return pid_; }
  // The application data directory and the log directory the probe uses.
  std::filesystem::path data_dir() const { return home_ / "data" / "com.quillmere.desktop"; }
  std::filesystem::path log_dir() const {
    return home_ / "state" / "com.quillmere.desktop" / "logs";
  }

  // One call without an id: the probe answers it before it reads the next line.
  std::string call(std::string_view cmd, std::string_view args_json = "{}") {
    write_line(call_line(cmd, args_json, nullptr));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout_, [&] { return !in_order_.empty() || ended_; }) ||
        in_order_.empty())
      return "unanswered";
    std::string r = std::move(in_order_.front());
    in_order_.pop_front();
    return r;
  }

  // A call with an id, dispatched like the interface's calls; wait(id) collects its reply.
  void send(std::int64_t id, std::string_view cmd, std::string_view args_json = "{}") {
    write_line(call_line(cmd, args_json, &id));
  }
  std::string wait(std::int64_t id) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout_, [&] { return by_id_.count(id) > 0 || ended_; }) ||
        !by_id_.count(id))
      return "unanswered";
    std::string r = std::move(by_id_[id]);
    by_id_.erase(id);
    return r;
  }

  // Stands in for the user choosing paths: how is "open", "save" or "drop".
  std::string choose(std::string_view how, const std::vector<std::string>& paths) {
    std::string line = "{\"choose\":" + quote(how) + ",\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) line += (i ? "," : "") + quote(paths[i]);
    write_line(line + "]}");
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout_, [&] { return !in_order_.empty() || ended_; }) ||
        in_order_.empty())
      return "unanswered";
    std::string r = std::move(in_order_.front());
    in_order_.pop_front();
    return r;
  }

  // Any text as one input line (for malformed calls).
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t n = l.size();
    while (n > 0) {
      ssize_t w = ::write(in_fd_, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // The events emitted so far, in order: (name, payload as JSON text).
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Beside events(): the label of the one window each event was sent to, "" for every window.
  std::vector<std::string> event_windows() {
    std::lock_guard lock(mu_);
    return event_windows_;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
    event_windows_.clear();
  }

  // Ends the probe at once, as a crash or a kill would, then as stop() does.
  int kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return stop();
  }

  // Closes the probe's input and waits for it to end; its exit status (-1 when it was killed).
  int stop() {
    if (pid_ <= 0) return status_;
    ::close(in_fd_);
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (own_home_) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
    return status_;
  }

  // Kills the probe at once (SIGKILL), as a crash would end it; its home stays.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(in_fd_);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    status_ = -1;
  }

  static std::string quote(std::string_view s) {
    std::string out;
    records::write_string(s, out);
    return out;
  }

 private:
  static std::string call_line(std::string_view cmd, std::string_view args, const std::int64_t* id) {
    std::string line = "{\"cmd\":" + quote(cmd) + ",\"args\":" + std::string(args);
    if (id) line += ",\"id\":" + std::to_string(*id);
    return line + "}";
  }

  void start(const std::map<std::string, std::string>& env) {
    int in[2], outp[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QM_COMMAND_PROBE;
    std::string err = (home_ / "probe-stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(outp[1], 1);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      char* argv[] = {exe.data(), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(outp[1]);
    in_fd_ = in[1];
    int out_fd = outp[0];
    reader_ = std::thread([this, out_fd] { read_loop(out_fd); });
  }

  void read_loop(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        take_line(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // The probe writes its lines in fixed shapes, so the raw value text can be cut out of them.
  void take_line(const std::string& line) {
    auto v = records::parse_value(line);
    if (!v || !v->object()) return;
    std::lock_guard lock(mu_);
    if (const auto* ev = v->find("event"); ev && ev->string()) {
      std::string window;
      if (const auto* to = v->find("to"); to && to->string()) window = *to->string();
      std::string prefix = "{\"event\":" + quote(*ev->string()) +
                           (window.empty() && !v->find("to") ? "" : ",\"to\":" + quote(window)) + ",\"payload\":";
      events_.emplace_back(*ev->string(), line.substr(prefix.size(), line.size() - prefix.size() - 1));
      event_windows_.push_back(std::move(window));
      cv_.notify_all();
      return;
    }
    std::size_t at = 1;
    std::optional<std::int64_t> id;
    if (const auto* i = v->find("id"); i && !i->is_null()) {
      at = line.find(',') + 1;
      if (const auto* u = std::get_if<std::uint64_t>(&i->v)) id = static_cast<std::int64_t>(*u);
      if (const auto* s = std::get_if<std::int64_t>(&i->v)) id = *s;
    }
    std::string shown;
    if (v->find("ok")) {
      shown = "ok:" + line.substr(at + 5, line.size() - at - 6);
    } else if (const auto* b = v->find("ok_b64"); b && b->string()) {
      shown = "b64:" + *b->string();
    } else if (const auto* e = v->find("err"); e && e->string()) {
      shown = "err:" + *e->string();
    } else {
      return;
    }
    if (id)
      by_id_[*id] = std::move(shown);
    else
      in_order_.push_back(std::move(shown));
    cv_.notify_all();
  }

  std::filesystem::path home_;
  bool own_home_ = false;
  std::chrono::seconds timeout_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_order_;
  std::map<std::int64_t, std::string> by_id_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> event_windows_;
  bool ended_ = false;
};

}  // namespace quillmere::testing
