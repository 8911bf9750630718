// must(): the value of a result a test relies on; a failure ends the test with its error chain.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "base/error.hpp"

namespace quillmere::mail::testing {

template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "must() got an error: " << r.error().chain();
    throw std::runtime_error("must() failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace quillmere::mail::testing
