// File content storage on a real store: the inline/file threshold, content file names for
// hostile ids, the order of writes against interruptions, healing, copies and removal.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "data_fixture.hpp"
#include "store/content.hpp"
#include "store/files.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;
namespace fs = std::filesystem;

class StoreDataContent : public DataStore {
 protected:
  struct Cols {
    bool has_inline = false;
    std::optional<std::string> path;
    std::optional<std::int64_t> len;
  };
  Cols cols(const std::string& id) {
    auto r = db().query_optional(
        "SELECT content_ciphertext IS NOT NULL, content_path, content_len FROM files WHERE id=?1",
        [](Statement& s) -> Result<Cols> {
          return Cols{QM_TRY(s.boolean(0)), QM_TRY(s.opt_text(1)), QM_TRY(s.opt_int64(2))};
        },
        id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Cols{};
  }
  std::vector<std::uint8_t> read(const std::string& id) {
    auto r = read_file_content(db(), id);
    EXPECT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r && *r) << "no content for " << id;
    return r && *r ? **r : std::vector<std::uint8_t>{};
  }
  void store(const std::string& id, const std::vector<std::uint8_t>& bytes) {
    auto r = set_file_content(db(), id, bytes);
    ASSERT_TRUE(r) << r.error().chain();
  }
  // Commits `bytes` for `id` through a temporary file written by the caller, as a streaming
  // writer does.
  void commit_small(const std::string& id, const std::vector<std::uint8_t>& bytes) {
    auto temp = content_temp_path(db(), id);
    ASSERT_TRUE(temp) << temp.error().chain();
    write_file(*temp, bytes);
    auto r = commit_content_file(db(), id, *temp);
    ASSERT_TRUE(r) << r.error().chain();
  }
};

constexpr std::size_t kMax = CONTENT_INLINE_MAX;

TEST(StoreDataContentNames, StemsAreEscapedBareNames) {
  struct Case {
    std::string id, stem;
  } cases[] = {
      {"local:ab", "local_ab"},
      {"abc-123-xyz", "abc-123-xyz"},
      {"Abc", "%41bc"},
      {"J", "%4A"},
      {"a_b", "a%5Fb"},
      {"a%5Fb", "a%255%46b"},
      {"../x", "%2E%2E%2Fx"},
      {"..", "%2E%2E"},
      {"a\\b", "a%5Cb"},
      {"", "%"},
      {"\xC3\xA9", "%C3%A9"},
      {"~x", "%7Ex"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_file_stem(c.id), c.stem) << c.id;

  std::string long_id(300, 'a');
  auto stem = content_file_stem(long_id);
  EXPECT_EQ(stem.size(), 65u);
  EXPECT_EQ(stem[0], '~');
  EXPECT_NE(content_file_stem(long_id + "b"), stem);
  EXPECT_EQ(content_file_stem(std::string(200, 'a')), std::string(200, 'a'));

  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "../a", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_bare_content_name(bad)) << bad;
  EXPECT_TRUE(is_bare_content_name("local_ab.pgp"));
}

TEST_F(StoreDataContent, HostileIdsStayInsideTheFolderAndNeverCollide) {
  const std::vector<std::string> ids = {
      "../escape",    "../../etc/passwd", "/abs/path", "a/b",   "..",     ".",
      "a:b",          "a_b",              "a%3Ab",     "a%5Fb", "a\\b",   "",
      "\xC3\xA9",     "e\xCC\x81",        "~x",        "%7Ex",  "x.pgp",  "x.tmp",
      std::string(250, 'z'),              std::string(250, 'z') + "y",
      "AB",           "ab",               "Ab",        "%4a",
  };
  std::set<std::string> stems;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    add_file(ids[i]);
    commit_small(ids[i], pattern(100 + i, static_cast<std::uint8_t>(i)));
    stems.insert(content_file_stem(ids[i]));
  }
  EXPECT_EQ(stems.size(), ids.size());
  // Distinct even where the file system folds letter case.
  std::set<std::string> folded;
  for (const auto& st : stems) {
    std::string f = st;
    for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    folded.insert(f);
  }
  EXPECT_EQ(folded.size(), ids.size());
  // One content file each, all directly in the blobs directory, nothing left elsewhere.
  EXPECT_EQ(blob_entries().size(), ids.size());
  for (const auto& name : blob_entries()) {
    EXPECT_TRUE(name.ends_with(".pgp")) << name;
    EXPECT_FALSE(name.starts_with(".")) << name;
  }
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(dir_)) top.insert(e.path().filename().string());
  for (const auto& name : top) EXPECT_TRUE(name.starts_with("quillmere-test.")) << name;
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.pgp"));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(read(ids[i]), pattern(100 + i, static_cast<std::uint8_t>(i))) << ids[i];

  // A large write for a hostile id goes the same way.
  auto big = pattern(kMax + 1, 9);
  store("../escape", big);
  EXPECT_EQ(read("../escape"), big);
  EXPECT_EQ(blob_entries().size(), ids.size());
}

