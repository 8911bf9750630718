// A file's content: its ciphertext downloaded into the store (streamed, never whole in
// memory), and decrypted from the store or while the download runs, into a private file that
// is handed on only once the whole content passed its integrity check.
#include "drive/backend/app_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "base/fd.hpp"
#include "base/secret.hpp"
#include "base/sink_buffer.hpp"
#include "crypto/crypto.hpp"
#include "drive/backend/blob_extractor.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "net/stream_get.hpp"
#include "store/content.hpp"
#include "sync/push.hpp"

namespace quillmere::drive::backend {

namespace {

using DownloadProgress = AppBackend::DownloadProgress;

// Reads a file that a download is still writing: waits for more bytes until it has finished,
// so the decryption follows the download instead of waiting for its end.
class GrowingFile final : public std::streambuf {
 public:
  GrowingFile(int fd, DownloadProgress& progress) : fd_(fd), progress_(progress), buffer_(262144) {}

 protected:
  int_type underflow() override {
    std::uint64_t available = 0;
    {
      std::unique_lock l(progress_.m);
      progress_.cv.wait(l, [&] { return progress_.written > at_ || progress_.finished; });
      available = progress_.written - at_;
    }
    if (available == 0) return traits_type::eof();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer_.size()));
    const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(at_));
    if (n <= 0) return traits_type::eof();
    at_ += static_cast<std::uint64_t>(n);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  DownloadProgress& progress_;
  std::vector<char> buffer_;
  std::uint64_t at_ = 0;
};

struct Unlink {
  std::filesystem::path p;
  ~Unlink() { ::unlink(p.c_str()); }
};

}  // namespace

Result<std::filesystem::path> AppBackend::download_temp_path(std::string_view file_id) {
  auto temp = QM_TRY(
      with_store([&](store::Connection& db, store::Connection*) -> Result<std::filesystem::path> {
        QM_TRY(store::ensure_blobs_dir(db));
        return store::content_temp_path(db, file_id);
      }));
  ::unlink(temp.c_str());
  return temp;
}

Result<std::uint64_t> AppBackend::download_to(std::string_view file_id, std::ofstream& out,
                                              DownloadProgress* progress) {
  BlobExtractor blob(out, progress);
  net::Headers headers{{"Content-Type", "application/json"}, {"X-Quillmere-Client", "desktop"}};
  auto status = net::stream_get(
      h_.http, fmt::format("{}/api/files/{}", h_.http.base_url(), sync::path_segment(file_id)),
      headers, [&](std::span<const std::uint8_t> piece) { return blob.add(piece); });
  if (!status) {
    auto e = std::move(status.error());
    if (e.outer() == "bad base64") return fail("bad base64");
    if (e.outer() == "download cancelled") return fail(std::move(e));
    return fail("offline \u2014 file content not on this device yet");
  }
  if (*status < 200 || *status > 299)
    return fail(fmt::format("file content not on this device yet (server answered {})", *status));
  auto length = QM_TRY(blob.finish());
  out.close();
  if (!out) return fail(base::Error::io(errno, "write the downloaded content"));
  return length;
}

Result<void> AppBackend::keep_download(std::string_view file_id, const std::filesystem::path& temp,
                                       std::uint64_t length) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    if (length > store::CONTENT_INLINE_MAX) return store::commit_content_file(db, file_id, temp);
    std::ifstream in(temp, std::ios::binary);
    std::vector<std::uint8_t> cipher(length);
    if (!in.read(reinterpret_cast<char*>(cipher.data()),
                 static_cast<std::streamsize>(cipher.size())))
      return fail("file content not kept");
    return store::set_file_content(db, file_id, cipher);
  });
}

