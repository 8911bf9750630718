// The desktop layer: application builder, application handle, windows, command calls, events.
//
// This header is free of GTK and WebKit so that the portable core (the command surface and the
// command bodies) can name the application, its windows and its calls. The implementation lives
// in the gtk/ sources of this folder.
//
// Threads: the builder and run() belong to the main thread. An App or Window handle may be
// copied to and used from any thread; what touches GTK is carried to the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "platform/webview/assets.hpp"

namespace quillmere::webview {

// The page origin of the embedded interface, stable across runs.
inline constexpr std::string_view kScheme = "quillmere-app";
inline constexpr std::string_view kOrigin = "quillmere-app://localhost";
// Where the pages App::serve_page serves live on the origin ("{kOrigin}{kServedPagePath}{token}").
inline constexpr std::string_view kServedPagePath = "/__page/";

struct WindowSpec {
  std::string label;
  std::string page;  // a path of the embedded interface with an optional fragment ("index.html#x"),
                     // or a full URL
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool focus = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  PackageInfo package;
  std::vector<WindowSpec> windows;    // created when the event loop starts
  std::string csp;                    // sent with every page served from the embedded table
  std::vector<std::string> icon_png;  // default window icons (PNG bytes), largest first
  std::optional<std::filesystem::path> data_dir;  // the web view's data (local storage)
};

// What the build step takes: the configuration and the embedded interface.
struct Context {
  AppConfig config;
  const AssetTable* assets = nullptr;
  std::vector<std::string> script_hashes;  // "'sha256-...'" of the scripts the host injects
};

class AppImpl;
class App;
class WindowImpl;

// A window of the application. Empty handles (default constructed) refer to no window.
class Window {
 public:
  Window() = default;
  const std::string& label() const;
  bool valid() const { return impl_ != nullptr; }
  // False once the window has been destroyed.
  bool is_open() const;
  // The application the window belongs to.
  App app() const;

  // Each is carried to the main thread; an error when the window is gone.
  Result<void> set_focus() const;
  Result<void> unminimize() const;
  Result<void> show() const;
  Result<void> set_fullscreen(bool on) const;
  Result<void> close() const;    // asks, as the title-bar button does
  Result<void> destroy() const;  // closes without asking
  Result<void> print() const;    // the system's print dialog for the page

  // Sends an event to this window when it listens to it; an error when it does not or is gone.
  Result<void> emit(std::string_view event, std::string_view payload_json) const;
  bool has_listener(std::string_view event) const;
  // False when the page's web process is gone or WebKit finds it not answering. Main thread only.
  bool page_responsive() const;

  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<WindowImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
};

// The application handle; cheap to copy, usable from any thread.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}

  // The registered holder of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_ptr(typeid(T)));
  }

  // Events to every window that listens (emit) or to the window labelled target (emit_to).
  // Back-end events carry no source window.
  void emit(std::string_view event, std::string_view payload_json) const;
  void emit_to(std::string_view target, std::string_view event,
               std::string_view payload_json) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Creates a window; refused when the label is taken. Any thread (waits for the main thread).
  Result<Window> create_window(const WindowSpec& window_spec) const;

  // Back-end listeners of the events the pages send (emit and emit_to): the handler gets the
  // payload on the main thread. Answers the listener's id (never 0) for unlisten.
  std::uint64_t listen(std::string_view event, std::function<void(std::string_view payload)> handler) const;
  void unlisten(std::uint64_t id) const;

  // Runs fn on the main thread, later; false once the event loop has ended.
  bool run_on_main(std::function<void()> fn) const;
  static bool on_main_thread();

  // Requests the exit with a code (handlers see an exit request carrying it).
  void exit(int code) const;
  // Once an exit is granted the process ends within this time, whatever still runs: modal
  // dialogs are ended as cancelled first, and a loop that does not come back is cut short.
  static constexpr int kExitBoundSeconds = 10;

  const AppConfig& config() const;
  std::optional<std::filesystem::path> app_data_dir() const;

  // Message dialog over parent when given; `done` hears true for OK (false for Cancel, or when
  // the dialog goes without an answer). It is modal over its own window only: that window takes
  // no input while it is shown, every other window keeps working, and the main loop runs on, so
  // a close of any window (its own included) is acted on. kind: "info", "warning" or "error";
  // ok_cancel adds a Cancel button. Main thread only; returns once the dialog is shown.
  void message_dialog(const Window* parent, std::string_view title, std::string_view text,
                      std::string_view kind, bool ok_cancel,
                      std::function<void(bool)> done) const;

  // Clipboard (main thread only).
  void clipboard_write(std::string_view text, bool secret) const;
  std::optional<std::string> clipboard_read() const;
  void clipboard_clear() const;

  // Opener: open a URL with the system (mailto, tel, http, https); reveal a file.
  Result<void> open_url(std::string_view url) const;
  Result<void> reveal(const std::filesystem::path& path) const;

  // A page of the application's own origin with a policy of its own (sent as its
  // Content-Security-Policy header) instead of the interface's: a frame showing it has only its
  // own policy, not its parent's. Answers the page's address, an unguessable one; the last
  // kServedPages pages stay served, older ones go. Refused for a policy that is empty or not one
  // header line. Any thread.
  static constexpr std::size_t kServedPages = 16;
  Result<std::string> serve_page(std::string html, std::string policy) const;

  const std::shared_ptr<AppImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<void> state_ptr(std::type_index t) const;
  std::shared_ptr<AppImpl> impl_;
};

