// The layer's four callbacks, answered from the engine, and the small operations the watcher
// and the reconciliation share with them.
#include <fmt/format.h>

#include "base/secret.hpp"
#include "drive/core/names.hpp"
#include "drive/provider/provider.hpp"

namespace quillmere::drive::provider {
namespace {

// Answers content fetches, folder listings, deletions and renames by translating paths and file
// numbers into engine calls. Listings, deletions and renames arrive by path: the path is split
// below the callback root and its names are looked up one by one from the root inode. A fetch
// instead uses the identity stored in the placeholder, which is the inode. Each callback first
// turns the context's weak engine reference into a strong one, so the engine lives until the call
// returns. A fetch settles the placeholder's size before sending bytes, and reads the content a
// second time if its length still differs.
constexpr std::uint64_t kChunk = 1048576;
constexpr std::uint64_t kRootInode = 1;

std::string optional_number(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The whole content in one buffer, for a file whose content turned out to have another length
// than its entry: the placeholder is given that length, then the bytes.
template <class Refuse>
void fetch_whole(core::Core& engine, const EntryInfo& entry, const cloudfiles::FetchDataRequest& request,
                 cloudfiles::Transfer& transfer, std::uint64_t size, Refuse& refuse) {
  auto handle = engine.content_for(entry.inode, false, false);
  if (!handle) return refuse(fmt::format("couldn't open it: {}", drive_error_name(handle.error())));
  // The largest 32-bit length asks for everything from offset 0 in one read.
  auto content = engine.read_pending(*handle, 0, 0xFFFFFFFFu);
  // The handle is released before the result is checked, so a failed read gives it back too.
  engine.release(*handle);
  if (!content) return refuse(fmt::format("couldn't read it: {}", drive_error_name(content.error())));
  WipedBytes data = std::move(*content);  // wiped when freed
  // The parameter is the length the placeholder has now, which may already differ from the one in
  // the request.
  if (data.size() != size) {
    auto md = metadata_of(entry);
    md.size = data.size();
    if (!transfer.restart_hydration(md, entry.inode)) {
      drive_log(fmt::format("fetch: {} was {} bytes on disk, v{} is {} — update refused", request.path,
                            request.file_size, entry.version, data.size()));
      return refuse("couldn't read it");
    }
    drive_log(fmt::format("fetch: {} was {} bytes on disk, v{} is {} — placeholder updated", request.path,
                          request.file_size, entry.version, data.size()));
  }
  // The loop below sends nothing for an empty buffer, so the fetch is answered with one
  // zero-length transfer.
  if (data.empty()) {
    (void)transfer.transfer_data(0, {});
    return;
  }
  // 2,500,000 bytes go out as two pieces of 1,048,576 and a last one of 402,848.
  for (std::uint64_t off = 0; off < data.size(); off += kChunk) {
    std::uint64_t n = std::min<std::uint64_t>(kChunk, data.size() - off);
    if (!transfer.transfer_data(off, std::span<const std::uint8_t>(data.data() + off, n))) break;
  }
}

}  // namespace

std::optional<std::uint64_t> parent_of(core::Core& engine, const std::vector<std::string>& comps) {
  std::uint64_t at = kRootInode;
  // Stops before the last name, which need not exist. For a/b/c.txt it looks up a, then b, and
  // returns b's inode; for c.txt alone it returns the root inode. Writing the bound as i + 1 keeps
  // an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    auto r = engine.lookup(at, comps[i]);
    if (!r) return std::nullopt;
    at = r->first;
  }
  return at;
}

std::optional<std::vector<std::string>> path_components(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // A shared prefix is not enough: with root /home/u/Drive, the path /home/u/Drive2/x leaves "2/x"
  // and is turned down.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t s = 0;
  while (s <= rest.size()) {
    std::size_t e = rest.find('/', s);
    if (e == std::string_view::npos) e = rest.size();
    // Empty pieces are dropped, so "/a//b/" yields a and b, and the root itself yields an empty
    // list.
    if (e > s) out.emplace_back(rest.substr(s, e - s));
    s = e + 1;
  }
  return out;
}

// Folders get size 0 and no read-only mark, even when the engine calls them not writable.
cloudfiles::Metadata metadata_of(const EntryInfo& e) {
  return cloudfiles::Metadata{.mtime = e.mtime,
                              .size = e.is_folder ? 0 : e.size,
                              .folder = e.is_folder,
                              .read_only = !e.is_folder && !e.writable};
}

std::vector<EntryInfo> keep_windows_names(std::vector<EntryInfo> entries, const std::string& folder) {
  std::vector<EntryInfo> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    // Both the listing callback and the reconciliation pass through here repeatedly, so a name
    // left out is logged once per process.
    if (is_valid_windows_name(e.name))
      kept.push_back(std::move(e));
    else
      log_once(fmt::format("placeholder: {}/{} left out — Windows can't hold that name", folder, e.name));
  }
  return kept;
}

