// Progress of an upload of stored file content, reported to the interface as events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::store {

inline constexpr std::string_view kFilesProgressEvent = "quillmere://files-progress-bytes";

// Sends one event to every window; a failed emission is the emitter's to drop.
using EmitEvent = std::function<void(std::string_view event, const std::string& payload_json)>;

// {"id":...,"name":...,"sentBytes":...,"totalBytes":...}
std::string upload_progress_json(std::string_view file_id, std::string_view name,
                                 std::uint64_t sent_bytes, std::uint64_t total_bytes);

// The shortest gap between two progress events of one upload.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// A callback, safe to call from any thread when `emit` is, that reports the bytes sent so far.
// A file without a name reports the empty text. Events come at a bounded rate: the first call
// and the one that reaches the total always emit, others only `interval` after the last event
// (copies of the callback share that clock).
std::function<void(std::uint64_t)> upload_progress_callback(
    EmitEvent emit, std::string file_id, std::optional<std::string> name,
    std::uint64_t total_bytes, std::chrono::milliseconds interval = kProgressInterval);

}  // namespace quillmere::store
