// The module layering: each module of src/ includes only itself and the modules below it, no
// file outside a module reaches into its detail/ folder (the module's own tests may), and SQL
// is written only in the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Highest first; modules on one row are peers and may not include each other.
const std::vector<std::vector<std::string>> kLayers = {
    {"app"},
    {"platform/webview"},
    {"drive/control"},
    {"drive/provider"},
    {"drive/backend"},
    {"drive/core"},
    {"platform/cloudfiles"},
    {"platform/restart_manager"},
    {"sync"},
    {"mail"},
    {"local_data"},
    // The share keys refresh their wraps from the service, so they sit above the API client.
    {"share_keys"},
    {"net"},
    {"crypto"},
    {"store"},
    {"commands"},
    {"records"},
    {"base"},
};

struct Module {
  std::string name;
  std::size_t layer;
};

// The module a path below src/ (or an include path) belongs to.
std::optional<Module> module_of(const std::string& rel) {
  std::optional<Module> best;
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    for (const auto& m : kLayers[i])
      if (rel == m || rel.starts_with(m + "/"))
        if (!best || m.size() > best->name.size()) best = Module{m, i};
  return best;
}

struct Violation {
  std::string file;
  std::string include;
  std::string why;
};

bool is_source(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".def";
}

// A fuzz target of a module's internals is one of that module's own tests.
bool fuzzes(const std::string& rel, const std::string& module) {
  static const std::vector<std::pair<std::string, std::string>> kTargets = {
      {"fuzz/openpgp.cpp", "crypto"}, {"fuzz/inflate.cpp", "crypto"}};
  for (const auto& [file, of] : kTargets)
    if (rel == file && module == of) return true;
  return false;
}

// Every include of our own headers in the files below `root` that breaks a rule. `src_rel`
// tells whether `root` is src/ (layering applies) or another folder (only detail/ applies, with
// the module's own tests allowed in).
std::vector<Violation> check_tree(const fs::path& root, bool is_src) {
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel.find("node_modules") != std::string::npos) continue;
    const auto self = module_of(rel);
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string inc = m[1];
      const auto target = module_of(inc);
      if (!target) continue;  // not one of our modules (a local or generated header)
      const bool same = (self && self->name == target->name) || fuzzes(rel, target->name);
      if (inc.find("/detail/") != std::string::npos && !same)
        out.push_back({rel, inc, "reaches into another module's detail/"});
      if (is_src && self && !same && target->layer <= self->layer)
        out.push_back({rel, inc, self->name + " may not include " + target->name});
    }
  }
  return out;
}

std::string describe(const std::vector<Violation>& v) {
  std::string s;
  for (const auto& e : v) s += e.file + ": \"" + e.include + "\": " + e.why + "\n";
  return s;
}

