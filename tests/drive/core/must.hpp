// The drive engine's results carry a DriveError: the shared must() names it by describe().
#pragma once

#include <string>

#include "drive/core/types.hpp"
#include "support/must.hpp"

namespace quillmere::drive {

inline std::string describe(DriveError e) { return std::string(drive_error_name(e)); }

namespace testing {
using test_support::must;
}  // namespace testing

}  // namespace quillmere::drive
