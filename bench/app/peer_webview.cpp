// The peer of the desktop benchmarks: the least a WebKitGTK program does to show a page in
// a 1100x720 window titled "Quillmere" (no bridge, no scheme, no assets). With
// QM_STARTUP_TRACE set it prints the same start-up timeline as the application.
//
// With QM_PEER_BRIDGE_COUNT=N it is the bridge benchmark's peer instead: its page makes N
// sequential round trips through a bare script message handler that answers at once, and it
// prints "BENCH p50_us=.. p99_us=.. n=.." for the time between consecutive arrivals, as the
// test host does for the real bridge: the floor of the web view's own messaging on this machine.
//
// With QM_PEER_FOCUSED_FIELD set its page holds a text field with the focus (as the
// application's sign-in card does): the idle benchmark's peer for a blinking caret.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/webview/gtk/page_timing.hpp"
#include "platform/webview/startup_trace.hpp"

using namespace quillmere::webview;

namespace {

std::vector<gint64> g_arrivals;

void on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_arrivals.push_back(g_get_real_time());
  const bool done = jsc_value_is_string(value) && [&] {
    char* text = jsc_value_to_string(value);
    const bool is_done = std::string(text) == "done";
    g_free(text);
    return is_done;
  }();
  // The same kind of answer as the real bridge's: a short text the page parses.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"v\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!done) return;
  std::vector<double> d;
  for (std::size_t i = 1; i + 1 < g_arrivals.size(); ++i) d.push_back(static_cast<double>(g_arrivals[i] - g_arrivals[i - 1]));
  std::sort(d.begin(), d.end());
  if (!d.empty())
    std::printf("BENCH p50_us=%.0f p99_us=%.0f max_us=%.0f n=%zu\n", d[d.size() / 2], d[d.size() * 99 / 100], d.back(), d.size());
  std::fflush(stdout);
  gtk_main_quit();
}

int bridge_peer(int count) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Quillmere");
  gtk_window_set_default_size(GTK_WINDOW(w), 1100, 720);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::qm", G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qm", nullptr);
  GtkWidget* v = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(w), v);
  const std::string page =
      "<body><script>(async () => { const h = window.webkit.messageHandlers.qm; for (let i = 0; i < " +
      std::to_string(count) +
      "; i++) JSON.parse(await h.postMessage(JSON.stringify({ c: 't_tick', i }))); await h.postMessage('done'); })();"
      "</script></body>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v), page.c_str(), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("QM_PEER_BRIDGE_COUNT")) {
    gtk_init(&argc, &argv);
    return bridge_peer(std::atoi(n));
  }
  trace_mark("main");
  auto step = trace_now_us();
  gtk_init(&argc, &argv);
  trace_step("gtk-init", step);
  step = trace_now_us();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Quillmere");
  gtk_window_set_default_size(GTK_WINDOW(w), 1100, 720);
  GtkWidget* v = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), v);
  trace_step("webview:main", step);
  g_signal_connect(v, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_COMMITTED) trace_mark("load-committed:main");
                     if (e == WEBKIT_LOAD_FINISHED) {
                       trace_mark("load-finished:main");
                       trace_page_timing(view);
                     }
                   }),
                   nullptr);
  step = trace_now_us();
  const bool focused = std::getenv("QM_PEER_FOCUSED_FIELD") != nullptr;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v),
                            focused ? "<body style='margin:0;background:#1f4e79;color:#fff;font:48px "
                                      "sans-serif;display:flex;align-items:center;justify-content:center;"
                                      "height:100vh'><input id=f autofocus><script>f.focus()</script></body>"
                                    : "<body style='margin:0;background:#1f4e79;color:#fff;font:48px "
                                      "sans-serif;display:flex;align-items:center;justify-content:center;"
                                      "height:100vh'>Quillmere</body>",
                            nullptr);
  trace_step("load-start:main", step);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  step = trace_now_us();
  gtk_widget_show_all(w);
  trace_step("show:main", step);
  gtk_main();
}