// One reply to a call.
// An answer may carry a secret (a decrypted text, a key): its buffers are wiped when it goes,
// and a moved-from one wipes what its text kept in place.
struct Reply {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                 // JSON text, or the error text
  std::vector<std::uint8_t> bytes;  // for Bytes

  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    base::secure_wipe(text.data(), text.capacity());
    base::secure_wipe(bytes.data(), bytes.capacity());
  }
};

// The way back to a calling page: answers once, from any thread. Later answers are ignored.
class Answerer {
 public:
  Answerer() = default;
  explicit Answerer(std::function<void(Reply)> deliver);

  void ok_json(std::string json) const;
  void ok_bytes(std::vector<std::uint8_t> bytes) const;
  void fail(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One command call from a page.
struct Call {
  std::string name;
  std::string json;                              // the payload (a JSON text) ...
  std::optional<std::vector<std::uint8_t>> raw;  // ... or raw bytes
  App app;
  Window window;
  Answerer answer;
};

struct WindowEvent {
  // PageGone: the window's web process ended (a crash, or it was killed); the layer has dropped
  // the page's listens and loads the window's page again, or, after the sixth such end within a
  // minute, shows a notice of its own in the window instead (no listens, no bridge).
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, Focused, Unfocused, PageGone };
  Kind kind;
  bool prevent = false;  // CloseRequested: keep the window open
};

struct RunEvent {
  enum class Kind : std::uint8_t { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;  // ExitRequested: the requested code, if any; Exit: the final code
  bool prevent = false;     // ExitRequested: keep running
  bool from_desktop = false;  // ExitRequested: the desktop asked to quit (SIGTERM, SIGINT)
};

// A URL as the navigation hook sees it: scheme and host lower case.
struct Url {
  std::string text;
  std::string scheme;
  std::string host;  // empty when the URL has none
};

// Where a navigation starts: the page the window shows (its full URL; empty before its first
// page), and whether the page asks for a new window (a link with a target, window.open) rather
// than a load in the window or one of its frames.
struct NavigationSource {
  std::string page;
  bool new_window = false;
};

struct Plugin {
  std::string name;
  // Asked before a web view navigates: true allows, false cancels.
  std::function<bool(const Window&, const Url&, const NavigationSource&)> on_navigation;
};

// The content-security-policy sources ("'sha256-...'") of the scripts the host injects into
// our pages (before the per-run values are filled in). Injected scripts are not subject to the
// page policy; the hashes describe them for the configuration.
std::vector<std::string> host_script_hashes();

// Parses a URL for the navigation hook; none when it is not a URL.
std::optional<Url> parse_url(std::string_view text);

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Plug-ins, in order. Names beginning "core" or holding "|" or ":" are reserved.
  Result<void> plugin(Plugin p);
  // The framework's own plug-ins.
  void opener_plugin(bool link_click_script);
  // on_chosen hears every path the user picks in the file dialogs (save: true for the save
  // dialog), on the main thread, before the page gets them.
  void dialog_plugin(std::function<void(bool save, const std::vector<std::string>& paths)>
                         on_chosen = {});
  void clipboard_plugin();

  // One value per type; a second registration of a type is a fatal error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_ptr(typeid(T), std::move(value));
  }

  void setup(std::function<void(App&)> fn);
  void on_window_event(std::function<void(const Window&, WindowEvent&)> fn);
  // Gets every call of an application command; false when it did not take the call.
  void invoke_handler(std::function<bool(Call&)> fn);

  Result<App> build(Context ctx);

  // Runs the event loop on the main thread until the exit; returns the exit code.
  static int run(App app, std::function<void(App&, RunEvent&)> on_run_event);

  // Names of the plug-ins added so far, in order (for start-up checks).
  std::vector<std::string> plugin_names() const;
  std::vector<std::type_index> state_types() const;

 private:
  void manage_ptr(std::type_index t, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillmere::webview
