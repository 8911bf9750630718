// must(): the value of a result a test relies on. A failure ends the test there, with the
// error's whole chain in the report, so an assertion never reads the value of a failed call:
//
//   EXPECT_EQ(must(kv_get(db, "never")), std::nullopt);
//   must(store.write(row));            // Result<void>: only checked
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace quillmere::test_support {

// Thrown to end the test; GoogleTest reports it after the failure already added.
struct MustFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "must() got an error: " << r.error().chain();
    throw MustFailed("must() failed: " + r.error().chain());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
T must(std::expected<T, Error> r) {
  return must(Result<T>(std::move(r)));
}

// A result with an error type of its own (an enum, say): the report names the error through
// describe(error), declared beside the error type or in the test's namespace.
template <class T, class E>
  requires(!std::is_same_v<E, Error>)
T must(std::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "must() got an error: " << describe(r.error());
    throw MustFailed("must() failed: " + std::string(describe(r.error())));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// An optional the test relies on: empty ends the test.
template <class T>
T must(std::optional<T> v) {
  if (!v) {
    ADD_FAILURE() << "must() got an empty optional";
    throw MustFailed("must() got an empty optional");
  }
  return std::move(*v);
}

// A pointer the test relies on: null ends the test.
template <class T>
T& must(T* p) {
  if (!p) {
    ADD_FAILURE() << "must() got a null pointer";
    throw MustFailed("must() got a null pointer");
  }
  return *p;
}

}  // namespace quillmere::test_support

namespace quillmere {
using test_support::must;
}  // namespace quillmere
