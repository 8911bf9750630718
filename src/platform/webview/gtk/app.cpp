// Application builder, application handle and the event loop on GTK.
#include <glib-unix.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "platform/webview/gtk/impl.hpp"
#include "platform/webview/startup_trace.hpp"

namespace quillmere::webview {
namespace {

// Set once, in build(), by the thread that initialises GTK. Until then it holds the id of no
// thread, so on_main_thread() answers false everywhere.
std::thread::id g_main_thread;

// Carries a std::function through GLib's untyped pointer. Each box is made with new for one idle
// source and deleted by free_idle, the source's destroy notify.
struct IdleFn {
  std::function<void()> fn;
};

// One run per source: G_SOURCE_REMOVE makes GLib drop the source, and free_idle then deletes the
// closure with whatever it captured.
gboolean run_idle(gpointer data) {
  static_cast<IdleFn*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_idle(gpointer data) { delete static_cast<IdleFn*>(data); }

}  // namespace

// --- Answerer --------------------------------------------------------------------------------

struct Answerer::State {
  // Shared by all copies of an answerer. exchange(true) gives back the old value, so of two
  // threads answering at once just one sees false and delivers; the other's reply is dropped.
  std::atomic<bool> done{false};
  std::function<void(Reply)> deliver;
};

// deliver runs on whichever thread answers. Getting to the main thread is its own business, as the
// bridge's make_answerer does.
Answerer::Answerer(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// The text is passed on as it stands, without a check that it is JSON. An answerer with no state
// drops the reply.
void Answerer::ok_json(std::string json) const {
  Reply r;
  r.kind = Reply::Kind::Json;
  r.text = std::move(json);
  if (state_ && !state_->done.exchange(true)) state_->deliver(std::move(r));
}

void Answerer::ok_bytes(std::vector<std::uint8_t> bytes) const {
  Reply r;
  r.kind = Reply::Kind::Bytes;
  r.bytes = std::move(bytes);
  if (state_ && !state_->done.exchange(true)) state_->deliver(std::move(r));
}

void Answerer::fail(std::string text) const {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.text = std::move(text);
  if (state_ && !state_->done.exchange(true)) state_->deliver(std::move(r));
}

// Turns true just before deliver is called, so it means that an answer was given, not that the
// page has it.
bool Answerer::answered() const { return state_ && state_->done.load(); }

// --- URLs --------------------------------------------------------------------------------------

std::optional<Url> parse_url(std::string_view text) {
  // g_uri_parse reads a C string, and a string_view need not end in a NUL, hence the copy.
  std::string t(text);
  GError* err = nullptr;
  // With the ENCODED flag, percent escapes stay as written in the parts taken from the URI.
  base::GUriRef uri(g_uri_parse(t.c_str(), G_URI_FLAGS_ENCODED, &err));
  if (!uri) {
    g_clear_error(&err);
    return std::nullopt;
  }
  Url u;
  u.text = t;
  const char* scheme = g_uri_get_scheme(uri.get());
  u.scheme = scheme ? scheme : "";
  const char* host = g_uri_get_host(uri.get());
  u.host = host ? host : "";
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(u.scheme);
  lower(u.host);
  return u;
}

// --- App handle --------------------------------------------------------------------------------

std::shared_ptr<void> App::state_ptr(std::type_index t) const {
  if (!impl_) return nullptr;
  auto it = impl_->states.find(t);
  return it == impl_->states.end() ? nullptr : it->second;
}

std::shared_ptr<WindowImpl> AppImpl::find_window(std::string_view label) {
  // The shared pointer handed back keeps the window object alive after the lock is gone, but the
  // window may close at any moment after that.
  std::lock_guard lock(windows_mutex);
  for (auto& w : windows)
    if (w->label == label && w->open) return w;
  return nullptr;
}

void App::emit(std::string_view event, std::string_view payload_json) const {
  if (!impl_) return;
  // The empty source marks an event that comes from the host and not from a window; no target
  // means every open window.
  impl_->broadcast(event, payload_json, {}, std::nullopt);
}

void App::emit_to(std::string_view target, std::string_view event,
                  std::string_view payload_json) const {
  if (!impl_) return;
  impl_->broadcast(event, payload_json, {}, target);
}

std::optional<Window> App::get_window(std::string_view label) const {
  if (!impl_) return std::nullopt;
  auto w = impl_->find_window(label);
  if (!w) return std::nullopt;
  return Window(w);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  if (!impl_) return out;
  std::lock_guard lock(impl_->windows_mutex);
  for (auto& w : impl_->windows)
    if (w->open) out.emplace_back(w);
  return out;
}

Result<Window> App::create_window(const WindowSpec& window_spec) const {
  if (!impl_) return fail("no application");
  if (impl_->loop_closed) return fail("the event loop has ended");
  Result<std::shared_ptr<WindowImpl>> r = fail("the event loop has ended");
  // Capturing by reference is sound because the call comes back only after the lambda has run, and
  // r is read after that.
  run_on_main_and_wait([&] { r = impl_->create_window(window_spec); });
  if (!r) return std::unexpected(r.error());
  return Window(*r);
}

// True means queued, not done: even on the main thread fn waits for a later turn of the loop. On
// false, fn is dropped without running.
bool App::run_on_main(std::function<void()> fn) const {
  if (!impl_ || impl_->loop_closed) return false;
  // Default priority ranks this with input events and ahead of GTK's redraws; functions queued
  // this way run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new IdleFn{std::move(fn)}, free_idle);
  return true;
}

bool App::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main_and_wait(const std::function<void()>& fn) {
  // The main thread must call fn directly: waiting here would block the very loop that has to run
  // it. From another thread, the caller must hold no lock that fn takes.
  if (App::on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new IdleFn{[&] {
                    fn();
                    done.set_value();
                  }},
                  free_idle);
  fut.wait();
}

void App::exit(int code) const {
  if (!impl_) return;
  // The lambda gets its own share of the application, since this handle may be gone when the loop
  // reaches it. The request is raised after exit() has returned.
  auto impl = impl_;
  run_on_main([impl, code] { impl->raise_exit_request(code); });
}

const AppConfig& App::config() const { return impl_->config; }

std::optional<std::filesystem::path> App::app_data_dir() const {
  if (!impl_) return std::nullopt;
  return impl_->config.data_dir;
}

// Ends the application unless the run handler sets prevent. A code comes from App::exit; without
// one (last window gone, or a signal) the exit code is 0. Once the loop is closed, further
// requests are ignored.
void AppImpl::raise_exit_request(std::optional<int> code, bool from_desktop) {
  if (loop_closed) return;
  App app(shared_from_this());
  RunEvent ev{RunEvent::Kind::ExitRequested, code, false, from_desktop};
  if (run_handler) run_handler(app, ev);
  if (ev.prevent) return;
  exit_code = code.value_or(0);
  // Set before the dialogs are cancelled: their response handlers may ask for an exit again, and
  // that request must return at the check at the top.
  loop_closed = true;
  // A modal dialog runs a loop of its own inside the event loop: it ends as cancelled, so the
  // event loop can come back. Should anything still hold it, the process ends on its own.
  cancel_modal_dialogs();
  // A copy, because the detached thread may outlive this object. It ends the process with _Exit,
  // which runs no destructors or exit handlers that a stuck main thread could hold up.
  const int final_code = exit_code;
  std::thread([final_code] {
    std::this_thread::sleep_for(std::chrono::seconds(App::kExitBoundSeconds));
    base::log_line("exit: the event loop did not end in time, ending the process");
    std::_Exit(final_code);
  }).detach();
  if (loop) g_main_loop_quit(loop);
}

// The set of choosers is copied before the loop, since a response handler may take its chooser out
// of native_dialogs while we walk it.
void AppImpl::cancel_modal_dialogs() {
  // A file chooser answers on its response: it is given one, as cancelled.
  for (GtkNativeDialog* d : std::set<GtkNativeDialog*>(native_dialogs))
    g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  // Frees the list alone; GTK keeps the ownership of the windows in it.
  g_list_free(all);
}

void AppImpl::window_destroyed(const std::shared_ptr<WindowImpl>& w) {
  bool none_left;
  {
    std::lock_guard lock(windows_mutex);
    std::erase(windows, w);
    // Decided at the removal: a window opened by one of the handlers below does not call off the
    // exit request, only the run handler's prevent does. The handlers run without the lock, so
    // they can call App::windows(), which takes it.
    none_left = windows.empty();
  }
  Window handle(w);
  WindowEvent ev{WindowEvent::Kind::Destroyed, false};
  for (auto& h : window_handlers) h(handle, ev);
  if (none_left) raise_exit_request(std::nullopt);
}

void AppImpl::broadcast(std::string_view event, std::string_view payload, std::string_view source,
                        std::optional<std::string_view> target) {
  // The receivers are picked under the lock and served after it, so delivery never runs with
  // windows_mutex held.
  std::vector<std::shared_ptr<WindowImpl>> targets;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows)
      if (w->open && (!target || w->label == *target)) targets.push_back(w);
  }
  if (targets.empty()) return;
  // The payload may hold a secret: our copy is wiped once every window has been handed it.
  struct Held {
    std::string event, payload, source;
    // Wipes the capacity, not just the size, to reach bytes beyond the text's end. As Held
    // declares a destructor it has no implicit move, so the temporary below is copied into the
    // shared object and then wiped too.
    ~Held() { base::secure_wipe(payload.data(), payload.capacity()); }
  };
  auto held = std::make_shared<const Held>(
      Held{std::string(event), std::string(payload), std::string(source)});
  auto self = shared_from_this();
  auto job = [self, targets, held] {
    for (auto& w : targets) self->deliver_event(w, held->event, held->payload, held->source);
  };
  // On the main thread the event goes out within this call; from elsewhere it is queued. If the
  // queue refuses it, the job is destroyed and the payload wiped with it.
  if (App::on_main_thread())
    job();
  else
    App(self).run_on_main(std::move(job));
}

void AppImpl::notify_listeners(std::string_view event, std::string_view payload) {
  // Copied out so that a handler may call listen or unlisten, which take the same mutex. A handler
  // removed after the copy still gets this event. Handlers run on the caller's thread.
  std::vector<std::function<void(std::string_view)>> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    for (auto& [id, l] : listeners)
      if (l.first == event) handlers.push_back(l.second);
  }
  for (auto& h : handlers) h(payload);
}

