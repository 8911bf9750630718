// The store's file format at the migration baseline (version 14) and the script that drops the
// cache tables when a store predating the migrations is rebuilt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

struct fts5_api;

namespace quillmere::store {

inline constexpr std::int64_t kBaselineVersion = 14;
inline constexpr std::int64_t kCurrentVersion = 31;

extern const std::string_view kBaselineSchema;
extern const std::string_view kDropAll;

// The message list's own index: every column a folder listing reads, in the listing's order,
// for the messages not in the trash (deleted_at too, which the listings test). A listing then reads this index alone and never the message
// rows, whose headers, bodies and raw source fill most of the file. Created on open, outside the
// numbered migrations, so that every store of the current version gets it; IF NOT EXISTS, so
// that it costs nothing once there.
extern const std::string_view kListingIndex;

// The word splitter of the search index (tokenize=), registered on every connection by
// add_search_splitter: the library's unicode61 over the first kSearchTextBytes of each value.
inline constexpr const char* kSearchSplitter = "qm_words";
inline constexpr std::size_t kSearchTextBytes = 8 << 20;
Result<void> add_search_splitter(Connection& db);
// The connection's full-text index interface (version 2 or later).
Result<fts5_api*> search_index_api(Connection& db);

// The message search index `name`: a full-text table over the messages' subject, from_name,
// from_email, preview and body_plaintext, holding only the index (the text stays in messages,
// keyed by rowid). With `prefixes` (lengths such as "1 2 3") it also keeps an entry for every
// start of a word of those lengths, so that a prefix of such a length is one list to read rather
// than the merge of the lists of every word it begins.
std::string search_index_table(std::string_view name, std::string_view prefixes);
// The three triggers ({name}_ai, _ad, _au) that keep the search index `name` in step with the
// messages. With a `guard` (a condition on the row id, such as "<= 5"), only the rows whose rowid
// meets it are indexed and taken out of the index.
// `split_start` is false only for an index made before kSearchSplitter, which takes whole values.
std::string search_index_triggers(std::string_view name, std::string_view guard,
                                  bool split_start = true);
// Puts the current definition of the triggers in place of the ones a store has.
Result<void> refresh_search_index_triggers(Connection& db);
// Adds the message `rowid` to every search index in use, for a row whose body the triggers
// left out (one written in place). The body is the one just written, taken from the caller and
// not read back (to take the start of a stored value the library would load it whole): `body`,
// or what `written` answers (see set_message_content).
Result<void> index_message_row(Connection& db, std::int64_t rowid, std::string_view body,
                               const TextForIndex& written = {});

// The search index with prefix entries (the lengths are kSearchIndexPrefixes) takes the place of
// one without them, without ever leaving the store without a sound index: the first step sets up
// the new index beside the one in use, with triggers that keep it in step for the messages it
// already holds; each later step indexes up to `rows` more messages in a transaction of its own;
// the last swaps the new index in. A step that is cut off leaves the store as the step before
// left it. Answers true once the index in use has the prefix entries (at once on a store that
// has them).
inline constexpr std::string_view kSearchIndexPrefixes = "1 2 3";
Result<bool> step_search_prefix_index(Connection& db, std::int64_t rows);
// The steps run at open: a store whose index has no prefix entries gets them there, all at
// once, or with a `budget` for as long as it lasts (at least one step; the next call goes on
// where this one stopped, and search uses the index in use meanwhile).
Result<void> ensure_search_prefix_index(
    Connection& db, std::optional<std::chrono::milliseconds> budget = std::nullopt);

}  // namespace quillmere::store
