// Windows: a GtkWindow holding one WebKitWebView, its signals and the Window handle.
#include <cstring>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "platform/webview/gtk/impl.hpp"
#include "platform/webview/gtk/page_timing.hpp"

namespace quillmere::webview {
namespace {

// A page is loaded again after this many crashes within a minute, and not after the next one.
constexpr std::size_t kCrashReloadsPerMinute = 5;
// A window whose page has not committed this long after the window was made is shown anyway.
constexpr guint kShowBoundMs = 3000;

struct WindowRef {
  std::shared_ptr<WindowImpl> w;
};

std::shared_ptr<AppImpl> app_of(const WindowImpl& w) { return w.app.lock(); }

bool shows_our_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->w;
  auto app = app_of(*w);
  if (!app) return FALSE;
  Window handle(w);
  WindowEvent ev{WindowEvent::Kind::CloseRequested, false};
  for (auto& h : app->window_handlers) h(handle, ev);
  return ev.prevent ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->w;
  if (!w->open.exchange(false)) return;
  w->show_pending = false;
  if (w->show_bound) g_source_remove(w->show_bound);
  w->show_bound = 0;
  w->view = nullptr;
  w->window = nullptr;
  if (auto app = app_of(*w)) {
    app->page_gone(*w);
    app->window_destroyed(w);
  }
}

void free_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

// A new window is mapped when its page has committed, not when it is made. A mapped web view
// that waits for its first page holds the main thread with its own drawing for 40-50 ms of a
// cold start, just when the page's request comes to the scheme handler there and its answer is
// read out to the web process: the page committed that much later, and its first screen came
// later with it. The window shows in any case when the load ends or fails, the web process
// ends, or after kShowBoundMs.
void show_now(WindowImpl& w) {
  if (!w.show_pending) return;
  w.show_pending = false;
  if (w.show_bound) g_source_remove(w.show_bound);
  w.show_bound = 0;
  if (!w.window) return;
  const auto step = trace_now_us();
  gtk_widget_show_all(w.window);
  if (w.focus_on_show) gtk_window_present(GTK_WINDOW(w.window));
  trace_step("show:" + w.label, step);
}

void show_when_loaded(const std::shared_ptr<WindowImpl>& w, bool focus) {
  w->show_pending = true;
  w->focus_on_show = focus;
  gtk_widget_show(GTK_WIDGET(w->view));
  w->show_bound = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kShowBoundMs,
      [](gpointer data) -> gboolean {
        auto& w = *static_cast<WindowRef*>(data)->w;
        w.show_bound = 0;  // this source ends with the return
        show_now(w);
        return G_SOURCE_REMOVE;
      },
      new WindowRef{w}, [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

gboolean on_focus(GtkWidget*, GdkEvent* e, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->w;
  auto app = app_of(*w);
  if (!app) return FALSE;
  Window handle(w);
  WindowEvent ev{e->focus_change.in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused,
                 false};
  for (auto& h : app->window_handlers) h(handle, ev);
  return FALSE;
}

// Every navigation of the page (and every attempt to open a new window) meets the plug-ins'
// navigation hooks. New web views are never created: a page's window.open or target=_blank
// ends at the hooks.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto w = static_cast<WindowRef*>(data)->w;
  auto app = app_of(*w);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string target = uri ? uri : "";
  // The host's own load of the window's page is not the page navigating.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !w->host_load.empty() &&
      target == w->host_load) {
    w->host_load.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  bool allow = true;
  if (auto url = parse_url(target); url && app) {
    Window handle(w);
    NavigationSource from;
    if (const char* shown = webkit_web_view_get_uri(view)) from.page = shown;
    from.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    for (auto& p : app->plugins)
      if (p.on_navigation && !p.on_navigation(handle, *url, from)) allow = false;
  } else {
    allow = false;
  }
  if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A new document in the window (a navigation or a reload committed): the listens were the old
// document's and go with it. The new one listens for itself once its bridge has loaded.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data)->w;
  if (startup_trace_on() && event == WEBKIT_LOAD_FINISHED) {
    trace_mark("load-finished:" + w.label);
    trace_page_timing(view);
  }
  if (event == WEBKIT_LOAD_FINISHED) show_now(w);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  trace_mark("load-committed:" + w.label);
  w.host_load.clear();
  w.drop_listens();
  if (auto app = app_of(w)) app->page_gone(w);
  w.input.new_document();
  w.ours = w.view && shows_our_origin(w.view);
  show_now(w);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

std::string html_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// What a window shows in place of a page that keeps crashing: a static page of the host's own,
// with no script, no bridge and nothing loaded from anywhere.
std::string crash_notice_html(std::string_view product, std::string_view reason, std::size_t times) {
  const std::string name = html_text(product.empty() ? std::string_view("The application") : product);
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\"><title>" + name + "</title><style>"
         "body{margin:0;font:15px/1.5 system-ui,sans-serif;color:#1f2328;background:#f4f5f7}"
         "main{max-width:34em;margin:12vh auto;padding:28px 32px;background:#fff;"
         "border-radius:10px;box-shadow:0 1px 4px rgba(0,0,0,.12)}"
         "h1{font-size:20px;margin:0 0 12px}p{margin:0 0 10px}</style></head><body>"
         "<main id=\"page-stopped\"><h1>This window stopped working</h1>"
         "<p id=\"what\">Its page stopped " + std::to_string(times) +
         " times within a minute (the last time it " + html_text(reason) + "), so " + name +
         " does not load it again.</p>"
         "<p>What was already saved is kept; changes not yet saved in this window may be lost. "
         "Close this window and open it again, or quit " + name + " and start it again.</p>"
         "</main></body></html>";
}

// The page's web process is gone: its document and listens with it. The handlers hear of it (a
// question put to that page will not be answered), and the window's page is loaded again. A
// page that keeps failing (a sixth crash within a minute) is not: the window shows a notice
// saying what happened instead, and stays on it.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto w = static_cast<WindowRef*>(data)->w;
  show_now(*w);
  w->drop_listens();
  w->ours = false;
  if (auto app = app_of(*w)) app->page_gone(*w);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(w->crash_reloads, [now](auto t) { return now - t > std::chrono::minutes(1); });
  const bool was_notice = w->gave_up;
  const bool reload = !w->gave_up && w->crash_reloads.size() < kCrashReloadsPerMinute;
  base::log_line("web page of window " + w->label + " " + termination_text(reason) +
                 (reload        ? ", loading it again"
                  : was_notice ? ", leaving the window empty"
                               : ", not loading it again (it keeps failing)"));
  auto app = app_of(*w);
  if (!app) return;
  Window handle(w);
  WindowEvent ev{WindowEvent::Kind::PageGone, false};
  for (auto& h : app->window_handlers) h(handle, ev);
  if (!w->open || !w->view || was_notice) return;
  if (reload) {
    w->crash_reloads.push_back(now);
    w->host_load = w->initial_url;
    webkit_web_view_load_uri(w->view, w->initial_url.c_str());
    return;
  }
  w->gave_up = true;
  w->host_load = "about:blank";
  const std::string html =
      crash_notice_html(app->config.product_name, termination_text(reason), w->crash_reloads.size() + 1);
  webkit_web_view_load_html(w->view, html.c_str(), nullptr);
}

// Files dragged onto the window from another program reach the page as the window's own
// events, with the files' local paths: "quillmere://drag-enter" {paths: [], position},
// "quillmere://drag-over" {position}, "quillmere://drag-drop" {paths, position} and
// "quillmere://drag-leave" (position: {x, y} in the view). Dropped paths count as chosen by the
// user, as picked ones do. Such drags never reach WebKit (which would show the file in the
// view); drags that begin inside the page stay WebKit's.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  return false;
}

void send_drag(WindowImpl& w, std::string_view what, std::string_view payload) {
  if (auto app = app_of(w))
    app->broadcast("quillmere://drag-" + std::string(what), payload, {}, std::string_view(w.label));
}

std::string drag_position(const WindowImpl& w) {
  return "{\"x\":" + std::to_string(w.drag_x) + ",\"y\":" + std::to_string(w.drag_y) + "}";
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer data) {
  auto& w = *static_cast<WindowRef*>(data)->w;
  if (!is_file_drag(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  bool moved = x != w.drag_x || y != w.drag_y;
  w.drag_x = x;
  w.drag_y = y;
  if (!w.drag_inside) {
    w.drag_inside = true;
    send_drag(w, "enter", "{\"paths\":[],\"position\":" + drag_position(w) + "}");
  } else if (moved) {
    send_drag(w, "over", "{\"position\":" + drag_position(w) + "}");
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data)->w;
  if (!is_file_drag(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!w.drag_inside) return;
  w.drag_inside = false;
  send_drag(w, "leave", "null");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                      gpointer data) {
  auto& w = *static_cast<WindowRef*>(data)->w;
  if (!is_file_drag(ctx)) return FALSE;
  w.drag_x = x;
  w.drag_y = y;
  w.drop_pending = true;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data)->w;
  if (!w.drop_pending) return;
  w.drop_pending = false;
  w.drag_inside = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (base::GTextList uris{gtk_selection_data_get_uris(selection)}) {
    for (gchar** u = uris.get(); *u; ++u)
      if (GText f{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(f.get());
  }
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  auto app = app_of(w);
  if (!app || paths.empty()) return;
  if (app->on_paths_chosen) app->on_paths_chosen(false, paths);
  std::string list = "[";
  for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json::quote(p);
  send_drag(w, "drop", "{\"paths\":" + list + "],\"position\":" + drag_position(w) + "}");
}

}  // namespace

Result<std::shared_ptr<WindowImpl>> AppImpl::create_window(const WindowSpec& window_spec) {
  if (loop_closed) return fail("the event loop has ended");
  {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows)
      if (w->label == window_spec.label && w->open)
        return fail("a window with the label " + window_spec.label + " already exists");
  }
  auto w = std::make_shared<WindowImpl>();
  w->label = window_spec.label;
  w->app = weak_from_this();
  w->initial_url = window_spec.page.find("://") != std::string::npos
                       ? window_spec.page
                       : std::string(kOrigin) + "/" + window_spec.page;
  w->host_load = w->initial_url;

  auto step = trace_now_us();
  w->content = webkit_user_content_manager_new();
  install_bridge(*this, *w);
  trace_step("bridge:" + w->label, step);

  step = trace_now_us();
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The inspector can be turned on only in builds with the test hooks (the end-to-end tests
  // drive pages through it); release builds never offer it.
  webkit_settings_set_enable_developer_extras(settings,
                                              QM_TEST_HOOKS && g_getenv("QM_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (g_getenv("QM_WEBVIEW_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  trace_step("webview:" + w->label, step);

  step = trace_now_us();
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), window_spec.width, window_spec.height);
  if (window_spec.min_size) {
    GdkGeometry g{};
    g.min_width = window_spec.min_size->first;
    g.min_height = window_spec.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_role(GTK_WINDOW(w->window), window_spec.label.c_str());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    g_signal_connect_data(instance, signal, cb, new WindowRef{w}, free_ref, GConnectFlags(0));
  };
  connect(w->window, "delete-event", G_CALLBACK(on_delete));
  connect(w->window, "destroy", G_CALLBACK(on_destroy));
  connect(w->window, "focus-in-event", G_CALLBACK(on_focus));
  connect(w->window, "focus-out-event", G_CALLBACK(on_focus));
  connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(w->view, "create", G_CALLBACK(on_create));
  connect(w->view, "load-changed", G_CALLBACK(on_load_changed));
  connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion));
  connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave));
  connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop));
  connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received));
  keep_input_order(w);

  {
    std::lock_guard lock(windows_mutex);
    windows.push_back(w);
  }
  trace_step("window:" + w->label, step);
  step = trace_now_us();
  webkit_web_view_load_uri(w->view, w->initial_url.c_str());
  trace_step("load-start:" + w->label, step);
  show_when_loaded(w, window_spec.focus);
  return w;
}