TEST_F(StoreDataContent, ThresholdIsInclusiveAtEightMebibytes) {
  struct Case {
    std::size_t size;
    bool on_disk;
  } cases[] = {{kMax - 1, false}, {kMax, false}, {kMax + 1, true}};
  for (const auto& c : cases) {
    std::string id = "local:t" + std::to_string(c.size);
    add_file(id);
    auto bytes = pattern(c.size, 3);
    store(id, bytes);
    auto k = cols(id);
    EXPECT_EQ(k.has_inline, !c.on_disk) << c.size;
    if (c.on_disk) {
      EXPECT_EQ(k.path, content_file_stem(id) + ".pgp");
      EXPECT_EQ(k.len, static_cast<std::int64_t>(c.size));
      EXPECT_EQ(read_file(blobs() / *k.path), bytes);
      auto where = file_content(db(), id);
      ASSERT_TRUE(where && *where);
      EXPECT_TRUE(std::holds_alternative<FileContent>(**where));
    } else {
      EXPECT_FALSE(k.path);
      EXPECT_FALSE(k.len);
    }
    EXPECT_EQ(read(id), bytes);
  }
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"local_t8388609.pgp"});
  // Private to the user: the folder and the content file.
  struct stat d {}, f {};
  ASSERT_EQ(::stat(blobs().c_str(), &d), 0);
  ASSERT_EQ(::stat((blobs() / "local_t8388609.pgp").c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  EXPECT_EQ(f.st_mode & 0077, 0u);
}

TEST_F(StoreDataContent, MovesBetweenInlineAndFileWithoutLeftovers) {
  add_file("local:ab");
  store("local:ab", pattern(10, 1));
  auto big1 = pattern(kMax + 5, 2), big2 = pattern(kMax + 7, 3);
  store("local:ab", big1);
  EXPECT_FALSE(cols("local:ab").has_inline);
  store("local:ab", big2);  // same name replaced, no temporary file left
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"local_ab.pgp"});
  EXPECT_EQ(cols("local:ab").len, static_cast<std::int64_t>(big2.size()));
  EXPECT_EQ(read("local:ab"), big2);
  store("local:ab", pattern(20, 4));
  auto k = cols("local:ab");
  EXPECT_TRUE(k.has_inline);
  EXPECT_FALSE(k.path);
  EXPECT_FALSE(k.len);
  EXPECT_TRUE(blob_entries().empty());
  EXPECT_EQ(read("local:ab"), pattern(20, 4));

  auto temp = content_temp_path(db(), "local:ab");
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->filename(), "local_ab.tmp");
}

TEST(StoreDataContentInMemory, LargeContentNeedsAStoreOnDisk) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE files(id TEXT PRIMARY KEY, content_ciphertext BLOB, "
                       "content_path TEXT, content_len INTEGER); INSERT INTO files(id) VALUES('a');"));
  std::vector<std::uint8_t> big(kMax + 1, 7), small(16, 7);
  auto r = set_file_content(*db, "a", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "store has no path (in-memory)");
  EXPECT_TRUE(set_file_content(*db, "a", small));
  auto back = read_file_content(*db, "a");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, small);
}

