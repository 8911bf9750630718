// A test host: the real shell, desktop layer and bridge, with test pages and a handful of test
// commands instead of the application's. It prints every report line of its pages on stdout.
//
// Environment: QM_TESTHOST_MODE=bench makes the page time QM_TESTHOST_COUNT round trips of a
// trivial synchronous command; the host prints "BENCH p50_us=.. p99_us=.. n=..".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/drive_quit.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/run.hpp"
#include "base/log.hpp"
#include "platform/webview/json_scan.hpp"
#include "platform/webview/runtime.hpp"

std::span<const quillmere::webview::AssetEntry> testhost_pages();

namespace {

using namespace quillmere;
namespace json = webview::json;

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string member(const std::string& args, std::string_view key) {
  auto m = json::members(args);
  if (!m) return {};
  auto it = m->find(key);
  if (it == m->end()) return {};
  return json::string_value(it->second).value_or(std::string(it->second));
}

// One round trip of the bench: when the host took it and when it had answered it (µs, the host's
// monotonic clock).
struct Tick {
  std::int64_t taken_us = 0, answered_us = 0;
};
std::vector<Tick> g_ticks;

// While the bench runs, a 1 ms timer on the main loop notes how late each of its runs came: the
// main thread's own waiting (for a processor, or for other work on its loop).
std::vector<double> g_loop_late_us;
std::int64_t g_loop_due_us = 0;
// The main thread's time on a processor and waiting for one (ns, the kernel's schedstat).
std::pair<double, double> g_sched_at_start;
std::pair<double, double> main_thread_sched() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  double run = 0, wait = 0;
  if (f) {
    if (std::fscanf(f, "%lf %lf", &run, &wait) != 2) run = wait = 0;
    std::fclose(f);
  }
  return {run, wait};
}
gboolean loop_probe(gpointer) {
  const std::int64_t now = g_get_monotonic_time();
  if (g_loop_due_us != 0) g_loop_late_us.push_back(static_cast<double>(std::max<std::int64_t>(0, now - g_loop_due_us)));
  g_loop_due_us = now + 1000;
  return G_SOURCE_CONTINUE;
}

// Where the round trips' time went: for every trip and for the slowest hundredth, the median of
// the trip, of the host's own work on it (the command's handler, from its start to the reply
// handed to the web view), and of the rest (the web view's carriage both ways and the page), in µs.
void say_bench_split(const std::vector<Tick>& t) {
  struct Leg {
    double round, host, rest;
  };
  std::vector<Leg> legs;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const auto round = static_cast<double>(t[i].taken_us - t[i - 1].taken_us);
    const auto host = static_cast<double>(t[i - 1].answered_us - t[i - 1].taken_us);
    legs.push_back({round, host, round - host});
  }
  if (legs.size() < 100) return;
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto line = [&](const char* which, const std::vector<Leg>& of) {
    std::vector<double> r, h, o;
    for (const auto& l : of) r.push_back(l.round), h.push_back(l.host), o.push_back(l.rest);
    char b[200];
    std::snprintf(b, sizeof b, "BENCH-SPLIT %s n=%zu round=%.0f host=%.0f rest=%.0f", which, of.size(), med(r),
                  med(h), med(o));
    say(b);
  };
  line("all", legs);
  std::vector<Leg> slow = legs;
  std::sort(slow.begin(), slow.end(), [](const Leg& a, const Leg& b) { return a.round > b.round; });
  slow.resize(slow.size() / 100);
  line("slowest1pct", slow);
}
std::atomic<bool> g_page_back{false}, g_late_given{false};
std::atomic<int> g_secret_phase{0};

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A page of another origin on loopback: it tries the bridge and reports what it got.
void serve_foreign(webview::App app, int fd) {
  static constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
(async () => {
  const r = ['host=' + typeof window.__QM_HOST__];
  try {
    const v = await window.webkit.messageHandlers.qm.postMessage(
      JSON.stringify({ k: 'guessed', c: 't_echo' }) + '\nJ{}');
    r.push('reply=' + v);
  } catch (e) { r.push('rejected=' + e); }
  fetch('/report?' + encodeURIComponent(r.join(' ')));
})();
</script></body></html>)";
  for (int served = 0; served < 8; ++served) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) break;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!req.starts_with("GET ") || req.find(' ', 4) == std::string::npos) {
      close(c);  // a speculative connection that sent nothing
      continue;
    }
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::string body = path == "/" ? std::string(kPage) : "ok";
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    close(c);
    if (path.starts_with("/report?")) {
      std::string text = url_decode(path.substr(8));
      say("FOREIGN " + text);
      app.emit("foreign-done", json::quote(text));
      break;
    }
  }
  close(fd);
}

