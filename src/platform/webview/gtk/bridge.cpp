// The command and event bridge between the pages and the host, and the application's scheme.
//
// Transport (chosen after trying both on WebKitGTK 2.50): calls go through a script message
// handler with replies, which costs about a quarter of a millisecond per round trip against
// almost a millisecond for a POST to the custom scheme. Binary replies are the exception: the
// reply names a one-time token and the page fetches the bytes from the scheme, which carries
// them without any JSON or Base64 step. A large JSON array goes in parts the page asks for all
// at once, so that the host readies each next part while the page reads the one before: the web
// view's value API carries a text of megabytes at some 40 MB/s, on the host's main thread (a
// listing of 50,000 messages held it for a third of a second), the scheme slower still (it reads
// a response 8 KiB at a time; 14 parts of 512 KiB took the page 5-8 times as long). A reply's
// text goes back as the message of a refusal, which the web view carries without making it a
// value first (hand_over; a reply value can only be JSON-like: an ArrayBuffer reaches the page
// as {}). Events to a page are evaluated in its main world.
//
// Who may call: the bridge script is injected only into the top frame of pages of our own
// origin and carries a per-run key; a call without that key is dropped unanswered. The message
// handler itself is visible to every frame, so a call is also refused ("Command {} not allowed
// by ACL") whenever the web view's page is not of our origin.
#include <libsoup/soup.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "platform/webview/acl.hpp"
#include "platform/webview/gtk/impl.hpp"
#include "platform/webview/runtime.hpp"
#include "platform/webview/startup_trace.hpp"