std::uint64_t App::listen(std::string_view event, std::function<void(std::string_view)> handler) const {
  std::lock_guard lock(impl_->listeners_mutex);
  // Ids only count up, so an id kept after unlisten does not come to name a later listener.
  std::uint64_t id = impl_->next_listener++;
  impl_->listeners[id] = {std::string(event), std::move(handler)};
  return id;
}

void App::unlisten(std::uint64_t id) const {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

// --- Builder -----------------------------------------------------------------------------------

struct AppBuilder::Parts {
  // Made with the builder and filled by its methods; build() hands the same object to the App.
  std::shared_ptr<AppImpl> impl = std::make_shared<AppImpl>();
  std::vector<std::string> plugin_names;
  std::vector<std::type_index> state_order;
};

namespace {

// Without a GPU (no DRM render node) WebKit's DMA-BUF renderer draws every frame through
// software GL, and compiling its shaders holds the first painted frame back by a second or
// more; its shared-memory path paints the same pixels at once. Chosen before any thread or
// web process starts, so that both processes see it; a choice the user made stays.
void choose_renderer() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  // A name such as "renderD128" counts as a GPU, "card0" alone does not, and a missing directory
  // means none.
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  bool render_node = false;
  if (dri) {
    while (const char* name = g_dir_read_name(dri))
      if (g_str_has_prefix(name, "renderD")) render_node = true;
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) { choose_renderer(); }
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

Result<void> AppBuilder::plugin(Plugin p) {
  // Commands are addressed as "plugin:name|command", so a ':' or '|' within a name would blur
  // where it ends. The "core" test is on the prefix: "corelib" is refused as well.
  if (p.name.empty() || p.name.starts_with("core") || p.name.find('|') != std::string::npos ||
      p.name.find(':') != std::string::npos || p.name == "opener" || p.name == "dialog" ||
      p.name == "clipboard" || p.name == "event" || p.name == "window" || p.name == "app")
    return fail("plugin name " + p.name + " is reserved");
  // Has to come before the next line, which moves p away together with its name.
  parts_->plugin_names.push_back(p.name);
  parts_->impl->plugins.push_back(std::move(p));
  return {};
}

void AppBuilder::opener_plugin(bool link_click_script) {
  // Without this flag the bridge answers open_url as an unknown command. The script flag is read
  // as each window's bridge is installed, and has an effect only together with this one.
  parts_->impl->opener = true;
  parts_->impl->opener_script = link_click_script;
  parts_->plugin_names.push_back("opener");
}

void AppBuilder::dialog_plugin(
    std::function<void(bool save, const std::vector<std::string>& paths)> on_chosen) {
  parts_->impl->dialog = true;
  parts_->impl->on_paths_chosen = std::move(on_chosen);
  parts_->plugin_names.push_back("dialog");
}

void AppBuilder::clipboard_plugin() {
  parts_->impl->clipboard = true;
  parts_->plugin_names.push_back("clipboard");
}

void AppBuilder::manage_ptr(std::type_index t, std::shared_ptr<void> value) {
  // States are found by type alone, so a second value of one type could never be told from the
  // first; emplace would silently keep the old one.
  if (parts_->impl->states.contains(t))
    base::panic(std::string("state for type ") + t.name() + " is already managed");
  parts_->impl->states.emplace(t, std::move(value));
  parts_->state_order.push_back(t);
}

// Called once from run(), after the configured windows exist and before the Ready event.
void AppBuilder::setup(std::function<void(App&)> fn) { parts_->impl->setup = std::move(fn); }

void AppBuilder::on_window_event(std::function<void(const Window&, WindowEvent&)> fn) {
  parts_->impl->window_handlers.push_back(std::move(fn));
}

void AppBuilder::invoke_handler(std::function<bool(Call&)> fn) {
  // A single handler: a second call replaces it. It returns false for a command it does not know,
  // which the bridge turns into a "not found" answer.
  parts_->impl->invoke = std::move(fn);
}

std::vector<std::string> AppBuilder::plugin_names() const { return parts_->plugin_names; }
std::vector<std::type_index> AppBuilder::state_types() const { return parts_->state_order; }

namespace {

void set_default_icons(const std::vector<std::string>& pngs) {
  GList* list = nullptr;
  for (const std::string& png : pngs) {
    GRef<GdkPixbufLoader> owned(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GdkPixbufLoader* loader = owned.get();
    if (!loader) continue;
    GError* err = nullptr;
    // The close counts as much as the write, since a truncated image may show itself only at the
    // end of the data. A picture that fails is logged and skipped; the others are still used.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                &err) &&
        gdk_pixbuf_loader_close(loader, &err)) {
      // The loader owns the pixbuf and goes at the end of this turn, so the list takes a reference
      // of its own.
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        list = g_list_append(list, g_object_ref(pb));
    } else {
      base::log_line(std::string("failed to load the default window icon from the application "
                                 "icon resource: ") +
                     (err ? err->message : "?"));
      g_clear_error(&err);
      // A loader must be closed before its last reference goes, also after a failed write.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
  }
  if (list) {
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
  }
}

}  // namespace

Result<App> AppBuilder::build(Context ctx) {
  auto impl = parts_->impl;
  if (!ctx.assets) return fail("no embedded interface");
  auto step = trace_now_us();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  trace_step("gtk-init", step);
  step = trace_now_us();
  // The thread that calls build() becomes the main thread, the one run() has to be called on.
  g_main_thread = std::this_thread::get_id();
  impl->config = std::move(ctx.config);
  impl->assets = ctx.assets;
  impl->script_hashes = std::move(ctx.script_hashes);
  // New for each run, and set before any window is made, because bridge_script writes it into the
  // script each page gets.
  impl->invoke_key = base::random_hex_id();
  g_set_prgname(impl->config.identifier.c_str());
  g_set_application_name(impl->config.product_name.c_str());

  GRef<WebKitWebsiteDataManager> data;
  // With a data directory of "/d", site data goes to "/d/webdata" and the cache to "/d/webcache".
  // Without one, the web view keeps its data in memory only.
  if (impl->config.data_dir) {
    std::string base = (*impl->config.data_dir / "webdata").string();
    std::string cache = (*impl->config.data_dir / "webcache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  impl->web_context = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be done before the first page loads from the scheme; the configured windows come later,
  // in run().
  register_scheme(*impl);
  trace_step("web-context", step);
  step = trace_now_us();
  set_default_icons(impl->config.icon_png);
  trace_step("icons", step);
  return App(impl);
}

namespace {

// The desktop's quit (SIGTERM, SIGINT): a modal dialog that is open ends as cancelled first,
// and the exit request follows once its loop has come back.
gboolean on_unix_signal(gpointer data) {
  // GLib calls this from the main loop, not from the signal itself, so locks and GTK calls are
  // allowed here.
  auto* impl = static_cast<AppImpl*>(data);
  impl->cancel_modal_dialogs();
  auto self = impl->shared_from_this();
  // Low priority lets the cancelled dialog's pending work go first. The closure holds a share of
  // the application until it has run.
  g_idle_add_full(G_PRIORITY_LOW, run_idle,
                  new IdleFn{[self] { self->raise_exit_request(std::nullopt, true); }}, free_idle);
  // The source stays installed, so after a prevented exit the next signal asks again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int AppBuilder::run(App app, std::function<void(App&, RunEvent&)> on_run_event) {
  auto impl = app.impl();
  impl->run_handler = std::move(on_run_event);
  // Made before the windows and setup, so that an exit request raised by them finds a loop.
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->loop_running = true;
  g_unix_signal_add(SIGTERM, on_unix_signal, impl.get());
  g_unix_signal_add(SIGINT, on_unix_signal, impl.get());
  for (const WindowSpec& window_spec : impl->config.windows) {
    auto w = impl->create_window(window_spec);
    if (!w)
      base::panic("failed to create the window " + window_spec.label + ": " + w.error().outer());
  }
  auto step = trace_now_us();
  if (impl->setup) impl->setup(app);
  {
    RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
    if (impl->run_handler) impl->run_handler(app, ready);
  }
  trace_step("setup", step);
  if (startup_trace_on()) {
    // Gaps in the event loop's turns: time the windows could not draw.
    static std::int64_t last = trace_now_us();
    // A tick is due every 5 ms; a gap above 40,000 us is traced from the tick before it. Ticks at
    // 0 and 55 ms give a stall of 55 ms, ticks 20 ms apart give none.
    g_timeout_add(5, [](gpointer) -> gboolean {
      const auto now = trace_now_us();
      if (now - last > 40000) trace_step("loop-stall", last);
      last = now;
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  // An exit may already have been granted, for example when setup destroyed the last window.
  // Quitting a loop that is not yet running has no lasting effect, so it must not be started then.
  if (!impl->loop_closed) g_main_loop_run(impl->loop);
  // From here on run_on_main and create_window refuse new work, also from the Exit handler below,
  // whose prevent is not looked at.
  impl->loop_closed = true;
  RunEvent ev{RunEvent::Kind::Exit, impl->exit_code, false};
  if (impl->run_handler) impl->run_handler(app, ev);
  return impl->exit_code;
}

}  // namespace quillmere::webview