// Downloads the file's ciphertext into the store: streamed to the content's temporary file,
// then kept inline or as the content file by its length.
Result<void> AppBackend::download_content(std::string_view file_id) {
  auto temp = QM_TRY(download_temp_path(file_id));
  Unlink cleanup{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(base::Error::io(errno, "open the download's file"));
  auto length = QM_TRY(download_to(file_id, out, nullptr));
  return keep_download(file_id, temp, length);
}

Result<std::optional<store::StoredContent>> AppBackend::kept_content(std::string_view file_id) {
  return with_store(
      [&](store::Connection& db, store::Connection*) { return store::file_content(db, file_id); });
}

namespace {

// A copy of the held key's decryption keys (the user's and the opened share keys'), so that a
// decryption that waits for the network or for a slow sink does not hold the key holder's lock
// meanwhile. Its secrets are wiped when it goes.
struct KeyCopy {
  std::vector<std::vector<crypto::DecryptionKey>> keys;
  std::vector<base::SecretBytes> material;

  explicit KeyCopy(const crypto::UnlockedKey& held) {
    const auto sources = crypto::decryption_key_list(held);
    keys.reserve(sources.size());
    material.reserve(sources.size());
    for (const auto& s : sources) {
      keys.push_back(*s.keys);
      material.push_back(*s.material);
    }
  }
  crypto::DecryptionKeyList list() const {
    crypto::DecryptionKeyList out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({&keys[i], &material[i]});
    return out;
  }
};

}  // namespace

// A file of plaintext no one else can reach: unnamed in the store's folder (gone with its
// descriptor, also when the process is killed), or, where the file system has no unnamed
// files, named privately and removed at once.
Result<base::Fd> AppBackend::private_file() {
  auto dir = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::ensure_blobs_dir(db);
  }));
  base::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string pattern = (dir / "plain.XXXXXX").string();
  fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return fail(base::Error::io(errno, "make a private file for the plaintext"));
  ::unlink(pattern.c_str());
  return fd;
}

// The whole message is decrypted into a private file before anything is handed on: content
// that fails its integrity check (a bit flipped anywhere, cut short) reaches no sink, however
// early in the file the change lies.
Result<AppBackend::Verified> AppBackend::decrypt_verified(std::istream& in) {
  Verified plain;
  plain.fd = QM_TRY(private_file());
  auto file_sink = base::fd_sink(plain.fd.get());
  base::SinkBuffer out_buffer(file_sink, 1048576);
  std::ostream out(&out_buffer);
  std::optional<KeyCopy> keys;
  {
    auto g = h_.crypto.lock();
    if (!g.get()) return fail("locked");
    keys.emplace(*g.get());
  }
  auto opened = crypto::decrypt_to_stream(keys->list(), in, out, {});
  out.flush();
  if (out_buffer.error()) return fail(std::move(*out_buffer.error()));
  if (!opened) return fail(std::move(opened.error()));
  plain.size = out_buffer.handed();
  return plain;
}

// The verified plaintext goes on in pieces of 1 MiB, read back from its private file.
Result<std::uint64_t> AppBackend::hand_on(const Verified& plain, const ContentSink& sink) {
  std::vector<std::uint8_t> piece(1048576);
  struct Wipe {
    std::vector<std::uint8_t>& b;
    ~Wipe() { base::secure_wipe(b.data(), b.size()); }
  } wipe{piece};
  std::uint64_t at = 0;
  while (at < plain.size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), plain.size - at));
    const ssize_t n = ::pread(plain.fd.get(), piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(base::Error::io(n < 0 ? errno : EIO, "read the decrypted content"));
    QM_TRY(sink(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n))));
    at += static_cast<std::uint64_t>(n);
  }
  return at;
}

Result<std::uint64_t> AppBackend::decrypt_into(std::istream& in, const ContentSink& sink) {
  auto plain = QM_TRY(decrypt_verified(in));
  return hand_on(plain, sink);
}