namespace quillmere::webview {
namespace {

constexpr std::string_view kBridgeJs = R"JS((() => {
  if (window.__QM_HOST__ || window.top !== window) return;
  const KEY = @KEY@, LABEL = @LABEL@, ORIGIN = @ORIGIN@;
  const handler = window.webkit.messageHandlers.qm;
  let sink = null;
  // Key presses the page was handed: the host holds a click until the page has every key typed
  // before it. Only the user's own count: a keydown a script dispatches came from no key.
  let keys = 0;
  window.addEventListener('keydown', (e) => { if (e.isTrusted) keys++; }, true);
  const asText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));
  function invoke(cmd, args) {
    let body, given = null;
    try {
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (ArrayBuffer.isView(args)) {
        const u = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        let s = '';
        for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
        body = 'B' + btoa(s);
      } else {
        // An argument given as a Uint8Array (a passphrase's UTF-8) goes beside the call's text as
        // bytes, never as a string of this engine (which nothing can overwrite), and is zeroed
        // once sent; the host gives it to the command as its list of bytes.
        let rest = args === undefined ? {} : args;
        if (rest && typeof rest === 'object' && !Array.isArray(rest)) {
          for (const k of Object.keys(rest)) {
            if (!(rest[k] instanceof Uint8Array)) continue;
            if (!given) (given = []), (rest = { ...rest });
            given.push(k, rest[k]);
            delete rest[k];
          }
        }
        const j = JSON.stringify(rest);
        body = 'J' + (j === undefined ? 'null' : j);
      }
    } catch (e) {
      if (given) for (let i = 1; i < given.length; i += 2) given[i].fill(0);
      return Promise.reject(asText(e));
    }
    return post(String(cmd), body, given);
  }
  // A call's text begins with its header, of which only the command's name changes.
  const HEAD = '{"k":' + JSON.stringify(KEY) + ',"c":';
  const lost = (e) => {
    throw asText(e);
  };
  // The host's reply comes as the message of the message's refusal (see the host), or as its
  // value (a reply with a NUL in it); a refusal of the web view's own holds no reply.
  const refused = (e) => {
    if (e && typeof e.message === 'string' && e.message.startsWith('{"')) return answered(e.message);
    throw asText(e);
  };
  // One promise a call on top of the handler's own: the reply is taken in one step.
  function post(cmd, body, given) {
    const text = HEAD + JSON.stringify(cmd) + '}\n' + body;
    if (!given) return handler.postMessage(text).then(answered, refused);
    // The bytes go as arrays of numbers, which reach the host as arrays it can overwrite (a
    // typed array reaches it as an object of indexed members).
    const message = [text];
    for (let i = 0; i < given.length; i += 2) message.push(given[i], Array.from(given[i + 1]));
    let sent;
    try {
      sent = handler.postMessage(message);
    } catch (e) {
      return Promise.reject(asText(e));
    } finally {
      for (let i = 1; i < given.length; i += 2) given[i].fill(0), message[i + 1].fill(0);
    }
    return sent.then(answered, refused);
  }
  function answered(r) {
    try {
      return take(JSON.parse(r));
    } catch (e) {
      throw asText(e);
    }
  }
  function take(m) {
    if ('v' in m) return m.v;
    if ('e' in m) throw m.e;
    // A large array comes in parts, asked for all at once: the host readies each next part
    // while the page reads the one before.
    if ('p' in m) return Promise.all(m.p.map((t) => post('__part', 'P' + t))).then(joined);
    if ('b' in m)
      return fetch(ORIGIN + '/__bin/' + m.b, { headers: { 'X-Quillmere-Key': KEY } })
        .then((x) => {
          if (!x.ok) throw 'binary reply lost';
          return x.arrayBuffer();
        })
        .then((b) => new Uint8Array(b))
        .catch(lost);
    return m.v;
  }
  // The parts' elements in one array, as [].concat(...parts) gives them: a concat of many
  // arrays goes element by element through the engine's general path (4-20 ms for a 50,000-row
  // folder), a loop of pushes takes about one.
  function joined(parts) {
    const out = [];
    for (const p of parts) {
      if (!Array.isArray(p)) {
        out.push(p);
        continue;
      }
      for (let i = 0; i < p.length; i++) out.push(p[i]);
    }
    return out;
  }
  function deliver(event, payload, source) {
    if (!sink) return;
    let v;
    try {
      v = JSON.parse(payload);
    } catch (e) {
      return;
    }
    try {
      sink(event, v, source);
    } catch (e) {
      console.error(e);
    }
  }
  Object.defineProperty(window, '__QM_HOST__', {
    value: Object.freeze({
      label: LABEL,
      invoke,
      setEventSink(fn) {
        sink = typeof fn === 'function' ? fn : null;
      },
      __deliver: deliver,
      __keys: () => keys,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// Opens outside links that a click asks to open in a new window with the system's opener.
constexpr std::string_view kLinkClickJs = R"JS((() => {
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch (err) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    if (window.__QM_HOST__) window.__QM_HOST__.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();)JS";

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

struct HandlerRef {
  std::weak_ptr<WindowImpl> w;
};

void free_handler_ref(gpointer data, GClosure*) { delete static_cast<HandlerRef*>(data); }

// The reply's text for the page, built in one buffer (no partial copies left behind).
std::string envelope(const Reply& r) {
  std::string out;
  switch (r.kind) {
    case Reply::Kind::Json:
      out.reserve(r.text.size() + 7);
      out += "{\"v\":";
      out += r.text.empty() ? std::string_view("null") : std::string_view(r.text);
      out += '}';
      return out;
    case Reply::Kind::Error: {
      std::string quoted = json::quote(r.text);
      out.reserve(quoted.size() + 7);
      out += "{\"e\":";
      out += quoted;
      out += '}';
      base::wipe_string(quoted);
      return out;
    }
    case Reply::Kind::Bytes:
      break;
  }
  return "{\"e\":\"internal error\"}";
}

// Drops the unfetched answer `token` once its page has had time enough to fetch it.
struct BinaryTimer {
  std::weak_ptr<AppImpl> app;
  std::string token;
};

gboolean drop_binary(gpointer data) {
  auto* t = static_cast<BinaryTimer*>(data);
  if (auto app = t->app.lock()) {
    std::shared_ptr<BinaryReply> gone;
    {
      std::lock_guard lock(app->bin_mutex);
      if (auto it = app->binaries.find(t->token); it != app->binaries.end()) {
        gone = std::move(it->second);
        app->binaries.erase(it);
      }
    }
    if (gone) base::log_line("bridge: a binary answer was never fetched; dropped");
  }
  return G_SOURCE_REMOVE;
}

// Keeps `bytes` for the window's page to take once, under a new token (main thread); dropped
// with the page's document, or after kBinaryReplyKept.
std::string keep_for_page(const std::shared_ptr<AppImpl>& app, const WindowImpl& w,
                          std::shared_ptr<BinaryReply> bin) {
  std::string token = base::random_hex_id();
  bin->window = &w;
  {
    std::lock_guard lock(app->bin_mutex);
    app->binaries[token] = std::move(bin);
  }
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(kBinaryReplyKept.count()),
                             drop_binary, new BinaryTimer{app, token},
                             [](gpointer p) { delete static_cast<BinaryTimer*>(p); });
  return token;
}

// The JSON array `text` cut between its elements into arrays of about `part` bytes each (at least
// one element each); none when text is not an array. Our own writer's text: well-formed. A
// string is passed over with memchr from quote to quote (a quote after an odd run of backslashes
// is in the string): a listing of 50,000 messages is mostly strings, and a step through each of
// its 7 MB took 15 ms (2 ms so), before the page had any of it.
std::vector<std::string_view> array_parts(std::string_view text, std::size_t part) {
  std::vector<std::string_view> out;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return out;
  const char* const end = text.data() + text.size() - 1;  // the closing ']'
  const char* start = text.data() + 1;                    // the first element of the part being cut
  int depth = 0;
  for (const char* p = text.data(); p < end; ++p) {
    const char c = *p;
    if (c == '"') {
      const char* q = p;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q + 1, '"', static_cast<std::size_t>(end - q - 1)));
        if (q == nullptr) {
          q = end - 1;
          break;
        }
        const char* run = q;
        while (run[-1] == '\\') --run;
        if ((q - run) % 2 == 0) break;
      }
      p = q;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1 && static_cast<std::size_t>(p - start) >= part) {
      out.emplace_back(start, static_cast<std::size_t>(p - start));
      start = p + 1;
    }
  }
  out.emplace_back(start, static_cast<std::size_t>(end - start));
  return out;
}