TEST_F(StoreDataContent, MissingContentFileIsForgottenOnRead) {
  add_file("f1");
  store("f1", pattern(kMax + 1, 5));
  ASSERT_TRUE(fs::remove(blobs() / "f1.pgp"));
  auto first = file_content(db(), "f1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto k = cols("f1");
  EXPECT_FALSE(k.path);
  EXPECT_FALSE(k.len);
  auto second = file_content(db(), "f1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(remove_content_file(db(), "f1"));

  // Removing a content file that is already gone is not an error either.
  add_file("f2");
  store("f2", pattern(kMax + 1, 6));
  ASSERT_TRUE(fs::remove(blobs() / "f2.pgp"));
  EXPECT_TRUE(remove_content_file(db(), "f2"));
  // No row at all: nothing.
  auto none = file_content(db(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreDataContent, CommitEdgeCasesKeepTheContent) {
  add_file("f");
  store("f", pattern(30, 1));
  fs::path missing = dir_ / "nothing.tmp";
  auto r = commit_content_file(db(), "f", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "stat " + missing.string());
  EXPECT_EQ(read("f"), pattern(30, 1));

  // Committing the content file's own name (a caller that wrote in place) keeps the bytes.
  store("f", pattern(kMax + 1, 2));
  ASSERT_TRUE(commit_content_file(db(), "f", blobs() / "f.pgp"));
  EXPECT_EQ(read("f"), pattern(kMax + 1, 2));
}

TEST_F(StoreDataContent, CopiesShareOneFileAndStayIndependent) {
  add_file("src");
  add_file("dst");
  add_file("empty");
  store("dst", pattern(40, 1));
  // A source without content leaves the destination as it was.
  ASSERT_TRUE(copy_file_content(db(), "empty", "dst"));
  EXPECT_EQ(read("dst"), pattern(40, 1));

  auto big = pattern(kMax + 3, 2);
  store("src", big);
  ASSERT_TRUE(copy_file_content(db(), "src", "dst"));
  EXPECT_EQ(cols("dst").path, "dst.pgp");
  struct stat a {}, b {};
  ASSERT_EQ(::stat((blobs() / "src.pgp").c_str(), &a), 0);
  ASSERT_EQ(::stat((blobs() / "dst.pgp").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  // New content for one leaves the other's intact, both ways.
  auto big2 = pattern(kMax + 9, 3);
  store("src", big2);
  EXPECT_EQ(read("dst"), big);
  ASSERT_TRUE(remove_content_file(db(), "dst"));
  ASSERT_TRUE(db().execute("UPDATE files SET content_path=NULL, content_len=NULL WHERE id='dst'"));
  EXPECT_EQ(read("src"), big2);
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"src.pgp"});
}

TEST_F(StoreDataContent, OversizedInlineContentCopiesIntoAFile) {
  add_file("old");
  add_file("new");
  auto big = pattern(kMax + 2, 4);
  ASSERT_TRUE(db().execute("UPDATE files SET content_ciphertext=?1 WHERE id='old'", big));
  auto where = file_content(db(), "old");
  ASSERT_TRUE(where && *where);
  EXPECT_TRUE(std::holds_alternative<InlineContent>(**where));
  ASSERT_TRUE(copy_file_content(db(), "old", "new"));
  EXPECT_EQ(cols("new").path, "new.pgp");
  EXPECT_TRUE(cols("old").has_inline);
  EXPECT_EQ(read("new"), big);
}

// The file length on disk of a name in the blobs directory, or NULL: lets a test trigger see the
// disk at the moment a row starts naming a content file.
void on_disk_len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* dir = static_cast<fs::path*>(sqlite3_user_data(ctx));
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  struct stat st {};
  if (name == nullptr || ::stat((*dir / name).c_str(), &st) != 0) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int64(ctx, st.st_size);
}

TEST_F(StoreDataContent, RowNamesContentOnlyOnceItIsFullyOnDisk) {
  fs::path dir = blobs();
  ASSERT_EQ(sqlite3_create_function_v2(db().handle(), "on_disk_len", 1, SQLITE_UTF8, &dir,
                                       on_disk_len, nullptr, nullptr, nullptr),
            SQLITE_OK);
  sql("CREATE TEMP TRIGGER named_content_on_disk BEFORE UPDATE OF content_path ON main.files "
      "WHEN NEW.content_path IS NOT NULL BEGIN SELECT RAISE(ABORT, 'row ahead of the disk') "
      "WHERE on_disk_len(NEW.content_path) IS NOT NEW.content_len; END;");
  add_file("a");
  add_file("b");
  store("a", pattern(kMax + 1, 1));
  store("a", pattern(kMax + 2, 2));
  ASSERT_TRUE(copy_file_content(db(), "a", "b"));
  commit_small("b", pattern(5, 3));
  EXPECT_EQ(read("a"), pattern(kMax + 2, 2));
  EXPECT_EQ(read("b"), pattern(5, 3));
}

TEST_F(StoreDataContent, InterruptedWritesLeaveTheOldContentReadable) {
  add_file("f");
  auto old = pattern(50, 1);
  store("f", old);

  // The rename into place fails (a non-empty directory holds the name): row and content kept.
  fs::create_directories(blobs() / "f.pgp" / "x");
  auto r = set_file_content(db(), "f", pattern(kMax + 1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "move " + (blobs() / "f.tmp").string() + " into place");
  EXPECT_EQ(read("f"), old);
  fs::remove_all(blobs() / "f.pgp");

  // The row update fails after the file is in place: the row still has its old content.
  sql("CREATE TEMP TRIGGER no_update BEFORE UPDATE OF content_path ON main.files "
      "BEGIN SELECT RAISE(ABORT, 'interrupted'); END;");
  EXPECT_FALSE(set_file_content(db(), "f", pattern(kMax + 1, 3)));
  EXPECT_EQ(read("f"), old);
  sql("DROP TRIGGER temp.no_update;");

  // A later write for the same id succeeds over whatever was left.
  store("f", pattern(kMax + 1, 4));
  EXPECT_EQ(read("f"), pattern(kMax + 1, 4));
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"f.pgp"});

  // Small content over a content file whose row update fails: the file's content stays.
  sql("CREATE TEMP TRIGGER no_inline BEFORE UPDATE OF content_ciphertext ON main.files "
      "BEGIN SELECT RAISE(ABORT, 'interrupted'); END;");
  EXPECT_FALSE(set_file_content(db(), "f", pattern(10, 5)));
  EXPECT_EQ(read("f"), pattern(kMax + 1, 4));
  sql("DROP TRIGGER temp.no_inline;");
  store("f", pattern(10, 6));
  EXPECT_EQ(read("f"), pattern(10, 6));
  EXPECT_TRUE(blob_entries().empty());
}

TEST_F(StoreDataContent, LeftoverTemporaryLinkIsNeverWrittenThrough) {
  add_file("src");
  add_file("dst");
  auto src_bytes = pattern(kMax + 1, 1);
  store("src", src_bytes);
  // What a copy interrupted after linking leaves: dst's temporary name linked to src's file.
  ASSERT_EQ(::link((blobs() / "src.pgp").c_str(), (blobs() / "dst.tmp").c_str()), 0);
  store("dst", pattern(kMax + 4, 2));
  EXPECT_EQ(read("src"), src_bytes);
  EXPECT_EQ(read("dst"), pattern(kMax + 4, 2));
}

TEST_F(StoreDataContent, NamesReadFromRowsNeverReachOutsideTheFolder) {
  auto outside = dir_ / "outside.pgp";
  write_file(outside, pattern(10, 1));
  add_file("f");
  ASSERT_TRUE(fs::create_directories(blobs()));
  ASSERT_TRUE(db().execute(
      "UPDATE files SET content_path='../outside.pgp', content_len=10, deleted_at='x' WHERE id='f'"));
  EXPECT_TRUE(remove_content_file(db(), "f"));
  EXPECT_TRUE(empty_file_trash(db()));
  EXPECT_TRUE(fs::exists(outside));

  add_file("g");
  ASSERT_TRUE(db().execute("UPDATE files SET content_path='../outside.pgp', content_len=10 WHERE id='g'"));
  auto where = file_content(db(), "g");
  ASSERT_TRUE(where);
  EXPECT_FALSE(*where);
  EXPECT_FALSE(cols("g").path);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(StoreDataContent, AFileTwoOldRowsShareIsKeptForTheOther) {
  // Older stores named content by replacing ":" only, so "a:b" and "a_b" could share a name.
  add_file("a:b");
  add_file("a_b");
  ASSERT_TRUE(fs::create_directories(blobs()));
  write_file(blobs() / "a_b.pgp", pattern(kMax + 1, 1));
  ASSERT_TRUE(db().execute(
      "UPDATE files SET content_path='a_b.pgp', content_len=?1 WHERE id IN ('a:b','a_b')",
      static_cast<std::int64_t>(kMax + 1)));
  // New content for "a_b" goes to its own name; the shared file stays for "a:b".
  store("a_b", pattern(kMax + 2, 2));
  EXPECT_EQ(read("a:b"), pattern(kMax + 1, 1));
  ASSERT_TRUE(remove_content_file(db(), "a_b"));
  EXPECT_EQ(read("a:b"), pattern(kMax + 1, 1));
}

}  // namespace
}  // namespace quillmere::store