// The inode becomes the placeholder's identity; later fetches and disk walks find the engine's
// entry by it, whatever the file is called by then.
std::vector<cloudfiles::PlaceholderCreate> placeholder_batch(const std::vector<EntryInfo>& entries) {
  std::vector<cloudfiles::PlaceholderCreate> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back({.name = e.name, .metadata = metadata_of(e), .identity = e.inode, .mark_in_sync = true});
  return out;
}

void mark_read_only(const std::string& path, bool read_only) {
  // An item that cannot be looked at is skipped without a log line.
  auto st = cloudfiles::stat_item(path);
  if (!st) return;
  if (auto r = cloudfiles::set_read_only(path, read_only); !r)
    drive_log(fmt::format("read-only mark on {}: {}", path, base::error_text(std::move(r.error()))));
}

void on_fetch_data(const CallbackContext& ctx, const cloudfiles::FetchDataRequest& request,
                   cloudfiles::Transfer& transfer) {
  auto engine = ctx.engine.lock();
  std::optional<std::uint64_t> inode = request.identity;
  std::string reason;
  std::optional<EntryInfo> entry;
  // Ends the fetch with a failure and logs the most basic reason that applies. The engine is asked
  // again here, so an entry that vanished during the fetch is reported as such whatever text the
  // caller passed.
  auto refuse = [&](std::string why) {
    if (!engine) why = "the drive is gone";
    else if (!inode) why = "no file number";
    else if (!engine->entry_info(*inode)) why = "not in Quillmere";
    else if (why.empty()) why = "couldn't read it";
    drive_log(fmt::format("fetch: {} (file {}) refused — {}", request.path, optional_number(inode), why));
    if (!transfer.fail()) drive_log("fetch: refusal not accepted by the file system");
  };
  // The empty text is enough, because the lambda finds the reason itself.
  if (!engine || !inode) return refuse("");
  entry = engine->entry_info(*inode);
  if (!entry) return refuse("");
  // True from 4,294,967,296 bytes up; one byte less still passes.
  if (entry->size >> 32) return refuse(fmt::format("too large ({} bytes)", entry->size));
  // The file's own size is what the engine knows of it; a placeholder that says otherwise is
  // given it before any byte is written.
  std::uint64_t size = request.file_size;
  if (entry->size != size) {
    auto md = metadata_of(*entry);
    if (!transfer.restart_hydration(md, *inode)) {
      drive_log(fmt::format("fetch: {} was {} bytes on disk, v{} is {} — update refused", request.path,
                            request.file_size, entry->version, entry->size));
      return refuse("couldn't read it");
    }
    drive_log(fmt::format("fetch: {} was {} bytes on disk, v{} is {} — placeholder updated", request.path,
                          request.file_size, entry->version, entry->size));
    size = entry->size;
  }
  // The reconciliation compares this recorded version with the engine's to tell whether the file
  // on disk is out of date. Without a record it has just the sizes to go by.
  if (entry->version > 0) engine->set_disk_version(*inode, entry->version);
  // The content goes to the file piece by piece once all of it passed its integrity check, and
  // readers get each range as soon as it is there: no copy of the whole file is held in memory.
  std::uint64_t off = 0;
  bool refused = false, longer = false;
  auto sent = engine->stream_content(*inode, [&](std::span<const std::uint8_t> piece) -> base::Result<void> {
    // Checked before the piece is sent, so nothing is written past the agreed size: with size 10
    // and 8 bytes sent, a piece of 4 stops the stream.
    if (off + piece.size() > size) {
      longer = true;
      return base::fail("longer than its size");
    }
    if (!transfer.transfer_data(off, piece)) {
      refused = true;
      return base::fail("not taken");
    }
    off += piece.size();
    return {};
  });
  if (refused) return;  // the layer ended the fetch; its readers have their answer
  // Stopping the stream for excess length also makes it report an error, but that case belongs to
  // the whole read below.
  if (!sent && !longer) {
    // With no byte sent the failure is logged as one of opening, otherwise as one of reading.
    if (off == 0) return refuse(fmt::format("couldn't open it: {}", drive_error_name(sent.error())));
    return refuse(fmt::format("couldn't read it: {}", drive_error_name(sent.error())));
  }
  // Content that ended early also fails this test and goes on to the whole read.
  if (sent && *sent == size) {
    if (size == 0) (void)transfer.transfer_data(0, {});
    return;
  }
  // The content is not as long as the engine said: it is read whole and the placeholder takes
  // its real length (a second read, from the content now stored here).
  fetch_whole(*engine, *entry, request, transfer, size, refuse);
}