// The replies of a large JSON array's parts, each the whole text the page is handed for its part
// ({"v":[...]}) and a NUL after it (the part goes as a C string, below), made in place in the
// answer's own buffer: each element moves up by the few bytes of the wrappers before it, and the
// parts lie back to back, from the offsets answered. None (and `text` as it was) when `text` is
// not an array of more than one part, or holds a NUL itself. A copy of the 7 MB of a large
// folder's listing into buffers of its own went to memory the host had not touched yet in the
// first rounds after start (20-25 ms of page faults, 2-3 ms later). Made on the thread that
// answered (a worker, for a task), so that the main thread only hands them over.
struct PartAt {
  std::size_t at, size;
};
std::vector<PartAt> part_replies(std::string& text) {
  if (text.size() < kLargeJsonReply || text.find('\0') != std::string::npos) return {};
  const auto parts = array_parts(text, kJsonReplyPart);
  if (parts.size() < 2) return {};
  static constexpr std::string_view kOpen = "{\"v\":[", kClose = "]}";
  constexpr std::size_t kWrapped = kOpen.size() + kClose.size() + 1;
  std::vector<PartAt> from, to;
  from.reserve(parts.size());
  to.reserve(parts.size());
  std::size_t end = 0;
  for (std::string_view part : parts) {
    from.push_back({static_cast<std::size_t>(part.data() - text.data()), part.size()});
    to.push_back({end, part.size() + kWrapped});
    end += part.size() + kWrapped;
  }
  // Each element goes up (its reply begins after the wrappers of those before it, which take
  // more than the commas and brackets they replace), so from the last part to the first each
  // lands on text already moved. A buffer too small for the wrappers is not left unwiped.
  if (end > text.capacity()) {
    std::string grown;
    grown.reserve(end);
    grown.append(text);
    base::wipe_string(text);
    text = std::move(grown);
  }
  text.resize(end);
  for (std::size_t i = parts.size(); i-- > 0;) {
    char* out = text.data() + to[i].at;
    std::memmove(out + kOpen.size(), text.data() + from[i].at, from[i].size);
    std::memcpy(out, kOpen.data(), kOpen.size());
    std::memcpy(out + kOpen.size() + from[i].size, kClose.data(), kClose.size());
    out[to[i].size - 1] = '\0';
  }
  return to;
}

// Hands `text` to the page as the reply's string (main thread). From bytes: the C-string form
// converts the whole text to UTF-16 first, even when it is ASCII, which held the main thread for
// a third of a second and more for a large folder's listing; this form takes ASCII text as it is.
void return_text(WebKitScriptMessageReply* reply, JSCContext* ctx, const void* data, std::size_t size) {
  base::GBytesRef text(g_bytes_new_static(data, size));
  GRef<JSCValue> v(jsc_value_new_string_from_bytes(ctx, text.get()));
  text.reset();
  webkit_script_message_reply_return_value(reply, v.get());
}

