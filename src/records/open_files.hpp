// Which other programs hold files under a folder open, read from /proc: the Linux stand-in for
// the system query the drive's OpenFile records come from. (This belongs with the platform
// layer; it lives here until that folder has its own module.)
#pragma once

#include <string>
#include <vector>

#include "records/drive.hpp"

namespace quillmere::records {

// One OpenFile per (path, program) held open under root by a process other than this one,
// sorted by path, then program. Processes whose descriptors cannot be read (another user's, or
// gone while scanning) are passed over. An empty or missing root gives an empty list.
std::vector<OpenFile> list_open_files(const std::string& root);

}  // namespace quillmere::records