void on_fetch_placeholders(const CallbackContext& ctx, const std::string& folder,
                           cloudfiles::PlaceholderSink& sink) {
  auto engine = ctx.engine.lock();
  auto comps = path_components(ctx.root, folder);
  std::optional<std::uint64_t> at = kRootInode;
  if (!engine || !comps) at.reset();
  // Every component is looked up, as the folder itself is wanted and not its parent. The root has
  // no components and keeps inode 1; a failed lookup clears the value and ends the loop.
  for (std::size_t i = 0; at && comps && i < comps->size(); ++i) {
    auto r = engine->lookup(*at, (*comps)[i]);
    at = r ? std::optional(r->first) : std::nullopt;
  }
  DriveResult<std::vector<EntryInfo>> entries = std::unexpected(DriveError::NotFound);
  if (at) entries = engine->children_of(*at);
  if (!entries) {
    (void)sink.transfer_placeholders({}, false, false);
    return;
  }
  auto kept = keep_windows_names(std::move(*entries), folder);
  auto batch = placeholder_batch(kept);
  (void)sink.transfer_placeholders(batch, true, true);
}

// True means the deletion may go ahead on disk. That includes whatever the engine does not have: a
// missing parent or a NotFound leaves nothing to delete there. Other errors, such as Busy, give
// false.
bool delete_by_path(core::Core& engine, const std::vector<std::string>& comps, bool is_dir) {
  if (comps.empty()) return true;
  auto parent = parent_of(engine, comps);
  if (!parent) return true;
  auto r = is_dir ? engine.delete_folder(*parent, comps.back()) : engine.delete_file(*parent, comps.back());
  return r || r.error() == DriveError::NotFound;
}

bool on_notify_delete(const CallbackContext& ctx, const std::string& path, bool is_dir) {
  auto engine = ctx.engine.lock();
  auto comps = path_components(ctx.root, path);
  if (!engine || !comps) return false;
  return delete_by_path(*engine, *comps, is_dir);
}

bool on_notify_rename(const CallbackContext& ctx, const std::string& path, const std::string& target,
                      bool is_dir) {
  auto engine = ctx.engine.lock();
  auto from = path_components(ctx.root, path);
  if (!engine || !from) return false;
  auto to = path_components(ctx.root, target);
  // A target outside the root is a move out of the drive, which the engine sees as a deletion.
  if (!to) return delete_by_path(*engine, *from, is_dir);
  // The root itself can be neither moved nor replaced.
  if (from->empty() || to->empty()) return false;
  auto from_parent = parent_of(*engine, *from);
  auto to_parent = parent_of(*engine, *to);
  if (!from_parent || !to_parent) return false;
  return static_cast<bool>(engine->rename(*from_parent, from->back(), *to_parent, to->back(), false));
}

}  // namespace quillmere::drive::provider
