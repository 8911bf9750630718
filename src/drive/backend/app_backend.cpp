// The drive's back end: the engine's Backend over the store, the keys and share keys, the
// outbox, the service's API and the interface's events. This file holds the requests to the
// service and the texts' encryption; the rest is by job: tree.cpp, content.cpp (and its
// blob_extractor.cpp), file_changes.cpp, folders.cpp, bookkeeping.cpp, notices.cpp, keys.cpp.
#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "net/request.hpp"
#include "records/service.hpp"

namespace quillmere::drive::backend {

// Only the text after the last dot counts: "Report.PDF" is looked up as "pdf", while "a.tar.gz" is
// looked up as "gz", which is not in the table and gets the fallback. A name that ends in a dot
// gives an empty extension and the fallback too.
std::string content_type_for(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> table = {
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"zip", "application/zip"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Every extension of the table is ASCII; a non-ASCII one never matches.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Lower-cases by arithmetic on A to Z alone ('P' is 80, 'p' is 112), so the process locale has
    // no influence.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  auto it = table.find(ext);
  return std::string(it == table.end() ? "application/octet-stream" : it->second);
}

std::string new_local_id() {
  std::array<std::uint8_t, 16> b{};
  base::random_fill(b);
  // Version and variant bits overwrite random ones: b[6] keeps its low four bits under a 4 (0xAB
  // becomes 0x4B), b[8] its low six under binary 10 (0xFF becomes 0xBF). The other 122 bits stay
  // random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (auto c : b) hex += fmt::format("{:02x}", c);
  // The 16 bytes are 32 hex digits, cut 8-4-4-4-12; b[6] supplies digits 12 and 13, so the version
  // digit opens the third group.
  return fmt::format("local:{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

DriveError status_error(int status) {
  switch (status) {
    case 401:
    case 403:
      return DriveError::Access;
    case 404:
      return DriveError::NotFound;
    case 409:
      return DriveError::Exists;
    case 413:
    case 507:
      return DriveError::TooBig;
    default:
      return DriveError::Io;
  }
}

std::optional<std::string> share_id_at(const Value& shares, std::string_view folder_id) {
  return string_at(shares, {"folders", pointer_token(folder_id), "shareId"});
}

// Holders carries references to the store, spool, key holder and HTTP client, so those objects
// must outlive the backend; only emit is held by value.
AppBackend::AppBackend(Holders h) : h_(std::move(h)) {}

// Only a request that got no answer is an error here (Offline). An answer of any status counts as
// success, so each caller must check the status itself.
DriveResult<net::WebResponse> AppBackend::api_request(std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& body) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = fmt::format("{}{}", h_.http.base_url(), path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Quillmere-Client", "desktop");
  if (token) req.headers.emplace_back("X-CSRF-Token", *token);
  req.body = body;
  auto r = net::send_same_origin_request(h_.http, req);
  if (!r) return std::unexpected(DriveError::Offline);
  return std::move(*r);
}

DriveResult<std::string> AppBackend::csrf_token(bool force) {
  // The lock covers just this look at the cache. Two threads that both find it empty each fetch a
  // token, and the one that stores last sets the cached value.
  if (!force) {
    std::lock_guard g(csrf_mutex_);
    if (csrf_) return *csrf_;
  }
  auto r = api_request("GET", "/api/auth/csrf-token", std::nullopt, std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(status_error(r->status));
  auto bundle = records::parse_csrf_bundle(r->body);
  if (!bundle) return std::unexpected(DriveError::Io);
  std::lock_guard g(csrf_mutex_);
  csrf_ = bundle->filesMutate;
  return bundle->filesMutate;
}

// Sends with the cached token first. A 400 or 403 may mean that the token is stale, so the first
// one fetches a new token and sends the same path and body again; a second is final. Thus 403 then
// 200 succeeds, 403 then 403 gives Access, and a 409 in either round gives Exists at once.
DriveResult<net::WebResponse> AppBackend::send_mutation(std::string_view method, std::string path,
                                                        std::optional<std::string> body) {
  auto token = csrf_token(false);
  if (!token) return std::unexpected(token.error());
  for (int round = 0;; ++round) {
    auto r = api_request(method, path, *token, body);
    // A transport failure is not retried: without an answer it is unknown whether the service
    // acted on the request.
    if (!r) return r;
    if (r->status >= 200 && r->status <= 299) return r;
    if (round == 0 && (r->status == 400 || r->status == 403)) {
      token = csrf_token(true);
      if (!token) return std::unexpected(token.error());
      continue;
    }
    return std::unexpected(status_error(r->status));
  }
}

Result<std::string> AppBackend::decrypt_text(std::string_view armored) {
  // The guard must live until the decryption returns, since the keys are used in place through it;
  // a null pointer in it means that no keys are held.
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  return crypto::decrypt_text(*g.get(), armored);
}

// Needs only the recipient's key: nullptr goes where the held keys could, so unlike decrypt_text
// this has no "locked" failure.
Result<std::string> AppBackend::encrypt_for_key(std::string_view text, std::string_view key) {
  auto g = h_.crypto.lock();
  return crypto::encrypt_for_recipients(nullptr, as_span(text), false, {std::string(key)}, false,
                                        false);
}

}  // namespace quillmere::drive::backend
