#include "store/batch.hpp"

#include <algorithm>

namespace quillmere::store {

std::string rows_insert_sql(const RowsInsert& sql, std::size_t rows) {
  std::string out(sql.head);
  out.reserve(sql.head.size() + rows * (sql.row.size() + 16) + sql.tail.size());
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r != 0) out += ',';
    for (char c : sql.row) {
      out += c;
      if (c == '?') out += std::to_string(++n);
    }
  }
  out += sql.tail;
  return out;
}

Result<void> insert_rows(Connection& db, const RowsInsert& sql, std::size_t count,
                         const BindRow& bind, std::size_t per_statement) {
  if (count == 0) return {};
  const int per_row = static_cast<int>(std::count(sql.row.begin(), sql.row.end(), '?'));
  per_statement = std::max<std::size_t>(1, per_statement);
  auto write = [&](Statement& st, std::size_t from, std::size_t rows) -> Result<void> {
    for (std::size_t i = 0; i < rows; ++i)
      QM_TRY(bind(st, 1 + static_cast<int>(i) * per_row, from + i));
    auto r = st.run();
    st.reset();
    st.clear_bindings();
    return r;
  };
  std::size_t done = 0;
  if (count >= per_statement) {
    auto full = QM_TRY(db.prepare(rows_insert_sql(sql, per_statement)));
    for (; count - done >= per_statement; done += per_statement)
      QM_TRY(write(full, done, per_statement));
  }
  if (done < count) {
    auto rest = QM_TRY(db.prepare(rows_insert_sql(sql, count - done)));
    QM_TRY(write(rest, done, count - done));
  }
  return {};
}

}  // namespace quillmere::store
