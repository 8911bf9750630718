// The paths the user chose in this run: files and folders picked in a native open dialog or
// dropped on a window may be read, targets picked in a native save dialog may be written. The
// commands that read or write a path the page names accept nothing else, so a page that runs
// foreign script cannot reach the user's other files.
//
//   // the desktop layer, when a dialog or a drop hands the page its paths:
//   local_data::chosen_paths().record(local_data::Choice::Open, "/home/ann/key.asc");
//   local_data::chosen_paths().record(local_data::Choice::Save, "/home/ann/out.eml");
//   // a command body:
//   fs::path p = QM_TRY(local_data::chosen_paths().check(local_data::Access::Read, path));
//
// A chosen folder (picked or dropped) covers everything beneath it; a chosen file covers itself.
// Paths are compared after symbolic links are resolved, so a link inside a chosen folder that
// leads out of it is refused, and a path with a ".." part is refused outright. The choices last
// until the process ends. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::local_data {

enum class Choice {
  Open,  // picked in an open dialog (a file or a folder): may be read
  Drop,  // dropped on a window (a file or a folder): may be read
  Save,  // picked in a save dialog: may be written
};

enum class Access { Read, Write };

class ChosenPaths {
 public:
  // Records one path the user chose; a relative or empty path is ignored.
  void record(Choice how, std::string_view path);
  // The path as the command should use it, or the refusal
  // "refusing a path the user did not choose: {path}".
  Result<std::filesystem::path> check(Access access, std::string_view path) const;
  // Forgets every choice (tests).
  void clear();

 private:
  struct Entry {
    Access access;
    std::filesystem::path resolved;  // symbolic links resolved when the choice was made
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The process-wide registry.
ChosenPaths& chosen_paths();

}  // namespace quillmere::local_data
