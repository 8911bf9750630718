// Saves as programs really make them, on a real mount against the fake service: each ends with
// the service holding the bytes on disk under the same file ids, at most one new version per
// save, nothing in the trash and no temporary file of the program on the service.
#include <algorithm>
#include <cstdlib>

#include "base/random.hpp"
#include "drive/provider/provider.hpp"
#include "drive/small_file_system.hpp"
#include "drive_fixture.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::drive::control {
namespace {

using namespace mounted;
using test::SmallFileSystem;

int run(const fs::path& dir, const std::string& script) {
  std::string cmd = "cd '" + dir.string() + "' && { " + script + "; } >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// A file on the service, decrypted, by its path below the drive's folder.
struct Served {
  std::string id;
  std::int64_t version = 0;
  bool trashed = false;
  std::string content;
};

std::map<std::string, Served> served(Drive& d) {
  std::vector<fakes::model::FileRow> files;
  std::vector<fakes::model::FolderRow> folders;
  std::map<std::string, std::string> blobs;
  d.model.edit([&](fakes::ServiceModel::Impl& m) {
    files = m.st.files;
    folders = m.st.folders;
    for (const auto& f : files) blobs[f.id] = m.blobs["file:" + f.id];
  });
  auto g = d.keys.lock();
  const crypto::UnlockedKey* key = g.get();
  auto name_in = [&](const std::string& armored, const char* field) {
    auto text = must(crypto::decrypt_text(*key, armored));
    auto v = must(records::parse_value(text));
    return *v.find(field)->string();
  };
  std::map<std::string, std::string> folder_path;  // id -> path below the drive's folder
  std::function<std::string(const std::optional<std::string>&)> path_of =
      [&](const std::optional<std::string>& id) -> std::string {
    if (!id) return "<outside>";
    if (*id == d.folder) return "";
    if (auto it = folder_path.find(*id); it != folder_path.end()) return it->second;
    for (const auto& f : folders)
      if (f.id == *id) {
        auto up = path_of(f.parentId);
        return folder_path[*id] = (up.empty() ? "" : up + "/") + name_in(f.headersBlob, "name");
      }
    return "<unknown>";
  };
  std::map<std::string, Served> out;
  for (const auto& f : files) {
    auto up = path_of(f.parentId);
    auto plain = must(crypto::decrypt_bytes(*key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(blobs[f.id].data()),
                                                                   blobs[f.id].size())));
    out[(up.empty() ? "" : up + "/") + name_in(f.headersBlob, "filename")] =
        Served{f.id, f.version, f.trashed, std::string(plain.begin(), plain.end())};
  }
  return out;
}

// Entries a walk of the mount found listed and then gone before it reached them, for the report.
std::vector<std::string> vanished_in_walks;

// The regular files below the folder on disk, by path below the drive's folder. Nothing when the
// walk met an entry that was listed and gone before the walk reached it: the tree changed while
// it was read (a program's or the drive's own removal, and the kernel's listing invalidated a
// moment after it), so the caller looks again. An entry that stays listed and cannot be reached
// keeps the folder from ever settling, so a mount fault of that kind still fails the test.
std::optional<std::map<std::string, std::string>> on_disk(Drive& d, const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::path at = d.root() / folder;
  for (fs::recursive_directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
    at = it->path();
    bool plain = it->is_regular_file(ec) && !it->is_symlink(ec);
    if (ec) break;
    if (plain) out[fs::relative(at, d.root()).string()] = slurp(at);
  }
  if (!ec) return out;
  if (ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("walk of the mount", at, ec);
  vanished_in_walks.push_back(fs::relative(at, d.root()).string());
  return std::nullopt;
}

std::map<std::string, Served> under(const std::map<std::string, Served>& all, const std::string& folder) {
  std::map<std::string, Served> out;
  for (const auto& [p, s] : all)
    if (p.starts_with(folder + "/")) out[p] = s;
  return out;
}

// Carries the queued operations until the service holds what the folder holds on disk and the
// drive has nothing left to hand over; false when that does not happen in time.
bool settle(Drive& d, const std::string& folder, bool report = true) {
  auto quiet = [&d] {
    auto a = attached(d.env);
    return a && a->engine->inspect([](const EngineState& st) {
      return st.parked.empty() &&
             std::none_of(st.pending.begin(), st.pending.end(), [](const auto& kv) { return kv.second.dirty; });
    });
  };
  return eventually(
      [&] {
        d.carry(report);
        for (const auto& row : must(local_data::store_list_outbox(d.store)))
          if (row.kind.starts_with("file_")) return false;
        if (!quiet()) return false;
        auto disk = on_disk(d, folder);
        if (!disk) return false;
        auto svc = under(served(d), folder);
        if (disk->size() != svc.size()) return false;
        for (const auto& [p, text] : *disk)
          if (!svc.contains(p) || svc[p].content != text || svc[p].trashed) return false;
        return true;
      },
      60s);
}

// What the drive, the outbox and the service hold, for a failure's message.
std::string describe(Drive& d, const std::string& folder) {
  std::string out = "outbox:";
  for (const auto& row : must(local_data::store_list_outbox(d.store))) out += "\n  " + row.kind + " " + row.payloadJson.substr(0, 160);
  out += "\nstore:";
  for (const auto& f : must(local_data::store_list_files(d.store, false)))
    out += "\n  " + f.id + " v" + std::to_string(f.version) + " " + f.name.value_or("?");
  {
    auto g = d.store.lock();
    out += "\nuploads: " + must(store::kv_get(*g.get(), "drive_uploads")).value_or("") +
           "\npromotions: " + must(store::kv_get(*g.get(), "drive_promotions")).value_or("");
  }
  out += "\ndisk:";
  if (auto disk = on_disk(d, folder))
    for (const auto& [p, text] : *disk) out += "\n  " + p + " " + std::to_string(text.size()) + " bytes";
  else
    out += " (the walk lost " + vanished_in_walks.back() + ")";
  out += "\nservice:";
  for (const auto& [p, f] : under(served(d), folder))
    out += "\n  " + p + " " + f.id + " v" + std::to_string(f.version) + (f.trashed ? " trashed " : " ") +
           std::to_string(f.content.size()) + " bytes";
  return out;
}

struct Pattern {
  std::string name;
  std::string setup;                // run in the row's folder, then settled
  std::vector<std::string> saves;   // each run in the row's folder, then settled
  std::string outside = {};         // run first in a folder outside the drive ($SRC)
};

TEST(DriveSaves, EverySavePatternEndsAsNewVersionsOfTheSameFiles) {
  QM_NEEDS_FUSE();
  for (const char* tool : {"python3", "rsync", "git", "sed"})
    ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0) << tool;
  Drive d;
  must(attach_worker(d.env, "Work"));
  const fs::path src = d.dir.path() / "src";
  fs::create_directories(src);
  const std::string git = "git -c user.name=Dee -c user.email=dee@example.org -c init.defaultBranch=main";
  const std::vector<Pattern> patterns = {
      {"in-place", "printf 'one\\n' > f.txt", {"printf 'ONE' | dd of=f.txt conv=notrunc status=none"}},
      {"truncate", "printf 'one\\n' > f.txt", {"printf 'one, then longer\\n' > f.txt"}},
      {"append", "printf 'one\\n' > f.txt", {"printf 'two\\n' >> f.txt", "printf 'three\\n' >> f.txt"}},
      {"temp-rename", "printf 'one\\n' > f.txt", {"printf 'new\\n' > f.txt.part123 && mv f.txt.part123 f.txt"}},
      {"backup-rename", "printf 'one\\n' > f.txt",
       {"mv f.txt f.txt~ && printf 'after the backup\\n' > f.txt && rm f.txt~"}},
      {"sed-i", "printf 'one two\\n' > f.txt", {"sed -i s/one/uno/ f.txt", "sed -i s/two/dos/ f.txt"}},
      {"os-replace", "printf 'one\\n' > f.txt",
       {"python3 -c \"import os; open('f.tmp2','w').write('py\\n'); os.replace('f.tmp2','f.txt')\""}},
      {"rsync", "rsync -a \"$SRC\"/ ./",
       {"printf 'b changed\\n' > \"$SRC\"/b.txt && printf 'c new\\n' > \"$SRC\"/c.txt && rsync -a \"$SRC\"/ ./"},
       "printf 'a\\n' > a.txt && printf 'b\\n' > b.txt"},
      {"git",
       git + " init -q . && printf 'first\\n' > a.txt && printf 'other\\n' > b.txt && " + git +
           " add a.txt b.txt && " + git + " commit -q -m one",
       {"printf 'second\\n' > a.txt && " + git + " commit -q -am two", git + " checkout -q HEAD~1"}},
      {"cp-over", "printf 'one\\n' > f.txt", {"printf 'copied\\n' > \"$SRC\"/x && cp \"$SRC\"/x f.txt"}},
  };
  ::setenv("SRC", src.c_str(), 1);
  std::vector<std::string> report;
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    fs::remove_all(src);
    fs::create_directories(src);
    if (!p.outside.empty()) {
      ASSERT_EQ(run(src, p.outside), 0);
    }
    const fs::path dir = d.root() / p.name;
    fs::create_directory(dir);
    ASSERT_EQ(run(dir, p.setup), 0);
    ASSERT_TRUE(settle(d, p.name)) << describe(d, p.name);
    auto before = under(served(d), p.name);
    for (const auto& save : p.saves) {
      ASSERT_EQ(run(dir, save), 0) << save;
      ASSERT_TRUE(settle(d, p.name)) << save << "\n" << describe(d, p.name);
    }
    auto after = under(served(d), p.name);
    std::size_t same = 0;
    std::int64_t most = 0;
    for (const auto& [path, was] : before) {
      ASSERT_TRUE(after.contains(path)) << path;
      EXPECT_EQ(after[path].id, was.id) << path;
      EXPECT_LE(after[path].version - was.version, static_cast<std::int64_t>(p.saves.size())) << path;
      most = std::max(most, after[path].version - was.version);
      if (after[path].id == was.id) ++same;
    }
    for (const auto& [path, s] : served(d)) EXPECT_FALSE(s.trashed) << path;
    report.push_back(p.name + ": " + std::to_string(after.size()) + " files, " + std::to_string(same) + "/" +
                     std::to_string(before.size()) + " kept their id, at most " + std::to_string(most) +
                     " new versions for " + std::to_string(p.saves.size()) + " saves");
  }