// Hands our page the reply's text `text` (main thread; a NUL follows it) as the message of a
// refusal, which the injected code takes as the reply: the web view carries that message as it
// is, where a reply value is first made a string of the page's engine and copied twice more on
// the way, all on this thread. That halves the host's time of a small reply (a bare web view:
// 10-13 us against 20-24) and cuts that of a large one to a fifth (14 parts of 512 KiB: 9-15 ms
// against 45-51). A text with a NUL in it cannot go as a C string: it goes as a value.
void hand_over(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string_view text) {
  if (text.find('\0') == std::string_view::npos)
    webkit_script_message_reply_return_error_message(reply, text.data());
  else
    return_text(reply, ctx, text.data(), text.size());
}

// An answerer that finishes the script message reply on the main thread. The answer may hold a
// secret: the reply and every text made of it here are wiped once handed to the page. A binary
// answer is kept for the document that asked only, and not at all once that document is gone. A
// large array is cut into its parts where it was answered; the main thread only keeps them for
// the page. A page without our injected code (another origin's) is answered with a value.
// The reply and its script context, held for an answer that may come on any thread. WebKit's
// objects are the main thread's: they are released there, wherever the last copy of the answerer
// goes (also when it goes unanswered, after the application's side is gone).
struct HeldReply {
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c, const std::shared_ptr<WindowImpl>& w, bool o)
      : reply(webkit_script_message_reply_ref(r)),
        ctx(static_cast<JSCContext*>(g_object_ref(c))),
        window(w),
        document(w->document),
        ours(o) {}
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() {
    struct Refs {
      WebKitScriptMessageReply* reply;
      JSCContext* ctx;
    };
    auto release = [](gpointer data) -> gboolean {
      auto* refs = static_cast<Refs*>(data);
      webkit_script_message_reply_unref(refs->reply);
      g_object_unref(refs->ctx);
      delete refs;
      return G_SOURCE_REMOVE;
    };
    auto* refs = new Refs{reply, ctx};
    if (App::on_main_thread())
      release(refs);
    else
      g_main_context_invoke(nullptr, release, refs);
  }

  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  std::weak_ptr<WindowImpl> window;
  std::uint64_t document;
  bool ours;
};

Answerer make_answerer(const std::shared_ptr<AppImpl>& app, const std::shared_ptr<WindowImpl>& w,
                       WebKitScriptMessageReply* reply, JSCContext* ctx, bool ours = true) {
  auto held = std::make_shared<HeldReply>(reply, ctx, w, ours);
  std::weak_ptr<AppImpl> weak = app;
  return Answerer([held, weak](Reply given) {
    auto r = std::make_shared<Reply>(std::move(given));
    std::shared_ptr<PartsText> parts;
    std::vector<PartAt> at;
    if (r->kind == Reply::Kind::Json) {
      at = part_replies(r->text);
      if (!at.empty()) {
        parts = std::make_shared<PartsText>();
        parts->text = std::move(r->text);
      }
    }
    auto finish = [held, weak, r, parts = std::move(parts), at = std::move(at)]() mutable {
      std::string env;
      if (parts) {
        // A large array: its parts are kept for the page, and the reply names them. The parts'
        // buffer goes (wiped) with the last of them, here when nobody is left to take them.
        auto app = weak.lock();
        auto w = held->window.lock();
        if (app && w && w->open && w->document == held->document) {
          env = "{\"p\":[";
          for (std::size_t i = 0; i < at.size(); ++i) {
            auto part = std::make_shared<BinaryReply>();
            part->parts = parts;
            part->at = at[i].at;
            part->size = at[i].size;
            env += i == 0 ? "\"" : ",\"";
            env += keep_for_page(app, *w, std::move(part));
            env += '"';
          }
          env += "]}";
        } else {
          env = "{\"e\":\"internal error\"}";
        }
        parts.reset();
      } else if (r->kind == Reply::Kind::Bytes) {
        auto app = weak.lock();
        auto w = held->window.lock();
        if (app && w && w->open && w->document == held->document) {
          auto bin = std::make_shared<BinaryReply>();
          bin->bytes = std::move(r->bytes);
          env = "{\"b\":\"" + keep_for_page(app, *w, std::move(bin)) + "\"}";
        } else {
          // Nobody is left to fetch it: the page that asked went while it was being made.
          base::secure_wipe(r->bytes.data(), r->bytes.capacity());
          r->bytes.clear();
          env = "{\"e\":\"internal error\"}";
        }
      } else {
        env = envelope(*r);
        base::wipe_string(r->text);
      }
      if (held->ours)
        hand_over(held->reply, held->ctx, env);
      else
        return_text(held->reply, held->ctx, env.data(), env.size());
      base::wipe_string(env);
    };
    if (App::on_main_thread()) {
      finish();
    } else if (auto app = weak.lock()) {
      App(app).run_on_main(std::move(finish));
    }
  });
}

