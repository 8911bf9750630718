// Content that crosses the store's edge: a chosen file encrypted into the store, content fetched
// from the service, and stored content decrypted to a chosen path. Large content streams through
// small buffers; every file written goes through a private temporary name that is removed on any
// failure and renamed into place only when whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <variant>

#include "base/fd.hpp"
#include "base/sink_buffer.hpp"
#include "crypto/commands.hpp"
#include "crypto/crypto.hpp"
#include "local_data/chosen_paths.hpp"
#include "local_data/file_data.hpp"
#include "net/request.hpp"
#include "records/record.hpp"
#include "records/service.hpp"
#include "store/content.hpp"
#include "store/files.hpp"

namespace quillmere::local_data {
namespace {

namespace fs = std::filesystem;
using store::Connection;

constexpr std::size_t kStreamBuffer = 64 * 1024;

// A private temporary file that is removed unless it was kept.
struct TempFile {
  fs::path path;
  base::Fd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
  // Flushes to disk and closes; the system's error on failure.
  Result<void> finish() {
    int rc = ::fsync(fd.get());
    int err = rc != 0 ? errno : 0;
    if (!fd.close() && err == 0) err = errno;
    if (err != 0) return fail(Error::io(err));
    return {};
  }
};

// A fresh private file named like `pattern` with "XXXXXX" before `suffix_len` trailing bytes.
Result<void> make_unique(TempFile& t, std::string pattern, int suffix_len) {
  int fd = ::mkostemps(pattern.data(), suffix_len, O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  t.path = pattern;
  t.fd.reset(fd);
  return {};
}

// Streams the chosen file's encryption into a private file of the content directory.
Result<void> encrypt_to(const fs::path& source_path, const std::vector<std::string>& recipients,
                        TempFile& out) {
  std::ifstream source;
  std::array<char, kStreamBuffer> in_buf{};
  source.rdbuf()->pubsetbuf(in_buf.data(), in_buf.size());
  source.open(source_path, std::ios::binary);
  if (!source) return fail(Error::io(errno ? errno : ENOENT));
  auto sink = base::fd_sink(out.fd.get());
  base::SinkBuffer writer(sink, kStreamBuffer);
  std::ostream destination(&writer);
  auto r = crypto::encrypt_file(source, recipients, destination);
  if (writer.error()) return fail(*writer.error());
  if (!r) return fail(std::move(r.error()));
  if (source.bad()) return fail(Error::io(EIO));
  return out.finish();
}

bool valid_file_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// One path segment: unreserved characters stay, every other byte is percent-encoded.
std::string escape_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::uint64_t> store_encrypt_insert_upload(StoreState& store, const EncryptInsert& in,
                                                  std::string_view path) {
  fs::path source = QM_TRY(chosen_paths().check(Access::Read, path));
  // The file is looked at first: its own faults are answered whether or not a store is open.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(Error::io(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxChosenFile) return fail("file too large");
  auto isize = static_cast<std::int64_t>(size);

  if (size <= store::CONTENT_INLINE_MAX) {
    std::ifstream f(source, std::ios::binary);
    if (!f) return fail(Error::io(errno ? errno : ENOENT));
    base::Bytes plain(size);
    f.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(f.gcount()) != size) return fail(Error::io(EIO));
    base::Bytes cipher;
    if (plain.empty()) {
      // An empty file goes through the stream form, which takes empty input.
      std::istringstream none;
      std::ostringstream out;
      QM_TRY(crypto::encrypt_file(none, in.recipients, out));
      std::string s = std::move(out).str();
      cipher.assign(s.begin(), s.end());
    } else {
      cipher = QM_TRY(crypto::encrypt_bytes(plain, in.recipients));
    }
    return store.with_open([&](Connection& db) -> Result<std::uint64_t> {
      QM_TRY(store::upsert_local_file_row(db, in.id, in.parent_id, in.headers_blob, isize,
                                          in.created_at));
      QM_TRY(store::set_file_content(db, in.id, cipher));
      return size;
    });
  }

  // Streamed: the store is held only to find the content directory and, later, to commit. The
  // temporary file has a name of its own, so two encryptions for one id never share it.
  fs::path stem_tmp = QM_TRY(store.with_open(
      [&](Connection& db) { return store::content_temp_path(db, in.id); }));
  TempFile tmp;
  std::string pattern = stem_tmp.string();
  pattern.insert(pattern.size() - 4, ".XXXXXX");
  QM_TRY(make_unique(tmp, pattern, 4));
  QM_TRY(encrypt_to(source, in.recipients, tmp));
  return store.with_open([&](Connection& db) -> Result<std::uint64_t> {
    QM_TRY(store::upsert_local_file(db, in.id, in.parent_id, in.headers_blob, isize,
                                    in.created_at, tmp.path));
    tmp.keep = true;  // moved into place under the content file's name
    return size;
  });
}

Result<void> store_fetch_file_content(StoreState& store, net::HttpClient& net,
                                      std::string_view id) {
  if (!valid_file_id(id)) return fail(std::string(kInvalidFileId));
  net::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/api/files/{}", net.base_url(), escape_segment(id));
  req.headers.emplace_back("X-Quillmere-Client", "desktop");
  auto res = QM_TRY(net::send_api_request(net, req, std::nullopt));
  if (res.status < 200 || res.status > 299) {
    return fail(fmt::format("file content: HTTP {}", res.status));
  }
  auto detail = QM_TRY(records::parse_detail(res.body));
  auto bytes = QM_TRY(crypto::decode_base64(detail.ciphertextBlob));
  detail.ciphertextBlob = {};
  return store.with_open([&](Connection& db) { return store::set_file_content(db, id, bytes); });
}

Result<void> store_file_decrypt_to_path(StoreState& store, crypto::CryptoState& crypto,
                                        std::string_view id, std::string_view path) {
  fs::path target = QM_TRY(chosen_paths().check(Access::Write, path));
  auto content = QM_TRY(stored_content(store, id));

  auto guard = crypto.lock();
  crypto::UnlockedKey* key = guard.get();
  if (!key) return fail("locked");

  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") name = "copy";
  // Noted in the store while it exists, so that a kill before the rename does not leave it
  // (the note goes after the file).
  struct Forget {
    StoreState& store;
    fs::path path;
    ~Forget() {
      if (path.empty()) return;
      (void)store.with_open([&](Connection& db) { return store::forget_temporary(db, path); });
    }
  } forget{store, {}};
  TempFile tmp;
  QM_TRY(make_unique(tmp, (target.parent_path() / (name + ".XXXXXX.partial")).string(), 8));
  forget.path = tmp.path;
  (void)store.with_open([&](Connection& db) { return store::note_temporary(db, forget.path); });
  auto sink = base::fd_sink(tmp.fd.get());
  base::SinkBuffer writer(sink, kStreamBuffer);
  std::ostream destination(&writer);
  if (auto* inl = std::get_if<store::InlineContent>(&content)) {
    std::string view(reinterpret_cast<const char*>(inl->bytes.data()), inl->bytes.size());
    std::istringstream source(std::move(view));
    QM_TRY(crypto::decrypt_to_stream(crypto::decryption_key_list(*key), source, destination, {}));
  } else {
    const auto& cpath = std::get<store::FileContent>(content).path;
    std::ifstream source;
    std::array<char, kStreamBuffer> in_buf{};
    source.rdbuf()->pubsetbuf(in_buf.data(), in_buf.size());
    source.open(cpath, std::ios::binary);
    if (!source) return fail(fmt::format("open {}: {}", cpath.string(), Error::io(errno ? errno : ENOENT).outer()));
    auto r = crypto::decrypt_to_stream(crypto::decryption_key_list(*key), source, destination, {});
    if (writer.error()) return fail(*writer.error());
    if (!r) return fail(std::move(r.error()));
  }
  if (writer.error()) return fail(*writer.error());
  // Only now, with all of it decrypted and checked, is the file anyone's but ours: an existing
  // target keeps its permissions, a new one is private to the user.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(tmp.fd.get(), old.st_mode & 07777);
  }
  QM_TRY(tmp.finish());
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) return fail(Error::io(errno));
  tmp.keep = true;
  return {};
}

}  // namespace quillmere::local_data