// A loopback page of another origin that poses as our bridge: it reports every event that
// reaches it. Each request of the page is answered; reports are printed as "LEAK ...".
void serve_leak(int fd) {
  static constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
window.__QM_HOST__ = { __deliver(e, p) { fetch('/leak?' + encodeURIComponent(e + ' ' + p)); } };
fetch('/loaded');
</script></body></html>)";
  for (int served = 0; served < 16; ++served) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) break;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!req.starts_with("GET ") || req.find(' ', 4) == std::string::npos) {
      close(c);
      continue;
    }
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    std::string body = path == "/" ? std::string(kPage) : "ok";
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    close(c);
    if (path == "/loaded") say("FOREIGN-LOADED");
    if (path.starts_with("/leak?")) say("LEAK " + url_decode(path.substr(6)));
  }
  close(fd);
}

// A test double of the drive control: a drive is attached from the start, the standing quit
// choice comes from QM_TESTHOST_DRIVE ("ask", "keep", "remove"; "-unsent" makes every removal
// refuse as while files are not yet sent). What it does is logged with "[drive] ".
class TestDrive final : public shell::DriveQuit {
 public:
  explicit TestDrive(std::string mode) {
    unsent_ = mode.ends_with("-unsent");
    choice_ = mode.substr(0, mode.find('-'));
  }
  bool on_quit_requested(webview::App& app) override {
    if (!attached_) return false;
    if (choice_ == "keep") return false;
    if (choice_ == "remove") {
      (void)remove();
      return false;
    }
    auto main = app.get_window("main");
    if (!main) return false;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    bool sent = main->emit("quillmere://drive-quit", "null").has_value();
    base::log_line(std::string("[drive] quit question ") + (sent ? "sent" : "not sent"));
    return sent;
  }
  void detach_now(webview::App&) override {
    if (attached_.exchange(false)) base::log_line("[drive] detached");
  }
  void drive_quit(webview::App& app, bool remove_drive) override {
    if (!(remove_drive && remove())) detach_now(app);
  }

 private:
  bool remove() {
    if (!attached_) return false;
    if (unsent_) {
      base::log_line("[drive] removal refused: 1 file is not in Quillmere yet");
      return false;
    }
    attached_ = false;
    base::log_line("[drive] removed");
    return true;
  }
  std::atomic<bool> attached_{true};
  std::string choice_;
  bool unsent_ = false;
};

// A listening socket on a free loopback port: {descriptor, port}, or {-1, 0}.
std::pair<int, int> loopback_listener() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

