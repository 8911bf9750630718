/*
 * Passes errors up through nested calls and checks which text comes out: the outermost context if
 * there is one, else the underlying message.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/helpers.hpp"
#include "support/must.hpp"

namespace quillmere {
namespace {

Result<int> inner_fails() { return fail(Error::database(14, "unable to open database file")); }
Result<int> middle() { return QM_TRY_CTX(inner_fails(), "open db file"); }
Result<int> outer() {
  // A failure leaves the function here with its new context, so the addition below runs only on
  // success.
  int v = QM_TRY_CTX(middle(), "open store");
  return v + 1;
}
Result<int> passes() { return 41; }
Result<int> adds_one() { return QM_TRY(passes()) + 1; }

TEST(ErrorModel, TextIsOutermostContextOrUnderlyingMessage) {
  EXPECT_EQ(error_text(outer().error()), "open store");
  EXPECT_EQ(error_text(middle().error()), "open db file");
  EXPECT_EQ(error_text(inner_fails().error()), "unable to open database file");
  // chain() joins the contexts from the outside in and ends with the root message.
  EXPECT_EQ(outer().error().chain(), "open store: open db file: unable to open database file");
  EXPECT_EQ(must(adds_one()), 42);
}

TEST(ErrorModel, IoAndJsonDisplays) {
  EXPECT_EQ(Error::io(2).outer(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::json({"expected value", 3, 7}).outer(), "expected value at line 3 column 7");
  EXPECT_EQ(Error::json({"missing field `id`", 0, 0}).outer(), "missing field `id`");
  auto e = Error::json({"expected value", 3, 7});
  e.context("read delta");
  EXPECT_EQ(error_text(e), "read delta");
}

TEST(ErrorModel, JsonErrorText) {
  EXPECT_EQ(base::json_error_text({"trailing comma", 3, 7}), "trailing comma at line 3 column 7");
  EXPECT_EQ(base::json_error_text({"invalid type", 0, 9}), "invalid type");
}

}  // namespace
}  // namespace quillmere
