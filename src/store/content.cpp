#include "store/content.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"

namespace quillmere::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEscapedStem = 200;

// kv keys "{prefix}{path}" with the value "{device}:{inode}" of a noted temporary.
constexpr std::string_view kTemporaryPrefix = "temporary_file:";

// When this process began (near enough: when the store's code was loaded).
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

std::string file_identity(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

// A regular file (not followed through a link) last written before this process started.
bool stale_regular_file(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  return !ec && written < kProcessStart;
}

Error io_error(int err, std::string context) { return Error::io(err).context(std::move(context)); }

// Creates `path` afresh (any old file of that name is unlinked first, so a hard link left there
// is never written through), private to the user, and opens it for writing. -1 and errno on
// failure.
int create_fresh(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes `data` as the whole new content of `path` and flushes it to disk. 0 or an errno value.
int write_fresh_file(const fs::path& path, std::span<const std::uint8_t> data) {
  base::Fd fd(create_fresh(path));
  if (fd.get() < 0) return errno;
  if (!base::write_all(fd.get(), data) || ::fsync(fd.get()) != 0 || !fd.close()) {
    int err = errno;
    ::unlink(path.c_str());
    return err;
  }
  return 0;
}

// Flushes a file (or a directory) to disk. 0 or an errno value.
int sync_path(const fs::path& path, bool directory) {
  base::Fd fd(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Copies src to a fresh dst byte for byte and flushes it. 0 or an errno value.
int copy_file_bytes(const fs::path& src, const fs::path& dst) {
  base::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  base::Fd out(create_fresh(dst));
  if (out.get() < 0) return errno;
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(dst.c_str());
      return err;
    }
    if (r == 0) break;
    if (!base::write_all(out.get(), buf, static_cast<std::size_t>(r))) {
      int err = errno;
      ::unlink(dst.c_str());
      return err;
    }
  }
  if (::fsync(out.get()) != 0 || !out.close()) {
    int err = errno;
    ::unlink(dst.c_str());
    return err;
  }
  return 0;
}

std::string sha256_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    QM_PANIC("SHA-256 digest failed");
  }
  return base::hex_encode(std::span<const std::uint8_t>(md, len));
}

}  // namespace

std::string content_file_stem(std::string_view file_id) {
  if (file_id.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(file_id.size());
  for (char ch : file_id) {
    auto c = static_cast<unsigned char>(ch);
    // Upper-case letters are escaped too, so two stems never differ only in letter case and
    // stay distinct on a file system that folds case.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += ch;
    } else if (c == ':') {
      out += '_';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (out.size() > kMaxEscapedStem) return "~" + sha256_hex(file_id);
  return out;
}

bool is_bare_content_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<fs::path> blobs_dir(Connection& db) {
  std::string file = db.filename();
  if (file.empty()) return fail("store has no path (in-memory)");
  fs::path p(file);
  p.replace_extension("blobs");
  return p;
}

Result<fs::path> ensure_blobs_dir(Connection& db) {
  fs::path dir = QM_TRY(blobs_dir(db));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(io_error(ec.value(), fmt::format("create {}", dir.string())));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(io_error(err == EEXIST ? ENOTDIR : err, fmt::format("create {}", dir.string())));
    }
  }
  return dir;
}

Result<fs::path> content_temp_path(Connection& db, std::string_view file_id) {
  fs::path dir = QM_TRY(ensure_blobs_dir(db));
  return dir / (content_file_stem(file_id) + ".tmp");
}

