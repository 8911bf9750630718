// The commands whose bodies need the windows: the secondary windows, the native confirmation
// dialog, revealing the log, printing the page; and the application handle the command bodies
// see. Bound once at start-up.
#pragma once

#include "commands/states.hpp"
#include "platform/webview/app.hpp"

namespace quillmere::shell {

// The row of one secondary window.
struct SecondaryWindow {
  const char* label;
  const char* page;
  const char* title;
  int width, height, min_width, min_height;
};
inline constexpr SecondaryWindow kDocsWindow{
    "docs", "index.html#docwindow", "Quillmere Documents", 1150, 800, 720, 480};
inline constexpr SecondaryWindow kFilesWindow{
    "files", "index.html#fileswindow", "Quillmere Files", 1150, 800, 720, 480};
inline constexpr SecondaryWindow kChatWindow{
    "chat", "index.html#chatwindow", "Quillmere Chat", 1000, 720, 640, 480};

// Focuses the open window of that label, or builds it. Any thread.
Result<void> open_secondary_window(const webview::App& app, const SecondaryWindow& row);

// Shows the OK/Cancel dialog on the main thread over the window and waits for the answer;
// false when the request is dropped unrun. Any thread but the main one.
Result<bool> confirm(const webview::App& app, const std::string& window_label, std::string title,
                     std::string message, std::string kind);

// Binds the bodies above in the command table (when the command surface is part of the build).
void bind_host_commands();

// Hands a call to the command surface; false when the name is not a command.
bool dispatch_call(webview::Call& call);

// The holders the command bodies borrow (made with the application handle on first use).
commands::StateRegistry& host_states(const webview::App& app);

}  // namespace quillmere::shell
