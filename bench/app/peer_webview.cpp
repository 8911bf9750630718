// The peer of the cold-start benchmark: the least a WebKitGTK program does to show a page in
// a 1100x720 window titled "Quillmere" (no bridge, no scheme, no assets). With
// QM_STARTUP_TRACE set it prints the same start-up timeline as the application.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webview/gtk/page_timing.hpp"
#include "platform/webview/startup_trace.hpp"

using namespace quillmere::webview;

int main(int argc, char** argv) {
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
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v),
                            "<body style='margin:0;background:#1f4e79;color:#fff;font:48px "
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
