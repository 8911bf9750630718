// Window events, exit requests and the quit sequence: the application does not end while the
// drive is attached or the key is unlocked, and a user with an attached drive is asked first.
//
// The quit question never holds the application for ever: once it has gone unanswered for
// quit_answer_wait(), or when the desktop asks to quit a second time, or when the main window's
// page dies while it is pending, the next exit goes ahead as if no drive needed an answer (the
// drive detached, the key wiped).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/webview/app.hpp"

namespace quillmere::shell {

// Set once (never back) by drive_quit when the user has answered the quit question; read first
// by the quit decision.
std::atomic<bool>& quit_answered();

// How long an unanswered quit question holds later closes of the main window.
inline constexpr std::chrono::milliseconds kQuitAnswerWait{10000};
std::chrono::milliseconds quit_answer_wait();
void set_quit_answer_wait(std::chrono::milliseconds wait);  // test hosts only

// "None" or "Some(<code>)", as the exit-request line writes the code.
std::string exit_code_text(std::optional<int> code);

void on_window_event(const webview::Window& window, webview::WindowEvent& event);
void on_run_event(webview::App& app, webview::RunEvent& event);
// Destroys the windows "docs", "files" and "chat" that are open, in this order.
void close_secondary_windows(webview::App& app);

// Drops the unlocked key from CryptoState (a fatal internal error when it is not registered).
void wipe_key(const webview::App& app);

// The body of the command drive_quit: marks the question answered, lets the drive control
// remove or detach the drive, wipes the key, logs and asks for the exit with code 0.
void answer_quit_question(webview::App& app, bool remove_drive);

}  // namespace quillmere::shell