// Every string literal below `root`, outside its store/ folder, whose text starts an SQL
// statement. A protocol's bare words ("SELECT" of IMAP, "DELETE" of HTTP) are not statements.
std::vector<Violation> sql_outside_store(const fs::path& root) {
  static const std::regex literal_re(R"re("((?:[^"\\]|\\.)*)")re");
  static const std::regex sql_re(
      R"re(^\s*(INSERT\s+(OR\s+\w+\s+)?INTO\b|REPLACE\s+INTO\b|UPDATE\s+(OR\s+\w+\s+)?\w+\s+SET\b|)re"
      R"re(DELETE\s+FROM\b|SELECT\s+\S|PRAGMA\s+\w|CREATE\s+(TEMP\s+|TEMPORARY\s+)?)re"
      R"re((TABLE|INDEX|TRIGGER|VIEW)\b|DROP\s+(TABLE|INDEX|TRIGGER|VIEW)\b))re");
  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel.starts_with("store/")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      for (std::sregex_iterator it(line.begin(), line.end(), literal_re), end; it != end; ++it) {
        const std::string text = (*it)[1];
        if (std::regex_search(text, sql_re)) out.push_back({rel, text, "SQL outside the store"});
      }
    }
  }
  return out;
}

const fs::path kTop = QM_SOURCE_DIR;

TEST(Layering, ModulesIncludeOnlyModulesBelowThem) {
  auto v = check_tree(kTop / "src", true);
  EXPECT_TRUE(v.empty()) << describe(v);
}

// A rule about a module that is not there checks nothing, and a source outside every module is
// checked by no rule.
TEST(Layering, TheRulesNameTheModulesThereAreAndEverySourceHasOne) {
  for (const auto& row : kLayers)
    for (const auto& m : row) {
      bool has_source = false;
      if (fs::is_directory(kTop / "src" / m))
        for (const auto& e : fs::recursive_directory_iterator(kTop / "src" / m))
          has_source = has_source || (e.is_regular_file() && is_source(e.path()));
      EXPECT_TRUE(has_source) << "the layers name " << m << ", which has no source in src/";
    }
  for (const auto& e : fs::recursive_directory_iterator(kTop / "src")) {
    if (!e.is_regular_file() || !is_source(e.path())) continue;
    const std::string rel = fs::relative(e.path(), kTop / "src").generic_string();
    EXPECT_TRUE(module_of(rel).has_value()) << rel << " is in no module of the layers";
  }
}

TEST(Layering, NoFileOutsideAModuleUsesItsDetailFolder) {
  for (const char* dir : {"tests", "bench"}) {
    auto v = check_tree(kTop / dir, false);
    EXPECT_TRUE(v.empty()) << describe(v);
  }
}

TEST(Layering, SqlIsWrittenOnlyInTheStore) {
  auto v = sql_outside_store(kTop / "src");
  EXPECT_TRUE(v.empty()) << describe(v);
}

TEST(Layering, TheRulesCatchWhatTheyAreFor) {
  // A small tree made here: a store file that includes the API client and a test that includes
  // the crypto module's internals.
  const fs::path dir = fs::temp_directory_path() / ("qm-layering-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src/store");
  fs::create_directories(dir / "src/crypto/detail");
  fs::create_directories(dir / "tests/net");
  std::ofstream(dir / "src/store/a.cpp") << "#include \"net/http_client.hpp\"\n#include \"base/log.hpp\"\n";
  std::ofstream(dir / "src/crypto/b.cpp") << "#include \"crypto/detail/packets.hpp\"\n";
  std::ofstream(dir / "tests/net/c.cpp") << "#include \"crypto/detail/packets.hpp\"\n";
  auto src = check_tree(dir / "src", true);
  ASSERT_EQ(src.size(), 1u) << describe(src);
  EXPECT_EQ(src[0].why, "store may not include net");
  auto tests = check_tree(dir / "tests", false);
  ASSERT_EQ(tests.size(), 1u) << describe(tests);
  EXPECT_EQ(tests[0].why, "reaches into another module's detail/");

  // Statements outside the store, one split over lines; the store's own and a protocol's words
  // pass.
  fs::create_directories(dir / "src/sync");
  std::ofstream(dir / "src/sync/d.cpp")
      << "db.execute(\"DELETE FROM outbox WHERE id=?1\", id);\n"
      << "auto s = \"SELECT id,\\n\"\n  \"FROM kv\";\n"
      << "x(\"UPDATE OR REPLACE contacts SET id=?2\");\n"
      << "Command c(\"SELECT\"); call(\"DELETE\", url); c.raw(\"DELETED\");\n";
  std::ofstream(dir / "src/store/e.cpp") << "db.execute(\"INSERT INTO kv(key) VALUES(?1)\");\n";
  auto sql = sql_outside_store(dir / "src");
  ASSERT_EQ(sql.size(), 3u) << describe(sql);
  for (const auto& e : sql) EXPECT_EQ(e.file, "sync/d.cpp");
  fs::remove_all(dir);
}

}  // namespace
