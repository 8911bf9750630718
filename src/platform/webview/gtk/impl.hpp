// Internals of the GTK/WebKitGTK implementation of the desktop layer (this folder only).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/glib.hpp"
#include "base/secret.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/json_scan.hpp"

namespace quillmere::webview {

using base::GRef;
using base::GText;
using GdkEventRef = CHandle<GdkEvent, gdk_event_free>;

// The value as text (jsc_value_to_string); nothing when it cannot be made one. With `wipe`,
// GLib's copy is cleared before it is freed (a text that may hold a secret). Inline: the bare
// web view of the start-up benchmark uses it without the rest of this layer.
inline std::optional<std::string> js_text(JSCValue* value, bool wipe = false) {
  GText raw(jsc_value_to_string(value));
  if (!raw) return std::nullopt;
  std::string text(raw.get());
  if (wipe) base::secure_wipe(raw.get(), text.size());
  return text;
}

// Keys and mouse buttons in the user's order (input_order.cpp; main thread only): the key presses
// handed to the view and those the page is known to have taken since its document came, and the
// events held until the page has the keys before them.
struct InputOrder {
  std::uint64_t keys_sent = 0, keys_seen = 0;
  std::uint64_t offset = 0;  // keys the view took that never reached the page
  std::deque<GdkEventRef> held;
  // When the held events began to wait, or the page last took a key since.
  std::optional<std::chrono::steady_clock::time_point> progress_at;
  bool asking = false, replaying = false;
  void new_document();
};

class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  std::string label;
  std::weak_ptr<AppImpl> app;
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string initial_url;
  // A load the host itself started (the window's page, or the notice shown in its place): its
  // navigation is not the page navigating and skips the hooks once.
  std::string host_load;
  std::atomic<bool> open{true};
  // The window shows a document of our own origin (set when a load commits). Any thread.
  std::atomic<bool> ours{false};

  // Events the window's current document listens to, with their listen counts. Any thread.
  // Dropped whenever the document goes (navigation, reload, a crash of its web process).
  mutable std::mutex listen_mutex;
  std::map<std::string, int, std::less<>> listens;
  void drop_listens() {
    std::lock_guard lock(listen_mutex);
    listens.clear();
  }

  // Counts the window's documents (main thread): a new one commits, the web process ends or
  // the window goes. An answer made for an older document has no page left to take it.
  std::uint64_t document = 0;

  // Reloads after a crash of the web process (main thread): a page that keeps crashing is not
  // loaded again more than a few times a minute; the window shows a notice saying so instead,
  // and nothing more is loaded once the notice is up.
  std::vector<std::chrono::steady_clock::time_point> crash_reloads;
  bool gave_up = false;

  // Files dragged onto the view from another program (main thread): whether the drag is over
  // the view, where it was last, and whether a drop waits for its paths.
  bool drag_inside = false;
  bool drop_pending = false;
  int drag_x = 0, drag_y = 0;

  // The window is mapped once its page has committed (main thread; see show_when_loaded in
  // window.cpp): whether it still waits for that, is to take the focus then, and its bound.
  bool show_pending = false;
  bool focus_on_show = false;
  guint show_bound = 0;

  InputOrder input;
};

// How long an answer its page never fetched is kept: the page fetches it as soon as the call's
// reply reaches it, so this only needs to outlast a busy machine.
constexpr auto kBinaryReplyKept = std::chrono::seconds(60);
// A JSON array answer of at least kLargeJsonReply bytes goes to the page in parts of about
// kJsonReplyPart bytes, each of them small enough to go as it is.
constexpr std::size_t kLargeJsonReply = 1024 * 1024;
constexpr std::size_t kJsonReplyPart = 512 * 1024;

