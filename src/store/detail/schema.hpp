// The store's file format at the migration baseline (version 14) and the script that drops the
// cache tables when a store predating the migrations is rebuilt.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::store {

inline constexpr std::int64_t kBaselineVersion = 14;
inline constexpr std::int64_t kCurrentVersion = 30;

extern const std::string_view kBaselineSchema;
extern const std::string_view kDropAll;

}  // namespace quillmere::store
