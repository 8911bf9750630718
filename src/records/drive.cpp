/*
 * Gives each JSON type the drive reads a plain function over the template read_text. Each one
 * passes its whole text through and hands back the reader's value or its error untouched, so a
 * caller learns why a text did not read, which read_or_none and read_or_empty in the header do not
 * tell it.
 */
#include "records/drive.hpp"

namespace quillmere::records {

Result<std::vector<std::string>> parse_json_string_list(std::string_view t) {
  return read_text<std::vector<std::string>>(t);
}
Result<std::vector<Activity>> parse_json_activity_list(std::string_view t) {
  return read_text<std::vector<Activity>>(t);
}
Result<std::vector<OpenFile>> parse_json_open_file_list(std::string_view t) {
  return read_text<std::vector<OpenFile>>(t);
}
Result<StringPairList> parse_json_string_pair_list(std::string_view t) {
  return read_text<StringPairList>(t);
}
Result<IdNumberList> parse_json_id_number_list(std::string_view t) {
  return read_text<IdNumberList>(t);
}
Result<NumberSet> parse_json_number_set(std::string_view t) { return read_text<NumberSet>(t); }
Result<SavedInodes> parse_saved_inodes(std::string_view t) { return read_text<SavedInodes>(t); }
Result<FolderManifest> parse_folder_manifest(std::string_view t) {
  return read_text<FolderManifest>(t);
}
Result<FileManifest> parse_file_manifest(std::string_view t) { return read_text<FileManifest>(t); }

}  // namespace quillmere::records
