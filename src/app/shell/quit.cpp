#include "app/shell/quit.hpp"

#include "app/shell/holders.hpp"
#include "base/log.hpp"

namespace quillmere::shell {
namespace {

bool hold_for_drive(webview::App& app) {
  auto& h = quit_hooks();
  return h.on_quit_requested ? h.on_quit_requested(app) : false;
}

void detach_and_wipe(webview::App& app) {
  base::log_line("quit: detaching the drive, wiping the key");
  if (auto& d = quit_hooks().detach_now) d(app);
  auto crypto = app.try_state<CryptoState>();
  if (!crypto) QM_PANIC("CryptoState is not registered");
  crypto->wipe();
}

}  // namespace

QuitHooks& quit_hooks() {
  static QuitHooks hooks;
  return hooks;
}

std::atomic<bool>& quit_answered() {
  static std::atomic<bool> answered{false};
  return answered;
}

std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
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
  if (event.kind != Kind::CloseRequested) return;
  base::log_line("window close requested: " + window.label());
  if (window.label() != "main") return;
  webview::App app = window.app();
  if (hold_for_drive(app)) {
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
  if (hold_for_drive(app)) {
    event.prevent = true;
    return;
  }
  detach_and_wipe(app);
}

}  // namespace quillmere::shell