Result<void> note_temporary(Connection& db, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_error(errno, "stat " + path.string()));
  QM_TRY(db.execute("INSERT INTO kv(key,value) VALUES(?1,?2)"
                    " ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                    std::string(kTemporaryPrefix) + path.string(), file_identity(st)));
  return {};
}

Result<void> forget_temporary(Connection& db, const fs::path& path) {
  QM_TRY(db.execute("DELETE FROM kv WHERE key=?1", std::string(kTemporaryPrefix) + path.string()));
  return {};
}

Result<std::size_t> sweep_stale_temporaries(Connection& db) {
  std::size_t removed = 0;
  struct stat st {};
  fs::path dir = QM_TRY(blobs_dir(db));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".tmp" && stale_regular_file(p, st) && ::unlink(p.c_str()) == 0)
      ++removed;
  }

  std::string end_key(kTemporaryPrefix);
  end_key.back() += 1;
  auto noted = QM_TRY(db.query_all(
      "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2",
      [](Statement& s) -> Result<std::pair<std::string, std::string>> {
        return std::pair{QM_TRY(s.text(0)), QM_TRY(s.text(1))};
      },
      std::string(kTemporaryPrefix), end_key));
  for (const auto& [key, identity] : noted) {
    fs::path p = key.substr(kTemporaryPrefix.size());
    if (::lstat(p.c_str(), &st) == 0 && file_identity(st) == identity) {
      if (!stale_regular_file(p, st)) continue;  // still being written by this process
      if (::unlink(p.c_str()) == 0) ++removed;
    }
    QM_TRY(db.execute("DELETE FROM kv WHERE key=?1", key));
  }
  return removed;
}

Result<std::optional<std::string>> file_content_path(Connection& db, std::string_view file_id) {
  auto row = QM_TRY(db.query_optional(
      "SELECT content_path FROM files WHERE id=?1", [](Statement& s) { return s.opt_text(0); },
      file_id));
  if (!row) return std::nullopt;
  return *row;
}

Result<void> detail::unlink_content_name(Connection& db, const fs::path& dir,
                                         const std::string& name, std::string_view except_id) {
  // A name that could reach outside the directory is never acted on.
  if (!is_bare_content_name(name)) return {};
  // Stores written before stems were distinct may have two rows naming one file: keep it for
  // the other row.
  auto shared = QM_TRY(db.query_optional(
      "SELECT 1 FROM files WHERE content_path=?1 AND id<>?2 LIMIT 1",
      [](Statement& s) { return s.int64(0); }, name, except_id));
  if (shared) return {};
  fs::path full = dir / name;
  if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    return fail(io_error(
        err, fmt::format("remove content file {}: {}", full.string(), std::strerror(err))));
  }
  return {};
}

Result<void> commit_content_file(Connection& db, std::string_view file_id,
                                 const fs::path& temp_path) {
  struct stat st {};
  if (::stat(temp_path.c_str(), &st) != 0) {
    return fail(io_error(errno, fmt::format("stat {}", temp_path.string())));
  }
  auto len = static_cast<std::int64_t>(st.st_size);
  std::string name = content_file_stem(file_id) + ".pgp";
  fs::path dir = QM_TRY(ensure_blobs_dir(db));
  fs::path final_path = dir / name;
  auto previous = QM_TRY(file_content_path(db, file_id));

  // The bytes reach the disk before the name does, and the name before the row.
  if (int err = sync_path(temp_path, false); err != 0) {
    return fail(io_error(err, fmt::format("move {} into place", temp_path.string())));
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return fail(io_error(errno, fmt::format("move {} into place", temp_path.string())));
  }
  // When the temporary name was already a link to the final file, rename leaves both names.
  std::error_code ec1, ec2;
  if (fs::weakly_canonical(temp_path, ec1) != fs::weakly_canonical(final_path, ec2)) {
    (void)::unlink(temp_path.c_str());
  }
  if (int err = sync_path(dir, true); err != 0) {
    return fail(io_error(err, fmt::format("move {} into place", temp_path.string())));
  }
  QM_TRY(db.execute(
      "UPDATE files SET content_ciphertext=NULL, content_path=?2, content_len=?3 WHERE id=?1",
      file_id, name, len));
  // Only once the row names the new file is an older, differently named one let go.
  if (previous && *previous != name) {
    (void)detail::unlink_content_name(db, dir, *previous, file_id);
  }
  return {};
}

