// The framework plug-ins: the opener, native dialogs and the clipboard.
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "platform/webview/acl.hpp"
#include "platform/webview/gtk/impl.hpp"

namespace quillmere::webview {

Result<void> App::open_url(std::string_view url) const {
  if (!opener_allows(url)) return fail("Not allowed to open url " + std::string(url));
  std::string u(url);
  Result<void> r;
  run_on_main_and_wait([&] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      r = fail(err ? err->message : "no application opens this address");
      g_clear_error(&err);
    }
  });
  return r;
}

Result<void> App::reveal(const std::filesystem::path& path) const {
  std::string p = path.string();
  Result<void> r;
  run_on_main_and_wait([&] {
    GError* err = nullptr;
    GText uri(g_filename_to_uri(p.c_str(), nullptr, &err));
    if (!uri) {
      r = fail(err ? err->message : "bad path");
      g_clear_error(&err);
      return;
    }
    // The file manager's own interface selects the file; without one, open its folder.
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bool shown = false;
    if (bus) {
      const char* uris[] = {uri.get(), nullptr};
      base::GVariantRef res(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
      shown = res != nullptr;
    }
    if (!shown) {
      std::string dir = path.parent_path().string();
      GText dir_uri(g_filename_to_uri(dir.c_str(), nullptr, nullptr));
      if (!dir_uri || !g_app_info_launch_default_for_uri(dir_uri.get(), nullptr, &err)) {
        r = fail(err ? err->message : "failed to reveal " + p);
        g_clear_error(&err);
      }
    }
  });
  return r;
}

namespace {

// A window that takes no input while a dialog over it is shown (in place of a GTK modal
// dialog, whose grab would hold every window of the application and drop a close of any of
// them). Its content is made insensitive until release(), or until the content goes.
struct BlockedInput {
  GtkWidget* content = nullptr;

  void block(GtkWindow* owner) {
    if (!owner) return;
    content = gtk_bin_get_child(GTK_BIN(owner));
    if (!content) return;
    g_object_add_weak_pointer(G_OBJECT(content), reinterpret_cast<gpointer*>(&content));
    gtk_widget_set_sensitive(content, FALSE);
  }
  void release() {
    if (!content) return;
    gtk_widget_set_sensitive(content, TRUE);
    g_object_remove_weak_pointer(G_OBJECT(content), reinterpret_cast<gpointer*>(&content));
    content = nullptr;
  }
};

// One shown message dialog: its answer is given once, and the window it is over takes input
// again when it goes.
struct ShownDialog {
  std::function<void(bool)> done;
  BlockedInput owner;
  bool answered = false;

  void answer(bool ok) {
    if (answered) return;
    answered = true;
    owner.release();
    if (done) done(ok);
  }
};

void on_dialog_response(GtkDialog* d, gint response, gpointer data) {
  static_cast<ShownDialog*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(d));
}

void on_dialog_destroy(GtkWidget*, gpointer data) {
  auto* shown = static_cast<ShownDialog*>(data);
  shown->answer(false);
  delete shown;
}

}  // namespace

void App::message_dialog(const Window* parent, std::string_view title, std::string_view text,
                         std::string_view kind, bool ok_cancel,
                         std::function<void(bool)> done) const {
  GtkWindow* owner = nullptr;
  if (parent && parent->impl() && parent->impl()->open && parent->impl()->window)
    owner = GTK_WINDOW(parent->impl()->window);
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  std::string t(text);
  // Not a GTK modal dialog: its grab would hold every window of the application and drop a
  // window manager's close of them. The window it is over stops taking input instead.
  GtkWidget* d = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                        t.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(title).c_str());
  // GTK 3 message dialogs show no icon of their own: the level's standard icon is set here.
  const char* icon = type == GTK_MESSAGE_WARNING ? "dialog-warning"
                     : type == GTK_MESSAGE_ERROR ? "dialog-error"
                                                 : "dialog-information";
  GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(d), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
  // OK is the default button, as on the system message boxes elsewhere.
  if (ok_cancel) gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);

  auto* shown = new ShownDialog{std::move(done)};
  shown->owner.block(owner);
  g_signal_connect(d, "response", G_CALLBACK(on_dialog_response), shown);
  g_signal_connect(d, "destroy", G_CALLBACK(on_dialog_destroy), shown);
  gtk_window_present(GTK_WINDOW(d));
}

