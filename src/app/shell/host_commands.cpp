/*
 * Carries calls from the pages to the native side. dispatch_call wraps a call in a context and a
 * reply sink and passes it to the command table, where bind_host_commands has put the bodies that
 * need windows. Those bodies reach the windows through one application handle shared by the whole
 * process. host_states creates that handle, and dispatch_call turns calls away until it exists, so
 * host_states has to run first. Dialogs and clipboard access are posted to the main thread, and
 * the calling thread waits on a future for the outcome.
 */
#include "app/shell/host_commands.hpp"

#include <future>
#include <memory>

#include "app/shell/config.hpp"
#include "app/shell/quit.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "platform/webview/json_scan.hpp"

namespace quillmere::shell {

Result<void> open_secondary_window(const webview::App& app, const SecondaryWindow& row) {
  // A window already open under this label is only brought forward: the page, title and sizes of
  // the row are not applied to it again.
  if (auto open = app.get_window(row.label)) return open->set_focus();
  webview::WindowSpec window_spec;
  window_spec.label = row.label;
  window_spec.page = row.page;
  window_spec.title = row.title;
  window_spec.width = row.width;
  window_spec.height = row.height;
  window_spec.min_size = std::pair{row.min_width, row.min_height};
  auto w = app.create_window(window_spec);
  if (!w) return std::unexpected(w.error());
  return {};
}

Result<bool> confirm(const webview::App& app, const std::string& window_label, std::string title,
                     std::string message, std::string kind) {
  // The promise is kept by a request that answers false when it is dropped without running.
  struct Request {
    std::promise<bool> answer;
    bool sent = false;
    // Runs when the last owner lets go of the request. Without an answer the promise would break
    // and get() would throw, so false is sent instead; after an answer a second set_value would
    // throw out of a destructor, which is what the flag prevents.
    ~Request() {
      if (!sent) answer.set_value(false);
    }
  };
  auto req = std::make_shared<Request>();
  auto result = req->answer.get_future();
  bool handed = app.run_on_main([app, req, window_label, title = std::move(title),
                                 message = std::move(message), kind = std::move(kind)] {
    // Looked up only now, on the main thread, because the window may have closed since the request
    // was posted; the dialog then gets null for its window.
    auto w = app.get_window(window_label);
    app.message_dialog(w ? &*w : nullptr, title, message, kind, true, [req](bool ok) {
      req->sent = true;
      req->answer.set_value(ok);
    });
  });
  // This thread's reference has to go before the wait. If the posted work is dropped unrun, the
  // closures then hold the last references and the destructor answers false; with one still held
  // here, get() would wait for ever.
  req.reset();
  if (!handed) return fail("the event loop has ended");
  return result.get();
}

namespace cmd = commands;

namespace {

// The application as the command bodies see it.
class HostApp final : public cmd::AppHandle {
 public:
  explicit HostApp(webview::App app) : app_(std::move(app)) {}
  cmd::StateRegistry& states() override { return states_; }
  Result<std::filesystem::path> app_data_dir() override {
    auto dir = app_.app_data_dir();
    if (!dir) return fail("no application data directory");
    std::error_code ec;
    // Creates missing parents as well and does not treat an existing directory as an error, so a
    // body can use the path at once.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(Error::io(ec.value()));
    return *dir;
  }
  Result<std::filesystem::path> app_log_dir() override {
    auto dir = base::default_log_dir(kIdentifier);
    if (!dir) return fail("no log directory");
    return *dir;
  }
  Result<void> emit(std::string_view event, std::string_view payload_json) override {
    app_.emit(event, payload_json);
    return {};
  }
  Result<void> emit_to(std::string_view window, std::string_view event,
                       std::string_view payload_json) override {
    app_.emit_to(window, event, payload_json);
    return {};
  }
  Result<void> clipboard_write_secret(std::string_view text) override {
    std::string t(text);
    auto r = on_main([&] { app_.clipboard_write(t, true); });
    // Comes after on_main has returned, when the write no longer reads the copy, and is reached on
    // failure too. The whole capacity is cleared, not just the length in use.
    base::secure_wipe(t.data(), t.capacity());
    return r;
  }
  Result<std::string> clipboard_read() override {
    std::optional<std::string> out;
    QM_TRY(on_main([&] { out = app_.clipboard_read(); }));
    if (!out) return fail("the clipboard holds no text");
    // The text is copied into the result before the local is wiped, so the order matters. The
    // returned string is left for the caller to wipe.
    Result<std::string> r(*out);
    base::secure_wipe(out->data(), out->capacity());
    return r;
  }
  Result<void> clipboard_clear() override {
    return on_main([&] { app_.clipboard_clear(); });
  }
  std::uint64_t listen(std::string_view event, std::function<void(std::string_view)> handler) override {
    return app_.listen(event, std::move(handler));
  }
  void unlisten(std::uint64_t id) override { app_.unlisten(id); }

  const webview::App& app() const { return app_; }
  cmd::StateRegistry states_;

 private:
  // Returns success only after fn has finished, which is why callers may capture their locals by
  // reference. On the main thread fn runs directly, since posting it and then waiting would block
  // the loop that has to run it.
  Result<void> on_main(const std::function<void()>& fn) {
    if (webview::App::on_main_thread()) {
      fn();
      return {};
    }
    // A promise cannot be copied, so the closure shares it. Shared ownership also keeps it alive
    // until set_value has returned, even if the waiting thread wakes and leaves first.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (!app_.run_on_main([fn, done] {
          fn();
          done->set_value();
        }))
      return fail("the event loop has ended");
    f.wait();
    return {};
  }

  webview::App app_;
};