Result<std::uint64_t> AppBackend::stream_content(std::string_view file_id,
                                                 const ContentSink& sink) {
  auto found = QM_TRY(kept_content(file_id));
  if (!found) {
    if (file_id.starts_with("local:")) return fail("file content not on this device");
    std::unique_lock dl(download_lock_);
    found = QM_TRY(kept_content(file_id));
    if (!found) {
      auto plain = follow_download(file_id);
      dl.unlock();
      if (!plain) return fail(std::move(plain.error()));
      return hand_on(*plain, sink);
    }
  }
  if (auto* in = std::get_if<store::InlineContent>(&*found)) {
    std::string view(reinterpret_cast<const char*>(in->bytes.data()), in->bytes.size());
    std::istringstream stream(std::move(view));
    return decrypt_into(stream, sink);
  }
  std::ifstream stream;
  std::vector<char> read_buffer(262144);
  stream.rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
  stream.open(std::get<store::FileContent>(*found).path, std::ios::binary);
  if (!stream) return fail("file content not kept");
  return decrypt_into(stream, sink);
}

// The download runs on its own thread into the temporary file while this one decrypts what has
// arrived into a private file; the ciphertext is kept in the store only once the download is
// complete and the whole of it passed the integrity check. A ciphertext that fails it goes
// with its temporary file: it is never kept to be read again.
Result<AppBackend::Verified> AppBackend::follow_download(std::string_view file_id) {
  auto temp = QM_TRY(download_temp_path(file_id));
  Unlink cleanup{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(base::Error::io(errno, "open the download's file"));
  const base::Fd reader_fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader_fd) return fail(base::Error::io(errno, "open the download's file"));
  const int reader = reader_fd.get();

  // With the key locked nothing can be decrypted yet: the download is kept for later (it is
  // checked when it is decrypted, as any stored content).
  bool locked = false;
  {
    auto g = h_.crypto.lock();
    locked = !g.get();
  }
  if (locked) {
    auto length = QM_TRY(download_to(file_id, out, nullptr));
    QM_TRY(keep_download(file_id, temp, length));
    return fail("locked");
  }
  DownloadProgress progress;
  Result<std::uint64_t> downloaded = fail("download not run");
  std::thread download([&] {
    downloaded = download_to(file_id, out, &progress);
    progress.finish();
  });
  GrowingFile arriving(reader, progress);
  std::istream in(&arriving);
  auto plain = decrypt_verified(in);
  // A message refused before its end needs no more of the download.
  if (!plain) progress.cancel = true;
  download.join();
  if (!downloaded && (plain || downloaded.error().outer() != "download cancelled"))
    return fail(std::move(downloaded.error()));
  if (!plain) return fail(std::move(plain.error()));
  QM_TRY(keep_download(file_id, temp, *downloaded));
  return plain;
}

// The whole plaintext in memory. Content not on this device yet is downloaded and decrypted
// first, and kept in the store only when it decrypted: a ciphertext that fails its check is
// dropped.
Result<WipedBytes> AppBackend::fetch_content(std::string_view file_id) {
  auto decrypt = [&](const store::StoredContent& found) -> Result<WipedBytes> {
    auto g = h_.crypto.lock();
    if (!g.get()) return fail("locked");
    Result<base::Bytes> plain = std::visit(
        [&](auto& c) -> Result<base::Bytes> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, store::InlineContent>) {
            return crypto::decrypt_bytes(*g.get(), c.bytes);
          } else {
            std::ifstream in(c.path, std::ios::binary);
            if (!in) return fail("file content not kept");
            return crypto::decrypt_reader(*g.get(), in);
          }
        },
        found);
    if (!plain) return fail(std::move(plain.error()));
    WipedBytes out(plain->begin(), plain->end());
    base::secure_wipe(plain->data(), plain->size());
    return out;
  };
  auto found = QM_TRY(kept_content(file_id));
  if (found) return decrypt(*found);
  if (file_id.starts_with("local:")) return fail("file content not on this device");
  std::lock_guard dl(download_lock_);
  found = QM_TRY(kept_content(file_id));
  if (found) return decrypt(*found);
  auto temp = QM_TRY(download_temp_path(file_id));
  Unlink cleanup{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(base::Error::io(errno, "open the download's file"));
  auto length = QM_TRY(download_to(file_id, out, nullptr));
  auto plain = QM_TRY(decrypt(store::FileContent{temp}));
  QM_TRY(keep_download(file_id, temp, length));
  return plain;
}

}  // namespace quillmere::drive::backend
