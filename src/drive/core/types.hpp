// The records the drive engine, its backend and the platform layer exchange: the engine's error
// kind, the tree snapshot the backend loads, the plaintext buffer type and the engine's clock.
//
//   DriveTree t = must(backend.load_tree());
//   DriveResult<std::string> id = backend.create_folder(parent, "Reports");
//   if (!id) log_line(fmt::format("mkdir refused: {}", drive_error_name(id.error())));
//
// Plain values without behaviour; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "records/service.hpp"

namespace quillmere::drive {

// The engine's error kind; the values keep this order (one byte).
enum class DriveError : std::uint8_t {
  NotFound = 0,
  Access = 1,
  Exists = 2,
  NotEmpty = 3,
  NotDir = 4,
  IsDir = 5,
  TooBig = 6,
  NoSpace = 7,
  Busy = 8,
  Offline = 9,
  Io = 10,
};
// The variant's name as drive-log lines write it ("NotFound", ...).
std::string_view drive_error_name(DriveError e);

template <class T = void>
using DriveResult = std::expected<T, DriveError>;

struct TreeFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> kind;  // "notesRoot" marks the notes area's root
  bool view_only = false;
};

struct TreeFile {
  std::string id;  // a service id, or "local:..." for a file not uploaded yet
  std::string name;
  std::string created_at;
  std::optional<std::string> parent_id;
  std::uint64_t size = 0;
  std::int64_t version = 0;
  bool view_only = false;
};

// A snapshot of the drive's source data. Folders come oldest first, files newest first.
struct DriveTree {
  std::vector<std::string> chosen;  // the chosen folder ids in the order chosen
  std::vector<TreeFolder> folders;
  std::vector<TreeFile> files;
};

// The account quota as the service reports it.
using Quota = records::Quota;

// File plaintext held in memory: wiped whenever its memory goes (also when it grows).
using base::WipedBytes;

inline WipedBytes to_bytes(std::string_view s) {
  return WipedBytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                    reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

// Time as the engine sees it: a monotonic instant for quiet periods, refusal silences and the
// quota interval, the wall clock for shown modification times and conflicted-copy names.
// Implementations must be callable from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};
// The system's clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace quillmere::drive
