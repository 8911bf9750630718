// The per-user registry of sync roots: one JSON file in the application data folder, named
// after the user, replaced whole (write to a temporary file, then rename) under a lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/cloudfiles/cloudfiles.hpp"
#include "records/json.hpp"

namespace quillmere::platform::cloudfiles {
namespace {

namespace fs = std::filesystem;
using records::Value;

// Puts a path into the one spelling that registering and looking up both compare as plain text.
// The part that exists has its symlinks resolved, and on an error the path is only normalised as
// text. Trailing slashes go, so "/home/u/Drive/" and "/home/u/Drive" match, but the size test
// leaves "/" whole.
std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p), ec);
  std::string s = (ec ? fs::absolute(p).lexically_normal() : c).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Holds an exclusive lock on the registry's lock file for the scope.
struct RegistryLock {
  base::Fd fd;
  // The lock sits on a file beside the registry because saving renames a new file over the
  // registry, and a lock on the replaced file would no longer keep others out. Each construction
  // opens the file anew, so taking a second one while the first is held on the same thread would
  // wait for ever.
  explicit RegistryLock(const fs::path& registry) {
    std::error_code ec;
    fs::create_directories(registry.parent_path(), ec);
    fd.reset(::open((registry.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd) ::flock(fd.get(), LOCK_EX);
  }
};

Result<std::vector<SyncRootInfo>> load(const fs::path& registry) {
  std::ifstream in(registry, std::ios::binary);
  // A registry that cannot be opened reads as an empty list, so the first registration needs no
  // set-up step.
  if (!in) return std::vector<SyncRootInfo>{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = records::parse_value(ss.str());
  // Text that does not parse is an error rather than an empty list: the callers then stop before
  // saving, and the file on disk stays as it was.
  if (!parsed) return base::fail(std::move(parsed.error()).context("read the sync-root registry"));
  std::vector<SyncRootInfo> out;
  const Value* roots = parsed->find("roots");
  if (!roots || !roots->array()) return out;
  auto text = [](const Value& v, std::string_view k) {
    const Value* f = v.find(k);
    return f && f->string() ? *f->string() : std::string();
  };
  // Only an unsigned JSON number is taken; a missing field or one of another type gives def.
  auto number = [](const Value& v, std::string_view k, int def) {
    const Value* f = v.find(k);
    if (f)
      if (auto* u = std::get_if<std::uint64_t>(&f->v)) return static_cast<int>(*u);
    return def;
  };
  for (const Value& r : *roots->array()) {
    SyncRootInfo i{.id = text(r, "id"),
                   .path = text(r, "path"),
                   .display_name = text(r, "displayName"),
                   .icon = text(r, "icon"),
                   .provider_id = text(r, "providerId"),
                   .version = text(r, "version"),
                   .hydration_policy = number(r, "hydrationPolicy", 2),
                   .population_policy = number(r, "populationPolicy", 1)};
    // The path is what entries are matched by, so one without a path is dropped here and is gone
    // from the file after the next save.
    if (!i.path.empty()) out.push_back(std::move(i));
  }
  return out;
}

// Writes the keys in alphabetical order. They must stay the same as the names load() asks for,
// since a key it does not find silently becomes an empty text or a default number.
Result<void> save(const fs::path& registry, const std::vector<SyncRootInfo>& roots) {
  std::string out = "{\"roots\":[";
  for (std::size_t n = 0; n < roots.size(); ++n) {
    const auto& r = roots[n];
    if (n) out += ',';
    out += "{\"displayName\":";
    records::write_string(r.display_name, out);
    out += ",\"hydrationPolicy\":";
    records::write_u64(static_cast<std::uint64_t>(r.hydration_policy), out);
    out += ",\"icon\":";
    records::write_string(r.icon, out);
    out += ",\"id\":";
    records::write_string(r.id, out);
    out += ",\"path\":";
    records::write_string(r.path, out);
    out += ",\"populationPolicy\":";
    records::write_u64(static_cast<std::uint64_t>(r.population_policy), out);
    out += ",\"providerId\":";
    records::write_string(r.provider_id, out);
    out += ",\"version\":";
    records::write_string(r.version, out);
    out += '}';
  }
  out += "]}\n";
  auto written = base::write_file_atomic(registry, out, 0600);
  if (!written) return base::fail(std::move(written.error()).context("write the sync-root registry"));
  return {};
}

}  // namespace

std::string user_id_text() { return "uid-" + std::to_string(::getuid()); }

// Takes the lock without waiting and hands it to the caller inside the FolderLock. The lock file
// lives beside the registry, not in the folder being locked.
Result<FolderLock> lock_folder(const std::filesystem::path& registry, const std::filesystem::path& folder) {
  // Named after the folder's absolute path, taken without asking the folder itself (a mount
  // left over it may not answer).
  std::string text = fs::absolute(folder).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::error_code ec;
  fs::create_directories(registry.parent_path(), ec);
  // The hash is padded to 16 hex digits, so a value of 0x1a gives "drive-000000000000001a.lock".
  fs::path file = registry.parent_path() / fmt::format("drive-{:016x}.lock", h);
  base::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::Error::io(errno, "open the drive folder's lock " + file.string()));
  // With LOCK_NB a folder already locked through another descriptor fails at once with EWOULDBLOCK
  // instead of blocking the caller.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because building the message may change it.
    int e = errno;
    return base::fail(base::Error::io(e == EWOULDBLOCK ? EWOULDBLOCK : e, "lock the drive folder " + text));
  }
  return FolderLock(std::move(fd));
}

// For user 1000 the name is "sync-roots-uid-1000.json".
std::filesystem::path registry_file(const std::filesystem::path& app_data_dir) {
  return app_data_dir / ("sync-roots-" + user_id_text() + ".json");
}

// The lock is held from load to save, so two programs registering at once cannot overwrite each
// other's entry. An entry with the same canonical path is replaced and moves to the end of the
// list; the id is not compared.
Result<void> register_sync_root(const std::filesystem::path& registry, const SyncRootInfo& info) {
  RegistryLock lock(registry);
  auto roots = load(registry);
  if (!roots) return base::fail(std::move(roots.error()));
  SyncRootInfo entry = info;
  entry.path = canonical_text(info.path);
  std::erase_if(*roots, [&](const SyncRootInfo& r) { return r.path == entry.path; });
  roots->push_back(std::move(entry));
  return save(registry, *roots);
}

// Answers the id stored for the folder. A folder that is not registered is a failure, not an empty
// id.
Result<std::string> sync_root_of_folder(const std::filesystem::path& registry,
                                        const std::filesystem::path& folder) {
  RegistryLock lock(registry);
  auto roots = load(registry);
  if (!roots) return base::fail(std::move(roots.error()));
  std::string want = canonical_text(folder);
  for (const auto& r : *roots)
    if (r.path == want) return r.id;
  return base::fail("the folder is not a sync root");
}

Result<void> unregister_sync_root(const std::filesystem::path& registry, std::string_view id) {
  RegistryLock lock(registry);
  auto roots = load(registry);
  if (!roots) return base::fail(std::move(roots.error()));
  std::size_t before = roots->size();
  std::erase_if(*roots, [&](const SyncRootInfo& r) { return r.id == id; });
  // An unknown id counts as success, and the file is not rewritten.
  if (roots->size() == before) return {};
  return save(registry, *roots);
}

}  // namespace quillmere::platform::cloudfiles
