/*
 * Builds the paths of one user's files and provides the reads, writes and removals done on them.
 * The builders that take an AppHandle go through app_dir, so asking for such a path also creates
 * the data directory if needed; the user's name enters only through user_key. The database's
 * companions are derived from its path alone, without touching the disk. System failures come back
 * as errors carrying errno, apart from file_exists, which answers false.
 */
#include "local_data/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/helpers.hpp"
#include "base/random.hpp"
#include "records/json.hpp"

namespace quillmere::local_data {

// Two hexadecimal digits per byte keep "/" and "." out of the file names and give different user
// names different files.
std::string user_key(std::string_view username) { return base::hex_encode(username); }

Result<fs::path> app_dir(commands::AppHandle& app) {
  fs::path dir = QM_TRY(app.app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Private to the user, whatever made it.
  auto st = fs::status(dir, ec);
  if (!ec && (st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

Result<UserPaths> user_paths(commands::AppHandle& app, std::string_view username) {
  fs::path dir = QM_TRY(app_dir(app));
  std::string k = user_key(username);
  return UserPaths{dir / ("quillmere-" + k + ".db"), dir / ("store-" + k + ".key"),
                   dir / ("key-" + k + ".asc")};
}

Result<fs::path> trust_marker_path(commands::AppHandle& app, std::string_view username) {
  return QM_TRY(app_dir(app)) / ("trusted-" + user_key(username));
}

Result<fs::path> spool_path(commands::AppHandle& app, std::string_view username) {
  return QM_TRY(app_dir(app)) / ("spool-" + user_key(username) + ".db");
}

fs::path content_dir(const fs::path& database) {
  fs::path p = database;
  // Only the last extension is replaced: "quillmere-616263.db" becomes "quillmere-616263.blobs".
  // The hexadecimal user key holds no dot that could be taken for one.
  p.replace_extension("blobs");
  return p;
}

fs::path wal_path(const fs::path& database) {
  fs::path p = database;
  // += extends the file name itself, giving "quillmere-616263.db-wal"; the / operator would name a
  // child of the database instead.
  p += "-wal";
  return p;
}

fs::path shm_path(const fs::path& database) {
  fs::path p = database;
  p += "-shm";
  return p;
}

// stat follows links, so a link whose target is gone counts as missing.
bool file_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return base::write_file_atomic(path, bytes, 0600);
}

Result<void> write_private_file(const fs::path& path, std::string_view text) {
  return write_private_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::string> read_whole_file(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 marks the end of the file; a read
    // interrupted by a signal is repeated and loses nothing.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  std::string text = QM_TRY(read_whole_file(path));
  if (!records::valid_utf8(text)) return fail(Error::io(EILSEQ, "stream did not contain valid UTF-8"));
  return text;
}

Result<void> remove_file(const fs::path& path) {
  // unlink removes a link itself and not its target. Accepting ENOENT lets a removal be repeated
  // after a partly finished clean-up.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::io(errno));
  return {};
}

}  // namespace quillmere::local_data