bool valid_event_name(std::string_view e) {
  if (e.empty()) return false;
  for (char c : e)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
          c == '_'))
      return false;
  return true;
}

std::optional<std::string> text_member(
    const std::map<std::string, std::string_view, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return json::string_value(it->second);
}

// The host's own commands, after the ACL let them through.
void host_command(const std::shared_ptr<AppImpl>& app, const std::shared_ptr<WindowImpl>& w,
                  const std::string& key, std::string_view args, const Answerer& answer) {
  const std::string_view name = std::string_view(key).substr(7);  // after "plugin:"
  auto members = json::members(args);
  static const std::map<std::string, std::string_view, std::less<>> kEmpty;
  const auto& m = members ? *members : kEmpty;
  App handle(app);
  Window window(w);

  if (name == "app|version") return answer.ok_json(json::quote(app->config.package.version));

  if (name.starts_with("event|")) {
    auto event = text_member(m, "event");
    if (!event || !valid_event_name(*event)) return answer.fail("invalid event name");
    std::string payload = "null";
    if (auto it = m.find("payload"); it != m.end()) payload = std::string(it->second);
    base::WipeOnExit wipe_payload(payload);
    if (name == "event|listen" || name == "event|unlisten") {
      std::lock_guard lock(w->listen_mutex);
      int& n = w->listens[*event];
      n += name == "event|listen" ? 1 : -1;
      if (n <= 0) w->listens.erase(*event);
      return answer.ok_json("null");
    }
    app->notify_listeners(*event, payload);
    if (name == "event|emit") {
      app->broadcast(*event, payload, w->label, std::nullopt);
      return answer.ok_json("null");
    }
    auto target = text_member(m, "target");
    if (!target) return answer.fail("invalid target");
    app->broadcast(*event, payload, w->label, std::string_view(*target));
    return answer.ok_json("null");
  }

  if (name == "dialog|open" || name == "dialog|save") {
    if (!app->dialog) return answer.fail(not_found(key));
    return file_dialog(app, w, name == "dialog|save", args, answer);
  }
  if (name == "dialog|message") {
    if (!app->dialog) return answer.fail(not_found(key));
    std::string title = text_member(m, "title").value_or(app->config.product_name);
    std::string message = text_member(m, "message").value_or("");
    std::string kind = text_member(m, "kind").value_or("info");
    handle.run_on_main([handle, window, title, message, kind, answer] {
      handle.message_dialog(&window, title, message, kind, false,
                            [answer](bool) { answer.ok_json("null"); });
    });
    return;
  }
  if (name == "opener|open_url") {
    if (!app->opener) return answer.fail(not_found(key));
    auto url = text_member(m, "url");
    if (!url) return answer.fail("missing url");
    if (!opener_allows(*url)) return answer.fail("Not allowed to open url " + *url);
    auto r = handle.open_url(*url);
    if (!r) {
      // The address stays out of the log (a mail's links are the user's own business).
      base::log_line("open url failed: " + r.error().outer());
      return answer.fail(r.error().outer());
    }
    return answer.ok_json("null");
  }
  if (name.starts_with("window|")) {
    bool value = false;
    if (auto it = m.find("value"); it != m.end()) value = it->second == "true";
    // Carried out after the reply, outside the page's own message dispatch.
    handle.run_on_main([window, name = std::string(name), value] {
      if (name == "window|set_focus")
        (void)window.set_focus();
      else if (name == "window|set_fullscreen")
        (void)window.set_fullscreen(value);
      else if (name == "window|close")
        (void)window.close();
      else if (name == "window|destroy")
        (void)window.destroy();
    });
    return answer.ok_json("null");
  }
  answer.fail(acl_refusal(key));
}

