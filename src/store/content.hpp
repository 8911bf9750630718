// Where a file's ciphertext lies: inline in its `files` row up to CONTENT_INLINE_MAX bytes, or
// as a content file in the blobs directory beside the database file.
//
// Content files are never written in place: new content arrives under a temporary name, is
// flushed to disk, and replaces the content file name by a rename before the row names it. The
// row therefore never points at content that is not fully on disk.
//
// File ids come from the service and are never used as file names unchanged: content_file_stem
// maps every id to a distinct bare name made of [a-z0-9_%~-] and escape digits only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/db.hpp"

namespace quillmere::store {

// A ciphertext of at most this many bytes is kept inline.
inline constexpr std::size_t CONTENT_INLINE_MAX = 8'388'608;

// True for a file row that holds content, inline or on disk.
inline constexpr std::string_view HAS_CONTENT_SQL =
    "(content_ciphertext IS NOT NULL OR content_path IS NOT NULL)";

// Where a file's ciphertext lies.
struct InlineContent {
  Bytes bytes;
};
struct FileContent {
  std::filesystem::path path;  // the content file, inside the blobs directory
};
using StoredContent = std::variant<InlineContent, FileContent>;

// The name stem for a file id: ASCII lower-case letters, digits and "-" stay, ":" becomes "_",
// every other byte becomes "%" and two upper-case hex digits. Distinct ids give distinct stems,
// also when compared without regard to letter case; an empty id gives "%". A stem that would be
// longer than 200 characters is "~" and the SHA-256 of the id in hex instead, which no escaped
// stem can equal.
std::string content_file_stem(std::string_view file_id);
// True when `name` is a plain file name to look for inside the blobs directory: not empty, not
// "." or "..", no "/" and no NUL. Names read from rows are checked with it before any use.
bool is_bare_content_name(std::string_view name);

// The database file's path with its extension replaced by "blobs". Does not touch the disk.
Result<std::filesystem::path> blobs_dir(Connection& db);
// The same, after making sure it exists as a directory (created private to the user).
Result<std::filesystem::path> ensure_blobs_dir(Connection& db);
// "{stem}.tmp" inside the (existing) blobs directory: where a streamed large ciphertext for the
// file is written before commit_content_file. Writers must create it afresh (unlink first): an
// old temporary file may be a hard link to another file's content.
Result<std::filesystem::path> content_temp_path(Connection& db, std::string_view file_id);

// A temporary file made outside the blobs directory (a decryption's "{name}.XXXXXX.partial"
// beside its target) is noted in the store until it is renamed into place or removed, so that
// a kill in between does not leave it for ever. The note names the file by path, device and
// inode: the sweep removes that file only.
Result<void> note_temporary(Connection& db, const std::filesystem::path& path);
Result<void> forget_temporary(Connection& db, const std::filesystem::path& path);
// Removes what an earlier process left behind: every "*.tmp" file in the blobs directory and
// every noted temporary, each only when it was last written before this process started (a
// temporary this process is writing stays). Answers how many files went.
Result<std::size_t> sweep_stale_temporaries(Connection& db);

// Moves a fully written temporary file into place as the file's content file and records it.
Result<void> commit_content_file(Connection& db, std::string_view file_id,
                                 const std::filesystem::path& temp_path);
// Stores a file's whole ciphertext, inline or as a content file by its length.
Result<void> set_file_content(Connection& db, std::string_view file_id,
                              std::span<const std::uint8_t> ciphertext);
// Where the file's content lies; none without a row or content. A content file that has gone
// is forgotten (the row's name and length are cleared).
Result<std::optional<StoredContent>> file_content(Connection& db, std::string_view file_id);
// The ciphertext itself, read into memory.
Result<std::optional<Bytes>> read_file_content(Connection& db, std::string_view file_id);
// Gives `dst_id` the same stored content as `src_id` (a hard link for a content file).
Result<void> copy_file_content(Connection& db, std::string_view src_id, std::string_view dst_id);
// Deletes the file's content file when the row names one; the row is left to the caller.
Result<void> remove_content_file(Connection& db, std::string_view file_id);
// The row's `content_path`.
Result<std::optional<std::string>> file_content_path(Connection& db, std::string_view file_id);

namespace detail {
// Deletes blobs_dir/name unless it is not a bare name or another row than `except_id` still
// names it. Not finding the file is success.
Result<void> unlink_content_name(Connection& db, const std::filesystem::path& dir,
                                 const std::string& name, std::string_view except_id);
}  // namespace detail

}  // namespace quillmere::store
