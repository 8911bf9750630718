// Keys and mouse buttons reach the page in the order the user gave them.
//
// The web view hands key presses to its page one at a time, each after the page has taken the
// one before, but mouse buttons at once. On a page slow to take keys (a busy machine, a large
// document) a click right after fast typing would therefore overtake the keys still waiting in
// the view: a Save would save the text without them. So a button event waits here while keys
// handed to the view have not reached the page yet, and whatever the user does after it waits
// behind it. The page counts the key presses it was handed (the bridge's keydown listener); the
// view's count is kept here, and the two are compared by asking the page.
#include <algorithm>
#include <cstdlib>

#include "platform/webview/gtk/impl.hpp"

namespace quillmere::webview {
namespace {

// How long a held click waits while the page takes none of the keys before it (a key the view
// took but never handed on): then the counts are taken as level again. A page that is still
// taking keys, however slowly (a busy machine), is waited for.
constexpr auto kMaxStall = std::chrono::seconds(3);
constexpr guint kPollMs = 4;

struct Ref {
  std::weak_ptr<WindowImpl> w;
};

void free_ref(gpointer data, GClosure*) { delete static_cast<Ref*>(data); }

bool is_button(const GdkEvent* e) {
  return e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS ||
         e->type == GDK_3BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE;
}

void ask_page(const std::shared_ptr<WindowImpl>& w);

// Hands the held events on in order, as far as the page has the keys before each button.
void replay(const std::shared_ptr<WindowImpl>& w) {
  auto& in = w->input;
  while (!in.held.empty() && w->view) {
    if (is_button(in.held.front().get()) && in.keys_sent > in.keys_seen) {
      ask_page(w);
      return;
    }
    GdkEventRef e = std::move(in.held.front());
    in.held.pop_front();
    in.replaying = true;
    gtk_widget_event(GTK_WIDGET(w->view), e.get());
    in.replaying = false;
  }
  in.progress_at.reset();
}

void page_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
  auto w = ref->w.lock();
  if (!w) return;
  auto& in = w->input;
  in.asking = false;
  // A failure (no page, a script error) is an answer like any other that is not a count.
  GRef<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
  // "{count}", or "{count} frame" while the keyboard is in a frame of the page (its keys are not
  // the page's own); anything else (another page, no bridge): nothing to wait for.
  std::string answer;
  if (value && jsc_value_is_string(value.get())) answer = js_text(value.get()).value_or("");
  if (!w->open || !w->view) return;

  char* end = nullptr;
  const unsigned long long count = std::strtoull(answer.c_str(), &end, 10);
  const bool known = !answer.empty() && end != answer.c_str();
  const bool in_frame = known && std::string_view(end) == " frame";
  const auto now = std::chrono::steady_clock::now();
  if (known && !in_frame) {
    // Keys taken as lost earlier that reached the page after all are no longer counted as lost.
    if (count + in.offset > in.keys_sent) in.offset = count < in.keys_sent ? in.keys_sent - count : 0;
    const std::uint64_t seen = std::min<std::uint64_t>(count + in.offset, in.keys_sent);
    if (seen > in.keys_seen || !in.progress_at) in.progress_at = now;
    in.keys_seen = seen;
  }
  const bool stalled = in.progress_at && now - *in.progress_at > kMaxStall;
  if (!known || in_frame || (stalled && in.keys_seen < in.keys_sent)) {
    // The page cannot say, or has stopped taking keys: what it has now counts as level from here.
    if (known && !in_frame) in.offset = in.keys_sent - count;
    in.keys_seen = in.keys_sent;
  }
  if (in.keys_seen >= in.keys_sent) {
    replay(w);
    return;
  }
  g_timeout_add(
      kPollMs,
      [](gpointer d) -> gboolean {
        std::unique_ptr<Ref> r(static_cast<Ref*>(d));
        if (auto win = r->w.lock(); win && win->open && win->view) ask_page(win);
        return G_SOURCE_REMOVE;
      },
      new Ref{w});
}

void ask_page(const std::shared_ptr<WindowImpl>& w) {
  auto& in = w->input;
  if (in.asking || !w->view) return;
  if (!in.progress_at) in.progress_at = std::chrono::steady_clock::now();
  in.asking = true;
  static constexpr char kAsk[] =
      "(() => { const h = window.__QM_HOST__; if (!h || !h.__keys) return null;"
      " const a = document.activeElement;"
      " return String(h.__keys()) + (a && a.tagName === 'IFRAME' ? ' frame' : ''); })()";
  webkit_web_view_evaluate_javascript(w->view, kAsk, -1, nullptr, nullptr, nullptr,
                                      page_answered, new Ref{w});
}

void hold(const std::shared_ptr<WindowImpl>& w, GdkEvent* e) {
  w->input.held.emplace_back(gdk_event_copy(e));
}

gboolean on_key(GtkWidget*, GdkEvent* e, gpointer data) {
  auto w = static_cast<Ref*>(data)->w.lock();
  if (!w) return FALSE;
  auto& in = w->input;
  if (!in.replaying && !in.held.empty()) {
    hold(w, e);
    return TRUE;
  }
  if (e->type == GDK_KEY_PRESS) ++in.keys_sent;
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEvent* e, gpointer data) {
  auto w = static_cast<Ref*>(data)->w.lock();
  if (!w || w->input.replaying) return FALSE;
  auto& in = w->input;
  if (in.held.empty() && in.keys_sent <= in.keys_seen) return FALSE;
  hold(w, e);
  if (in.held.size() == 1) ask_page(w);
  return TRUE;
}

// Pointer moves between a held press and its release stay behind the press (a drag selects what
// the user dragged over); they never start a hold of their own.
gboolean on_motion(GtkWidget*, GdkEvent* e, gpointer data) {
  auto w = static_cast<Ref*>(data)->w.lock();
  if (!w || w->input.replaying || w->input.held.empty()) return FALSE;
  hold(w, e);
  return TRUE;
}

}  // namespace

void keep_input_order(const std::shared_ptr<WindowImpl>& w) {
  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(w->view, signal, cb, new Ref{w}, free_ref, GConnectFlags(0));
  };
  connect("key-press-event", G_CALLBACK(on_key));
  connect("key-release-event", G_CALLBACK(on_key));
  connect("button-press-event", G_CALLBACK(on_button));
  connect("button-release-event", G_CALLBACK(on_button));
  connect("motion-notify-event", G_CALLBACK(on_motion));
}

void InputOrder::new_document() {
  keys_sent = keys_seen = offset = 0;
}

}  // namespace quillmere::webview
