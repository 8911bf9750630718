// File content to the service: one multipart request (new files and content replacement) and
// resumable upload sessions in 4 MiB chunks for larger content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"

namespace quillmere::net {

// Where a file's ciphertext lies: in memory (a store row's bytes) or in a content file. The
// store's own content record converts to this one for one-to-one.
struct StoredContent {
  std::variant<base::Bytes, std::filesystem::path> where;

  static StoredContent inline_bytes(base::Bytes b) { return {std::move(b)}; }
  static StoredContent file(std::filesystem::path p) { return {std::move(p)}; }
  bool in_memory() const { return where.index() == 0; }
};

// Called with the number of content bytes handed over so far; may run on any worker thread.
using Progress = std::function<void(std::uint64_t)>;

inline constexpr std::uint64_t SINGLE_UPLOAD_MAX = 8388608;  // larger content goes in a session
inline constexpr std::uint64_t CHUNK_SIZE = 4194304;
inline constexpr std::uint64_t STREAM_PIECE = 262144;
// Answers in a row that do not move the service's offset forward before an upload gives up.
inline constexpr int STALLED_CHUNK_LIMIT = 3;

// The content of one upload, opened once: a content file is read through one descriptor from
// the first byte to the last, so new content the store puts in its place meanwhile (a new file
// renamed over the name) never mixes with the old in one upload.
class OpenedContent {
 public:
  static Result<OpenedContent> open(const StoredContent& content);
  OpenedContent(OpenedContent&& other) noexcept = default;
  OpenedContent& operator=(OpenedContent&&) = delete;
  OpenedContent(const OpenedContent&) = delete;

  // The length when it was opened.
  std::uint64_t length() const { return length_; }
  // Bytes [start, end); the file must still hold them all.
  Result<base::Bytes> read_range(std::uint64_t start, std::uint64_t end) const;
  // As content_signature below.
  Result<std::string> signature() const;

 private:
  OpenedContent() = default;
  const base::Bytes* memory_ = nullptr;
  std::filesystem::path path_;
  base::Fd fd_;
  std::uint64_t length_ = 0;
};

// The content's length: the bytes in memory or the file's size.
Result<std::uint64_t> content_length(const StoredContent& content);
// Bytes [start, end) of the content; a file is opened anew and must hold them all.
Result<base::Bytes> read_content_range(const StoredContent& content, std::uint64_t start,
                                       std::uint64_t end);
// "{length}:{16 hex digits}" of SipHash-1-3 (keys 0, 0) over the 8-byte little-endian n and the
// first n = min(length, 65536) bytes.
Result<std::string> content_signature(const StoredContent& content);
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data,
                        std::size_t n);

// POST of a new file: parts headersBlob, sizeBytes, ciphertext, then parentId when given;
// headers X-CSRF-Token, Sec-Fetch-Site and, with an operation id, Idempotency-Key.
Result<WebResponse> upload_file(HttpClient& client, const std::string& url, const std::string& csrf,
                                const std::string& headers_blob, std::uint64_t size_bytes,
                                const std::optional<std::string>& parent_id,
                                const std::optional<std::string>& op_id,
                                const StoredContent& content, const Progress& progress);

// PATCH of new content: parts sizeBytes, ciphertext, then headersBlob when given and
// expectedVersion when given and above 0.
Result<WebResponse> replace_blob(HttpClient& client, const std::string& url,
                                 const std::string& csrf,
                                 const std::optional<std::string>& headers_blob,
                                 std::uint64_t size_bytes,
                                 const std::optional<std::int64_t>& expected_version,
                                 const StoredContent& content, const Progress& progress);

// What the uploads from the store need of the store and the interface. The command surface
// fills it from StoreState and the application handle.
struct UploadStore {
  // The file's stored content and name: "store not open", "file content not synced", or the
  // store's error.
  std::function<Result<std::pair<StoredContent, std::optional<std::string>>>(const std::string&)>
      read_file;
  // The key/value entry; nothing when the store is closed, the row is missing or reading fails.
  std::function<std::optional<std::string>(const std::string&)> kv_get;
  // Writes the entry when a store is open; failures are dropped.
  std::function<void(const std::string&, const std::string&)> kv_put;
  // The progress callback that emits "quillmere://files-progress-bytes" for a file.
  std::function<Progress(const std::string& file_id, const std::optional<std::string>& name,
                         std::uint64_t total)>
      progress;
};

UploadSessionRequest upload_session_request(const UploadMeta& meta);
UploadSessionRequest replace_session_request(const std::string& file_id,
                                             const BlobReplaceMeta& meta);

// Uploads content above 8 MiB through a resumable session remembered under `key`. Nothing when
// the content should go in one request instead (small content, no uploads URL, or no session
// service).
Result<std::optional<WebResponse>> resumable_upload(const UploadStore& store, HttpClient& client,
                                                    const std::string& url, const std::string& csrf,
                                                    const UploadSessionRequest& session,
                                                    const std::string& key,
                                                    const StoredContent& content,
                                                    const Progress& progress);

}  // namespace quillmere::net