  // A save between a new file's upload and the drive's next rebuild reaches the service, and a
  // second one expects the version the first made.
  {
    SCOPED_TRACE("right after the upload");
    const fs::path dir = d.root() / "fresh";
    fs::create_directory(dir);
    ASSERT_EQ(run(dir, "printf 'one\\n' > f.txt"), 0);
    ASSERT_TRUE(eventually([&] {
      d.carry(false);  // the upload, but no pass reported: no rebuild
      return under(served(d), "fresh").size() == 1;
    }));
    auto first = under(served(d), "fresh");
    ASSERT_EQ(run(dir, "printf 'two\\n' > f.txt"), 0);
    ASSERT_TRUE(settle(d, "fresh", false)) << describe(d, "fresh");
    ASSERT_EQ(run(dir, "printf 'three\\n' > f.txt"), 0);
    ASSERT_TRUE(settle(d, "fresh")) << describe(d, "fresh");
    auto after = under(served(d), "fresh");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->second.id, first.begin()->second.id);
    EXPECT_EQ(after.begin()->second.version, first.begin()->second.version + 2);
    report.push_back("after-upload: 1 file, 1/1 kept its id, 2 new versions for 2 saves");
  }
  for (const auto& line : report) std::printf("save pattern %s\n", line.c_str());
  for (const auto& path : vanished_in_walks) std::printf("a walk of the mount lost %s and looked again\n", path.c_str());
}

