// must(): the value of a result a test relies on; a failure ends the test with its error.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "drive/core/types.hpp"

namespace quillmere::drive::testing {

inline std::string describe(const Error& e) { return e.chain(); }
inline std::string describe(DriveError e) { return std::string(drive_error_name(e)); }

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "must() got an error: " << describe(r.error());
    throw std::runtime_error("must() failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace quillmere::drive::testing
