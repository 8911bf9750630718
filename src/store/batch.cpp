#include "store/batch.hpp"

#include <algorithm>

namespace quillmere::store {

std::string rows_insert_sql(const RowsInsert& sql, std::size_t rows) {
  std::string out(sql.head);
  out.reserve(sql.head.size() + rows * (sql.row.size() + 1) + sql.tail.size());
  for (std::size_t r = 0; r < rows; ++r) {
    if (r != 0) out += ',';
    out += sql.row;
  }
  out += sql.tail;
  return out;
}

Result<void> insert_rows(Connection& db, const RowsInsert& sql, std::size_t count,
                         const BindRow& bind, std::size_t per_statement) {
  if (count == 0) return {};
  const int per_row = static_cast<int>(std::count(sql.row.begin(), sql.row.end(), '?'));
  per_statement = std::max<std::size_t>(1, per_statement);
  // The bindings are cleared whatever happens, so that the kept statement never holds on to
  // values bound in place (InPlace) once this call has returned.
  auto write = [&](Statement& st, std::size_t from, std::size_t rows) -> Result<void> {
    Result<void> r;
    for (std::size_t i = 0; i < rows && r; ++i)
      r = bind(st, 1 + static_cast<int>(i) * per_row, from + i);
    if (r) r = st.run();
    st.reset();
    st.clear_bindings();
    return r;
  };
  // Full statements, then one for the rest. The connection keeps each size prepared: a bulk
  // write comes in pieces of one size (a page of the change feed) and a last smaller one.
  std::size_t done = 0;
  while (done < count) {
    const std::size_t rows = std::min(per_statement, count - done);
    Statement* st = QM_TRY(db.kept(rows_insert_sql(sql, rows)));
    for (; count - done >= rows; done += rows) QM_TRY(write(*st, done, rows));
  }
  return {};
}

}  // namespace quillmere::store