// The byte arguments of a call that came as an array (the injected invoke: its text, then each
// byte argument's key and its bytes as an array of numbers), taken out of the engine's values,
// whose elements are overwritten with zeros in place: unlike a string of the engine, an array can
// be. Nothing when an element is not of its kind.
struct ByteArgument {
  std::string key;
  std::vector<std::uint8_t> bytes;
  ByteArgument() = default;
  ByteArgument(ByteArgument&& o) noexcept : key(std::move(o.key)), bytes(std::move(o.bytes)) {}
  ByteArgument& operator=(ByteArgument&&) = delete;
  ~ByteArgument() { base::secure_wipe(bytes.data(), bytes.size()); }
};

guint js_length(JSCValue* array) {
  GRef<JSCValue> length(jsc_value_object_get_property(array, "length"));
  return static_cast<guint>(std::max(0, jsc_value_to_int32(length.get())));
}

std::optional<std::vector<ByteArgument>> take_byte_arguments(JSCValue* message) {
  const guint n = js_length(message);
  if (n % 2 != 1) return std::nullopt;
  std::vector<ByteArgument> out;
  out.reserve(n / 2);
  JSCContext* ctx = jsc_value_get_context(message);
  GRef<JSCValue> zero(jsc_value_new_number(ctx, 0));
  bool whole = true;
  for (guint i = 1; i + 1 < n; i += 2) {
    GRef<JSCValue> key(jsc_value_object_get_property_at_index(message, i));
    GRef<JSCValue> list(jsc_value_object_get_property_at_index(message, i + 1));
    if (!jsc_value_is_string(key.get()) || !jsc_value_is_array(list.get())) return std::nullopt;
    ByteArgument& arg = out.emplace_back();
    arg.key = js_text(key.get()).value_or("");
    const guint size = js_length(list.get());
    arg.bytes.reserve(size);
    for (guint k = 0; k < size; ++k) {
      GRef<JSCValue> e(jsc_value_object_get_property_at_index(list.get(), k));
      const double b = jsc_value_is_number(e.get()) ? jsc_value_to_double(e.get()) : -1;
      whole = whole && b >= 0 && b <= 255 && b == static_cast<double>(static_cast<int>(b));
      arg.bytes.push_back(static_cast<std::uint8_t>(whole ? b : 0));
      jsc_value_object_set_property_at_index(list.get(), k, zero.get());
    }
  }
  if (!whole) return std::nullopt;
  return out;
}

