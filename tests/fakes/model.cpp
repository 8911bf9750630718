// The service model's core: requests to handlers, sessions and cookies, anti-forgery tokens,
// one-time codes, faults, the state folder, and the sign-in, account, device and key endpoints.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

namespace fs = std::filesystem;
using namespace model;

// ---- JSON helpers ----

namespace j {
Value null() { return Value{}; }
Value s(std::string v) {
  Value x;
  x.v = std::move(v);
  return x;
}
// An empty optional becomes JSON null, not "", so a field such as phone or revokedAt keeps its key
// in the answer and carries null.
Value s(const std::optional<std::string>& v) { return v ? s(*v) : null(); }
Value i(std::int64_t v) {
  Value x;
  x.v = v;
  return x;
}
Value b(bool v) {
  Value x;
  x.v = v;
  return x;
}
Value a(std::vector<Value> v) {
  Value x;
  x.v = Value::Array(std::move(v));
  return x;
}
Value o(std::initializer_list<std::pair<const std::string, Value>> members) {
  Value x;
  x.v = Value::Object(members);
  return x;
}
std::string text(const Value& v) {
  std::string out;
  records::write_value(v, out);
  return out;
}
}  // namespace j

// Gives nothing alike for a null v, an absent key and a value that is not a string. A caller that
// must tell null from absent has to ask find() itself, as account() does for "phone".
std::optional<std::string> str_of(const Value* v, std::string_view key) {
  const Value* m = v ? v->find(key) : nullptr;
  if (m == nullptr || m->string() == nullptr) return std::nullopt;
  return *m->string();
}
std::optional<bool> bool_of(const Value* v, std::string_view key) {
  const Value* m = v ? v->find(key) : nullptr;
  if (m == nullptr || m->boolean() == nullptr) return std::nullopt;
  return *m->boolean();
}
// Accepts either integer form of a parsed number, or text that is a whole number. Other values,
// such as a boolean or an array, give nothing.
std::optional<std::int64_t> int_of(const Value* v, std::string_view key) {
  const Value* m = v ? v->find(key) : nullptr;
  if (m == nullptr) return std::nullopt;
  if (auto* u = std::get_if<std::uint64_t>(&m->v)) return static_cast<std::int64_t>(*u);
  if (auto* i = std::get_if<std::int64_t>(&m->v)) return *i;
  if (auto* s = m->string()) {  // multipart fields arrive as text
    try {
      std::size_t used = 0;
      auto n = std::stoll(*s, &used);
      // stoll stops at the first character it cannot use, so "12ab" gives used 2 against a size of
      // 4 and is refused. Empty or non-numeric text and numbers out of range throw, which the
      // catch turns into nothing.
      if (used == s->size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}
const Value::Array* array_of(const Value* v, std::string_view key) {
  const Value* m = v ? v->find(key) : nullptr;
  return m ? m->array() : nullptr;
}

// UTC in whole seconds, as in "2025-01-31T08:05:09Z": 20 characters, so the buffer has room to
// spare. Changes within one second share a text, which is why sync orders by seq and not by time.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Turns %XX into its byte and keeps a "%" without two hex digits after it as it is: "a%20b" gives
// "a b", "100%" stays "100%". A "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty result covers both text without the armor header, which is not given to the parser, and
// a key that the parser refuses.
std::string fingerprint_of(std::string_view armored) {
  if (!armored.starts_with("-----BEGIN PGP")) return {};
  auto info = crypto::crypto_parse_public_key(armored);
  return info ? info->fingerprint : std::string();
}

Reply answer(int status, const Value& v) { return Reply::json(status, j::text(v)); }
Reply ok(const Value& v) { return answer(200, v); }
// The body is one member: error(401, "unauthorized") sends {"error":"unauthorized"}.
Reply error(int status, std::string_view code) {
  return answer(status, j::o({{"error", j::s(std::string(code))}}));
}
// Built by hand because answer() would put JSON text in the body, and a 204 must not have one.
Reply no_content() {
  Reply r;
  r.status = 204;
  return r;
}

// Accepts both forms of a message post. A JSON body was already parsed by dispatch() and is
// returned without blobs; otherwise the body must be multipart. Nothing comes back when the
// framing is broken or the payload part is not JSON. A form without a payload part still gives a
// result, so the caller has to check m.payload.
std::optional<PostedMessage> read_posted_message(const Call& c) {
  PostedMessage m{c.body, {}};
  if (m.payload) return m;
  auto form = parse_multipart(c.req.header("content-type"), c.req.body);
  if (!form) return std::nullopt;
  for (auto& p : *form) {
    if (p.name == "payload") {
      auto v = records::parse_value(p.data);
      if (!v) return std::nullopt;
      m.payload = std::move(*v);
    } else if (p.name.starts_with("blobs[") && p.name.ends_with("]")) {
      // Cuts the key out of the brackets: "blobs[abc]" has 10 characters, so substr(6, 3) gives
      // "abc". If two parts have the same key, the later one wins.
      m.blobs[p.name.substr(6, p.name.size() - 7)] = std::move(p.data);
    }
  }
  return m;
}

namespace {

constexpr std::string_view kCookie = "qm_session";
// Serves twice: as the life of a one-time code, and as the window in which request-code counts its
// calls.
constexpr auto kCodeLife = std::chrono::minutes(10);
// Wrong tries a code survives. After the fifth, take_code() skips it even when the right digits
// come.
constexpr int kCodeTries = 5;
// Counted over all usernames together, since code_requests holds times and no names.
constexpr std::size_t kCodeRequestsPerWindow = 20;

// new_session() makes one token for each name here. A scope that scopes_for() returns must be in
// this list, or no session has a token for it and its requests end in 403.
const std::vector<std::string_view> kScopes = {
    "authenticate",  "accountMutate",  "settingsMutate",        "blocklistMutate",
    "boardMutate",   "contactsMutate", "devicesMutate",         "domainsMutate",
    "externalMessageMutate", "filesMutate", "mailboxMutate",    "mailboxesMutate",
    "sharesMutate"};

// Decides two things: which requests dispatch() checks for a token, and after which ones handle()
// writes the state to disk.
bool mutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The token scopes a mutating request may carry; empty: it needs none.
std::vector<std::string_view> scopes_for(const Call& c) {
  // The conditional yields a copy in both cases, and binding it to a const reference keeps that
  // copy alive until the function returns.
  const std::string& family = c.seg.empty() ? std::string() : c.seg[0];
  // Of the sign-in calls just verify needs a token, so a client has to fetch csrf-token first to
  // get an anonymous session with an "authenticate" token.
  if (family == "auth") {
    if (c.at(1) == "verify") return {"authenticate"};
    return {};
  }
  if (family == "keys") return {};  // the recipient look-up is a read
  if (family == "account") return {"accountMutate"};
  if (family == "settings") return {"settingsMutate"};
  if (family == "blocklist") return {"blocklistMutate"};
  if (family == "boards") {
    // Two scopes mean that a token of either one is enough, not that both are needed.
    if (c.at(2) == "share") return {"boardMutate", "sharesMutate"};
    return {"boardMutate"};
  }
  if (family == "contacts") return {"contactsMutate"};
  if (family == "devices") return {"devicesMutate"};
  if (family == "domains") return {"domainsMutate"};
  if (family == "external-messages") return {"externalMessageMutate"};
  if (family == "files" || family == "folders") {
    // Looks at the last segment, wherever it stands in the path. The list cannot be empty here,
    // because family came from its first element.
    if (c.seg.back() == "share") return {"filesMutate", "sharesMutate"};
    return {"filesMutate"};
  }
  if (family == "mailbox") return {"mailboxMutate"};
  if (family == "mailboxes" || family == "aliases") return {"mailboxesMutate"};
  if (family == "shares") return {"sharesMutate"};
  // new_session() makes no token of this name, so a mutating request to a family not listed above
  // gets 403 in dispatch() before it could reach the 404 at the end.
  return {"__none__"};
}

// A final "*" makes the rest a prefix: "/api/files*" matches "/api/files" and "/api/files/x", and
// "*" alone matches every path. Without it the whole path must be equal.
bool path_matches(const std::string& pattern, const std::string& path) {
  if (pattern.ends_with('*'))
    return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == path;
}

// Empty pieces are dropped, so "mailbox//m1/" gives {"mailbox", "m1"}. Decoding comes after the
// split, so "%2F" puts a slash inside a segment and does not start a new one.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(percent_decode(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}


}  // namespace

// ---- the model object ----

ServiceModel::ServiceModel(std::optional<std::filesystem::path> state_dir)
    : impl_(std::make_shared<Impl>()) {
  impl_->dir = std::move(state_dir);
  // Set before load(), which replaces the whole of st when a stored state can be read; the other
  // way round, this default would overwrite the stored manifest.
  impl_->st.manifest =
      "{\"latest\":0,\"minSupported\":0,\"url\":\"https://quillmere.com/download/\","
      "\"downloads\":{}}";
  if (impl_->dir) {
    // This overload throws when the folder cannot be made, so a model with an unusable state
    // folder is not constructed.
    fs::create_directories(*impl_->dir);
    impl_->load();
  }
}

// Drops the model's own reference. A request that is being handled holds another one through
// lock() in attach(), so Impl lives until that request is done.
ServiceModel::~ServiceModel() = default;

void ServiceModel::attach(FakeService& svc) {
  // The service may outlive the model: requests that come later are answered 503.
  std::weak_ptr<Impl> model = impl_;
  auto handler = [model](const Request& r) {
    if (auto m = model.lock()) return m->handle(r);
    return error(503, "service_gone");
  };
  // Routes added later win, so a caller can put a more exact one over these after attach(), as the
  // process form does with "/__test/requests".
  svc.route("*", "/api/*", handler);
  svc.route("*", "/__test/*", handler);
  svc.route("GET", "/desktop-version.json", handler);
}

// A username that exists already is left as it is, keys included; the state is saved in either
// case.
void ServiceModel::add_user(const UserSpec& wanted) {
  std::lock_guard lock(impl_->mu);
  impl_->add_user_locked(wanted);
  impl_->save_locked();
}

bool ServiceModel::has_user(std::string_view username) const {
  std::lock_guard lock(impl_->mu);
  return impl_->user(username) != nullptr;
}

std::string ServiceModel::mailbox_of(std::string_view username) const {
  std::lock_guard lock(impl_->mu);
  auto* u = impl_->user(username);
  return u ? u->primaryMailboxId : std::string();
}

// The messages have to be touched because sync() sends just those with a seq above the reader's
// cursor: a reader already at 40 would not get an old message with seq 12.
void ServiceModel::share_mailbox(std::string_view mailbox_id, std::string_view username) {
  std::lock_guard lock(impl_->mu);
  for (auto& m : impl_->st.mailboxes)
    if (m.id == mailbox_id) m.sharedWith.emplace_back(username);
  // Its mail reaches the new reader's change feed: every message is sent again.
  for (auto& m : impl_->st.messages)
    if (m.mailboxId == mailbox_id) impl_->touch(m);
  impl_->save_locked();
}

// The mailbox id is taken as given, with no check that such a mailbox exists. The result is the
// new message's id.
std::string ServiceModel::add_mail(std::string_view mailbox_id, const MailSpec& mail) {
  std::lock_guard lock(impl_->mu);
  Message m;
  m.id = impl_->new_id("msg");
  m.mailboxId = std::string(mailbox_id);
  m.folder = mail.folder;
  m.parentId = mail.parent_id;
  m.headersBlob = mail.headers_blob;
  m.bodyBlob = mail.body_blob;
  m.isRead = mail.is_read;
  m.flag = mail.flag;
  m.receivedAt = now_text();
  // Mail put straight into the trash counts as deleted at the moment it arrived.
  if (m.folder == "Trash") m.deletedAt = m.receivedAt;
  // The new seq places the message in the change feed, so a client whose cursor is older gets it
  // with its next sync.
  m.seq = impl_->bump();
  impl_->st.messages.push_back(m);
  impl_->save_locked();
  return m.id;
}

std::string ServiceModel::add_folder(std::string_view owner, std::optional<std::string> parent,
                                     std::string headers_blob) {
  std::lock_guard lock(impl_->mu);
  FolderRow f{impl_->new_id("fold"), std::string(owner), std::move(parent), std::move(headers_blob),
              now_text(), std::nullopt, false};
  impl_->st.folders.push_back(f);
  impl_->files_changed(f.owner, impl_->share_of_folder(f.id));
  impl_->save_locked();
  return f.id;
}

std::string ServiceModel::add_file(std::string_view owner, std::optional<std::string> parent,
                                   std::string headers_blob, std::string content) {
  std::lock_guard lock(impl_->mu);
  FileRow f;
  f.id = impl_->new_id("file");
  f.owner = std::string(owner);
  f.parentId = std::move(parent);
  f.headersBlob = std::move(headers_blob);
  // Has to come before the content is moved into blobs below, after which its size can no longer
  // be relied on.
  f.sizeBytes = content.size();
  f.createdAt = now_text();
  // The bytes live apart from the row, under "file:" and the id; file_content() builds the same
  // key to find them.
  impl_->blobs["file:" + f.id] = std::move(content);
  impl_->st.files.push_back(f);
  impl_->files_changed(f.owner, impl_->share_of_file(f));
  impl_->save_locked();
  return f.id;
}

// Returns a copy, so the caller can read it after the lock is released while requests go on
// changing the stored message.
std::optional<Message> ServiceModel::message(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& m : impl_->st.messages)
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<FileRow> ServiceModel::file(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& f : impl_->st.files)
    if (f.id == id) return f;
  return std::nullopt;
}

std::optional<std::string> ServiceModel::sign_in_code(std::string_view username) const {
  return action_code(username, "sign-in");
}

// Walks from the newest code back and applies the same conditions as take_code(), so what it
// returns would be accepted at this moment. The action is the purpose given to issue_code(), such
// as "sign-in", "passphrase" or "totp".
std::optional<std::string> ServiceModel::action_code(std::string_view username,
                                                     std::string_view action) const {
  std::lock_guard lock(impl_->mu);
  auto now = std::chrono::steady_clock::now();
  for (auto it = impl_->codes.rbegin(); it != impl_->codes.rend(); ++it)
    if (it->username == username && it->purpose == action && !it->used && it->expires > now &&
        it->failures < kCodeTries)
      return it->code;
  return std::nullopt;
}

// Faults are tried in the order they were added and the first match wins, so a broad one added
// early hides a narrower one added later.
void ServiceModel::inject(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void ServiceModel::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::int64_t ServiceModel::cursor() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.seq;
}

std::vector<OutsideMail> ServiceModel::outside_mail() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outside;
}

std::size_t ServiceModel::message_count(std::string_view mailbox_id) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(
      impl_->st.messages.begin(), impl_->st.messages.end(),
      [&](const Message& m) { return m.mailboxId == mailbox_id; }));
}

