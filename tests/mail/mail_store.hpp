// A mail test's own store: a new store file in a temporary folder of its own, and the form in
// which the mail code is handed it. Closed, and its folder removed, when the test ends.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/open.hpp"
#include "store/state.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {

class MailStore {
 public:
  explicit MailStore(std::string_view prefix)
      : dir(prefix), db(test_support::must(store::open(dir.file("s.db"), std::vector<std::uint8_t>(32, 5)))) {}
  ~MailStore() { db.close(); }
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  test_support::TempDir dir;
  store::Connection db;
  store::WithStore with_store = [this](const auto& fn) -> Result<void> { return fn(db); };
};

}  // namespace quillmere::testing
