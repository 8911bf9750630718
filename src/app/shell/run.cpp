#include "app/shell/run.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "app/bodies/bodies.hpp"
#include "app/shell/config.hpp"
#include "app/shell/holders.hpp"
#include "local_data/chosen_paths.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/quit.hpp"
#include "base/log.hpp"
#include "platform/webview/startup_trace.hpp"

#include "app/shell/host_commands.hpp"
#include "app/shell/drive_quit.hpp"
#include "drive/control/control.hpp"

namespace quillmere::shell {
namespace {

// The drive control as the quit sequence sees it.
class DriveControlQuit final : public DriveQuit {
 public:
  DriveControlQuit(std::shared_ptr<DriveState> drive, std::shared_ptr<StoreState> store,
                   std::shared_ptr<SpoolState> spool, std::shared_ptr<CryptoState> crypto,
                   std::shared_ptr<HttpClient> http)
      : drive_(std::move(drive)), store_(std::move(store)), spool_(std::move(spool)),
        crypto_(std::move(crypto)), http_(std::move(http)) {}
  bool on_quit_requested(webview::App& app) override {
    return drive::control::on_quit_requested(env(app));
  }
  void detach_now(webview::App& app) override { drive::control::detach_now(env(app)); }
  void drive_quit(webview::App& app, bool remove_drive) override {
    drive::control::drive_quit(env(app), remove_drive);
  }

 private:
  drive::control::Env env(webview::App app) {
    drive::control::Env e;
    e.drive = drive_.get();
    e.store = store_.get();
    e.spool = spool_.get();
    e.crypto = crypto_.get();
    e.http = http_.get();
    e.emit = [app](std::string_view event, std::string_view target, std::string payload) {
      if (target.empty())
        app.emit(event, payload);
      else
        app.emit_to(target, event, payload);
    };
    e.ask_main = [app] {
      auto w = app.get_window("main");
      if (!w) return false;
      (void)w->unminimize();
      (void)w->show();
      (void)w->set_focus();
      return w->emit("quillmere://drive-quit", "null").has_value();
    };
    e.data_dir = [app]() -> base::Result<std::filesystem::path> {
      if (auto d = app.app_data_dir()) return *d;
      return base::fail("no application data folder");
    };
    e.log_dir = []() -> base::Result<std::filesystem::path> {
      if (auto d = base::default_log_dir(kIdentifier)) return *d;
      return base::fail("no log folder");
    };
    return e;
  }
  std::shared_ptr<DriveState> drive_;
  std::shared_ptr<StoreState> store_;
  std::shared_ptr<SpoolState> spool_;
  std::shared_ptr<CryptoState> crypto_;
  std::shared_ptr<HttpClient> http_;
};

[[noreturn]] void startup_fatal(const std::string& message) {
  std::fprintf(stderr, "thread 'main' panicked: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExit);
}

// Linux process hygiene: files private to the user, no death by SIGPIPE on a closed socket,
// and no core file that could hold an unlocked key.
void harden_process() {
  umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  struct rlimit none {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &none);
}

Result<std::shared_ptr<HttpClient>> build_http_client() {
#if QM_TEST_HOOKS
  if (std::getenv("QM_TEST_FAIL_HTTP_CLIENT")) return fail("test hook: client refused");
#endif
  auto c = net::HttpClient::create();
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<HttpClient>(std::move(*c));
}

struct ContextJob {
  const webview::AssetTable* assets;
  const webview::AssetTable* icons;
  webview::Context result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  base::set_thread_name("create-app-context");
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result = create_app_context(job->assets, job->icons);
  } catch (...) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(kFatalExit);
  }
  return nullptr;
}

}  // namespace