bool handle(webview::Call& call) {
  const std::string& n = call.name;
  auto& a = call.answer;
  if (n == "t_report") {
    say("REPORT " + member(call.json, "line"));
    a.ok_json("null");
  } else if (n == "t_mode") {
    const char* m = std::getenv("QM_TESTHOST_MODE");
    a.ok_json(json::quote(m ? m : "test"));
  } else if (n == "t_dialog_icon") {
    // The icon name of the open message dialog of that title; "" when there is none.
    std::string title = member(call.json, "title"), icon;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (!t || title != t) continue;
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(l->data));
      G_GNUC_END_IGNORE_DEPRECATIONS
      const gchar* name = nullptr;
      if (image && GTK_IS_IMAGE(image) && gtk_widget_get_visible(image) &&
          gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME)
        gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
      icon = name ? name : "(none)";
    }
    g_list_free(all);
    a.ok_json(json::quote(icon));
  } else if (n == "t_echo") {
    a.ok_json(call.json);
  } else if (n == "t_null") {
    a.ok_json("null");
  } else if (n == "t_raw") {
    std::string out = "[";
    if (call.raw)
      for (auto b : *call.raw) out += (out.size() > 1 ? "," : "") + std::to_string(b);
    a.ok_json(out + "]");
  } else if (n == "t_fail") {
    a.fail("store not open");
  } else if (n == "t_task" || n == "t_task_fail") {
    webview::spawn([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (call.name == "t_task_fail") return call.answer.fail("locked");
      call.answer.ok_json("{\"i\":" + member(call.json, "i") +
                          ",\"thread\":" + json::quote(base::current_thread_name()) + "}");
    });
  } else if (n == "t_task_echo") {
    webview::spawn([call] { call.answer.ok_json(call.json); });
  } else if (n == "t_bytes_echo") {
    a.ok_bytes(call.raw.value_or(std::vector<std::uint8_t>{}));
  } else if (n == "t_bytes") {
    std::vector<std::uint8_t> b(100000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    a.ok_bytes(std::move(b));
  } else if (n == "t_bytes_later") {
    // Answers with the secret's bytes once the page that asked has been replaced by a new
    // document (which says so with t_page_back): nobody fetches that answer.
    webview::spawn([call] {
      for (int i = 0; i < 1200 && !g_page_back; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = member(call.json, "secret");
      call.answer.ok_bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
      // Handed to the main thread after the answer, so it is seen once the answer was given.
      call.app.run_on_main([] { g_late_given = true; });
    });
  } else if (n == "t_bytes_on_file") {
    // Answers with the secret's bytes once the file QM_TESTHOST_ANSWER_FILE exists (the test
    // makes it while the page's web process is stopped), and says when the answer waits for
    // its fetch.
    webview::spawn([call] {
      const char* file = std::getenv("QM_TESTHOST_ANSWER_FILE");
      for (int i = 0; i < 1200 && file && access(file, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = member(call.json, "secret");
      call.answer.ok_bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
      call.app.run_on_main([] { say("ANSWER-WAITING"); });
    });
  } else if (n == "t_secret_phase") {
    a.ok_json(std::to_string(g_secret_phase++));
  } else if (n == "t_page_back") {
    g_page_back = true;
    a.ok_json("null");
  } else if (n == "t_late_given") {
    a.ok_json(g_late_given ? "true" : "false");
  } else if (n == "t_secret_event") {
    call.app.emit("t-secret", json::quote(member(call.json, "secret")));
    a.ok_json("null");
  } else if (n == "t_backend_event") {
    call.app.emit("quillmere://lock-state", "true");
    a.ok_json("null");
  } else if (n == "t_signal") {
    call.app.emit(member(call.json, "event"), "null");
    a.ok_json("null");
  } else if (n == "t_open") {
    // From a worker thread, as the window commands run.
    webview::spawn([call] {
      webview::WindowSpec window_spec;
      window_spec.label = member(call.json, "label");
      window_spec.page = member(call.json, "page");
      window_spec.title = "test " + window_spec.label;
      auto w = call.app.create_window(window_spec);
      if (w)
        call.answer.ok_json("null");
      else
        call.answer.fail(w.error().outer());
    });
  } else if (n == "t_silent_server") {
    // A loopback server that takes connections and never answers: a page from it never comes.
    // It lives as long as the host.
    auto [fd, port] = loopback_listener();
    if (fd < 0) {
      a.fail("no loopback socket");
      return true;
    }
    a.ok_json(json::quote("http://127.0.0.1:" + std::to_string(port) + "/"));
  } else if (n == "t_foreign") {
    auto [fd, port] = loopback_listener();
    if (fd < 0) {
      a.fail("no loopback socket");
      return true;
    }
    std::thread(serve_foreign, call.app, fd).detach();
    webview::WindowSpec window_spec;
    window_spec.label = "foreign";
    window_spec.page = "http://127.0.0.1:" + std::to_string(port) + "/";
    window_spec.title = "foreign";
    auto w = call.app.create_window(window_spec);
    if (w)
      a.ok_json("null");
    else
      a.fail(w.error().outer());
  } else if (n == "t_leak_server") {
    auto [fd, port] = loopback_listener();
    if (fd < 0) {
      a.fail("no loopback socket");
      return true;
    }
    std::thread(serve_leak, fd).detach();
    a.ok_json(std::to_string(port));
  } else if (n == "t_backend_leak") {
    call.app.emit("leak", "\"from-the-back-end\"");
    a.ok_json("null");
  } else if (n == "t_window_count") {
    std::string label = member(call.json, "label");
    int count = 0;
    for (auto& w : call.app.windows()) count += w.label() == label ? 1 : 0;
    a.ok_json(std::to_string(count));
  } else if (n == "t_close") {
    if (auto w = call.app.get_window(member(call.json, "label"))) (void)w->close();
    a.ok_json("null");
  } else if (n == "t_clip_read") {
    auto text = call.app.clipboard_read();
    a.ok_json(text ? json::quote(*text) : "null");
  } else if (n == "t_bench_count") {
    const char* c = std::getenv("QM_TESTHOST_COUNT");
    g_timeout_add(1, loop_probe, nullptr);
    g_sched_at_start = main_thread_sched();
    a.ok_json(c ? c : "10000");
  } else if (n == "t_tick") {
    Tick t;
    t.taken_us = g_get_monotonic_time();
    a.ok_json("null");
    t.answered_us = g_get_monotonic_time();
    g_ticks.push_back(t);
  } else if (n == "t_done") {
    if (g_ticks.size() > 2) {
      std::vector<double> d;
      for (std::size_t i = 1; i < g_ticks.size(); ++i)
        d.push_back(static_cast<double>(g_ticks[i].taken_us - g_ticks[i - 1].taken_us));
      std::sort(d.begin(), d.end());
      say("BENCH p50_us=" + std::to_string(d[d.size() / 2]) +
          " p99_us=" + std::to_string(d[d.size() * 99 / 100]) + " n=" + std::to_string(d.size()));
      // Whether the trips slow down as calls accumulate: the p50 and p99 of each tenth in turn.
      std::string drift = "BENCH-DRIFT";
      const std::size_t tenth = (g_ticks.size() - 1) / 10;
      for (std::size_t k = 0; tenth > 10 && k < 10; ++k) {
        std::vector<double> part;
        for (std::size_t i = 1 + k * tenth; i < 1 + (k + 1) * tenth; ++i)
          part.push_back(static_cast<double>(g_ticks[i].taken_us - g_ticks[i - 1].taken_us));
        std::sort(part.begin(), part.end());
        drift += " " + std::to_string(static_cast<int>(part[part.size() / 2])) + "/" +
                 std::to_string(static_cast<int>(part[part.size() * 99 / 100]));
      }
      say(drift);
      say_bench_split(g_ticks);
      if (g_loop_late_us.size() > 100) {
        auto& v = g_loop_late_us;
        std::sort(v.begin(), v.end());
        char b[160];
        std::snprintf(b, sizeof b, "BENCH-LOOP late_p50_us=%.0f late_p99_us=%.0f late_max_us=%.0f n=%zu", v[v.size() / 2],
                      v[v.size() * 99 / 100], v.back(), v.size());
        say(b);
      }
      const auto sched = main_thread_sched();
      char s[160];
      std::snprintf(s, sizeof s, "BENCH-SCHED main_run_ms=%.0f main_wait_ms=%.0f",
                    (sched.first - g_sched_at_start.first) / 1e6, (sched.second - g_sched_at_start.second) / 1e6);
      say(s);
    }
    a.ok_json("null");
    say("DONE");
    call.app.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  static const webview::AssetTable pages(testhost_pages());
  if (const char* drive = std::getenv("QM_TESTHOST_DRIVE"))
    shell::install_drive_quit(std::make_shared<TestDrive>(drive));
  if (const char* wait = std::getenv("QM_TESTHOST_QUIT_WAIT_MS"))
    shell::set_quit_answer_wait(std::chrono::milliseconds(std::atoi(wait)));
  shell::run({&pages, nullptr, handle});
}