namespace {

struct ClipboardText {
  std::string text;
  ~ClipboardText() { base::secure_wipe(text.data(), text.capacity()); }
};

void clip_get(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  auto* c = static_cast<ClipboardText*>(data);
  if (info == 1) {
    gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                           reinterpret_cast<const guchar*>("secret"), 6);
  } else {
    gtk_selection_data_set_text(sel, c->text.c_str(), static_cast<gint>(c->text.size()));
  }
}

void clip_clear(GtkClipboard*, gpointer data) { delete static_cast<ClipboardText*>(data); }

}  // namespace

void App::clipboard_write(std::string_view text, bool secret) const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!secret) {
    std::string t(text);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    base::secure_wipe(t.data(), t.capacity());
    return;
  }
  // Password managers' hint keeps clipboard histories from recording the text.
  static const GtkTargetEntry targets[] = {
      {const_cast<char*>("UTF8_STRING"), 0, 0},
      {const_cast<char*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<char*>("TEXT"), 0, 0},
      {const_cast<char*>("STRING"), 0, 0},
      {const_cast<char*>("x-kde-passwordManagerHint"), 0, 1},
  };
  auto* data = new ClipboardText{std::string(text)};
  if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), clip_get, clip_clear, data))
    delete data;
}

std::optional<std::string> App::clipboard_read() const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GText t(gtk_clipboard_wait_for_text(cb));
  if (!t) return std::nullopt;
  std::string out(t.get());
  base::secure_wipe(t.get(), out.size());
  return out;
}

void App::clipboard_clear() const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(cb);
  gtk_clipboard_set_text(cb, "", 0);
}

namespace {

// One shown file chooser: answered once, on its response (or as cancelled when its window goes
// or the application quits); the window it is over takes input again then.
struct ShownChooser {
  std::shared_ptr<AppImpl> app;
  bool save = false, multiple = false;
  Answerer answer;
  BlockedInput input;  // of the window it is over
  GtkWidget* owner = nullptr;
  gulong owner_destroy = 0;
};

void on_chooser_response(GtkNativeDialog* d, gint res, gpointer data) {
  // The reference taken when the chooser was shown, and the chooser's own record, go with this
  // answer.
  GRef<GtkNativeDialog> dialog(d);
  std::unique_ptr<ShownChooser> shown(static_cast<ShownChooser*>(data));
  g_signal_handlers_disconnect_by_data(d, data);
  gtk_native_dialog_hide(d);
  shown->app->native_dialogs.erase(d);
  if (shown->owner) {
    g_signal_handler_disconnect(shown->owner, shown->owner_destroy);
    g_object_remove_weak_pointer(G_OBJECT(shown->owner), reinterpret_cast<gpointer*>(&shown->owner));
  }
  shown->input.release();
  auto& app = shown->app;
  auto chosen = [&](const std::vector<std::string>& paths) {
    if (app->on_paths_chosen && !paths.empty()) app->on_paths_chosen(shown->save, paths);
  };
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  if (res != GTK_RESPONSE_ACCEPT) {
    shown->answer.ok_json("null");
  } else if (shown->multiple) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    std::vector<std::string> paths;
    std::string out = "[";
    for (GSList* l = files; l; l = l->next) {
      if (out.size() > 1) out += ",";
      out += json::quote(static_cast<char*>(l->data));
      paths.emplace_back(static_cast<char*>(l->data));
    }
    out += "]";
    g_slist_free_full(files, g_free);
    chosen(paths);
    shown->answer.ok_json(out);
  } else {
    GText f(gtk_file_chooser_get_filename(fc));
    if (f && shown->save) {
      GText folder(g_path_get_dirname(f.get()));
      if (folder) app->last_save_folder = folder.get();
    }
    if (f) chosen({f.get()});
    shown->answer.ok_json(f ? json::quote(f.get()) : "null");
  }
}