Result<void> set_file_content(Connection& db, std::string_view file_id,
                              std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > CONTENT_INLINE_MAX) {
    fs::path temp = QM_TRY(content_temp_path(db, file_id));
    if (int err = write_fresh_file(temp, ciphertext); err != 0) {
      return fail(io_error(err, fmt::format("write {}", temp.string())));
    }
    return commit_content_file(db, file_id, temp);
  }
  // The row takes the new content first; the old content file is let go only once no row
  // names it, so a failed update or a crash in between never leaves the file without content.
  auto previous = QM_TRY(file_content_path(db, file_id));
  QM_TRY(db.execute(
      "UPDATE files SET content_ciphertext=?2, content_path=NULL, content_len=NULL WHERE id=?1",
      file_id, ciphertext));
  if (previous) {
    if (auto dir = blobs_dir(db)) (void)detail::unlink_content_name(db, *dir, *previous, file_id);
  }
  return {};
}

Result<std::optional<StoredContent>> file_content(Connection& db, std::string_view file_id) {
  struct Row {
    std::optional<Bytes> inline_bytes;
    std::optional<std::string> path;
  };
  auto row = QM_TRY(db.query_optional(
      "SELECT content_ciphertext, content_path FROM files WHERE id=?1",
      [](Statement& s) -> Result<Row> {
        return Row{QM_TRY(s.opt_blob(0)), QM_TRY(s.opt_text(1))};
      },
      file_id));
  if (!row) return std::nullopt;
  if (row->inline_bytes) return StoredContent{InlineContent{std::move(*row->inline_bytes)}};
  if (!row->path) return std::nullopt;
  if (is_bare_content_name(*row->path)) {
    fs::path full = QM_TRY(blobs_dir(db)) / *row->path;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return StoredContent{FileContent{std::move(full)}};
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // The file may still be there (a permission or device error): keep the row's name.
      return fail(io_error(errno, fmt::format("stat {}", full.string())));
    }
  }
  // The content file is gone (or the row named something that is not one): forget it, so the
  // content is fetched or supplied again.
  QM_TRY(db.execute("UPDATE files SET content_path=NULL, content_len=NULL WHERE id=?1", file_id));
  return std::nullopt;
}

Result<std::optional<Bytes>> read_file_content(Connection& db, std::string_view file_id) {
  auto content = QM_TRY(file_content(db, file_id));
  if (!content) return std::nullopt;
  if (auto* in = std::get_if<InlineContent>(&*content)) return std::move(in->bytes);
  const fs::path& path = std::get<FileContent>(*content).path;
  auto read_error = [&](int err) {
    return fail(io_error(err, fmt::format("read content file {}", path.string())));
  };
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  // Read straight into a buffer of the file's size; a file that grew meanwhile is read on.
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + (1 << 16));
    ssize_t r = ::read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<void> copy_file_content(Connection& db, std::string_view src_id, std::string_view dst_id) {
  if (src_id == dst_id) return {};
  auto content = QM_TRY(file_content(db, src_id));
  if (!content) return {};
  if (auto* in = std::get_if<InlineContent>(&*content)) {
    return set_file_content(db, dst_id, in->bytes);
  }
  const fs::path& src = std::get<FileContent>(*content).path;
  fs::path temp = QM_TRY(content_temp_path(db, dst_id));
  ::unlink(temp.c_str());
  // One copy of the bytes on disk, shared by both names. Content is only ever replaced by a
  // rename onto a name, so neither file can change the other's bytes afterwards.
  if (::link(src.c_str(), temp.c_str()) != 0) {
    if (int err = copy_file_bytes(src, temp); err != 0) {
      return fail(io_error(err, fmt::format("copy {}", src.string())));
    }
  }
  return commit_content_file(db, dst_id, temp);
}

Result<void> remove_content_file(Connection& db, std::string_view file_id) {
  auto path = QM_TRY(file_content_path(db, file_id));
  if (!path) return {};
  fs::path dir = QM_TRY(blobs_dir(db));
  return detail::unlink_content_name(db, dir, *path, file_id);
}

}  // namespace quillmere::store
