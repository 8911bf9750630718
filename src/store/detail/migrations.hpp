// Numbered schema migrations from the baseline (14) to the current version (30), each applied
// once, in order, in its own transaction together with its version stamp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "store/db.hpp"

namespace quillmere::store {

struct Migration {
  std::int64_t version;
  std::string_view name;
  Result<void> (*step)(Connection& db);
};

// The fixed list, sorted by version (15 to 30).
std::span<const Migration> migrations();

// Applies every migration above the stored user_version; returns the version reached.
Result<std::int64_t> run_migrations(Connection& db);
// As run_migrations over a given list (the open sequence uses the fixed one).
Result<std::int64_t> run_migrations(Connection& db, std::span<const Migration> list);

// Adds `column` to `table` unless a column of exactly that name exists. The names and the
// declaration are the program's own constants, never outside input.
Result<void> ensure_column(Connection& db, std::string_view table, std::string_view column,
                           std::string_view declaration);

Result<std::int64_t> user_version(Connection& db);

}  // namespace quillmere::store
