// The drive log, the sync-root id and registration, and the connection with its threads.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "base/fd.hpp"
#include "drive/core/names.hpp"
#include "drive/provider/provider.hpp"

namespace quillmere::drive::provider {
namespace {

// Writes the process-wide drive log and builds and ends the connection between a drive folder and
// the engine. Connecting registers the folder under an id made of provider, user and account,
// mounts over it with callbacks that share one context, and then starts the watcher and hand-over
// threads. Those threads share a stop flag and a queue of changed paths. Disconnecting runs in the
// opposite direction: flag, threads, mount, and last the context's engine reference. The mutex
// guards the log's path and is held while a line is written, so lines from different threads do
// not mix.
std::mutex log_m;
// Callers hold the log mutex while they use the returned reference.
std::optional<std::filesystem::path>& log_file() {
  static std::optional<std::filesystem::path> f;
  return f;
}

// Unicode white space at the start of the text: its length in bytes (0 when none).
std::size_t space_at(std::string_view s, std::size_t i, bool backwards) {
  // The entries are UTF-8 sequences of one to three bytes. None is the beginning or end of
  // another, so at most one can match and their order does not matter.
  static const char* spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0",
                                 "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                 "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
                                 "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                 "\xe3\x80\x80"};
  for (const char* sp : spaces) {
    std::string_view w(sp);
    if (!backwards && s.substr(i).starts_with(w)) return w.size();
    // Backwards, the match has to end just before position i.
    if (backwards && s.substr(0, i).ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

void set_drive_log(const std::filesystem::path& file) {
  std::lock_guard l(log_m);
  if (!log_file()) log_file() = file;
}

void drive_log(std::string_view text) {
  std::lock_guard l(log_m);
  if (!log_file()) return;
  std::error_code ec;
  // A failure here is ignored, since the open below then fails and the line is dropped.
  std::filesystem::create_directories(log_file()->parent_path(), ec);
  // The file is opened anew for each line, in append mode and, when created, readable and writable
  // by its owner alone.
  base::Fd fd(::open(log_file()->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The line is built whole and handed over in a single write.
  std::string line = std::to_string(ms) + " " + std::string(text) + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

void log_once(std::string_view text) {
  // A mutex separate from the log's. It is released before the line is written, so the two are not
  // held together.
  static std::mutex m;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard l(m);
    // A text counts as seen even when the log is off at that moment, and it will not be written
    // later.
    if (!seen.emplace(text).second) return;
  }
  drive_log(text);
}

std::string_view provider_id(std::string_view product_name) {
  return product_name == "DevQuillmere" ? kDevProviderId : kProviderId;
}

std::string account_of(std::string_view label) {
  std::size_t b = 0, e = label.size();
  // Each step moves by the full byte length of the space found, so a multi-byte character is not
  // cut. "  Ann " ends with b = 2 and e = 5. A label of nothing but white space brings b up to e,
  // skips the second loop and gives an empty account.
  while (b < e) {
    std::size_t n = space_at(label, b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_at(label.substr(0, e), e, true);
    if (!n) break;
    e -= n;
  }
  return std::string(label.substr(b, e - b));
}

Result<std::string> sync_root_id(std::string_view provider, std::string_view account) {
  return std::string(provider) + "!" + cloudfiles::user_id_text() + "!" + std::string(account);
}

std::string display_name(std::string_view provider, std::string_view account) {
  if (account.empty()) return std::string(provider);
  return std::string(provider) + " (" + std::string(account) + ")";
}

std::string callback_root(const std::filesystem::path& folder) {
  // The path is tidied as text, without resolving symbolic links. The slash left by
  // "/home/u/./Drive/" is removed below, while a bare "/" stays. The form matters because callback
  // paths are matched against it as a plain prefix.
  std::string s = std::filesystem::absolute(folder).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> sync_root_of_folder(const std::filesystem::path& registry,
                                        const std::filesystem::path& folder) {
  return cloudfiles::sync_root_of_folder(registry, folder);
}

bool is_own_sync_root(const std::filesystem::path& registry, const std::filesystem::path& folder,
                      std::string_view provider, std::string_view account) {
  auto id = sync_root_id(provider, account);
  if (!id) return false;
  auto found = sync_root_of_folder(registry, folder);
  // The whole id has to match, so a folder registered for another user, provider or account is not
  // counted as own. A failed registry lookup gives false.
  return found && *found == *id;
}

Result<void> register_sync_root(const std::filesystem::path& registry, const std::string& id,
                                const std::filesystem::path& folder, const std::string& display,
                                std::string_view provider_id) {
  std::error_code ec;
  // If the program's own path cannot be read, the registration goes ahead with an empty icon.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  cloudfiles::SyncRootInfo info{.id = id,
                                .path = folder.string(),
                                .display_name = display,
                                .icon = ec ? std::string() : exe.string() + ",0",
                                .provider_id = std::string(provider_id),
                                .version = "1",
                                .hydration_policy = 2,
                                .population_policy = 1};
  auto r = cloudfiles::register_sync_root(registry, info);
  if (!r) return base::fail("Couldn't attach the drive: " + base::error_text(std::move(r.error())));
  return {};
}

Result<std::unique_ptr<SyncRootConnection>> connect(ConnectParams p) {
  auto id = QM_TRY(sync_root_id(p.provider, p.account));
  std::string display = display_name(p.provider, p.account);
  QM_TRY(register_sync_root(p.registry, id, p.root, display, p.provider_id));

  // Every engine callback below holds this context, and the context holds the engine weakly, so
  // the mount does not keep the engine alive.
  auto ctx = std::make_shared<CallbackContext>(CallbackContext{callback_root(p.root), p.engine});
  cloudfiles::Callbacks cb{
      .fetch_data = [ctx](const cloudfiles::FetchDataRequest& r,
                          cloudfiles::Transfer& t) { on_fetch_data(*ctx, r, t); },
      .fetch_placeholders = [ctx](const std::string& folder,
                                  cloudfiles::PlaceholderSink& s) { on_fetch_placeholders(*ctx, folder, s); },
      .notify_delete = [ctx](const std::string& path, bool dir) { return on_notify_delete(*ctx, path, dir); },
      .notify_rename = [ctx](const std::string& path, const std::string& target,
                             bool dir) { return on_notify_rename(*ctx, path, target, dir); },
      // A name the drive may not take is refused when it is made, not kept here unseen.
      .name_allowed = [](std::string_view name) { return !refused_on_disk(name); },
  };
  auto mounted = cloudfiles::connect(p.root, std::move(cb));
  if (!mounted)
    return base::fail("Couldn't attach the drive: " + base::error_text(std::move(mounted.error())));

  auto c = std::make_unique<SyncRootConnection>();
  c->root = p.root;
  c->stop_flag = std::make_shared<std::atomic<bool>>(false);
  c->change_queue = std::make_shared<ChangeQueue>();
  // Stored before the threads start, because the watcher is given a reference to the connection
  // object itself. If starting a thread throws, the destructor of c stops what is running and
  // unmounts.
  c->connection = std::move(*mounted);
  c->callback_context = ctx;
  c->watcher_thread = std::thread(watch_folder, std::ref(*c->connection), c->stop_flag, c->change_queue);
  // The thread gets a weak engine reference, and the set of identities is moved into it.
  c->hand_over_thread = std::thread(hand_over_loop, ctx->root, std::weak_ptr<core::Core>(p.engine),
                                    c->change_queue, c->stop_flag, std::move(p.left_on_disk));
  return c;
}

SyncRootConnection::~SyncRootConnection() { disconnect(*this); }

// Must not run on either of the two threads, since a thread cannot join itself. On a second call
// the threads are no longer joinable and the joins are skipped.
void disconnect(SyncRootConnection& c) {
  if (c.stop_flag) c.stop_flag->store(true);
  if (c.watcher_thread.joinable()) c.watcher_thread.join();
  // The hand-over works on the folder's files through the mount's descriptor: it ends (within
  // one pass) before the mount goes.
  if (c.hand_over_thread.joinable()) c.hand_over_thread.join();
  if (c.connection) c.connection->disconnect();
  // The callbacks share this context, so one that runs after this finds no engine.
  if (c.callback_context) c.callback_context->engine.reset();
}

}  // namespace quillmere::drive::provider
