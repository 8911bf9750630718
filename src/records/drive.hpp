// The drive's values in the store's key/value table, the manifests in decrypted headers, and
// the drive commands' replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace quillmere::records {

// Key/value keys of the drive.
inline constexpr std::string_view kDriveFolders = "drive_folders";
inline constexpr std::string_view kDriveActivity = "drive_activity";
inline constexpr std::string_view kDriveNotice = "drive_notice";
inline constexpr std::string_view kDrivePromotions = "drive_promotions";
inline constexpr std::string_view kDriveUploads = "drive_uploads";
inline constexpr std::string_view kDriveInodes = "drive_inodes";
inline constexpr std::string_view kDriveOnDisk = "drive_on_disk";

// why may be missing from the stored object and is then the empty string. The other four members
// are required, so one entry without at makes the whole list fail to read.
struct Activity {
  std::string id;
  std::string name;
  std::string state;
  std::string why;
  std::string at;
};
QM_RECORD_KEYS(Activity, id, name, state, (why, Default), at);

// One pair of path and program: a path held open by two programs takes two entries, as
// list_open_files gives them.
struct OpenFile {
  std::string path;
  std::string program;
};
QM_RECORD_KEYS(OpenFile, path, program);

// next and map must be present, while disk and uploading may be absent: {"next":7,"map":{}} reads,
// with both of those maps empty. A text without next gives no record at all, not one that starts
// at 0.
struct SavedInodes {
  std::uint64_t next = 0;
  std::unordered_map<std::string, std::uint64_t> map;
  std::unordered_map<std::uint64_t, std::int64_t> disk;
  std::unordered_map<std::string, std::uint64_t> uploading;
};
QM_RECORD_KEYS(SavedInodes, next, map, (disk, Default), (uploading, Default));

struct FolderManifest {
  std::string name;
  std::optional<std::string> kind;  // "notesRoot" marks the notes' root folder
};
QM_RECORD_KEYS(FolderManifest, name, (kind, Default));

// A manifest without contentType still reads and leaves it empty, so an absent type and an empty
// one look the same to the caller. filename has no such default.
struct FileManifest {
  std::string filename;
  std::string contentType;
};
QM_RECORD_KEYS(FileManifest, filename, (contentType, Default));

// A freshly made status already says supported and copiesOnDisk, and nothing else; whoever fills
// it must clear those two where they do not hold.
struct DriveStatus {
  bool supported = true;
  bool attached = false;
  std::optional<std::string> mountpoint;
  bool warned = false;
  bool copiesOnDisk = true;
  bool leftOnDisk = false;
};
QM_RECORD_KEYS(DriveStatus, supported, attached, mountpoint, warned, copiesOnDisk, leftOnDisk);

struct DriveNotice {
  std::vector<OpenFile> files;
};
QM_RECORD_KEYS(DriveNotice, files);

// pending is a number of its own: nothing in the record ties it to the length of files.
struct UnsentFiles {
  std::vector<std::string> files;
  std::uint64_t pending = 0;
};
QM_RECORD_KEYS(UnsentFiles, files, pending);

using StringPairList = std::vector<std::pair<std::string, std::string>>;
using IdNumberList = std::vector<std::pair<std::string, std::int64_t>>;
using NumberSet = std::unordered_set<std::uint64_t>;

Result<std::vector<std::string>> parse_json_string_list(std::string_view text);
Result<std::vector<Activity>> parse_json_activity_list(std::string_view text);
Result<std::vector<OpenFile>> parse_json_open_file_list(std::string_view text);
// A list of pairs rather than a map, so the written order and repeated first texts can be kept;
// the same goes for IdNumberList.
Result<StringPairList> parse_json_string_pair_list(std::string_view text);
Result<IdNumberList> parse_json_id_number_list(std::string_view text);
// The set holds a number once and in no fixed order, so neither repeats nor the order in the text
// can be recovered from it.
Result<NumberSet> parse_json_number_set(std::string_view text);
Result<SavedInodes> parse_saved_inodes(std::string_view text);
Result<FolderManifest> parse_folder_manifest(std::string_view text);
Result<FileManifest> parse_file_manifest(std::string_view text);

// The drive treats an absent, empty or unreadable value as absent: these give the value when
// it reads, else nothing (lists: the empty list).
template <class T>
std::optional<T> read_or_none(const std::optional<std::string>& stored) {
  // Nothing stored, an empty text and a text that fails to read all end in the same nullopt. A
  // caller that must tell a damaged value from a missing one needs the parse function, which keeps
  // the error.
  if (!stored || stored->empty()) return std::nullopt;
  auto r = read_json<T>(*stored);
  if (!r) return std::nullopt;
  return std::move(*r);
}
template <class T>
T read_or_empty(const std::optional<std::string>& stored) {
  auto r = read_or_none<T>(stored);
  // T{} is the empty list for the list types, so a stored "[]" and no value at all give the same
  // answer.
  return r ? std::move(*r) : T{};
}

// One file of a drop, as walk_upload_paths answers it.
struct DroppedFile {
  std::string path;
  std::string relPath;
  std::uint64_t sizeBytes = 0;
};
QM_RECORD_KEYS(DroppedFile, path, relPath, sizeBytes);

}  // namespace quillmere::records
