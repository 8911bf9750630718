/*
 * Plays the server side of file uploads, both resumable sessions and single requests, and records
 * what arrived for tests to inspect. Requests pass an optional intercept function and then go by
 * path: those under the uploads prefix create, query, fill, complete or delete a session, and
 * others are logged as single uploads. One mutex guards the records, and the accessors return
 * copies, so a test can read them while requests are running.
 */
#include "fakes/upload_service.hpp"

namespace quillmere::fakes {

namespace {
std::string status_json(const std::string& id, std::uint64_t received) {
  return "{\"id\":\"" + id + "\",\"receivedBytes\":" + std::to_string(received) + "}";
}
}  // namespace

UploadService::UploadService(FakeService& service) {
  service.route("*", "/api/files*", [this](const Request& r) { return handle(r); });
}

void UploadService::set_intercept(std::function<std::optional<Reply>(const Request&)> f) {
  std::lock_guard lock(mutex_);
  intercept_ = std::move(f);
}

void UploadService::keep_content(bool on) {
  std::lock_guard lock(mutex_);
  keep_ = on;
}

std::map<std::string, UploadService::Session> UploadService::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<std::uint64_t> UploadService::chunk_offsets() const {
  std::lock_guard lock(mutex_);
  return offsets_;
}

std::vector<std::string> UploadService::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<UploadService::Single> UploadService::singles() const {
  std::lock_guard lock(mutex_);
  return singles_;
}

// Puts a session in place as if received bytes had already arrived, so a test can start from a
// partial upload. The ids share the counter with sessions created by POST, so they never collide.
std::string UploadService::open_session(std::uint64_t received, std::string content) {
  std::lock_guard lock(mutex_);
  std::string id = "s" + std::to_string(next_id_++);
  sessions_[id] = Session{id, "", received, std::move(content), false};
  return id;
}

Reply UploadService::handle(const Request& r) {
  std::function<std::optional<Reply>(const Request&)> intercept;
  {
    // The function is copied under the lock but called without it, so it may use the accessors and
    // a slow one does not block other requests.
    std::lock_guard lock(mutex_);
    intercept = intercept_;
  }
  if (intercept)
    if (auto reply = intercept(r)) return *reply;

  std::lock_guard lock(mutex_);
  const std::string prefix = "/api/files/uploads";
  if (!r.path.starts_with(prefix)) {
    Single s{r.method, r.path, r.headers, {}};
    if (auto parts = parse_multipart(r.header("content-type"), r.body)) s.parts = std::move(*parts);
    // Swapping with an empty string releases the memory, which clear() need not do. The part
    // entries themselves remain.
    if (!keep_)
      for (auto& p : s.parts) std::string().swap(p.data);
    singles_.push_back(std::move(s));
    return Reply::json(200, "{\"id\":\"f-single\"}");
  }
  std::string rest = r.path.substr(prefix.size());
  if (rest.empty() && r.method == "POST") {
    std::string id = "s" + std::to_string(next_id_++);
    sessions_[id] = Session{id, r.body, 0, {}, false};
    return Reply::json(201, status_json(id, 0));
  }
  if (rest.empty() || rest[0] != '/') return Reply::text(404, "no such endpoint");
  rest.erase(0, 1);
  auto slash = rest.find('/');
  // "s1/chunk" splits into id "s1" and action "chunk"; "s1" alone leaves the action empty.
  std::string id = rest.substr(0, slash);
  std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto it = sessions_.find(id);
  // Handled before the session lookup result is checked, so deleting an unknown or already deleted
  // id is also recorded and answered with 204.
  if (r.method == "DELETE" && action.empty()) {
    deleted_.push_back(id);
    sessions_.erase(id);
    return Reply::text(204, "");
  }
  if (it == sessions_.end()) return Reply::text(404, "no such session");
  Session& s = it->second;
  if (r.method == "GET" && action.empty()) return Reply::json(200, status_json(id, s.received));
  if (r.method == "PUT" && action == "chunk") {
    std::uint64_t offset =
        std::stoull(r.query_param("offset").empty() ? "0" : r.query_param("offset"));
    // A chunk must begin exactly where the last one ended. If 100 bytes have arrived, offset 0 or
    // 200 gets 409 with receivedBytes 100, which tells the client where to resume. Refused chunks
    // are not added to offsets_.
    if (offset != s.received) return Reply::json(409, status_json(id, s.received));
    offsets_.push_back(offset);
    // Progress is counted from body_size whether or not the content is kept.
    s.received += r.body_size;
    if (keep_) s.content += r.body;
    return Reply::json(200, status_json(id, s.received));
  }
  if (r.method == "POST" && action == "complete") {
    // The session stays in the map, so a repeated request gets the same file id, "f-s1" for
    // session "s1".
    s.completed = true;
    return Reply::json(200, "{\"id\":\"f-" + id + "\"}");
  }
  return Reply::text(404, "no such endpoint");
}

}  // namespace quillmere::fakes