// The call's JSON object `json` with each byte argument added as a member whose value is its
// list of bytes ({"passphrase":[113,117,...]}), in one buffer; none when `json` is not an object.
std::optional<std::string> with_byte_arguments(std::string_view json, const std::vector<ByteArgument>& args) {
  if (json.size() < 2 || json.front() != '{' || json.back() != '}') return std::nullopt;
  std::size_t size = json.size();
  for (const auto& a : args) size += a.key.size() * 2 + 8 + a.bytes.size() * 4;
  std::string out;
  out.reserve(size);
  out.append(json.substr(0, json.size() - 1));
  bool first = json.find_first_not_of(" \t\r\n", 1) == json.size() - 1;
  char digits[4];
  for (const auto& a : args) {
    if (!first) out += ',';
    first = false;
    out += json::quote(a.key);
    out += ":[";
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
      if (i > 0) out += ',';
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, a.bytes[i]);
      out.append(digits, end);
    }
    out += ']';
  }
  base::secure_wipe(digits, sizeof digits);
  out += '}';
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto w = static_cast<HandlerRef*>(data)->w.lock();
  if (!w || !w->view) return TRUE;
  // A call with byte arguments comes as an array whose first element is the call's text.
  std::optional<std::vector<ByteArgument>> byte_args;
  GRef<JSCValue> first;
  bool bad_bytes = false;
  if (jsc_value_is_array(value)) {
    byte_args = take_byte_arguments(value);
    bad_bytes = !byte_args;
    first.reset(jsc_value_object_get_property_at_index(value, 0));
    value = first.get();
  }
  if (!jsc_value_is_string(value)) return TRUE;
  auto app = w->app.lock();
  if (!app) return TRUE;
  // The call's text may hold a passphrase: every copy the bridge makes is wiped once the call
  // has been handed on (the dispatcher takes its own copy for a task).
  std::string text = js_text(value, true).value_or("");
  base::WipeOnExit wipe_text(text);
  std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl + 1 >= text.size()) return TRUE;
  auto header = json::members(std::string_view(text).substr(0, nl));
  if (!header) return TRUE;
  auto key = text_member(*header, "k");
  auto cmd = text_member(*header, "c");
  if (!key || !cmd) return TRUE;

  const char* page = webkit_web_view_get_uri(w->view);
  const std::string_view page_uri = page ? page : "";
  if (!page_uri.starts_with(kOrigin) || page_uri.substr(kOrigin.size(), 1) != "/") {
    make_answerer(app, w, reply, jsc_value_get_context(value), false).fail(acl_refusal(*cmd));
    return TRUE;
  }
  // A call without our key is dropped: the reply is released unanswered.
  if (*key != app->invoke_key) return TRUE;
  std::string_view body = std::string_view(text).substr(nl + 1);
  char kind = body.front();
  body.remove_prefix(1);

  // A part of a large answer this window's page was given (taken once): its reply's text was made
  // with the answer, and goes as it is. It is wiped on a worker once the page has it.
  if (kind == 'P') {
    std::shared_ptr<BinaryReply> part;
    {
      std::lock_guard lock(app->bin_mutex);
      auto it = app->binaries.find(std::string(body));
      if (it != app->binaries.end() && it->second->window == w.get()) {
        part = std::move(it->second);
        app->binaries.erase(it);
      }
    }
    if (!part) {
      make_answerer(app, w, reply, jsc_value_get_context(value)).fail("reply lost");
      return TRUE;
    }
    // Made with a NUL after it and none inside (part_replies).
    webkit_script_message_reply_return_error_message(reply, static_cast<const char*>(part->data()));
    spawn([part = std::move(part)] {});
    return TRUE;
  }
  Answerer answer = make_answerer(app, w, reply, jsc_value_get_context(value));

  if (cmd->starts_with("plugin:")) {
    if (!acl_allows(*cmd, w->label)) {
      answer.fail(acl_refusal(*cmd));
      return TRUE;
    }
    host_command(app, w, *cmd, kind == 'J' ? body : std::string_view("{}"), answer);
    return TRUE;
  }

  const auto began = trace_now_us();
  Call call;
  call.name = *cmd;
  if (kind == 'B') {
    gsize n = 0;
    std::string b64(body);
    CHandle<guchar, g_free> bytes(g_base64_decode(b64.c_str(), &n));
    call.raw = std::vector<std::uint8_t>(bytes.get(), bytes.get() + n);
    base::secure_wipe(bytes.get(), n);
    base::wipe_string(b64);
  } else if (bad_bytes || byte_args) {
    auto merged = kind == 'J' && !bad_bytes ? with_byte_arguments(body, *byte_args) : std::nullopt;
    if (!merged) {
      answer.fail("invalid byte arguments for command " + *cmd);
      return TRUE;
    }
    call.json = std::move(*merged);
  } else {
    call.json = std::string(body);
  }
  call.app = App(app);
  call.window = Window(w);
  call.answer = answer;
  if (!app->invoke || !app->invoke(call)) answer.fail(not_found(*cmd));
  if (startup_trace_on()) trace_step("command:" + *cmd, began);
  base::wipe_string(call.json);
  if (call.raw) base::secure_wipe(call.raw->data(), call.raw->size());
  return TRUE;
}

// Answers a request of the scheme with `size` bytes at `data`, which `keep` keeps alive until
// the response is done with them.
void finish_bytes(WebKitURISchemeRequest* req, std::shared_ptr<const void> keep, const void* data,
                  std::size_t size, const std::string& type, const std::string& csp,
                  int status = 200) {
  auto* holder = new std::shared_ptr<const void>(std::move(keep));
  base::GBytesRef bytes(g_bytes_new_with_free_func(
      data, size, [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, holder));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  WebKitURISchemeResponse* resp = response.get();
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  if (!csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
}

void finish_not_found(WebKitURISchemeRequest* req, const char* why) {
  base::GErrorRef err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why));
  webkit_uri_scheme_request_finish_error(req, err.get());
}

