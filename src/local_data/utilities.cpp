// The hand-over slots and the desktop utilities.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/random.hpp"
#include "local_data/chosen_paths.hpp"
#include "local_data/files.hpp"
#include "local_data/local_data.hpp"

namespace quillmere::local_data {

namespace {

// Folds the random bytes into one integer, first byte highest: 0x12 followed by 0x34 gives 0x1234
// after two rounds.
std::size_t random_seed() {
  std::uint8_t b[sizeof(std::size_t)];
  base::random_fill(b);
  std::size_t s = 0;
  for (std::uint8_t x : b) s = (s << 8) | x;
  return s;
}

// The result is a view of the caller's characters, so the string behind it must outlive it;
// all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Creates the file or empties it, then writes the bytes; a missing folder is not created.
Result<void> write_chosen(std::string_view path, std::string_view bytes) {
  // The check has to come before the open, since O_TRUNC empties an existing file at once. The
  // path it returns is the one opened.
  fs::path target = QM_TRY(chosen_paths().check(Access::Write, path));
  base::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::io(errno));
  // Closing counts as part of the write, because the system may report a failed write only then.
  if (!base::write_all(fd.get(), bytes) || !fd.close()) return fail(Error::io(errno));
  return {};
}

}  // namespace

HandoffState::HandoffState() : map_(0, SeededHash{random_seed()}) {}

// A second value under the same key replaces one that was not yet taken.
void HandoffState::put(std::string key, std::string json) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(std::move(key), std::move(json));
}

// Lookup, move and erase happen under one lock, so of two concurrent takers of a key only one gets
// the value and the other gets nothing.
std::optional<std::string> HandoffState::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  std::string out = std::move(it->second);
  map_.erase(it);
  return out;
}

void handoff_set(HandoffState& state, std::string key, std::string json) {
  state.put(std::move(key), std::move(json));
}

std::optional<std::string> handoff_take(HandoffState& state, const std::string& key) {
  return state.take(key);
}

std::string device_name() {
  std::string name;
  if (const char* env = std::getenv("COMPUTERNAME")) {
    name = env;
  } else {
    // gethostname is told of one byte less than the buffer has, so the zeroed last byte ends the
    // name even when it is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) name = host;
  }
  std::string_view trimmed = trim(name);
  // A COMPUTERNAME that is set but blank also ends here; the host name is not asked for in that
  // case.
  if (trimmed.empty()) return "A computer (Linux)";
  return std::string(trimmed) + " (Linux)";
}

Result<void> write_file(std::string_view path, std::string_view contents_b64) {
  // Decoding comes first, so bad base64 fails before the target is opened and emptied.
  base::Bytes bytes = QM_TRY(base::base64_decode(contents_b64));
  return write_chosen(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> write_text_file(std::string_view path, std::string_view contents) {
  return write_chosen(path, contents);
}

Result<std::string> read_text_file(std::string_view path) {
  fs::path source = QM_TRY(chosen_paths().check(Access::Read, path));
  return read_utf8_file(source);
}

Result<void> diag_log(AppHandle& app, std::string_view line) {
  fs::path dir = QM_TRY(app.app_log_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  fs::path file = dir / "chat-timing.log";
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::io(errno));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The entry is built whole and handed over in one appending write, so that lines from several
  // writers do not mix. A clock before 1970 is logged as 0.
  std::string entry = std::to_string(ms < 0 ? 0 : ms);
  entry += ' ';
  entry += line;
  entry += '\n';
  if (::write(fd.get(), entry.data(), entry.size()) < 0) return fail(Error::io(errno));
  return {};
}

}  // namespace quillmere::local_data
