// After the drive's tests: no mount of ours may be left under the temporary folder, which is
// this build's own (TMPDIR, set by the tests' properties), so only mounts these tests made are
// looked at. One that is left (a test process that crashed) is released, and the check fails
// so the fault is seen; a mount that a live process still serves is not touched.
#include <cstdio>
#include <filesystem>

#include "platform/cloudfiles/cloudfiles.hpp"

int main() {
  namespace cf = quillmere::platform::cloudfiles;
  auto left = cf::mounts_of_ours(std::filesystem::temp_directory_path());
  for (const auto& m : left) {
    std::printf("mount left: %s\n", m.c_str());
    cf::release_stale_mount(m);
  }
  return left.empty() ? 0 : 1;
}
