// Window events, exit requests and the quit sequence: the application does not end while the
// drive is attached or the key is unlocked, and a user with an attached drive is asked first.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/webview/app.hpp"

namespace quillmere::shell {

// What the quit sequence asks of the drive control. Until the drive module installs its own,
// no drive is ever attached: the decision lets every exit go and the detach does nothing.
struct QuitHooks {
  // True: hold the exit, the quit question was put to the main window.
  std::function<bool(webview::App&)> on_quit_requested;
  // Detaches an attached drive in the foreground; nothing when none is attached.
  std::function<void(webview::App&)> detach_now;
};
QuitHooks& quit_hooks();

// Set once by drive_quit when the user has answered the quit question.
std::atomic<bool>& quit_answered();

// "None" or "Some(<code>)", as the exit-request line writes the code.
std::string exit_code_text(std::optional<int> code);

void on_window_event(const webview::Window& window, webview::WindowEvent& event);
void on_run_event(webview::App& app, webview::RunEvent& event);
// Destroys the windows "docs", "files" and "chat" that are open, in this order.
void close_secondary_windows(webview::App& app);

}  // namespace quillmere::shell
