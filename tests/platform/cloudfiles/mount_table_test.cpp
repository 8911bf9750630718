// Reading the system's table of mounts: the fields a line of /proc/self/mountinfo holds, with
// optional tags before the separator and octal escapes in the mount point.
#include <gtest/gtest.h>

#include "platform/cloudfiles/mount_table.hpp"

namespace quillmere::platform::cloudfiles::detail {
namespace {

TEST(MountTable, ReadsTheFieldsOfSampleLines) {
  struct Case {
    const char* line;
    const char* point;
    const char* type;
    const char* source;
  };
  const Case cases[] = {
      // No optional tags.
      {"36 35 98:0 / /mnt/disk rw,noatime - ext3 /dev/root rw,errors=continue", "/mnt/disk",
       "ext3", "/dev/root"},
      // Several optional tags, and one of ours.
      {"512 29 0:61 / /home/ann/Drive rw,nosuid,nodev,relatime shared:290 master:1 - "
       "fuse.quillmere quillmere-drive rw,user_id=1000,group_id=1000,default_permissions",
       "/home/ann/Drive", "fuse.quillmere", "quillmere-drive"},
      // A space, a tab and a backslash in the mount point, and a dash inside it.
      {"77 29 0:70 / /tmp/My\\040Drive\\011x\\134y-z rw - fuse.quillmere quillmere-drive rw",
       "/tmp/My Drive\tx\\y-z", "fuse.quillmere", "quillmere-drive"},
      // An escape cut short, or with a digit that is not octal, stays as it is.
      {"78 29 0:71 / /tmp/a\\09b\\04 rw - tmpfs tmpfs rw", "/tmp/a\\09b\\04", "tmpfs", "tmpfs"},
      // A source with no options after it.
      {"79 29 0:72 / /x rw - proc proc", "/x", "proc", "proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parse_mountinfo_line(c.line);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->point, c.point);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->source, c.source);
  }
}

TEST(MountTable, RefusesLinesThatAreNotEntries) {
  for (const char* line : {"", "36 35 98:0 / /mnt/disk rw,noatime",  // no separator
                           "36 35 98:0 / - ext3 /dev/root rw",         // too few fields before it
                           "36 35 98:0 / /mnt/disk rw - ext3"}) {      // no source
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_mountinfo_line(line).has_value());
  }
}

}  // namespace
}  // namespace quillmere::platform::cloudfiles::detail
