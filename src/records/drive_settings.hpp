// The drive commands' inputs: changes to the activity list (drive_activity_update) and the
// automatic-detach settings (drive_set_auto; written back as the reply of drive_get_auto).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quillmere::records {

// One element of `updates`. why may be left off (also from the array form), but null is refused.
struct ActivityUpdate {
  std::string id;
  std::string state;
  std::string why;
};
QM_RECORD_KEYS(ActivityUpdate, id, state, (why, Default));

// idleHours 0 switches the automatic detach off.
struct DriveAuto {
  bool sleep = false;
  std::uint32_t idleHours = 0;
};
QM_RECORD_KEYS(DriveAuto, sleep, idleHours);

// The stored settings' names and their values.
inline constexpr std::string_view kDriveDetachSleep = "drive_detach_sleep";
inline constexpr std::string_view kDriveIdleHours = "drive_idle_hours";

// The settings as drive_get_auto answers them: sleep only for exactly "1"; idleHours the
// decimal value (one leading "+" allowed), 0 when absent or not a valid number.
DriveAuto drive_auto_from_settings(const std::optional<std::string>& detach_sleep,
                                   const std::optional<std::string>& idle_hours);
// The stored texts of a DriveAuto: "1" or "0", and the hours in decimal.
std::string detach_sleep_setting(const DriveAuto& a);
std::string idle_hours_setting(const DriveAuto& a);

}  // namespace quillmere::records