HostApp* g_host = nullptr;

// The cast is unchecked. It holds because dispatch_call builds its context from g_host, which is a
// HostApp.
const webview::App& app_of(cmd::Invocation& call) {
  return static_cast<HostApp&>(call.app()).app();
}

Result<cmd::Reply> open_window_body(cmd::Invocation& call, const SecondaryWindow& row) {
  QM_TRY(open_secondary_window(app_of(call), row));
  return cmd::Reply::null();
}

Result<cmd::Reply> native_confirm_body(cmd::Invocation& call) {
  std::string title = call.text("title");
  std::string message = call.text("message");
  auto kind = call.dialog_kind("kind");
  // A missing kind counts as Info, and a kind that is neither Info nor Warning becomes "error".
  std::string level = !kind || *kind == cmd::DialogKind::Info ? "info"
                      : *kind == cmd::DialogKind::Warning     ? "warning"
                                                              : "error";
  // Blocks until the dialog is answered, so this body must run off the main thread. A dropped
  // request reaches the page as the value false, not as an error.
  bool ok = QM_TRY(
      confirm(app_of(call), call.window(), std::move(title), std::move(message), std::move(level)));
  return cmd::Reply::value(ok ? "true" : "false");
}

Result<cmd::Reply> app_log_reveal_body(cmd::Invocation& call) {
  auto path = base::app_log_path();
  if (!path) return fail("no log file yet");
  QM_TRY(app_of(call).reveal(*path));
  return cmd::Reply::null();
}

Result<cmd::Reply> drive_quit_body(cmd::Invocation& call) {
  // Copied because app_of gives a const reference and answer_quit_question takes a mutable one.
  webview::App app = app_of(call);
  answer_quit_question(app, call.boolean("removeDrive"));
  return cmd::Reply::null();
}

Result<cmd::Reply> webview_print_body(cmd::Invocation& call) {
  auto w = app_of(call).get_window(call.window());
  if (!w) return fail("the calling page is not the single page of a window");
  QM_TRY(w->print());
  return cmd::Reply::null();
}

// The reader's message frame: its page is served with the frame's own policy, so that remote
// images the user allowed are admitted by that policy alone (a page written into the frame would
// live under the interface's policy, which admits nothing remote).
Result<cmd::Reply> message_frame_page_body(cmd::Invocation& call) {
  std::string url = QM_TRY(app_of(call).serve_page(call.text("html"), call.text("policy")));
  return cmd::Reply::value(webview::json::quote(url));
}

// The other open windows whose page holds its close (listens for "quillmere://close-requested"):
// those with unsaved work. Signing out asks about them first, as closing the application does.
Result<cmd::Reply> windows_holding_close_body(cmd::Invocation& call) {
  std::string out = "[";
  for (const auto& w : app_of(call).windows()) {
    if (w.label() == call.window() || !w.has_listener("quillmere://close-requested")) continue;
    // The text starts as a single bracket, so a length above one means a label is already in it.
    // If "docs" and then "chat" qualify, the reply is ["docs","chat"]; if none does, it is [].
    if (out.size() > 1) out += ',';
    out += webview::json::quote(w.label());
  }
  out += ']';
  return cmd::Reply::value(std::move(out));
}

}  // namespace

void bind_host_commands() {
  // The labels of these three rows are also written out in quit.cpp, where closing the main window
  // asks and destroys them. A further window has to be added there too, or its unsaved work would
  // not hold that close.
  cmd::bind_body("open_docs_window",
                 [](cmd::Invocation& c) { return open_window_body(c, kDocsWindow); });
  cmd::bind_body("open_files_window",
                 [](cmd::Invocation& c) { return open_window_body(c, kFilesWindow); });
  cmd::bind_body("open_chat_window",
                 [](cmd::Invocation& c) { return open_window_body(c, kChatWindow); });
  cmd::bind_body("native_confirm", &native_confirm_body);
  cmd::bind_body("app_log_reveal", &app_log_reveal_body);
  cmd::bind_body("webview_print", &webview_print_body);
  cmd::bind_body("message_frame_page", &message_frame_page_body);
  cmd::bind_body("drive_quit", &drive_quit_body);
  cmd::bind_body("windows_holding_close", &windows_holding_close_body);
}

bool dispatch_call(webview::Call& call) {
  if (!g_host) return false;
  cmd::CommandContext ctx{*g_host, call.window.label()};
  // Holds its own copy of the answer object, so a reply does not depend on the call still
  // existing.
  cmd::ReplySink sink([answer = call.answer](cmd::Reply r) {
    switch (r.kind) {
      case cmd::Reply::Kind::Json:
        answer.ok_json(std::move(r.json));
        break;
      case cmd::Reply::Kind::Bytes:
        answer.ok_bytes(std::move(r.bytes));
        break;
      case cmd::Reply::Kind::Error:
        answer.fail(std::move(r.error));
        break;
    }
  });
  auto payload = call.raw ? cmd::Payload::raw_bytes() : cmd::Payload::json_text(call.json);
  return cmd::dispatch(ctx, call.name, payload, std::move(sink));
}

cmd::StateRegistry& host_states(const webview::App& app) {
  // The first call copies app into the handle; on later calls the argument is ignored.
  if (!g_host) g_host = new HostApp(app);  // lives for the process
  return g_host->states_;
}

}  // namespace quillmere::shell