std::optional<std::string> ServiceModel::file_content(std::string_view file_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blobs.find("file:" + std::string(file_id));
  if (it == impl_->blobs.end()) return std::nullopt;
  return it->second;
}

// The text is served as it is, without a check that it is JSON. This call does not write it to
// disk; the next save does.
void ServiceModel::set_manifest(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->st.manifest = std::move(json);
}

void ServiceModel::set_page_size(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  // At least 1: with 0, sync() would cut every page to nothing, and its cursor would stay where it
  // is for good.
  impl_->page_size = std::max<std::size_t>(n, 1);
}

// The callback runs under the lock and must work on the Impl it is given, because the public
// methods take the same lock. If it throws, nothing is saved.
void ServiceModel::edit(const std::function<void(Impl&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(*impl_);
  impl_->save_locked();
}

void ServiceModel::save() const {
  std::lock_guard lock(impl_->mu);
  impl_->save_locked();
}

Reply ServiceModel::handle(const Request& r) { return impl_->handle(r); }

Reply ServiceModel::Impl::handle(const Request& r) {
  // Held for the whole request, so requests change the model one at a time and the helpers need no
  // lock of their own. A fault's delay is just noted in the reply, not waited for here.
  std::unique_lock lock(mu);
  // Test routes and the manifest are answered before the faults are looked at, so a fault on "*"
  // cannot block the request that clears it.
  if (r.path.starts_with("/__test/")) return test_only(r);
  if (r.path == "/desktop-version.json") return Reply::json(200, st.manifest);

  // The first fault that matches shapes the answer.
  std::optional<Fault> fault;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if ((it->method != "*" && it->method != r.method) || !path_matches(it->path, r.path))
      continue;
    // Copied before the erase below, which destroys the element. The break has to follow at once,
    // since the erase also invalidates the iterator.
    fault = *it;
    // With times 2 the fault shapes two requests and is then removed. Zero or a negative count is
    // not counted down and stays until the faults are cleared.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    break;
  }
  // A status, a malformed body or a drop takes the answer's place (and the change's, unless the
  // fault lets it happen); a delay only holds the answer back.
  bool replaced = fault && (fault->status || fault->malformed || fault->drop != Reply::Drop::None);
  Reply reply;
  // With status 500 and apply set, the change is made and saved, yet the client sees the 500.
  // Without apply the handler does not run at all.
  if (!replaced || fault->apply) {
    // 5 is the length of "/api/", so "/api/mailbox/m1" gives {"mailbox", "m1"}. The min keeps
    // substr from throwing on a shorter path, which the prefix check below then answers with 404.
    Call c{r, split_path(std::string_view(r.path).substr(std::min<std::size_t>(5, r.path.size())))};
    c.stall_cursor = fault && fault->stall_cursor;
    if (!r.path.starts_with("/api/")) {
      reply = error(404, "not_found");
    } else {
      reply = dispatch(c);
      for (auto& cookie : c.cookies) reply.headers.emplace_back("Set-Cookie", cookie);
      // Refused requests are not written, and neither is the anonymous session that a GET of
      // csrf-token makes; that one reaches the disk with the next save.
      if (mutating(r.method) && reply.status < 300) save_locked();
    }
  }
  if (fault) {
    if (fault->status) {
      // Assigning a new reply also drops the Set-Cookie headers. With apply, a session may thus
      // exist in the model although the client was not told its cookie.
      reply = error(*fault->status, "injected");
      if (*fault->status == 204 || *fault->status == 304) reply.body.clear();  // no body allowed
    } else if (fault->malformed) {
      reply = Reply::json(200, "{\"this is\": not json");
    }
    // Set on both paths, so a fault with just a delay sends the real answer late.
    reply.head_delay = fault->delay;
    reply.drop = fault->drop;
  }
  return reply;
}

