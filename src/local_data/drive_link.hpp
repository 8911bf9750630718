// How closing an account reaches the virtual drive. The drive control installs its operations at
// start-up; until it does, no drive is ever attached and both do nothing.
//
//   local_data::set_drive_link({.detach_now = &drive::detach_now, .remove = &drive::remove});
#pragma once

#include <functional>

#include "base/error.hpp"
#include "commands/dispatcher.hpp"

namespace quillmere::local_data {

struct DriveLink {
  // Forgets the label kept for a resume and detaches the attached drive at once, forced.
  std::function<void(commands::AppHandle&)> detach_now;
  // Removes the drive: mode 1 spares the user's own files in the folder, mode 2 spares none.
  std::function<Result<void>(commands::AppHandle&, int mode)> remove;
};

// Start-up only, before the first command.
void set_drive_link(DriveLink link);
const DriveLink& drive_link();

}  // namespace quillmere::local_data