// The window the chooser is over is going: the chooser ends as cancelled.
void on_chooser_owner_gone(GtkWidget*, gpointer dialog) {
  g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
}

}  // namespace

void file_dialog(const std::shared_ptr<AppImpl>& app, const std::shared_ptr<WindowImpl>& w,
                 bool save, std::string_view args_json, Answerer answer) {
  auto m =
      json::members(args_json).value_or(std::map<std::string, std::string_view, std::less<>>{});
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : json::string_value(it->second);
  };
  auto flag = [&](std::string_view k) {
    auto it = m.find(k);
    return it != m.end() && it->second == "true";
  };
  std::string title = text("title").value_or(save ? "Save" : "Open");
  bool multiple = !save && flag("multiple");
  bool directory = !save && flag("directory");
  std::optional<std::string> default_path = text("defaultPath");
  // Filters: [{ name, extensions: [..] }]
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  if (auto it = m.find("filters"); it != m.end()) {
    std::string_view raw = it->second;
    // A small walk over the array of filter objects; the objects hold no nested braces.
    std::size_t i = 0;
    while ((i = raw.find('{', i)) != std::string_view::npos) {
      std::size_t end = raw.find('}', i);
      if (end == std::string_view::npos) break;
      std::string_view obj = raw.substr(i, end - i + 1);
      i = end + 1;
      if (auto fm = json::members(obj)) {
        auto n = fm->find("name");
        auto e = fm->find("extensions");
        std::pair<std::string, std::vector<std::string>> f;
        if (n != fm->end()) f.first = json::string_value(n->second).value_or("");
        if (e != fm->end()) {
          std::string_view arr = e->second;
          std::size_t q = 0;
          while ((q = arr.find('"', q)) != std::string_view::npos) {
            std::size_t q2 = arr.find('"', q + 1);
            if (q2 == std::string_view::npos) break;
            f.second.emplace_back(arr.substr(q + 1, q2 - q - 1));
            q = q2 + 1;
          }
        }
        filters.push_back(std::move(f));
      }
    }
  }
  App handle(app);
  handle.run_on_main([=] {
    GtkWindow* parent = w->open && w->window ? GTK_WINDOW(w->window) : nullptr;
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // A save dialog opens in the folder last saved to, else the user's home: never in the
    // process's working directory, which is wherever the application happened to be started.
    if (save) {
      const std::string& last = app->last_save_folder;
      bool last_there = !last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR);
      gtk_file_chooser_set_current_folder(fc, last_there ? last.c_str() : g_get_home_dir());
    }
    if (default_path) {
      // A save dialog is offered a name only: the names come from attachments and shared files,
      // and a folder in one (the sender's "../../" or "/root/.config/...") must not choose
      // where the dialog opens.
      if (save) {
        std::string name = base::safe_file_name(*default_path, "");
        if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, default_path->c_str());
      }
    }
    for (const auto& [name, exts] : filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      for (const auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    auto* shown = new ShownChooser{app, save, multiple, std::move(answer)};
    // Not modal in GTK's sense: the window it is over stops taking input instead, and a close
    // of that window ends the chooser as cancelled.
    shown->input.block(parent);
    if (parent) {
      shown->owner = GTK_WIDGET(parent);
      g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&shown->owner));
      shown->owner_destroy = g_signal_connect(parent, "destroy", G_CALLBACK(on_chooser_owner_gone), d);
    }
    app->native_dialogs.insert(GTK_NATIVE_DIALOG(d));
    g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), shown);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
}

}  // namespace quillmere::webview
