/*
 * Converts between the two stored setting texts and a DriveAuto. Reading never fails: a text
 * outside the rules leaves its member at false or 0, and what the two writers produce reads back
 * as the same value.
 */
#include "records/drive_settings.hpp"

#include <charconv>

namespace quillmere::records {

DriveAuto drive_auto_from_settings(const std::optional<std::string>& detach_sleep,
                                   const std::optional<std::string>& idle_hours) {
  DriveAuto a;
  a.sleep = detach_sleep && *detach_sleep == "1";
  if (idle_hours && !idle_hours->empty()) {
    std::uint32_t v = 0;
    const char* first = idle_hours->data();
    const char* last = first + idle_hours->size();
    // One leading "+" is allowed; from_chars reads no sign.
    if (*first == '+' && last - first > 1) ++first;
    // from_chars stops at the first non-digit, hence the check of end: "+8" gives 8, while "8h"
    // and the too large "4294967296" leave 0.
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && end == last) a.idleHours = v;
  }
  return a;
}

std::string detach_sleep_setting(const DriveAuto& a) { return a.sleep ? "1" : "0"; }

std::string idle_hours_setting(const DriveAuto& a) { return std::to_string(a.idleHours); }

}  // namespace quillmere::records
