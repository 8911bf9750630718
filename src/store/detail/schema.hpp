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

// The message list's own index: every column a folder listing reads, in the listing's order,
// for the messages not in the trash (deleted_at too, which the listings test). A listing then reads this index alone and never the message
// rows, whose headers, bodies and raw source fill most of the file. Created on open, outside the
// numbered migrations, so that every store of the current version gets it; IF NOT EXISTS, so
// that it costs nothing once there.
extern const std::string_view kListingIndex;

}  // namespace quillmere::store