void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  std::string path =
      webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (path.starts_with("/__bin/")) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    const char* key = h ? soup_message_headers_get_one(h, "X-Quillmere-Key") : nullptr;
    std::shared_ptr<BinaryReply> bin;
    if (key && app->invoke_key == key) {
      std::lock_guard lock(app->bin_mutex);
      auto it = app->binaries.find(path.substr(7));
      if (it != app->binaries.end()) {
        bin = it->second;
        app->binaries.erase(it);
      }
    }
    if (!bin) {
      finish_not_found(req, "no such reply");
      return;
    }
    // Served from the reply itself (no copy); it is wiped when the response lets it go.
    const void* data = bin->data();
    std::size_t size = bin->length();
    finish_bytes(req, std::move(bin), data, size, "application/octet-stream", {});
    return;
  }
  if (path.starts_with(kServedPagePath)) {
    std::shared_ptr<const std::string> html;
    std::string policy;
    {
      std::lock_guard lock(app->bin_mutex);
      const std::string_view token = std::string_view(path).substr(kServedPagePath.size());
      for (const auto& p : app->served_pages)
        if (p.token == token) html = p.html, policy = p.policy;
    }
    if (!html) {
      finish_not_found(req, "no such page");
      return;
    }
    const void* data = html->data();
    std::size_t size = html->size();
    finish_bytes(req, std::move(html), data, size, "text/html; charset=utf-8", policy);
    return;
  }
  // On the start-up timeline: when the page asked for each of its files.
  const auto asked = startup_trace_on() ? trace_now_us() : 0;
  auto asset = app->assets ? app->assets->lookup(path) : std::nullopt;
  if (startup_trace_on()) trace_step("scheme:" + path, asked);
  if (!asset) {
    finish_not_found(req, "not found");
    return;
  }
  finish_bytes(req, asset->bytes, asset->bytes->data(), asset->bytes->size(), asset->content_type,
               app->config.csp);
}

}  // namespace

std::string bridge_script(const AppImpl& app, std::string_view label) {
  std::string s(kBridgeJs);
  s = replace_all(s, "@KEY@", json::quote(app.invoke_key));
  s = replace_all(s, "@LABEL@", json::quote(label));
  s = replace_all(s, "@ORIGIN@", json::quote(kOrigin));
  return s;
}

Result<std::string> App::serve_page(std::string html, std::string policy) const {
  if (!impl_) return fail("no application");
  if (policy.empty() || policy.find_first_of("\r\n") != std::string::npos)
    return fail("invalid page policy");
  std::string token = base::random_hex_id();
  std::string url = std::string(kOrigin) + std::string(kServedPagePath) + token;
  std::lock_guard lock(impl_->bin_mutex);
  auto& pages = impl_->served_pages;
  pages.push_back({std::move(token), std::make_shared<const std::string>(std::move(html)),
                   std::move(policy)});
  while (pages.size() > kServedPages) pages.pop_front();
  return url;
}

std::string link_click_script() { return std::string(kLinkClickJs); }

std::vector<std::string> host_script_hashes() {
  std::vector<std::string> out;
  for (std::string_view script : {kBridgeJs, kLinkClickJs}) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(script.data(), script.size(), md, &n, EVP_sha256(), nullptr);
    out.push_back("'sha256-" + base::base64_encode(std::span<const std::uint8_t>(md, n)) + "'");
  }
  return out;
}

void AppImpl::page_gone(WindowImpl& w) {
  ++w.document;
  std::vector<std::shared_ptr<BinaryReply>> gone;  // wiped as they go, outside the lock
  std::lock_guard lock(bin_mutex);
  for (auto it = binaries.begin(); it != binaries.end();) {
    if (it->second->window == &w) {
      gone.push_back(std::move(it->second));
      it = binaries.erase(it);
    } else {
      ++it;
    }
  }
}

void install_bridge(AppImpl& app, WindowImpl& w) {
  const std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  auto add = [&](const std::string& source) {
    CHandle<WebKitUserScript, webkit_user_script_unref> s(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(w.content, s.get());
  };
  add(bridge_script(app, w.label));
  if (app.opener && app.opener_script) add(link_click_script());
  g_signal_connect_data(w.content, "script-message-with-reply-received::qm", G_CALLBACK(on_message),
                        new HandlerRef{w.weak_from_this()}, free_handler_ref, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "qm", nullptr);
}

void register_scheme(AppImpl& app) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), on_scheme, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

}  // namespace quillmere::webview
