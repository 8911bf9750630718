/*
 * Builds the multipart requests that carry a file's content to the service, and reads that content
 * from memory or from disk. Both request functions check the URL first, then open the content, add
 * the parts and headers, and run the transfer. The length taken at opening is the length declared
 * for the content part, so it must not change between those steps. Content in memory is borrowed,
 * not copied, at opening, so the StoredContent must outlive the OpenedContent made from it.
 */
#include "net/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "net/detail/transfer.hpp"
#include "net/url.hpp"

namespace quillmere::net {

namespace {

Error file_error(const std::filesystem::path& path, int err) {
  return Error::io(err, fmt::format("read content file {}: {}", path.string(), std::strerror(err)));
}

// The pieces of a content behind a streamed part: 256 KiB read at a time, the progress
// callback told the end of each piece as it is handed over.
class ContentStream final : public BodySource {
 public:
  // Keeps a reference to the opened content, which must therefore outlive the stream.
  ContentStream(const OpenedContent& content, std::uint64_t length, Progress progress)
      : content_(content), end_(length), progress_(std::move(progress)) {}

  Result<std::size_t> read(std::uint8_t* out, std::size_t max) override {
    // True at the start (0 and 0) and whenever the current piece is used up, so a new piece is
    // fetched only when the last has gone out completely.
    if (offset_ == piece_.size()) {
      if (pos_ >= end_) return 0;
      // The last piece is cut at the end: 600000 bytes are read as pieces ending at 262144, 524288
      // and 600000, and progress is told those three numbers.
      std::uint64_t piece_end = std::min(end_, pos_ + STREAM_PIECE);
      auto piece = content_.read_range(pos_, piece_end);
      // Told of the piece whether or not it could be read; a failed read then fails the request.
      if (progress_) progress_(piece_end);
      if (!piece) return std::unexpected(std::move(piece.error()));
      piece_ = std::move(*piece);
      offset_ = 0;
      pos_ = piece_end;
    }
    // A piece may take several calls: with max 100000, a piece of 262144 bytes goes out as 100000,
    // 100000 and 62144.
    std::size_t n = std::min(max, piece_.size() - offset_);
    std::memcpy(out, piece_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  // Drops the buffered piece too, so the next read starts at byte 0 again. Progress then also
  // counts from the first piece anew.
  bool rewind() override {
    pos_ = 0;
    piece_.clear();
    offset_ = 0;
    return true;
  }

 private:
  const OpenedContent& content_;
  std::uint64_t end_;
  Progress progress_;
  std::uint64_t pos_ = 0;
  base::Bytes piece_;
  std::size_t offset_ = 0;
};

// Adds the "ciphertext" part. Content in memory without a progress callback goes as it is;
// anything else is streamed with its length declared, so the request keeps a known length.
Result<void> ciphertext_part(Transfer& t, const StoredContent& content,
                             const OpenedContent& opened, std::uint64_t length,
                             const Progress& progress, std::unique_ptr<ContentStream>& stream) {
  // Only a streamed part can report progress, so a callback forces streaming even for bytes in
  // memory.
  if (content.in_memory() && !progress)
    return t.add_bytes_part("ciphertext", std::get<base::Bytes>(content.where), "ciphertext.pgp",
                            "application/octet-stream");
  // The part is given the stream by reference. The caller holds the owning pointer, so that the
  // stream is still there when the transfer runs.
  stream = std::make_unique<ContentStream>(opened, length, progress);
  return t.add_stream_part("ciphertext", *stream, length, "ciphertext.pgp",
                           "application/octet-stream");
}

}  // namespace

Result<OpenedContent> OpenedContent::open(const StoredContent& content) {
  OpenedContent out;
  if (const auto* bytes = std::get_if<base::Bytes>(&content.where)) {
    out.memory_ = bytes;
    out.length_ = bytes->size();
    return out;
  }
  out.path_ = std::get<std::filesystem::path>(content.where);
  // O_CLOEXEC keeps the descriptor from passing to a program this process executes.
  out.fd_.reset(::open(out.path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.fd_) return fail(file_error(out.path_, errno));
  struct stat st {};
  if (::fstat(out.fd_.get(), &st) != 0) return fail(file_error(out.path_, errno));
  out.length_ = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<base::Bytes> OpenedContent::read_range(std::uint64_t start, std::uint64_t end) const {
  if (memory_ != nullptr) {
    if (start > end || end > memory_->size()) return fail("content range out of bounds");
    return base::Bytes(memory_->begin() + static_cast<std::ptrdiff_t>(start),
                       memory_->begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Only the order is checked here; an end beyond the file shows up below as a read of 0 bytes. An
  // empty range reads nothing and succeeds.
  if (start > end) return fail("content range out of bounds");
  base::Bytes out(end - start);
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return less than asked, so the loop continues at start + done. It leaves the
    // descriptor's own position alone, so calls for different ranges do not disturb each other.
    ssize_t n =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error(path_, errno));
    // The file has become shorter than the range. Without this exit the loop would never end. Code
    // 0 is used because there is no system error to report.
    if (n == 0)
      return fail(
          Error::io(0, fmt::format("read content file {}: the file ended early", path_.string())));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> OpenedContent::signature() const {
  std::uint64_t n = std::min<std::uint64_t>(length_, 65536);
  base::Bytes head = QM_TRY(read_range(0, n));
  base::Bytes input(8 + head.size());
  // Lowest byte first: n = 65536 (0x10000) gives 0, 0, 1 and then five zeros.
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(head.begin(), head.end(), input.begin() + 8);
  // The full length stands in front, so contents that share their first 65536 bytes but differ in
  // length get different signatures.
  return fmt::format("{}:{:016x}", length_, siphash13(0, 0, input.data(), input.size()));
}

Result<std::uint64_t> content_length(const StoredContent& content) {
  if (const auto* bytes = std::get_if<base::Bytes>(&content.where)) return bytes->size();
  const auto& path = std::get<std::filesystem::path>(content.where);
  std::error_code ec;
  // Asks for the size without opening the file, so a later open may find another length.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(file_error(path, ec.value()));
  return static_cast<std::uint64_t>(size);
}

Result<base::Bytes> read_content_range(const StoredContent& content, std::uint64_t start,
                                       std::uint64_t end) {
  if (const auto* bytes = std::get_if<base::Bytes>(&content.where)) {
    if (start > end || end > bytes->size()) return fail("content range out of bounds");
    return base::Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(start),
                       bytes->begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Only a content file gets here. Its descriptor lives for this one call, so two calls may read
  // different files if the name was replaced in between.
  return QM_TRY(OpenedContent::open(content)).read_range(start, end);
}

Result<std::string> content_signature(const StoredContent& content) {
  return QM_TRY(OpenedContent::open(content)).signature();
}

Result<WebResponse> upload_file(HttpClient& client, const std::string& url, const std::string& csrf,
                                const std::string& headers_blob, std::uint64_t size_bytes,
                                const std::optional<std::string>& parent_id,
                                const std::optional<std::string>& op_id,
                                const StoredContent& content, const Progress& progress) {
  // Comes before the content is opened, so a refused URL costs no file access.
  auto parsed = QM_TRY(check_api_url(url));
  auto opened = QM_TRY(OpenedContent::open(content));
  std::uint64_t length = opened.length();
  Transfer t(client);
  if (!t.ok()) return fail("builder error");
  std::unique_ptr<ContentStream> stream;
  t.add_text_part("headersBlob", headers_blob);
  t.add_text_part("sizeBytes", std::to_string(size_bytes));
  QM_TRY(ciphertext_part(t, content, opened, length, progress, stream));
  if (parent_id) t.add_text_part("parentId", *parent_id);
  t.set_method("POST");
  t.set_url(std::move(parsed));
  for (auto& [name, value] : with_csrf({}, csrf)) {
    // Each header is checked before it is added, and a failure ends the upload before anything is
    // run.
    QM_TRY(check_header(name, value));
    t.add_header(name, value);
  }
  if (op_id) {
    QM_TRY(check_header("Idempotency-Key", *op_id));
    t.add_header("Idempotency-Key", *op_id);
  }
  // The total counts the content and headersBlob only: 1000 bytes with a blob of 200 give 1200.
  return t.run(length + headers_blob.size());
}

Result<WebResponse> replace_blob(HttpClient& client, const std::string& url,
                                 const std::string& csrf,
                                 const std::optional<std::string>& headers_blob,
                                 std::uint64_t size_bytes,
                                 const std::optional<std::int64_t>& expected_version,
                                 const StoredContent& content, const Progress& progress) {
  auto parsed = QM_TRY(check_api_url(url));
  auto opened = QM_TRY(OpenedContent::open(content));
  std::uint64_t length = opened.length();
  Transfer t(client);
  if (!t.ok()) return fail("builder error");
  std::unique_ptr<ContentStream> stream;
  t.add_text_part("sizeBytes", std::to_string(size_bytes));
  QM_TRY(ciphertext_part(t, content, opened, length, progress, stream));
  if (headers_blob) t.add_text_part("headersBlob", *headers_blob);
  // A version of 0 or below is left out, just as if none had been given.
  if (expected_version && *expected_version > 0)
    t.add_text_part("expectedVersion", std::to_string(*expected_version));
  t.set_method("PATCH");
  t.set_url(std::move(parsed));
  for (auto& [name, value] : with_csrf({}, csrf)) {
    QM_TRY(check_header(name, value));
    t.add_header(name, value);
  }
  return t.run(length + (headers_blob ? headers_blob->size() : 0));
}

UploadSessionRequest upload_session_request(const UploadMeta& meta) {
  UploadSessionRequest r;
  r.headersBlob = meta.headersBlob;
  r.sizeBytes = meta.sizeBytes;
  r.parentId = meta.parentId;
  r.opId = meta.opId;
  return r;
}

// Differs from a new file's request by naming the file in replaces; parentId and opId keep their
// defaults. The version follows the same above-0 rule as replace_blob.
UploadSessionRequest replace_session_request(const std::string& file_id,
                                             const BlobReplaceMeta& meta) {
  UploadSessionRequest r;
  r.headersBlob = meta.headersBlob;
  r.sizeBytes = meta.sizeBytes;
  r.replaces = file_id;
  if (meta.expectedVersion && *meta.expectedVersion > 0) r.expectedVersion = meta.expectedVersion;
  return r;
}

}  // namespace quillmere::net