TEST(DriveSaves, AFullStoreKeepsServingTheProgramsFilesAndMakesNoDuplicates) {
  QM_NEEDS_FUSE();
  // How much room the full disk has left decides which of the interface's records after an
  // upload still fit: none, a row but not its content, or some contents too.
  for (off_t left : {off_t{0}, off_t{48 * 1024}, off_t{160 * 1024}}) {
    SCOPED_TRACE("room left: " + std::to_string(left));
    SmallFileSystem small("8m");
    if (!small.mounted) GTEST_SKIP() << "no small file system could be mounted here";
    Drive d(small.dir.path());
    must(attach_worker(d.env, "Work"));
    const fs::path dir = d.root() / "full";
    fs::create_directory(dir);
    ASSERT_TRUE(settle(d, "full")) << describe(d, "full");

    // A program's files, handed over to the drive, then the store's disk fills up.
    std::map<std::string, std::string> wrote;
    for (int i = 0; i < 12; ++i) {
      std::string name = std::string("a-") + (i < 10 ? "0" : "") + std::to_string(i) + ".bin";
      auto bytes = base::random_bytes(20000 + 3000 * i);
      wrote[name] = std::string(bytes.begin(), bytes.end());
      std::ofstream(dir / name, std::ios::binary) << wrote[name];
    }
    auto queued = [&] {
      std::size_t n = 0;
      for (const auto& row : must(local_data::store_list_outbox(d.store))) n += row.kind == "file_upload";
      return n;
    };
    ASSERT_TRUE(eventually([&] { return queued() == wrote.size(); }, 60s)) << describe(d, "full");
    small.fill(left);
    // A file written while the store is full stays on disk.
    wrote["late.txt"] = "written while the store was full\n";
    std::ofstream(dir / "late.txt") << wrote["late.txt"];

    // What the program finds in its folder: its own files with its own bytes, nothing more.
    auto problems = [&] {
      std::string out;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (!wrote.contains(e.path().filename().string())) out += " " + e.path().filename().string() + " appeared;";
      for (const auto& [name, bytes] : wrote) {
        std::ifstream in(dir / name, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad() || got != bytes) out += " " + name + " reads " + std::to_string(got.size()) + " bytes, not its own;";
      }
      return out;
    };
    auto a = attached(d.env);
    ASSERT_TRUE(a);
    for (int pass = 0; pass < 3; ++pass) {
      // The interface's passes upload what the store gives, record what it can, and walk the
      // service's files; then the drive lays out what the store holds.
      d.carry(false, true);
      d.walk(false);
      provider::placeholder_worker(d.root().string(), a->engine);
      EXPECT_EQ(problems(), "") << "pass " << pass << "\n" << describe(d, "full");
    }

    // Room again: everything reaches the service once, and the folder is as the program left it.
    small.free_up();
    ASSERT_TRUE(settle(d, "full")) << describe(d, "full");
    EXPECT_EQ(problems(), "");
    auto svc = under(served(d), "full");
    EXPECT_EQ(svc.size(), wrote.size());
    for (const auto& [name, bytes] : wrote)
      EXPECT_TRUE(svc.contains("full/" + name) && svc["full/" + name].content == bytes) << name;
  }
}

}  // namespace
}  // namespace quillmere::drive::control
