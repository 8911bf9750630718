// The per-user files of the application data directory and the small file operations the local
// data commands share.
//
//   auto paths = QM_TRY(local_data::user_paths(app, "abc"));
//   // paths.database: <data dir>/quillmere-616263.db, paths.key_file: store-616263.key, ...
//
// Every per-user name carries the user key: the user name's UTF-8 bytes as lower-case
// hexadecimal. The directory is private to the user (0700) and so is every file written here
// (0600). Any thread; nothing here holds a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/dispatcher.hpp"

namespace quillmere::local_data {

namespace fs = std::filesystem;

// "abc" -> "616263"; the empty name gives the empty text.
std::string user_key(std::string_view username);

struct UserPaths {
  fs::path database;    // "quillmere-{}.db"
  fs::path key_file;    // "store-{}.key"
  fs::path cached_key;  // "key-{}.asc"
};

// The application data directory, created (0700) when missing.
Result<fs::path> app_dir(commands::AppHandle& app);
Result<UserPaths> user_paths(commands::AppHandle& app, std::string_view username);
// "trusted-{}".
Result<fs::path> trust_marker_path(commands::AppHandle& app, std::string_view username);
// "spool-{}.db", a name this client only ever removes.
Result<fs::path> spool_path(commands::AppHandle& app, std::string_view username);

// The database's content directory: its path with the extension "blobs".
fs::path content_dir(const fs::path& database);
// The database's "-wal" and "-shm" companions.
fs::path wal_path(const fs::path& database);
fs::path shm_path(const fs::path& database);

// A file exists for these commands when its metadata can be read.
bool file_exists(const fs::path& p);

// Writes the bytes to path through a private temporary file beside it, synced and renamed into
// place, so the file is either the old one or the whole new one (mode 0600).
Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_private_file(const fs::path& path, std::string_view text);
// The whole file as bytes.
Result<std::string> read_whole_file(const fs::path& path);
// The whole file, which must be UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const fs::path& path);
// Removes a file; one that is not there is no error.
Result<void> remove_file(const fs::path& path);

}  // namespace quillmere::local_data
