// Resumable upload sessions: open, resume after an interruption, send 4 MiB chunks at the
// service's offset, complete. The session id and the content's signature are kept in the
// store's key/value table so that an interrupted upload continues at the next attempt.
#include <fmt/format.h>

#include "net/detail/transfer.hpp"
#include "net/uploads.hpp"
#include "net/url.hpp"

namespace quillmere::net {

namespace {

// One request of a session, with the anti-forgery headers.
Result<WebResponse> session_call(HttpClient& client, const std::string& method,
                                 const std::string& url, const std::string& csrf,
                                 std::span<const std::uint8_t> body, bool has_body,
                                 const char* content_type) {
  auto parsed = QM_TRY(check_api_url(url));
  Transfer t(client);
  if (!t.ok()) return fail("builder error");
  t.set_method(method);
  t.set_url(std::move(parsed));
  for (auto& [name, value] : with_csrf({}, csrf)) {
    QM_TRY(check_header(name, value));
    t.add_header(name, value);
  }
  if (content_type != nullptr) t.add_header("Content-Type", content_type);
  if (has_body) t.set_body(body);
  return t.run(has_body && content_type != nullptr &&
                       std::string_view(content_type) == "application/octet-stream"
                   ? body.size()
                   : 0);
}

Result<records::SessionAnswer> read_status(const WebResponse& r) {
  return records::parse_session_answer(r.body);
}

void save(const UploadStore& store, const std::string& key, const std::string& value) {
  if (store.kv_put) store.kv_put(key, value);
}

}  // namespace

Result<std::optional<WebResponse>> resumable_upload(const UploadStore& store, HttpClient& client,
                                                    const std::string& url, const std::string& csrf,
                                                    const UploadSessionRequest& session,
                                                    const std::string& key,
                                                    const StoredContent& content,
                                                    const Progress& progress) {
  // One version of the content for the whole upload: its signature, its length and every
  // chunk come through one open descriptor.
  auto opened = OpenedContent::open(content);
  if (!opened || opened->length() <= SINGLE_UPLOAD_MAX) return std::optional<WebResponse>{};
  auto uploads = uploads_url(url);
  if (!uploads) return std::optional<WebResponse>{};
  std::optional<std::string> saved = store.kv_get ? store.kv_get(key) : std::nullopt;
  if (saved && saved->empty()) saved.reset();
  QM_TRY(check_api_url(*uploads));
  std::string signature = QM_TRY(opened->signature());

  std::string id;
  std::uint64_t offset = 0;
  bool have_session = false;
  if (saved) {
    auto bar = saved->find('|');
    std::string saved_id = saved->substr(0, bar);
    std::string remainder = bar == std::string::npos ? "" : saved->substr(bar + 1);
    std::string session_url = fmt::format("{}/{}", *uploads, saved_id);
    if (remainder == signature) {
      auto r = QM_TRY(session_call(client, "GET", session_url, csrf, {}, false, nullptr));
      if (r.status >= 200 && r.status <= 299) {
        auto status = QM_TRY(read_status(r));
        id = saved_id;
        offset = status.receivedBytes;
        have_session = true;
      } else {
        save(store, key, "");
      }
    } else {
      // The content changed since the session was opened: forget it here and on the service.
      save(store, key, "");
      (void)session_call(client, "DELETE", session_url, csrf, {}, false, nullptr);
    }
  }

  if (!have_session) {
    std::string body = records::write(session);
    auto r = QM_TRY(
        session_call(client, "POST", *uploads, csrf,
                     std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                     true, "application/json"));
    if (r.status == 404) return std::optional<WebResponse>{};
    if (r.status == 201) {
      auto status = QM_TRY(read_status(r));
      id = status.id;
      offset = 0;
      save(store, key, id + "|" + signature);
    } else if (r.status == 200) {
      auto status = QM_TRY(read_status(r));
      return std::optional<WebResponse>(
          WebResponse{200, {}, records::finished_upload_body(status)});
    } else {
      return std::optional<WebResponse>(WebResponse{r.status, {}, std::move(r.body)});
    }
  }

  const std::uint64_t total = opened->length();
  int stalled = 0;
  while (offset < total) {
    std::uint64_t end = std::min(total, offset + CHUNK_SIZE);
    base::Bytes chunk = QM_TRY(opened->read_range(offset, end));
    auto r = QM_TRY(session_call(client, "PUT",
                                 fmt::format("{}/{}/chunk?offset={}", *uploads, id, offset), csrf,
                                 chunk, true, "application/octet-stream"));
    if (r.status == 200 || r.status == 409) {
      auto status = QM_TRY(read_status(r));
      if (progress) progress(status.receivedBytes);
      if (status.receivedBytes <= offset) {
        // An answer that does not move the offset forward sends the same bytes again; a
        // service that keeps doing so would hold the upload for ever.
        if (++stalled >= STALLED_CHUNK_LIMIT)
          return fail(fmt::format("upload stalled: the service accepted no data after {} tries",
                                  STALLED_CHUNK_LIMIT));
      } else {
        stalled = 0;
      }
      offset = status.receivedBytes;
      continue;
    }
    if (r.status == 404) {
      save(store, key, "");
      return fail("upload session gone — starting over next time");
    }
    save(store, key, "");
    return std::optional<WebResponse>(WebResponse{r.status, {}, std::move(r.body)});
  }

  auto r = QM_TRY(session_call(client, "POST", fmt::format("{}/{}/complete", *uploads, id), csrf,
                               {}, false, nullptr));
  if (r.status != 404) save(store, key, "");
  return std::optional<WebResponse>(std::move(r));
}

}  // namespace quillmere::net
