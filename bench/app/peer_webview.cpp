// The peer of the cold-start benchmark: the least a WebKitGTK program does to show a page in
// a 1100x720 window titled "Quillmere" (no bridge, no scheme, no assets).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Quillmere");
  gtk_window_set_default_size(GTK_WINDOW(w), 1100, 720);
  GtkWidget* v = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), v);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v),
                            "<body style='margin:0;background:#1f4e79;color:#fff;font:48px "
                            "sans-serif;display:flex;align-items:center;justify-content:center;"
                            "height:100vh'>Quillmere</body>",
                            nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
}
