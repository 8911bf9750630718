/*
 * Builds the JSON for upload progress events and a callback that limits how often they are
 * emitted. Each call passes the bytes sent so far; the callback decides under a mutex whether an
 * event is due, then emits outside it.
 */
#include "store/upload_progress.hpp"

#include <memory>
#include <mutex>

#include "records/json.hpp"

namespace quillmere::store {

std::string upload_progress_json(std::string_view file_id, std::string_view name,
                                 std::uint64_t sent_bytes, std::uint64_t total_bytes) {
  std::string out = "{\"id\":";
  records::write_string(file_id, out);
  out += ",\"name\":";
  records::write_string(name, out);
  out += ",\"sentBytes\":";
  records::write_u64(sent_bytes, out);
  out += ",\"totalBytes\":";
  records::write_u64(total_bytes, out);
  out += '}';
  return out;
}

std::function<void(std::uint64_t)> upload_progress_callback(EmitEvent emit, std::string file_id,
                                                            std::optional<std::string> name,
                                                            std::uint64_t total_bytes,
                                                            std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  struct Held {
    EmitEvent emit;
    std::string id;
    std::string name;
    std::uint64_t total;
    Clock::duration interval;
    std::mutex mutex;
    std::optional<Clock::time_point> last;
  };
  // Shared ownership lets the returned std::function be copied although a mutex cannot be, and
  // keeps the state alive as long as any copy.
  auto held = std::make_shared<Held>();
  held->emit = std::move(emit);
  held->id = std::move(file_id);
  held->name = std::move(name).value_or("");
  held->total = total_bytes;
  held->interval = interval;
  return [held](std::uint64_t sent) {
    if (!held->emit) return;
    {
      std::lock_guard lock(held->mutex);
      auto now = Clock::now();
      // With a 100 ms interval, calls at 0, 40 and 120 ms emit at 0 and 120. Skipped calls leave
      // the time of the last event unchanged.
      bool due = !held->last || sent >= held->total || now - *held->last >= held->interval;
      if (!due) return;
      held->last = now;
    }
    // The lock is already released here, so a slow emitter does not hold up other threads' checks.
    held->emit(kFilesProgressEvent, upload_progress_json(held->id, held->name, sent, held->total));
  };
}

}  // namespace quillmere::store