void assemble(webview::AppBuilder& builder, const RunOptions& options) {
  // 2-5: the plug-ins, in order.
  builder.opener_plugin(true);
  webview::Plugin links;
  links.name = std::string(kExternalLinksPlugin);
  links.on_navigation = [](const webview::Window& w, const webview::Url& url,
                           const webview::NavigationSource& from) {
    webview::App app = w.app();
    return on_navigation(url, from, [app](const std::string& u) { return app.open_url(u); });
  };
  if (auto r = builder.plugin(std::move(links)); !r)
    startup_fatal("valid plugin: " + r.error().outer());
  // What the user picks in the file dialogs is what the file commands may then read or write.
  builder.dialog_plugin([](bool save, const std::vector<std::string>& paths) {
    for (const auto& p : paths)
      local_data::chosen_paths().record(save ? local_data::Choice::Save : local_data::Choice::Open,
                                        p);
  });
  builder.clipboard_plugin();

  // 6-7: the holders, then the API client.
  auto drive = std::make_shared<DriveState>();
  auto crypto = std::make_shared<CryptoState>();
  auto store = std::make_shared<StoreState>();
  auto spool = std::make_shared<SpoolState>();
  auto handoff = std::make_shared<HandoffState>();
  builder.manage(drive);
  builder.manage(crypto);
  builder.manage(store);
  builder.manage(spool);
  builder.manage(handoff);
  auto http = build_http_client();
  if (!http) startup_fatal("failed to build HTTP client: " + http.error().chain());
  builder.manage(*http);
  install_default_drive_quit(
      std::make_shared<DriveControlQuit>(drive, store, spool, crypto, *http));

  // 8-10: the set-up hook, the window-event handler and the command handler.
  builder.setup([http = *http](webview::App&) {
    base::init_app_log(
        {base::default_log_dir(kIdentifier), std::string(kProductName), std::string(kVersion)});
    // The transfer library is loaded on its first use (app/deferred): here, on a thread of its
    // own while the web process starts, instead of before main() or in the first request.
    std::thread([http] {
      base::set_thread_name("http-prepare");
      http->prepare();
    }).detach();
  });
  builder.on_window_event(on_window_event);
  app::bodies::bind_all();
  bind_host_commands();
  builder.invoke_handler([drive, crypto, store, spool, handoff, http = *http,
                          test = options.invoke](webview::Call& call) {
    if (test && test(call)) return true;
    static std::once_flag once;
    std::call_once(once, [&] {
      namespace cmd = commands;
      auto& s = host_states(call.app);
      s.put(cmd::HolderKind::Drive, drive);
      s.put(cmd::HolderKind::Crypto, crypto);
      s.put(cmd::HolderKind::Store, store);
      s.put(cmd::HolderKind::Spool, spool);
      s.put(cmd::HolderKind::Handoff, handoff);
      s.put(cmd::HolderKind::Http, http);
    });
    return dispatch_call(call);
  });
}

void run(const RunOptions& options) {
  webview::trace_mark("main");
  harden_process();
  base::set_thread_name("main");
  // The first frame needs the page, its main script and its stylesheet: they are unpacked
  // while the toolkit and the web process start, instead of on the event loop when asked for.
  if (options.assets) options.assets->prefetch_page("/index.html");
  try {
    // 1: the builder (it picks the renderer in the environment before any other thread reads it).
    auto step = webview::trace_now_us();
    webview::AppBuilder builder;

    // 11: the generated context on its own thread with an 8 MiB stack. It needs nothing of the
    // builder, so it is made while the builder is assembled, and taken once that is done.
    ContextJob job{options.assets, options.icons, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8388608);
    pthread_t thread;
    if (int err = pthread_create(&thread, &attr, context_thread, &job); err != 0)
      startup_fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    pthread_attr_destroy(&attr);

    // 2-10: everything the builder carries.
    assemble(builder, options);
    webview::trace_step("assemble", step);
    step = webview::trace_now_us();
    pthread_join(thread, nullptr);
    webview::trace_step("context", step);

    // 12: build.
    step = webview::trace_now_us();
    auto app = builder.build(std::move(job.result));
    if (!app) startup_fatal("error while building the application: " + app.error().outer());
    webview::trace_step("build", step);

    // 13: the event loop owns the main thread from here on.
    int code = webview::AppBuilder::run(*app, on_run_event);
    std::fflush(nullptr);
    std::_Exit(code);
  } catch (const base::Panic& p) {
    startup_fatal(p.what());
  } catch (const std::exception& e) {
    startup_fatal(e.what());
  }
}

}  // namespace quillmere::shell
