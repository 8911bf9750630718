// The process's one road: assemble the application on the desktop layer, create the generated
// context on its own thread, build, and hand the main thread to the event loop.
#pragma once

#include <functional>

#include "platform/webview/app.hpp"

namespace quillmere::shell {

struct RunOptions {
  const webview::AssetTable* assets = nullptr;  // the embedded interface
  const webview::AssetTable* icons = nullptr;   // window icons (PNG), by size
  // Tried before the command dispatcher (test hosts only; the application leaves it empty):
  // a call it does not take goes on to the dispatcher.
  std::function<bool(webview::Call&)> invoke;
};

// Steps 2 to 10 of the start-up on a fresh builder: the plug-ins, the six holders, the set-up
// hook, the window-event handler and the command handler. A failure ends the process (101).
void assemble(webview::AppBuilder& builder, const RunOptions& options);

// Does not come back: ends the process with the exit code of the granted exit request.
// A failure on the start-up road ends it with 101.
[[noreturn]] void run(const RunOptions& options);

// The exit code of every fatal start-up failure.
inline constexpr int kFatalExit = 101;

}  // namespace quillmere::shell