void AppImpl::deliver_event(const std::shared_ptr<WindowImpl>& w, std::string_view event,
                            std::string_view payload, std::string_view source) {
  if (!w->open || !w->view) return;
  {
    std::lock_guard lock(w->listen_mutex);
    auto it = w->listens.find(event);
    if (it == w->listens.end() || it->second <= 0) return;
  }
  // Only into a top-level document of our own origin (the script runs in the main frame). The
  // page itself checks its location too: a document that replaced ours after this check, but
  // before the script arrives, cannot forge its own location.
  if (!shows_our_origin(w->view)) return;
  // The payload may hold a secret: the script is built in one buffer, and it and the quoted
  // payload are wiped once the web view has taken its own copy.
  const std::string head = "location.protocol===" + json::quote(std::string(kScheme) + ":") +
                           "&&location.host===\"localhost\"&&window.__QM_HOST__&&"
                           "window.__QM_HOST__.__deliver(" + json::quote(event) + ",";
  const std::string tail = "," + (source.empty() ? std::string("null") : json::quote(source)) + ")";
  std::string quoted = json::quote(payload);
  std::string js;
  js.reserve(head.size() + quoted.size() + tail.size());
  js += head;
  js += quoted;
  js += tail;
  base::secure_wipe(quoted.data(), quoted.capacity());
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  base::secure_wipe(js.data(), js.capacity());
}

