// Binds every module's bodies before the tests run, as the application does at start-up.
#include "app/bodies/bodies.hpp"

namespace {
const bool bound = (quillmere::app::bodies::bind_all(), true);
}  // namespace
