// The command surface: the single entry from the interface's pages into the back end.
//
// The host (the window layer) hands every call of an application command to dispatch(); names
// beginning "plugin:" and the origin check stay with the host. Usage from the host:
//
//   // once at start-up, before the event loop runs:
//   commands::StateRegistry& states = app.states();        // the holders, see states.hpp
//   states.put(commands::HolderKind::Store, store_state);   // ... all six
//   commands::bind_body("open_docs_window", &open_docs_window_body);  // the host's own bodies
//
//   // for every call, on the main thread:
//   commands::CommandContext ctx{app, window_label};
//   commands::ReplySink sink([call](commands::Reply reply) {
//     // May run on any thread (tasks answer from a worker): marshal to the main loop, then
//     // resolve the page's promise with reply.json / reply.bytes or reject with reply.error.
//   });
//   commands::dispatch(ctx, name, commands::Payload::json_text(args_json), std::move(sink));
//
// dispatch() answers every call exactly once through its sink: a synchronous command before
// dispatch() returns, a task command later from a worker thread. An unknown name is answered at
// once with "Command {} not found" (the name as sent) and dispatch() returns false. A task whose
// body fails fatally (a panic or any exception) is logged and answered with "internal error".
// Tasks still running when the process ends are abandoned unanswered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::commands {

class StateRegistry;

// One answer to a call.
struct Reply {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json = "null";        // Kind::Json: compact JSON text of the value
  std::vector<std::uint8_t> bytes;  // Kind::Bytes: the raw bytes (store_file_decrypt_bin)
  std::string error;                // Kind::Error: the plain error text, unchanged

  static Reply value(std::string json_text) { return {Kind::Json, std::move(json_text), {}, {}}; }
  static Reply null() { return value("null"); }
  static Reply raw(std::vector<std::uint8_t> b) { return {Kind::Bytes, {}, std::move(b), {}}; }
  static Reply failure(std::string text) { return {Kind::Error, {}, {}, std::move(text)}; }
};

// The way back to the calling page. Move-only; answer() may be called once, from any thread.
// A sink that is dropped unanswered (a task abandoned at exit) never calls its function.
class ReplySink {
 public:
  using Fn = std::move_only_function<void(Reply)>;
  ReplySink() = default;
  explicit ReplySink(Fn fn) : fn_(std::move(fn)) {}
  ReplySink(ReplySink&&) noexcept = default;
  ReplySink& operator=(ReplySink&&) noexcept = default;
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;

  // Delivers the answer; later calls do nothing.
  void answer(Reply reply) {
    if (!fn_) return;
    Fn fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(reply));
  }
  bool answered() const { return !fn_; }

 private:
  Fn fn_;
};

// The call's arguments as the page sent them: a JSON text (normally an object keyed by the
// camelCase argument names) or a raw-bytes body, which no command reads.
struct Payload {
  std::string_view json = "null";
  bool bytes = false;

  static Payload json_text(std::string_view text) { return {text, false}; }
  static Payload raw_bytes() { return {"null", true}; }
};

// What the bodies need of the application. The host implements it; it lives for the whole
// process.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The registered shared holders (store, spool, key, HTTP client, drive, hand-off).
  virtual StateRegistry& states() = 0;
  // The application's per-user data directory, created when missing.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The directory of the application log.
  virtual Result<std::filesystem::path> app_log_dir() = 0;
  // Sends event with its JSON payload to every window that listens to it. Any thread.
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
  // Sends event with its JSON payload to the window labelled window only. Any thread. The
  // default has no windows and refuses.
  virtual Result<void> emit_to(std::string_view window, std::string_view event,
                               std::string_view payload_json);

  // The system clipboard's plain text, through the clipboard plug-in. Callable from any thread
  // (the host carries the work to the main thread). A write marked secret is kept out of
  // clipboard histories where the system allows it. The defaults have no clipboard.
  virtual Result<void> clipboard_write_secret(std::string_view text);
  virtual Result<std::string> clipboard_read();
  virtual Result<void> clipboard_clear();

  // Listens to an event the pages send; the handler gets its JSON payload (on the main thread
  // in the desktop host). Answers an id for unlisten; 0 (nothing registered) by default.
  virtual std::uint64_t listen(std::string_view event, std::function<void(std::string_view)> handler);
  virtual void unlisten(std::uint64_t id);
};

// Who is calling: the application and the label of the calling window ("main", "docs", ...).
struct CommandContext {
  AppHandle& app;
  std::string window;
};

// Hands one call to its command. Returns true when the name is one of the application's
// commands (whatever then happens to the call), false for any other name. Always answers the
// sink exactly once (tasks: later, from a worker thread), except for tasks abandoned at exit.
bool dispatch(const CommandContext& ctx, std::string_view name, Payload payload, ReplySink sink);

// The text the host answers for names that are not commands, "Command {} not found".
std::string not_found_text(std::string_view name);

}  // namespace quillmere::commands
