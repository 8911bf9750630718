// command-probe: the application's commands without a window. It registers the real holders,
// binds every module's bodies and dispatches one call per line of standard input:
//
//   {"cmd": "store_kv_get", "args": {"key": "theme"}}          -> {"ok":null}
//   {"cmd": "store_fetch_file_content", "args": {...}, "id": 7} -> later {"id":7,"ok":null}
//
// Replies are {"ok": VALUE}, {"ok_b64": "..."} for a binary reply, or {"err": TEXT}; every
// event a command emits is written as {"event": NAME, "payload": VALUE} when it is emitted, and
// as {"event": NAME, "to": WINDOW, "payload": VALUE} when it is sent to one window only. A
// call without an "id" is answered before the next line is read; a call with one is dispatched
// like the interface's calls (tasks run concurrently) and its reply carries the id. At the end
// of the input the probe waits for the replies still due, then exits.
//
// A line {"choose": "open"|"save"|"drop", "paths": [...]} stands in for the user picking paths
// in a native dialog or dropping them on a window (answered {"ok":null}).
//
// The per-user data and the logs go to the XDG folders of the environment. In builds with the
// test hooks, QM_SERVICE_URL ("https://127.0.0.1:{port}") and QM_TEST_CA (a PEM file) send the
// API client's connections for the allowed service hosts to that loopback port and trust that
// CA alone; the allow-list and the server base stay as they are.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "app/bodies/bodies.hpp"
#include "app/shell/config.hpp"
#include "app/shell/holders.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "local_data/chosen_paths.hpp"
#include "net/url.hpp"
#include "records/json.hpp"

namespace {

using namespace quillmere;
namespace cmd = commands;
namespace fs = std::filesystem;

// Every line of standard output goes through here, whole.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

Output& out() {
  static Output o;
  return o;
}

std::optional<fs::path> data_dir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(shell::kIdentifier);
}

class ProbeApp final : public cmd::AppHandle {
 public:
  cmd::StateRegistry& states() override { return states_; }
  Result<fs::path> app_data_dir() override {
    auto dir = data_dir();
    if (!dir) return fail("no application data directory");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(Error::io(ec.value()));
    return *dir;
  }
  Result<fs::path> app_log_dir() override {
    auto dir = base::default_log_dir(shell::kIdentifier);
    if (!dir) return fail("no log directory");
    return *dir;
  }
  Result<void> emit(std::string_view event, std::string_view payload_json) override {
    std::string line = "{\"event\":";
    records::write_string(event, line);
    line += ",\"payload\":";
    line += payload_json.empty() ? std::string_view("null") : payload_json;
    line += '}';
    out().line(line);
    return {};
  }
  Result<void> emit_to(std::string_view window, std::string_view event,
                       std::string_view payload_json) override {
    std::string line = "{\"event\":";
    records::write_string(event, line);
    line += ",\"to\":";
    records::write_string(window, line);
    line += ",\"payload\":";
    line += payload_json.empty() ? std::string_view("null") : payload_json;
    line += '}';
    out().line(line);
    return {};
  }

 private:
  cmd::StateRegistry states_;
};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "command-probe: %s\n", why.c_str());
  std::exit(2);
}

std::shared_ptr<net::HttpClient> make_client() {
#if QM_TEST_HOOKS
  if (const char* url = std::getenv("QM_SERVICE_URL"); url && *url) {
    std::string_view u(url);
    constexpr std::string_view prefix = "https://127.0.0.1:";
    if (!u.starts_with(prefix)) give_up("QM_SERVICE_URL must be https://127.0.0.1:{port}");
    std::string port(u.substr(prefix.size()));
    if (!port.empty() && port.back() == '/') port.pop_back();
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      give_up("QM_SERVICE_URL must be https://127.0.0.1:{port}");
    const char* ca = std::getenv("QM_TEST_CA");
    if (!ca || !*ca) give_up("QM_SERVICE_URL needs QM_TEST_CA");
    std::ifstream f(ca);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!f) give_up(std::string("cannot read QM_TEST_CA ") + ca);
    net::HttpClient::TestHooks hooks;
    hooks.ca_pem = pem.str();
    std::vector<std::string> hosts(net::ALLOWED_HOSTS.begin(), net::ALLOWED_HOSTS.end());
    if (auto m = net::ParsedUrl::parse(net::UPDATE_MANIFEST_URL)) hosts.push_back(m->host());
    for (const auto& h : hosts) {
      hooks.resolve.push_back(h + ":" + port + ":127.0.0.1");
      hooks.connect_to.push_back(h + ":443:127.0.0.1:" + port);
    }
    auto c = net::HttpClient::create_for_tests(std::move(hooks));
    if (!c) give_up("failed to build HTTP client: " + c.error().chain());
    return std::shared_ptr<net::HttpClient>(std::move(*c));
  }
#endif
  auto c = net::HttpClient::create();
  if (!c) give_up("failed to build HTTP client: " + c.error().chain());
  return std::shared_ptr<net::HttpClient>(std::move(*c));
}

