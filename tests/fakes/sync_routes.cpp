/*
 * Serves a numbered change feed and counts the mailbox and file operations that a client pushes.
 * Each routed request goes to intercept first, and if that gives no reply, handle sends it to the
 * feed, the token answer or operation. Tests fill the feed and read the counters from their own
 * thread while requests arrive, so all of this state is guarded by mutex_.
 */
#include "fakes/sync_routes.hpp"

#include <algorithm>
#include <charconv>

namespace quillmere::fakes {
namespace {

// Makes a JSON string by escaping quotes and backslashes only, so ids must hold no control
// characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The handlers capture this, so the object must stay alive for as long as the service can still
// call them.
SyncRoutes::SyncRoutes(FakeService& svc) {
  svc.route("*", "/api/sync/changes", [this](const Request& r) { return intercept_or(r); });
  svc.route("*", "/api/auth/csrf-token", [this](const Request& r) { return intercept_or(r); });
  svc.route("*", "/api/mailbox/*", [this](const Request& r) { return intercept_or(r); });
  svc.route("*", "/api/files/*", [this](const Request& r) { return intercept_or(r); });
}

// Runs without mutex_ held, so an intercept function may call handle() or the counters, which take
// the lock themselves. The pointer from get() keeps the function alive even if the test clears it
// meanwhile.
Reply SyncRoutes::intercept_or(const Request& r) {
  if (auto fn = intercept.get())
    if (auto reply = (*fn)(r)) return *reply;
  return handle(r);
}

std::int64_t SyncRoutes::add_change(std::string json) {
  std::lock_guard g(mutex_);
  // The number is taken and the entry appended under one lock, which keeps entries_ sorted by seq.
  // The binary search in feed_page relies on that.
  entries_.push_back({++seq_, 'c', std::move(json)});
  return seq_;
}
std::int64_t SyncRoutes::add_tombstone(const std::string& id) {
  std::lock_guard g(mutex_);
  entries_.push_back({++seq_, 't', "{\"id\":" + quoted(id) + "}"});
  return seq_;
}
std::int64_t SyncRoutes::add_share_change(const std::string& share_id) {
  std::lock_guard g(mutex_);
  entries_.push_back(
      {++seq_, 's', "{\"shareId\":" + quoted(share_id) + ",\"change\":\"updated\"}"});
  return seq_;
}
void SyncRoutes::set_page_size(std::size_t n) {
  std::lock_guard g(mutex_);
  page_size_ = n;
}
std::int64_t SyncRoutes::cursor() const {
  std::lock_guard g(mutex_);
  return seq_;
}
std::vector<std::string> SyncRoutes::asked_since() const {
  std::lock_guard g(mutex_);
  return asked_;
}
int SyncRoutes::applied(const std::string& effect) const {
  std::lock_guard g(mutex_);
  auto it = applied_.find(effect);
  return it == applied_.end() ? 0 : it->second;
}
std::map<std::string, int> SyncRoutes::applied_all() const {
  std::lock_guard g(mutex_);
  return applied_;
}
void SyncRoutes::answer_status(std::string prefix, int status, int times) {
  std::lock_guard g(mutex_);
  statuses_.emplace_back(std::move(prefix), status, times);
}

Reply SyncRoutes::handle(const Request& r) {
  if (r.path == "/api/sync/changes") return feed_page(r);
  if (r.path == "/api/auth/csrf-token")
    return Reply::json(200, std::string("{\"filesMutate\":\"") + kFilesToken +
                                "\",\"mailboxMutate\":\"" + kMailboxToken + "\"}");
  return operation(r);
}

Reply SyncRoutes::feed_page(const Request& r) {
  std::string since = r.query_param("since");
  std::int64_t cursor = 0;
  auto [p, ec] = std::from_chars(since.data(), since.data() + since.size(), cursor);
  // The whole text must be a number: an empty value or "12x" gets 400 and is not recorded in
  // asked_.
  if (ec != std::errc() || p != since.data() + since.size())
    return Reply::json(400, "{\"error\":\"bad cursor\"}");
  std::lock_guard g(mutex_);
  asked_.push_back(since);
  // Finds the first entry with a number above the cursor. With entries 1 to 5 and a page size of
  // 2, since=2 returns 3 and 4 with nextSeq 4; since=5 returns empty lists with nextSeq 5.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), cursor,
                             [](std::int64_t c, const Entry& e) { return c < e.seq; });
  std::string changes, tombstones, shares;
  std::int64_t next = cursor;
  for (std::size_t n = 0; it != entries_.end() && n < page_size_; ++it, ++n) {
    // The page limit counts entries of all three kinds together, and next follows the last one
    // taken whatever its kind.
    std::string& list = it->kind == 'c' ? changes : it->kind == 't' ? tombstones : shares;
    if (!list.empty()) list += ',';
    list += it->json;
    next = it->seq;
  }
  std::string body;
  body.reserve(changes.size() + tombstones.size() + shares.size() + 64);
  body += "{\"changes\":[" + changes + "],\"tombstones\":[" + tombstones + "],\"shares\":[" +
          shares + "],\"nextSeq\":" + std::to_string(next) + "}";
  return Reply::json(200, std::move(body));
}

Reply SyncRoutes::operation(const Request& r) {
  const std::string effect = r.method + " " + r.path;
  const bool files = r.path.starts_with("/api/files/");
  std::lock_guard g(mutex_);
  // Scripted answers come before the token check and the counters, so such a request leaves no
  // effect. The first matching entry with uses left wins; used-up entries stay in the list and are
  // skipped.
  for (auto& [prefix, status, times] : statuses_) {
    if (times > 0 && effect.starts_with(prefix)) {
      --times;
      return Reply::json(status, "{\"error\":\"scripted\"}");
    }
  }
  if (r.header("x-csrf-token") != (files ? kFilesToken : kMailboxToken))
    return Reply::json(403, "{\"error\":\"bad token\"}");
  if (r.path == "/api/mailbox/send") {
    std::string key = r.header("idempotency-key");
    if (key.empty()) return Reply::json(400, "{\"error\":\"no idempotency key\"}");
    auto& n = applied_["send " + key];
    // Assigned and not incremented, so a retry with the same key still reads as one message.
    n = 1;  // the same key twice is the same message
    return Reply::json(200, "{\"ok\":true}");
  }
  if (files) {
    std::string id = r.path.substr(std::string("/api/files/").size());
    // "/api/files/f1/permanent" gives "f1"; a path with no further slash gives the whole rest.
    id = id.substr(0, id.find('/'));
    // Checked before the insert below, so the first permanent deletion is counted, while any later
    // operation on that file gets 404 and is not.
    if (gone_files_.contains(id)) return Reply::json(404, "{\"error\":\"not found\"}");
    if (r.method == "DELETE" && r.path.ends_with("/permanent")) gone_files_.insert(id);
  }
  applied_[effect] += 1;
  return Reply::json(200, "{\"ok\":true}");
}

}  // namespace quillmere::fakes