// ---- helpers ----

std::string ServiceModel::Impl::new_id(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(st.nextId++) + "-" +
         base::random_hex_id().substr(0, 8);
}

// The pointer leads into st.users and is valid until a user is added or removed.
User* ServiceModel::Impl::user(std::string_view name) {
  for (auto& u : st.users)
    if (u.username == name) return &u;
  return nullptr;
}

// Looks through every Cookie header and every item in it, as in "a=1; qm_session=ID". An id that
// is not known does not end the search. The pointer leads into st.sessions and is not valid after
// a session is added or erased.
Session* ServiceModel::Impl::session_of(const Request& r) {
  for (const auto& header : r.header_all("cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto item = rest.substr(0, semi);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == kCookie) {
        auto id = item.substr(eq + 1);
        for (auto& s : st.sessions)
          if (s.id == id) return &s;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return nullptr;
}

// Makes an anonymous session when username is empty. The cookie goes to c.cookies, which handle()
// turns into a Set-Cookie header. Adding to the list may move its elements, so session pointers
// taken earlier, c.session among them, must not be used afterwards.
Session& ServiceModel::Impl::new_session(Call& c, std::optional<std::string> username) {
  Session s;
  s.id = base::random_hex_id() + base::random_hex_id();
  s.username = std::move(username);
  for (auto scope : kScopes) s.tokens[std::string(scope)] = base::random_hex_id();
  st.sessions.push_back(std::move(s));
  // The id is read from the stored element, as s was moved from in the line before.
  c.cookies.push_back(std::string(kCookie) + "=" + st.sessions.back().id +
                      "; Path=/; Secure; HttpOnly; SameSite=Lax");
  return st.sessions.back();
}

std::string ServiceModel::Impl::issue_code(std::string_view username, std::string_view purpose) {
  // One code at most exists for a user and purpose. Removing the old one also removes its count of
  // wrong tries, so asking for a new code ends a lock-out.
  std::erase_if(codes, [&](const Code& k) { return k.username == username && k.purpose == purpose; });
  auto bytes = base::random_bytes(4);
  std::uint32_t n = 0;
  // Joins the four bytes with the first as the highest: 0, 0, 4, 210 give 4 * 256 + 210 = 1234,
  // which is printed as "001234". The buffer of 8 holds the six digits and the end mark.
  for (auto b : bytes) n = (n << 8) | b;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", n % 1000000);
  codes.push_back({std::string(username), std::string(purpose), digits,
                   std::chrono::steady_clock::now() + kCodeLife, 0, false});
  return digits;
}

// A match uses the code up, so it works once. A wrong try counts against the code of this user and
// purpose; one that is used, expired or out of tries is passed over as if it were not there.
bool ServiceModel::Impl::take_code(std::string_view username, std::string_view purpose,
                                   std::string_view code) {
  auto now = std::chrono::steady_clock::now();
  for (auto& k : codes) {
    if (k.username != username || k.purpose != purpose || k.used || k.expires <= now ||
        k.failures >= kCodeTries)
      continue;
    if (k.code == code) {
      k.used = true;
      return true;
    }
    ++k.failures;
  }
  return false;
}

// The caller holds the lock and saves. Adding to st.users may move its elements, so pointers from
// user() taken before this call must not be used after it.
void ServiceModel::Impl::add_user_locked(const UserSpec& wanted) {
  if (user(wanted.username) != nullptr) return;
  User u;
  u.username = wanted.username;
  u.email = wanted.email.empty() ? wanted.username + "@quillmere.com" : wanted.email;
  u.displayName = wanted.display_name.empty() ? wanted.username : wanted.display_name;
  u.publicKeyArmored = wanted.public_key;
  u.encryptedPrivateKeyArmored = wanted.private_key;
  u.permissions = wanted.permissions;
  u.settings = {{"autoSaveContacts", true}, {"proxyRemoteImages", true}};
  u.quotaBytes = wanted.quota_bytes;
  u.externalEmail = wanted.username + "@example.org";
  Mailbox m;
  m.id = "mb-" + wanted.username;
  m.owner = wanted.username;
  m.email = u.email;
  // Links the user to the mailbox before both are moved into their lists.
  u.primaryMailboxId = m.id;
  st.users.push_back(std::move(u));
  st.mailboxes.push_back(std::move(m));
}

void ServiceModel::Impl::remove_user_locked(const std::string& username) {
  std::vector<std::string> boxes;
  for (const auto& m : st.mailboxes)
    if (m.owner == username) boxes.push_back(m.id);
  for (const auto& b : boxes) {
    // The ids are collected first, because forget_message() works on the model while st.messages
    // would still be being walked.
    std::vector<std::string> ids;
    for (const auto& m : st.messages)
      if (m.mailboxId == b) ids.push_back(m.id);
    for (const auto& id : ids) forget_message(id);
  }
  std::erase_if(st.mailboxes, [&](const Mailbox& m) { return m.owner == username; });
  std::erase_if(st.files, [&](const FileRow& f) { return f.owner == username; });
  std::erase_if(st.folders, [&](const FolderRow& f) { return f.owner == username; });
  std::erase_if(st.contacts, [&](const Contact& k) { return k.owner == username; });
  std::erase_if(st.devices, [&](const Device& d) { return d.owner == username; });
  std::erase_if(st.sessions, [&](const Session& s) { return s.username == username; });
  std::erase_if(st.shares, [&](const Share& s) { return s.owner == username; });
  std::erase_if(st.users, [&](const User& u) { return u.username == username; });
}

void ServiceModel::Impl::save_locked() const {
  // Without a state folder the model lives in memory alone, and every save is a no-op.
  if (!dir) return;
  std::string blob_text = "{";
  bool first = true;
  for (const auto& [k, v] : blobs) {
    if (!first) blob_text += ",";
    first = false;
    records::write_string(k, blob_text);
    blob_text += ":";
    // Blobs may hold any bytes, which a JSON string cannot carry as they are, hence base64.
    records::write_string(base::base64_encode(v), blob_text);
  }
  blob_text += "}";
  // Writes beside the target and renames over it, so a process that stops in the middle of writing
  // leaves the earlier file in place.
  auto write = [&](const std::string& name, const std::string& text) {
    auto tmp = *dir / (name + ".tmp");
    {
      // The inner block closes the stream, and so flushes it, before the rename.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a failed rename does not break off the
    // request that caused the save.
    fs::rename(tmp, *dir / name, ec);
  };
  write("state.json", records::write(st));
  write("blobs.json", blob_text);
}

// Restores st and the blobs. Codes, faults and the page size are in neither file, so a restart
// begins without them.
void ServiceModel::Impl::load() {
  auto read = [&](const std::string& name) -> std::optional<std::string> {
    std::ifstream in(*dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  if (auto text = read("state.json")) {
    // A state file that cannot be read as a State leaves st as the constructor set it.
    if (auto s = records::read_text<State>(*text)) st = std::move(*s);
  }
  if (auto text = read("blobs.json")) {
    if (auto m = records::read_text<std::map<std::string, std::string>>(*text))
      for (auto& [k, v] : *m)
        if (auto bytes = base::base64_decode_strict(v)) blobs[k] = std::string(bytes->begin(), bytes->end());
  }
}

// ---- dispatch ----

Reply ServiceModel::Impl::dispatch(Call& c) {
  const Request& r = c.req;
  if (c.seg.empty()) return error(404, "not_found");
  std::string ct = r.header("content-type");
  // Parsing comes before the session check, so broken JSON gets 400 even from a client that is not
  // signed in. A multipart body stays unparsed here and is left to read_posted_message().
  if (ct.starts_with("application/json") && !r.body.empty()) {
    auto v = records::parse_value(r.body);
    if (!v) return error(400, "invalid_payload");
    c.body = std::move(*v);
  }
  c.session = session_of(r);

  // These three must work before anyone is signed in. On every other route c.user is set once the
  // block below has passed, and the handlers dereference it without a check.
  bool public_route = c.seg[0] == "auth" &&
                      (c.at(1) == "request-code" || c.at(1) == "csrf-token" || c.at(1) == "verify");
  if (!public_route) {
    // An anonymous session, as csrf-token makes it, has no username and is refused like no session
    // at all.
    if (c.session == nullptr || !c.session->username) return error(401, "unauthorized");
    c.user = user(*c.session->username);
    // The session may name a user who is no longer in the list.
    if (c.user == nullptr) return error(401, "unauthorized");
    // Only a session that has registered a device is bound to one. Revoking the device then shuts
    // that session out from its next request on.
    if (c.session->deviceId) {
      for (const auto& d : st.devices)
        if (d.owner == c.me() && d.deviceId == *c.session->deviceId && d.revokedAt)
          return error(401, "device_revoked");
    }
  }
  if (mutating(r.method)) {
    auto scopes = scopes_for(c);
    // No scopes means that neither the origin nor the token is checked, as for request-code and
    // the key look-up.
    if (!scopes.empty()) {
      // The service refuses changes from other sites, and changes without the token of their
      // scope.
      auto sites = r.header_all("sec-fetch-site");
      bool same_origin = std::find(sites.begin(), sites.end(), "same-origin") != sites.end();
      std::string token = r.header("x-csrf-token");
      bool token_ok = false;
      if (c.session != nullptr && !token.empty())
        for (auto scope : scopes) {
          auto it = c.session->tokens.find(std::string(scope));
          if (it != c.session->tokens.end() && it->second == token) token_ok = true;
        }
      // Both checks give the same answer. Without a session no token can match, so verify fails
      // here when csrf-token was not fetched first.
      if (!same_origin || !token_ok) return error(403, "csrf_failed");
    }
  }

  const std::string& family = c.seg[0];
  if (family == "auth") return auth(c);
  // Must come before the tests for settings and mailboxes below, which would otherwise take these
  // paths: "mailboxes/overview" goes on to mailbox(), other "mailboxes" paths are handled here.
  if ((family == "mailboxes" && c.at(1) != "overview") || family == "aliases" ||
      family == "domains" || family == "blocklist" ||
      (family == "settings" && (c.at(1) == "inbound-form" || c.at(1) == "overrides")))
    return mail_settings(c);
  if (family == "account" || family == "settings") return account(c);
  if (family == "devices") return devices(c);
  if (family == "keys") return keys(c);
  if (family == "sync") return sync(c);
  if (family == "mailbox" || family == "mailboxes") return mailbox(c);
  if (family == "files") return files(c);
  if (family == "folders") return folders(c);
  if (family == "shares") return shares(c);
  if (family == "boards") return boards(c);
  if (family == "contacts") return contacts(c);
  if (family == "image-proxy") return image_proxy(c);
  if (family == "external-messages") return external_messages(c);
  // Reached by reads of an unknown family; a mutating one was already refused for its scope.
  return error(404, "not_found");
}

// ---- /__test/ ----

Reply ServiceModel::Impl::test_only(const Request& r) {
  // Runs under the lock that handle() took, without session or token checks. It has to use the
  // locked helpers and walk the lists itself, since the public methods would take the lock again.
  if (r.path == "/__test/mail") return test_mail(r);
  // GET /__test/sent: every send request (JSON and blobs) and outside message; DELETE clears.
  if (r.path == "/__test/sent") return test_sent(r);
  // GET /__test/codes?username=U[&purpose=P]: the one-time code a user was given.
  if (r.method == "GET" && r.path == "/__test/codes") {
    std::string username = percent_decode(r.query_param("username"));
    std::string purpose = r.query_param("purpose");
    if (purpose.empty()) purpose = "sign-in";
    auto now = std::chrono::steady_clock::now();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      if (it->username == username && it->purpose == purpose && !it->used &&
          it->expires > now && it->failures < kCodeTries)
        return ok(j::o({{"code", j::s(it->code)}}));
    return error(404, "no_code");
  }
  // POST /__test/users {username, publicKeyArmored, encryptedPrivateKeyArmored?}
  if (r.method == "POST" && r.path == "/__test/users") {
    auto v = records::parse_value(r.body);
    if (!v) return error(400, "invalid_payload");
    UserSpec wanted;
    auto name = str_of(&*v, "username");
    if (!name || name->empty()) return error(400, "invalid_payload");
    wanted.username = *name;
    wanted.public_key = str_of(&*v, "publicKeyArmored").value_or("");
    wanted.private_key = str_of(&*v, "encryptedPrivateKeyArmored");
    // A name that exists already is answered as a success too, but its stored keys do not change.
    add_user_locked(wanted);
    save_locked();
    return ok(j::o({{"username", j::s(*name)}}));
  }
  // PUT /__test/public-key {username, publicKeyArmored}: the service hands out another key for a
  // user from now on (a swapped key).
  if (r.method == "PUT" && r.path == "/__test/public-key") {
    auto v = records::parse_value(r.body);
    // Each value is empty when the one before it failed, so the one check below covers broken
    // JSON, an absent field and an unknown user.
    auto name = v ? str_of(&*v, "username") : std::nullopt;
    auto key = v ? str_of(&*v, "publicKeyArmored") : std::nullopt;
    User* u = name ? user(*name) : nullptr;
    if (u == nullptr || !key) return error(400, "invalid_payload");
    u->publicKeyArmored = *key;
    save_locked();
    return no_content();
  }
  // PUT /__test/permissions {username, flag, on}: one permission flag of a user set or cleared.
  if (r.method == "PUT" && r.path == "/__test/permissions") {
    auto v = records::parse_value(r.body);
    auto name = v ? str_of(&*v, "username") : std::nullopt;
    auto flag = v ? str_of(&*v, "flag") : std::nullopt;
    auto on = v ? bool_of(&*v, "on") : std::nullopt;
    User* u = name ? user(*name) : nullptr;
    if (u == nullptr || !flag || flag->empty() || !on) return error(400, "invalid_payload");
    // A flag that the user does not have yet is added.
    u->permissions[*flag] = *on;
    save_locked();
    return no_content();
  }
  // POST /__test/faults {method?, path, status?, delayMs?, drop?, malformed?, stallCursor?,
  // apply?, times?}; DELETE /__test/faults clears them.
  // PUT /__test/manifest: the update manifest's text from now on.
  if (r.method == "PUT" && r.path == "/__test/manifest") {
    st.manifest = r.body;
    save_locked();
    return no_content();
  }
  if (r.path == "/__test/faults") {
    // DELETE clears; a request with any other method is read as a fault to add.
    if (r.method == "DELETE") {
      faults.clear();
      return no_content();
    }
    auto v = records::parse_value(r.body);
    if (!v || !str_of(&*v, "path")) return error(400, "invalid_payload");
    Fault f;
    f.method = str_of(&*v, "method").value_or("*");
    f.path = *str_of(&*v, "path");
    if (auto s = int_of(&*v, "status")) f.status = static_cast<int>(*s);
    f.delay = std::chrono::milliseconds(int_of(&*v, "delayMs").value_or(0));
    auto drop = str_of(&*v, "drop").value_or("");
    // Text that is none of the three names, or no text, means that the connection is not dropped.
    f.drop = drop == "before-head" ? Reply::Drop::BeforeHead
             : drop == "after-head" ? Reply::Drop::AfterHead
             : drop == "mid-body"   ? Reply::Drop::MidBody
                                    : Reply::Drop::None;
    f.malformed = bool_of(&*v, "malformed").value_or(false);
    f.stall_cursor = bool_of(&*v, "stallCursor").value_or(false);
    f.apply = bool_of(&*v, "apply").value_or(false);
    // The default of -1 keeps the fault until it is cleared, because handle() counts down positive
    // numbers only.
    f.times = static_cast<int>(int_of(&*v, "times").value_or(-1));
    faults.push_back(f);
    return no_content();
  }
  return error(404, "not_found");
}

// ---- /api/auth/* ----

Reply ServiceModel::Impl::auth(Call& c) {
  const std::string what = c.at(1);
  if (what == "csrf-token" && c.is("GET")) {
    Session* s = c.session;
    // The first call without a session makes an anonymous one and sends its cookie; later calls
    // with that cookie get the same tokens. After verify the client has to fetch them again,
    // because the new session has new ones.
    if (s == nullptr) s = &new_session(c, std::nullopt);
    Value::Object tokens;
    for (const auto& [scope, token] : s->tokens) tokens[scope] = j::s(token);
    Value v;
    v.v = std::move(tokens);
    return ok(v);
  }
  if (what == "request-code" && c.is("POST")) {
    auto now = std::chrono::steady_clock::now();
    // A sliding window: calls older than ten minutes are forgotten, and with 20 left the next one
    // gets 429. The call is counted before its payload is looked at, so an invalid one uses up a
    // place as well.
    std::erase_if(code_requests, [&](auto t) { return t + kCodeLife < now; });
    if (code_requests.size() >= kCodeRequestsPerWindow) return error(429, "rate_limited");
    code_requests.push_back(now);
    auto name = str_of(c.json(), "username");
    if (!name) return error(400, "invalid_payload");
    // An unknown user gets the same answer, so that names cannot be probed.
    if (user(*name) != nullptr) {
      std::string code = issue_code(*name, "sign-in");
      // Printed just for a model with a state folder; a test with an in-memory model reads the
      // code through sign_in_code().
      if (dir) std::fprintf(stderr, "fake-service: sign-in code for %s: %s\n", name->c_str(), code.c_str());
    }
    return ok(j::o({{"sent", j::b(true)}}));
  }
  if (what == "verify" && c.is("POST")) {
    auto name = str_of(c.json(), "username");
    auto code = str_of(c.json(), "code");
    if (!name || !code) return error(400, "invalid_payload");
    User* u = user(*name);
    if (u == nullptr) return error(401, "invalid_or_expired_code");
    // Too many wrong tries use the code up; the answer then says to wait.
    bool burnt = std::any_of(codes.begin(), codes.end(), [&](const Code& k) {
      return k.username == *name && k.purpose == "sign-in" && !k.used && k.failures >= kCodeTries;
    });
    // The code stays burnt until request-code replaces it, so even the right digits get 429 here.
    if (burnt) return error(429, "rate_limited");
    // With an authenticator app the code may also be its current one ("totp" code here).
    std::string method = "email";
    if (u->totpEnabled && take_code(*name, "totp", *code)) {
      method = "totp";
      // The code just used is spent, so a new one takes its place and the next sign-in has a
      // current authenticator code.
      issue_code(*name, "totp");
    } else if (!take_code(*name, "sign-in", *code)) {
      return error(401, "invalid_or_expired_code");
    }
    // A signed-in session replaces the anonymous one (new cookie, new tokens).
    std::string old = c.session ? c.session->id : std::string();
    // Without an earlier session, old is "" and matches none. Erasing moves the later elements, so
    // c.session must not be read from here on.
    std::erase_if(st.sessions, [&](const Session& s) { return s.id == old; });
    new_session(c, *name);
    u = user(*name);
    // Newest first, so the resize below drops the oldest entry once there are more than ten.
    u->recentSignIns.insert(u->recentSignIns.begin(), SignIn{now_text(), method, "desktop"});
    if (u->recentSignIns.size() > 10) u->recentSignIns.resize(10);
    return ok(j::o({{"username", j::s(u->username)},
                    {"keyStored", j::b(u->encryptedPrivateKeyArmored.has_value())},
                    {"encryptedPrivateKeyArmored", j::s(u->encryptedPrivateKeyArmored)}}));
  }
  if (what == "me" && c.is("GET")) {
    const User& u = *c.user;
    Value::Object perms;
    for (const auto& [k, v] : u.permissions) perms[k] = j::b(v);
    Value p;
    p.v = std::move(perms);
    // isReadOnly is true when the user's flag is set or the use is above the quota. With a limit
    // of 100 bytes, 100 used is still writable and 101 is not.
    return ok(j::o({{"username", j::s(u.username)},
                    {"primaryEmail", j::s(u.email)},
                    {"primaryMailboxId", j::s(u.primaryMailboxId)},
                    {"publicKeyArmored", j::s(u.publicKeyArmored)},
                    {"encryptedPrivateKeyArmored", j::s(u.encryptedPrivateKeyArmored)},
                    {"displayName", j::s(u.displayName)},
                    {"accountType", j::s(u.accountType)},
                    {"permissions", p},
                    {"settings", mail_settings_profile(u)},
                    {"inboundForm", inbound_form_json(u)},
                    {"trustedDeviceExpiryDays", j::i(u.trustedDeviceExpiryDays)},
                    {"quota", j::o({{"usedBytes", j::i(static_cast<std::int64_t>(used_bytes(u.username)))},
                                    {"limitBytes", j::i(static_cast<std::int64_t>(u.quotaBytes))},
                                    {"isReadOnly", j::b(u.readOnly || used_bytes(u.username) > u.quotaBytes)}})},
                    {"ooo", j::o({{"enabled", j::b(u.oooEnabled)},
                                  {"subject", j::s(u.oooSubject)},
                                  {"body", j::s(u.oooBody)}})},
                    {"signatureBlob", j::s(u.signatureBlob)}}));
  }
  return error(404, "not_found");
}

// ---- /api/account*, /api/settings/* ----

Reply ServiceModel::Impl::account(Call& c) {
  User& u = *c.user;
  // Null when the request had no JSON body. The field helpers accept that and give nothing, so
  // such a request acts like one with an empty object.
  const Value* b = c.json();
  if (c.seg[0] == "settings") {
    if (c.at(1) == "signature" && c.is("PUT")) {
      // An absent or null signatureBlob clears the stored one.
      u.signatureBlob = str_of(b, "signatureBlob");
      return ok(j::o({}));
    }
    if (c.at(1) == "ooo" && c.is("PUT")) {
      // Replaces all three values together: a field left out is switched off or cleared, not kept.
      u.oooEnabled = bool_of(b, "enabled").value_or(false);
      u.oooSubject = str_of(b, "subject");
      u.oooBody = str_of(b, "body");
      return ok(j::o({}));
    }
    return error(404, "not_found");
  }
  const std::string what = c.at(1);
  if (what.empty()) {
    if (c.is("GET")) {
      std::vector<Value> signins;
      for (const auto& s : u.recentSignIns)
        signins.push_back(
            j::o({{"at", j::s(s.at)}, {"method", j::s(s.method)}, {"client", j::s(s.client)}}));
      return ok(j::o(
          {{"displayName", j::s(u.displayName)},
           {"phone", j::s(u.phone)},
           {"sendLimits", j::o({{"hourly", j::i(100)}, {"daily", j::null()}})},
           {"recentSignIns", j::a(std::move(signins))},
           {"signInNotice", j::b(u.signInNotice)},
           {"totp", j::o({{"enabled", j::b(u.totpEnabled)}, {"eligible", j::b(true)}})},
           {"externalEmail", j::s(u.externalEmail)},
           {"quota", j::o({{"usedBytes", j::i(static_cast<std::int64_t>(used_bytes(u.username)))},
                           {"limitBytes", j::i(static_cast<std::int64_t>(u.quotaBytes))},
                           {"isReadOnly", j::b(u.readOnly || used_bytes(u.username) > u.quotaBytes)}})}}));
    }
    if (c.is("PUT")) {
      if (auto d = str_of(b, "displayName")) u.displayName = *d;
      // Presence is tested apart from the value: {"phone":null} clears the number, while {} keeps
      // it. A displayName, by contrast, can be replaced but not cleared with null.
      if (b && b->find("phone")) u.phone = str_of(b, "phone");
      return ok(j::o({}));
    }
    return error(405, "method_not_allowed");
  }
  if (!c.is("POST")) return error(405, "method_not_allowed");
  if (what == "sign-in-notice") {
    u.signInNotice = bool_of(b, "enabled").value_or(false);
    return ok(j::o({{"enabled", j::b(u.signInNotice)}}));
  }
  if (what == "key-storage") {
    // Without "store" the request counts as false and removes the stored private key.
    bool store = bool_of(b, "store").value_or(false);
    if (store) {
      auto key = str_of(b, "encryptedPrivateKeyArmored");
      if (!key || key->empty()) return error(400, "invalid_payload");
      u.encryptedPrivateKeyArmored = *key;
    } else {
      u.encryptedPrivateKeyArmored.reset();
    }
    return ok(j::o({{"keyStored", j::b(u.encryptedPrivateKeyArmored.has_value())}}));
  }
  const std::string step = c.at(2);
  if (what == "passphrase" || what == "delete" || what == "external-email") {
    if (step == "start") {
      if (what == "external-email" && !str_of(b, "newEmail")) return error(400, "invalid_payload");
      // The action's name is the code's purpose, so a code sent for "passphrase" cannot finish
      // "delete".
      issue_code(u.username, what);
      return ok(j::o({}));
    }
    if (step == "finish") {
      auto code = str_of(b, "otpCode").value_or("");
      // The code is used up before the rest of the body is checked, so a finish with an invalid
      // payload needs a new start.
      if (!take_code(u.username, what, code)) return error(401, "invalid_or_expired_code");
      if (what == "passphrase") {
        auto key = str_of(b, "encryptedPrivateKeyArmored");
        if (!key || key->empty()) return error(400, "invalid_payload");
        u.encryptedPrivateKeyArmored = *key;
      } else if (what == "external-email") {
        auto mail = str_of(b, "newEmail");
        if (!mail) return error(400, "invalid_payload");
        u.externalEmail = *mail;
      } else {
        // Erases the user that u refers to, along with the sessions, so u and c.session must not
        // be read after this; c.user is cleared for the same reason.
        remove_user_locked(u.username);
        c.user = nullptr;
      }
      return ok(j::o({}));
    }
  }
  if (what == "totp") {
    if (step == "enroll") {
      u.totpPending = true;
      // Plays the part of the authenticator app: the current code is one issued for "totp", which
      // a test reads through action_code() or /__test/codes.
      issue_code(u.username, "totp");
      return ok(j::o({{"otpauthUri",
                       j::s("otpauth://totp/Quillmere:" + u.username + "?secret=FAKESECRET")},
                      {"secret", j::s("FAKESECRET")}}));
    }
    if (step == "activate" || step == "revert") {
      // Only activate needs an enrolment before it; revert just needs a valid code.
      if (step == "activate" && !u.totpPending) return error(409, "not_enrolled");
      auto code = str_of(b, "code").value_or("");
      // A wrong authenticator code is refused as such; it does not end the session.
      if (!take_code(u.username, "totp", code)) return error(400, "invalid_code");
      u.totpEnabled = step == "activate";
      u.totpPending = false;
      // The code taken above is spent, and the next sign-in or revert needs a fresh one.
      if (u.totpEnabled) issue_code(u.username, "totp");
      return ok(j::o({{"enabled", j::b(u.totpEnabled)}}));
    }
  }
  return error(404, "not_found");
}

// ---- /api/devices* ----

Reply ServiceModel::Impl::devices(Call& c) {
  if (c.n() == 1 && c.is("GET")) {
    std::vector<Value> list;
    for (const auto& d : st.devices)
      if (d.owner == c.me())
        list.push_back(j::o({{"id", j::s(d.id)},
                             {"deviceId", j::s(d.deviceId)},
                             {"name", j::s(d.name)},
                             {"lastSeenAt", j::s(d.lastSeenAt)},
                             {"revokedAt", j::s(d.revokedAt)}}));
    return ok(j::o({{"devices", j::a(std::move(list))}}));
  }
  if (c.n() == 1 && c.is("POST")) {
    auto device_id = str_of(c.json(), "deviceId");
    if (!device_id || device_id->empty()) return error(400, "invalid_payload");
    Device* found = nullptr;
    // A device that registers again under the same deviceId updates its row and gets no second
    // one.
    for (auto& d : st.devices)
      if (d.owner == c.me() && d.deviceId == *device_id) found = &d;
    if (found == nullptr) {
      st.devices.push_back(Device{new_id("dev"), c.me(), *device_id, std::nullopt, "", std::nullopt});
      // Taken after the push, which may move the elements of the list.
      found = &st.devices.back();
    }
    // A revoked device stays revoked; registering does not bring it back.
    found->name = str_of(c.json(), "name");
    found->lastSeenAt = now_text();
    // Binds the session to the device; dispatch() checks this binding on every later request that
    // needs a signed-in user.
    c.session->deviceId = *device_id;
    return ok(j::o({{"id", j::s(found->id)}, {"deviceId", j::s(found->deviceId)}}));
  }
  if (c.n() == 2 && c.is("DELETE")) {
    for (auto& d : st.devices)
      if (d.owner == c.me() && d.id == c.at(1)) {
        // Deleting twice answers 204 both times and keeps the time of the first. The path names
        // the row's id, not the client's deviceId.
        if (!d.revokedAt) d.revokedAt = now_text();
        return no_content();
      }
    return error(404, "not_found");
  }
  return error(404, "not_found");
}

// ---- /api/keys/* ----

Reply ServiceModel::Impl::keys(Call& c) {
  if (c.n() == 3 && c.at(2) == "public" && c.is("GET")) {
    User* u = user(c.at(1));
    // A user without a key is answered like an unknown one.
    if (u == nullptr || u->publicKeyArmored.empty()) return error(404, "not_found");
    return ok(j::o({{"publicKeyArmored", j::s(u->publicKeyArmored)}}));
  }
  // Sorts addresses into users of the service, with their keys, and all others, returned as they
  // were written. Case is ignored, entries that are not text are skipped, and a body without an
  // emails list gives two empty lists.
  if (c.n() == 2 && c.at(1) == "lookup" && c.is("POST")) {
    std::vector<Value> internal, external;
    if (const auto* emails = array_of(c.json(), "emails"))
      for (const auto& e : *emails) {
        if (e.string() == nullptr) continue;
        std::string want = base::ascii_lower(*e.string());
        const User* found = nullptr;
        for (const auto& u : st.users)
          if (base::ascii_lower(u.email) == want) found = &u;
        if (found)
          internal.push_back(j::o({{"username", j::s(found->username)},
                                   {"email", j::s(found->email)},
                                   {"publicKeyArmored", j::s(found->publicKeyArmored)}}));
        else
          external.push_back(j::s(*e.string()));
      }
    return ok(j::o({{"internal", j::a(std::move(internal))}, {"external", j::a(std::move(external))}}));
  }
  return error(404, "not_found");
}

// ---- /api/sync/changes ----

Reply ServiceModel::Impl::sync(Call& c) {
  // Answers with the changes after the client's cursor, at most page_size of them, and the cursor
  // for the next request. A client repeats the call with nextSeq until no more changes come.
  if (!(c.n() == 2 && c.at(1) == "changes" && c.is("GET"))) return error(404, "not_found");
  std::int64_t since = 0;
  try {
    std::string q = c.req.query_param("since");
    // An absent value means from the start. Text that does not begin with a number, or one out of
    // range, throws and gets 400.
    if (!q.empty()) since = std::stoll(q);
  } catch (...) {
    return error(400, "invalid_payload");
  }
  since = std::max<std::int64_t>(since, 0);
  const std::string me = c.me();

  // Every change the user can see after the cursor, in the order they happened.
  struct Item {
    std::int64_t seq;
    int kind;  // 0 message, 1 tombstone, 2 share
    // Position in st.messages, st.gone or st.shareEvents, according to kind. It stays valid
    // because the lock is held and sync() changes none of these lists.
    std::size_t index;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < st.messages.size(); ++i)
    if (st.messages[i].seq > since && can_see_mailbox(me, st.messages[i].mailboxId))
      items.push_back({st.messages[i].seq, 0, i});
  for (std::size_t i = 0; i < st.gone.size(); ++i)
    if (st.gone[i].seq > since && can_see_mailbox(me, st.gone[i].mailboxId))
      items.push_back({st.gone[i].seq, 1, i});
  for (std::size_t i = 0; i < st.shareEvents.size(); ++i) {
    const auto& e = st.shareEvents[i];
    // Share changes go by the audience stored with the event, not by what the user can see now.
    if (e.seq > since && std::find(e.audience.begin(), e.audience.end(), me) != e.audience.end())
      items.push_back({e.seq, 2, i});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
  // Cutting must follow the sort. With changes 5, 7 and 9 and a page size of 2, the client gets 5
  // and 7 with nextSeq 7, and its next request brings 9. Cut before the sort, 5 or 7 could be left
  // out and then skipped.
  if (items.size() > page_size) items.resize(page_size);

  records::DeltaResponse page;
  // With nothing new, the client's own cursor goes back to it unchanged.
  page.nextSeq = since;
  for (const auto& it : items) {
    page.nextSeq = it.seq;
    if (it.kind == 0) {
      const Message& m = st.messages[it.index];
      records::DeltaMessage d;
      d.id = m.id;
      d.folder = m.folder;
      d.mailboxId = m.mailboxId;
      d.parentId = m.parentId;
      d.isRead = m.isRead;
      d.hasAttachments = !m.attachments.empty();
      d.receivedAt = m.receivedAt;
      d.deletedAt = m.deletedAt;
      d.headersBlob = m.headersBlob;
      d.flag = m.flag;
      d.answered = m.answered;
      d.forwarded = m.forwarded;
      page.changes.push_back(std::move(d));
    } else if (it.kind == 1) {
      page.tombstones.push_back({st.gone[it.index].id});
    } else {
      page.shares.push_back({st.shareEvents[it.index].shareId, st.shareEvents[it.index].change});
    }
  }
  // The fault sends the changes but not the progress, so a client that follows nextSeq asks for
  // the same page again.
  if (c.stall_cursor) page.nextSeq = since;
  return Reply::json(200, records::write(page));
}

}  // namespace quillmere::fakes