// A binary answer waiting for its page to fetch it; it may hold a secret and is wiped when it goes.
// It belongs to the document that asked: it goes with that document, and after
// kBinaryReplyKept if that document never fetches it.
// A part of a large JSON answer lies in the one buffer of its answer's parts (PartsText), which
// is wiped when the last of them goes.
struct PartsText {
  std::string text;
  PartsText() = default;
  PartsText(const PartsText&) = delete;
  PartsText& operator=(const PartsText&) = delete;
  ~PartsText() { base::secure_wipe(text.data(), text.capacity()); }
};
struct BinaryReply {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const PartsText> parts;  // a part: its text is parts->text from `at`, `size` bytes
  std::size_t at = 0, size = 0;
  const WindowImpl* window = nullptr;  // only compared, never followed
  BinaryReply() = default;
  BinaryReply(const BinaryReply&) = delete;
  BinaryReply& operator=(const BinaryReply&) = delete;
  ~BinaryReply() { base::secure_wipe(bytes.data(), bytes.capacity()); }
  const void* data() const { return parts ? parts->text.data() + at : static_cast<const void*>(bytes.data()); }
  std::size_t length() const { return parts ? size : bytes.size(); }
};

class AppImpl : public std::enable_shared_from_this<AppImpl> {
 public:
  AppConfig config;
  const AssetTable* assets = nullptr;
  std::vector<std::string> script_hashes;
  std::vector<Plugin> plugins;
  bool opener = false, opener_script = false, dialog = false, clipboard = false;
  std::function<void(bool save, const std::vector<std::string>& paths)> on_paths_chosen;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::function<void(App&)> setup;
  std::vector<std::function<void(const Window&, WindowEvent&)>> window_handlers;
  std::function<bool(Call&)> invoke;
  std::function<void(App&, RunEvent&)> run_handler;

  std::string invoke_key;  // placed in our pages; calls without it are dropped
  WebKitWebContext* web_context = nullptr;

  std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowImpl>> windows;  // in creation order

  std::mutex bin_mutex;
  std::unordered_map<std::string, std::shared_ptr<BinaryReply>> binaries;
  // The window's document went (main thread): its unfetched answers are dropped, and a newer
  // document starts counting.
  void page_gone(WindowImpl& w);
  // Pages served with their own policy (App::serve_page), oldest first; under bin_mutex.
  struct ServedPage {
    std::string token;
    std::shared_ptr<const std::string> html;
    std::string policy;
  };
  std::deque<ServedPage> served_pages;

  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_closed{false};
  int exit_code = 0;
  GMainLoop* loop = nullptr;

  std::shared_ptr<WindowImpl> find_window(std::string_view label);
  // Main thread.
  Result<std::shared_ptr<WindowImpl>> create_window(const WindowSpec& window_spec);
  void window_destroyed(const std::shared_ptr<WindowImpl>& w);
  void raise_exit_request(std::optional<int> code, bool from_desktop = false);
  // Ends every modal dialog that runs its own loop (message, file, print) as cancelled.
  void cancel_modal_dialogs();
  std::set<GtkNativeDialog*> native_dialogs;  // running file dialogs (main thread)
  // The folder of the last file chosen in a save dialog: the next one opens there (main thread).
  std::string last_save_folder;
  void deliver_event(const std::shared_ptr<WindowImpl>& w, std::string_view event,
                     std::string_view payload, std::string_view source);
  void broadcast(std::string_view event, std::string_view payload, std::string_view source,
                 std::optional<std::string_view> target);
  // The back end's listeners of the pages' events (App::listen).
  std::mutex listeners_mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string_view)>>> listeners;
  void notify_listeners(std::string_view event, std::string_view payload);
};

// bridge.cpp
std::string bridge_script(const AppImpl& app, std::string_view label);
std::string link_click_script();
void install_bridge(AppImpl& app, WindowImpl& w);
// Holds a click until the page has every key typed before it.
void keep_input_order(const std::shared_ptr<WindowImpl>& w);
void register_scheme(AppImpl& app);

// plugins.cpp
void file_dialog(const std::shared_ptr<AppImpl>& app, const std::shared_ptr<WindowImpl>& w,
                 bool save, std::string_view args_json, Answerer answer);

// Runs fn on the main thread and waits for it (runs it at once on the main thread).
void run_on_main_and_wait(const std::function<void()>& fn);

}  // namespace quillmere::webview