// --- Window handle -----------------------------------------------------------------------------

namespace {

const std::string kNoLabel;

Result<void> on_window(const std::shared_ptr<WindowImpl>& w,
                       const std::function<void(WindowImpl&)>& fn) {
  if (!w) return fail("no window");
  bool done = false;
  run_on_main_and_wait([&] {
    if (w->open && w->window) {
      fn(*w);
      done = true;
    }
  });
  if (!done) return fail("the window " + w->label + " is closed");
  return {};
}

}  // namespace

const std::string& Window::label() const { return impl_ ? impl_->label : kNoLabel; }
bool Window::is_open() const { return impl_ && impl_->open; }
App Window::app() const { return impl_ ? App(impl_->app.lock()) : App(); }

Result<void> Window::set_focus() const {
  return on_window(impl_, [](WindowImpl& w) {
    if (!w.show_pending) return gtk_window_present(GTK_WINDOW(w.window));
    w.focus_on_show = true;
    show_now(w);
  });
}
Result<void> Window::unminimize() const {
  return on_window(impl_, [](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Result<void> Window::show() const {
  return on_window(impl_, [](WindowImpl& w) {
    if (w.show_pending) return show_now(w);
    gtk_widget_show_all(w.window);
  });
}
Result<void> Window::set_fullscreen(bool on) const {
  return on_window(impl_, [on](WindowImpl& w) {
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
  });
}
Result<void> Window::close() const {
  return on_window(impl_, [](WindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
Result<void> Window::destroy() const {
  return on_window(impl_, [](WindowImpl& w) { gtk_widget_destroy(w.window); });
}
Result<void> Window::print() const {
  return on_window(impl_, [](WindowImpl& w) {
    GRef<WebKitPrintOperation> op(webkit_print_operation_new(w.view));
    webkit_print_operation_run_dialog(op.get(), GTK_WINDOW(w.window));
  });
}

bool Window::has_listener(std::string_view event) const {
  if (!impl_ || !impl_->open) return false;
  if (!impl_->ours) return false;
  std::lock_guard lock(impl_->listen_mutex);
  auto it = impl_->listens.find(event);
  return it != impl_->listens.end() && it->second > 0;
}

bool Window::page_responsive() const {
  if (!impl_ || !impl_->open || !impl_->view) return false;
  return webkit_web_view_get_is_web_process_responsive(impl_->view) != FALSE;
}

Result<void> Window::emit(std::string_view event, std::string_view payload_json) const {
  if (!impl_ || !impl_->open) return fail("the window " + label() + " is closed");
  if (!has_listener(event))
    return fail("the window " + label() + " does not listen to " + std::string(event));
  auto app = impl_->app.lock();
  if (!app) return fail("no application");
  app->broadcast(event, payload_json, {}, std::string_view(impl_->label));
  return {};
}

}  // namespace quillmere::webview
