// Which other programs hold files under a folder open, read from /proc: our stand-in for the
// system's query of the programs that hold files open, which the drive's OpenFile records
// come from.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "records/drive.hpp"

namespace quillmere::platform::restart_manager {

using records::OpenFile;

// One OpenFile per (path, program) held open under root by a process other than this one,
// sorted by path, then program. Processes whose descriptors cannot be read (another user's, or
// gone while scanning) are passed over. An empty or missing root gives an empty list. Fails
// when the process list itself cannot be read (`proc` is the folder it is read from): then
// nothing is known of what is open, which is not the same as nothing open.
Result<std::vector<OpenFile>> list_open_files(const std::string& root, const std::string& proc = "/proc");

}  // namespace quillmere::platform::restart_manager
