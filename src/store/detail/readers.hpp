// Row readers for queries other modules run on a store or spool connection: fixed column
// types, and an absent value when there is no row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace quillmere::store {

// Result code of the parameter-count error (SQLITE_RANGE).
inline constexpr int kParameterCountCode = 25;

// Ids of the mailboxes that are locked (main store).
Result<std::vector<std::string>> locked_mailbox_ids(Connection& db);

struct CompletedOp {
  std::string op_id;
  std::string kind;
  std::string result_json;
};
QM_RECORD_KEYS(CompletedOp, op_id, kind, result_json);
// Completed operations of the spool, oldest first.
Result<std::vector<CompletedOp>> completed_ops(Connection& spool);

// The spool's key/value entry; none when absent.
Result<std::optional<std::string>> query_kv_value(Connection& spool, std::string_view key);

struct FileBasics {
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
};
QM_RECORD_KEYS(FileBasics, parent_id, headers_blob, size_bytes);
Result<std::optional<FileBasics>> query_file_basics(Connection& db, std::string_view file_id);

struct StagedBlob {
  std::int64_t version = 0;
  Bytes ciphertext;
};
QM_RECORD_KEYS(StagedBlob, version, ciphertext);
Result<std::optional<StagedBlob>> query_staged_blob(Connection& spool, std::string_view file_id);

// Prepares `sql`, checks that it takes exactly as many parameters as given, binds them to 1..n
// and reads the first row with `read`; none when there is no row.
template <class F, class... Args>
auto query_single(Connection& db, std::string_view sql, F&& read, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<F&, Statement&>::value_type>> {
  auto st = QM_TRY(db.prepare(sql));
  constexpr int given = static_cast<int>(sizeof...(Args));
  if (st.parameter_count() != given)
    return fail(Error::database(kParameterCountCode,
                                "invalid parameter count: " + std::to_string(given) +
                                    " given, the statement takes " +
                                    std::to_string(st.parameter_count())));
  QM_TRY(st.bind_all(args...));
  if (!QM_TRY(st.step())) return std::nullopt;
  return QM_TRY(read(st));
}

}  // namespace quillmere::store
