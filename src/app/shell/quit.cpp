#include "app/shell/quit.hpp"

#include <mutex>

#include "app/shell/drive_quit.hpp"
#include "app/shell/holders.hpp"
#include "base/log.hpp"

namespace quillmere::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCloseRequestedEvent = "quillmere://close-requested";

// The stand-in drive control: no drive is ever attached.
class NoDrive final : public DriveQuit {
 public:
  bool on_quit_requested(webview::App&) override { return false; }
  void detach_now(webview::App&) override {}
  void drive_quit(webview::App&, bool) override {}
};

std::mutex g_control_mutex;
std::shared_ptr<DriveQuit> g_control = std::make_shared<NoDrive>();
bool g_control_installed = false;

std::atomic<std::int64_t> g_answer_wait_ms{kQuitAnswerWait.count()};

// The quit question put to the main window and not answered yet. Main thread only.
struct PendingQuestion {
  std::optional<Clock::time_point> since;
  bool page_gone = false;  // the main window's page died after it was asked
};
PendingQuestion g_pending;

// Whether the main window's page can still answer: its web process is there and answers.
bool main_page_answers(webview::App& app) {
  auto main = app.get_window("main");
  return main && main->page_responsive();
}

// The quit decision: true holds the exit. A question the user dismissed or is still reading
// holds every close of the main window (each asks again); only a page that cannot answer (its
// web process gone, or not answering for the wait) lets a close go on without the answer.
bool hold_exit(webview::App& app, bool from_desktop) {
  if (quit_answered().load(std::memory_order_acquire)) return false;
  if (g_pending.since) {
    bool stale = from_desktop || g_pending.page_gone ||
                 (Clock::now() - *g_pending.since >= quit_answer_wait() &&
                  !main_page_answers(app));
    if (stale) {
      base::log_line("quit: the drive question went unanswered, quitting without it");
      g_pending = {};
      return false;
    }
  }
  bool held = drive_quit_control().on_quit_requested(app);
  if (!held)
    g_pending = {};
  else if (!g_pending.since)
    g_pending.since = Clock::now();
  return held;
}

void detach_and_wipe(webview::App& app) {
  base::log_line("quit: detaching the drive, wiping the key");
  drive_quit_control().detach_now(app);
  wipe_key(app);
}

}  // namespace

DriveQuit& drive_quit_control() {
  std::lock_guard lock(g_control_mutex);
  return *g_control;
}

void install_drive_quit(std::shared_ptr<DriveQuit> control) {
  if (!control) return;
  std::lock_guard lock(g_control_mutex);
  g_control = std::move(control);
  g_control_installed = true;
}

void install_default_drive_quit(std::shared_ptr<DriveQuit> control) {
  if (!control) return;
  std::lock_guard lock(g_control_mutex);
  if (g_control_installed) return;
  g_control = std::move(control);
  g_control_installed = true;
}

std::atomic<bool>& quit_answered() {
  static std::atomic<bool> answered{false};
  return answered;
}

std::chrono::milliseconds quit_answer_wait() {
  return std::chrono::milliseconds(g_answer_wait_ms.load());
}

void set_quit_answer_wait(std::chrono::milliseconds wait) { g_answer_wait_ms = wait.count(); }

std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

void wipe_key(const webview::App& app) {
  auto crypto = app.try_state<CryptoState>();
  if (!crypto) QM_PANIC("CryptoState is not registered");
  crypto->wipe();
}

void close_secondary_windows(webview::App& app) {
  for (const char* label : {"docs", "files", "chat"})
    if (auto w = app.get_window(label)) (void)w->destroy();
}

void on_window_event(const webview::Window& window, webview::WindowEvent& event) {
  using Kind = webview::WindowEvent::Kind;
  if (event.kind == Kind::Destroyed) {
    base::log_line("window destroyed: " + window.label());
    return;
  }
  if (event.kind == Kind::PageGone) {
    // A question put to a page that no longer exists is never answered: the quit goes on.
    if (window.label() == "main" && g_pending.since) {
      g_pending.page_gone = true;
      (void)window.close();
    }
    return;
  }
  if (event.kind != Kind::CloseRequested) return;
  base::log_line("window close requested: " + window.label());
  // A page with unsaved work (a secondary window's document, the main window's draft being
  // written) listens for the request: it saves or asks its user and closes the window again
  // itself. Without a listener (nothing unsaved, or no page) the close goes on at once.
  if (window.has_listener(kCloseRequestedEvent) && window.emit(kCloseRequestedEvent, "null").has_value()) {
    event.prevent = true;
    return;
  }
  if (window.label() != "main") return;
  webview::App app = window.app();
  // Unsaved work in a secondary window holds the application's close as well: that window comes
  // forward and asks; once it has closed, closing the main window goes on.
  for (const char* label : {"docs", "files", "chat"}) {
    auto other = app.get_window(label);
    if (other && other->has_listener(kCloseRequestedEvent) &&
        other->emit(kCloseRequestedEvent, "null").has_value()) {
      (void)other->set_focus();
      event.prevent = true;
      return;
    }
  }
  if (hold_exit(app, false)) {
    event.prevent = true;
    return;
  }
  detach_and_wipe(app);
  close_secondary_windows(app);
}

void on_run_event(webview::App& app, webview::RunEvent& event) {
  using Kind = webview::RunEvent::Kind;
  if (event.kind == Kind::Exit) {
    base::log_line("exit");
    return;
  }
  if (event.kind != Kind::ExitRequested) return;
  base::log_line("exit requested code=" + exit_code_text(event.code));
  if (event.code) return;
  if (hold_exit(app, event.from_desktop)) {
    event.prevent = true;
    return;
  }
  detach_and_wipe(app);
}

void answer_quit_question(webview::App& app, bool remove_drive) {
  // Before anything else: an exit request raised from here on never asks again.
  quit_answered().store(true, std::memory_order_release);
  drive_quit_control().drive_quit(app, remove_drive);
  wipe_key(app);
  base::log_line("quit: drive question answered, exiting");
  app.exit(0);
}

}  // namespace quillmere::shell
