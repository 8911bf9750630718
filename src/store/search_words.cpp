// The search index's word splitter: the library's own (unicode61), over the first
// kSearchTextBytes of each value. A body larger than that is indexed by its start: splitting the
// whole of a text of hundreds of MiB keeps several times its size in the index's pending entries
// (one entry a word and one a prefix length) before any of it is written. Every path that splits
// a value (adding a row, taking it out, a rebuild, the integrity check, a highlight) goes through
// here, so they all see the same words.
#include <sqlite3.h>

#include <algorithm>
#include <new>

#include "store/detail/schema.hpp"

namespace quillmere::store {
namespace {

// The library's splitter, found once per connection.
struct Inner {
  fts5_tokenizer methods{};
  void* user = nullptr;
};

struct Splitter {
  Inner* inner = nullptr;
  Fts5Tokenizer* tokenizer = nullptr;
};

int create(void* user, const char** args, int n, Fts5Tokenizer** out) {
  auto* inner = static_cast<Inner*>(user);
  auto* s = new (std::nothrow) Splitter{inner, nullptr};
  if (s == nullptr) return SQLITE_NOMEM;
  int rc = inner->methods.xCreate(inner->user, args, n, &s->tokenizer);
  if (rc != SQLITE_OK) {
    delete s;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(s);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) {
  auto* s = reinterpret_cast<Splitter*>(t);
  s->inner->methods.xDelete(s->tokenizer);
  delete s;
}

int split(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
          int (*token)(void*, int, const char*, int, int, int)) {
  auto* s = reinterpret_cast<Splitter*>(t);
  int end = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)),
                                                   kSearchTextBytes));
  // Not in the middle of a character.
  while (end > 0 && end < n && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return s->inner->methods.xTokenize(s->tokenizer, ctx, flags, text, end, token);
}

}  // namespace

Result<fts5_api*> search_index_api(Connection& db) {
  fts5_api* api = nullptr;
  {
    auto st = QM_TRY(db.prepare("SELECT fts5(?1)"));
    if (sqlite3_bind_pointer(st.handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) !=
        SQLITE_OK)
      return fail(db.last_error(SQLITE_ERROR));
    QM_TRY(st.step());
  }
  if (api == nullptr || api->iVersion < 2)
    return fail(Error::database(SQLITE_ERROR, "full-text index functions unavailable"));
  return api;
}

Result<void> add_search_splitter(Connection& db) {
  fts5_api* api = QM_TRY(search_index_api(db));
  auto* inner = new Inner;
  int rc = api->xFindTokenizer(api, "unicode61", &inner->user, &inner->methods);
  if (rc != SQLITE_OK) {
    delete inner;
    return fail(db.last_error(rc));
  }
  fts5_tokenizer methods{create, destroy, split};
  rc = api->xCreateTokenizer(api, kSearchSplitter, inner, &methods,
                             [](void* p) { delete static_cast<Inner*>(p); });
  if (rc != SQLITE_OK) {
    delete inner;
    return fail(db.last_error(rc));
  }
  return {};
}

}  // namespace quillmere::store