std::string reply_line(const cmd::Reply& r, const std::optional<std::string>& id) {
  std::string line = "{";
  if (id) line += "\"id\":" + *id + ",";
  switch (r.kind) {
    case cmd::Reply::Kind::Json:
      line += "\"ok\":" + r.json;
      break;
    case cmd::Reply::Kind::Bytes:
      line += "\"ok_b64\":";
      records::write_string(base::base64_encode(r.bytes), line);
      break;
    case cmd::Reply::Kind::Error:
      line += "\"err\":";
      records::write_string(r.error, line);
      break;
  }
  line += '}';
  return line;
}

// The calls with an id still waiting for their reply.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// The window-bound command has no window here.
Result<cmd::Reply> no_window_print(cmd::Invocation&) {
  return fail("there is no window to print in the command probe");
}

}  // namespace

// Wipes a text's whole buffer when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() {
    base::secure_wipe(s.data(), s.capacity());
    s.clear();
  }
};

// Lines of standard input, read without the C library's buffer; what was read is wiped as soon
// as it has been taken.
class LineReader {
 public:
  ~LineReader() { base::secure_wipe(buf_.data(), buf_.capacity()); }
  bool next(std::string& line) {
    while (true) {
      if (auto nl = buf_.find('\n', start_); nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        return true;
      }
      compact();
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) {
        base::secure_wipe(chunk, sizeof chunk);
        if (start_ >= buf_.size()) return false;
        line.assign(buf_, start_);
        start_ = buf_.size();
        return true;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
      base::secure_wipe(chunk, sizeof chunk);
    }
  }

 private:
  void compact() {
    if (start_ == 0) return;
    std::size_t rest = buf_.size() - start_;
    std::memmove(buf_.data(), buf_.data() + start_, rest);
    base::secure_wipe(buf_.data() + rest, buf_.capacity() - rest);
    buf_.resize(rest);
    start_ = 0;
  }
  std::string buf_;
  std::size_t start_ = 0;
};

int main() {
  umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  base::set_thread_name("main");
  base::init_app_log({base::default_log_dir(shell::kIdentifier), std::string(shell::kProductName),
                     std::string(shell::kVersion)});

  ProbeApp app;
  auto& s = app.states();
  s.put(cmd::HolderKind::Drive, std::make_shared<shell::DriveState>());
  s.put(cmd::HolderKind::Crypto, std::make_shared<shell::CryptoState>());
  s.put(cmd::HolderKind::Store, std::make_shared<shell::StoreState>());
  s.put(cmd::HolderKind::Spool, std::make_shared<shell::SpoolState>());
  s.put(cmd::HolderKind::Handoff, std::make_shared<shell::HandoffState>());
  s.put(cmd::HolderKind::Http, make_client());
  app::bodies::bind_all();
  cmd::bind_body("webview_print", &no_window_print);

  Pending pending;
  // Lines may hold passphrases: like the window's bridge, the probe wipes its copies of a line
  // once the call has been handed on (standard input is read unbuffered for that reason).
  LineReader reader;
  std::string input;
  while (reader.next(input)) {
    WipeOnExit wipe_input{input};
    if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = records::parse_value(input);
    if (const records::Value* how = call ? call->find("choose") : nullptr; how && how->string()) {
      using local_data::Choice;
      Choice c = *how->string() == "save" ? Choice::Save
                 : *how->string() == "drop" ? Choice::Drop
                                            : Choice::Open;
      if (const records::Value* paths = call->find("paths"); paths && paths->array())
        for (const auto& p : *paths->array())
          if (p.string()) local_data::chosen_paths().record(c, *p.string());
      out().line("{\"ok\":null}");
      continue;
    }
    const records::Value* name = call ? call->find("cmd") : nullptr;
    if (!call || !name || !name->string()) {
      out().line("{\"err\":\"bad call: expected {\\\"cmd\\\": NAME, \\\"args\\\": {...}}\"}");
      continue;
    }
    // The arguments go on exactly as written (a number such as 5.0 stays 5.0), as the window's
    // bridge passes the page's text.
    std::string args = "{}";
    WipeOnExit wipe_args{args};
    if (const records::Value* a = call->find("args"); a && !a->is_null()) {
      for (const auto& m : records::object_members(input).value_or(std::vector<records::MemberSpan>{}))
        if (m.key == "args") args = input.substr(m.begin, m.end - m.begin);
    }
    std::optional<std::string> id;
    if (const records::Value* i = call->find("id"); i && !i->is_null()) {
      id.emplace();
      records::write_value(*i, *id);
    }
    cmd::CommandContext ctx{app, "main"};
    if (id) {
      {
        std::lock_guard lock(pending.mu);
        ++pending.count;
      }
      cmd::dispatch(ctx, *name->string(), cmd::Payload::json_text(args),
                    cmd::ReplySink([&pending, id](cmd::Reply r) {
                      out().line(reply_line(r, id));
                      std::lock_guard lock(pending.mu);
                      --pending.count;
                      pending.cv.notify_all();
                    }));
      continue;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::optional<cmd::Reply> reply;
    cmd::dispatch(ctx, *name->string(), cmd::Payload::json_text(args),
                  cmd::ReplySink([&](cmd::Reply r) {
                    std::lock_guard lock(mu);
                    reply = std::move(r);
                    cv.notify_all();
                  }));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reply.has_value(); });
    out().line(reply_line(*reply, std::nullopt));
  }
  {
    std::unique_lock lock(pending.mu);
    pending.cv.wait_for(lock, std::chrono::minutes(5), [&] { return pending.count == 0; });
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
