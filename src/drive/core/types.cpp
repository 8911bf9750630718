/*
 * Gives drive errors their text names and supplies the process-wide real clock behind the Clock
 * interface.
 */
#include "drive/core/types.hpp"

#include <array>

namespace quillmere::drive {

std::string_view drive_error_name(DriveError e) {
  // Indexed by the enum's numeric value, so the order must follow DriveError; 0 gives "NotFound",
  // and values past the table give "Io".
  static constexpr std::array<std::string_view, 11> kNames = {
      "NotFound", "Access",  "Exists", "NotEmpty", "NotDir", "IsDir",
      "TooBig",   "NoSpace", "Busy",   "Offline",  "Io"};
  const auto i = static_cast<std::size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view("Io");
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Created on the first call, with initialisation that is thread-safe by language rule, then
  // shared by all callers.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace quillmere::drive
