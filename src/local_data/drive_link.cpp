/*
 * Keeps one process-wide DriveLink, which set_drive_link replaces whole and drive_link lends by
 * const reference.
 */
#include "local_data/drive_link.hpp"

namespace quillmere::local_data {

namespace {
DriveLink& link() {
  static DriveLink l;
  return l;
}
}  // namespace

void set_drive_link(DriveLink l) { link() = std::move(l); }
const DriveLink& drive_link() { return link(); }

}  // namespace quillmere::local_data
