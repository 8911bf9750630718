// The drive's life cycle on real mounts over the real backend, against the fake service on
// loopback: attach shows the chosen folder's files, reads fetch and decrypt them, a file saved
// in the drive is handed to the engine; a detach drops the bytes the service holds and keeps
// the rest; a lock suspends the drive and the resume brings it back; the idle detach waits for
// programs to let go of their files; removal clears the folder of what the service holds.
#include "drive_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/base64.hpp"

namespace quillmere::drive::control {
namespace {

using namespace mounted;

TEST(DriveMounted, AttachReadWriteDetachResumeAndRemove) {
  QM_NEEDS_FUSE();
  Drive d;
  // The label keeps its blanks in the store; the folder and the sync root use it trimmed.
  auto root = must(attach_worker(d.env, "Work "));
  EXPECT_EQ(fs::path(root), d.root());
  EXPECT_TRUE(d.mounted());
  EXPECT_EQ(kv_read(d.env, kDriveLeft), "Work ");
  auto s = status(d.env);
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.mountpoint, root);
  EXPECT_EQ(d.drive_states(), std::vector<std::string>{"true"});
  EXPECT_EQ(d.listening(), 1u);
  // A second attach answers the attached drive's folder, whatever its label.
  EXPECT_EQ(must(attach_worker(d.env, "Other")), root);

  fs::path q1 = d.root() / "q1.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(q1); }));
  EXPECT_FALSE(must(cf::placeholder_info(q1.string())).hydrated);
  EXPECT_TRUE(slurp(q1) == d.content);
  // The fetch marks the file whole just after its last bytes went to the reader.
  EXPECT_TRUE(eventually([&] { return must(cf::placeholder_info(q1.string())).hydrated; }));

  // A file that arrives with a sync pass shows once the interface says the pass is done.
  d.add_file("q2.txt", "second quarter\n");
  d.files_synced();
  ASSERT_TRUE(eventually([&] { return fs::exists(d.root() / "q2.txt"); }));

  // A file saved in the drive reaches the engine and waits in the outbox for its upload.
  std::ofstream(d.root() / "notes.txt") << "written through the drive\n";
  ASSERT_TRUE(eventually([&] {
    auto u = unsent(d.env);
    return u && u->pending == 1;
  }));
  auto refused = remove(d.env, RemoveMode::CheckUnsent);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outer().ends_with("files are not in Quillmere yet, so the drive stays on this computer.") ||
              refused.error().outer() == "1 file is not in Quillmere yet, so the drive stays on this computer.")
      << refused.error().outer();
  EXPECT_TRUE(status(d.env).attached);

  // Detach: the mount goes, the fetched file's bytes go (the service holds them), the new
  // file keeps its bytes, and what is left on disk is noted for the next attach.
  detach(d.env, false, false);
  EXPECT_FALSE(d.mounted());
  EXPECT_FALSE(status(d.env).attached);
  EXPECT_TRUE(status(d.env).leftOnDisk);
  EXPECT_EQ(d.drive_states(), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(d.listening(), 0u);
  auto q1_info = must(cf::placeholder_info(q1.string()));
  EXPECT_FALSE(q1_info.hydrated);
  EXPECT_EQ(q1_info.size, d.content.size());
  EXPECT_EQ(slurp(d.root() / "notes.txt"), "written through the drive\n");
  EXPECT_NE(d.drive_log().find("detach: "), std::string::npos);
  auto left = must(records::parse_json_number_set(*kv_read(d.env, records::kDriveOnDisk)));
  ASSERT_TRUE(q1_info.identity);
  EXPECT_TRUE(left.contains(*q1_info.identity));

  // Attach again over the folder it left: the file is fetched again on reading.
  EXPECT_EQ(must(attach_worker(d.env, "Work ")), root);
  EXPECT_EQ(kv_read(d.env, records::kDriveOnDisk), "");
  EXPECT_TRUE(slurp(q1) == d.content);
  EXPECT_EQ(slurp(d.root() / "notes.txt"), "written through the drive\n");

  // A key lock detaches in the background and keeps the label for the resume.
  suspend_for_lock(d.env);
  EXPECT_FALSE(status(d.env).attached);
  join_background_detach(d.env);
  EXPECT_FALSE(d.mounted());
  EXPECT_EQ(must(resume(d.env)), std::optional<std::string>(root));
  EXPECT_TRUE(d.mounted());
  EXPECT_EQ(must(resume(d.env)), std::nullopt);

  // Removal of the attached drive without the check: what the engine marked in sync goes
  // (the fetched file and the handed-over one), a file the user put in the folder while it
  // was detached stays, and with it the folder.
  detach(d.env, false, false);
  std::ofstream(d.root() / "mine.txt") << "never in the drive\n";
  must(attach_worker(d.env, "Work "));
  must(remove(d.env, RemoveMode::SkipCheck));
  EXPECT_FALSE(d.mounted());
  EXPECT_FALSE(status(d.env).attached);
  EXPECT_FALSE(fs::exists(q1));
  EXPECT_EQ(slurp(d.root() / "mine.txt"), "never in the drive\n");
  EXPECT_EQ(kv_read(d.env, kDriveLeft), "");
  EXPECT_EQ(kv_read(d.env, records::kDriveOnDisk), "");
  EXPECT_FALSE(status(d.env).leftOnDisk);
  EXPECT_NE(d.drive_log().find("files deleted, folder kept (files left in it)"), std::string::npos);
  EXPECT_FALSE(cf::sync_root_of_folder(cf::registry_file(d.dir.path() / "appdata"), d.root()));
  EXPECT_EQ(d.drive_states().back(), "false");
}

// A drive folder whose path is not valid UTF-8 is answered by the attach and the status as
// text, with U+FFFD in place of the stray byte.
TEST(DriveMounted, FolderPathThatIsNotUtf8IsAnsweredAsText) {
  QM_NEEDS_FUSE();
  Drive d;
  fs::path home = d.dir.path() / "h\xffme";
  fs::create_directories(home);
  d.env.home = [home]() -> Result<fs::path> { return home; };
  std::string text = (d.dir.path() / "h\xEF\xBF\xBDme" / "Quillmere (Work)").string();
  EXPECT_EQ(must(attach_worker(d.env, "Work")), text);
  EXPECT_EQ(status(d.env).mountpoint, text);
  EXPECT_EQ(must(attach_worker(d.env, "Work")), text);
  detach(d.env, false, false);
  EXPECT_FALSE(status(d.env).mountpoint.has_value());
}

TEST(DriveMounted, OpenFilesHoldTheIdleDetachAndAreNotedByAForcedOne) {
  QM_NEEDS_FUSE();
  Drive d;
  fs::path q1 = d.attach_and_read_q1();
  auto engine = attached(d.env)->engine;
  auto later = std::chrono::steady_clock::now() + 3h;

  // Off, or not idle long enough: nothing happens.
  for (const char* hours : {"0", "", "-1", "two", "4"}) {
    must(kv_write(d.env, kDriveIdleHours, hours));
    idle_check(d.env, *engine, later);
    EXPECT_TRUE(status(d.env).attached) << hours;
  }
  must(kv_write(d.env, kDriveIdleHours, "2"));
  {
    Holder h(q1);
    // Until it runs the shell, the child holds copies of this process's descriptors, some of
    // which may be under the mount: only the program that opened the file counts.
    ASSERT_TRUE(eventually([&] { return h.holding(); }));
    auto held = must(open_files(d.root()));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].path, "q1.txt");
    EXPECT_EQ(held[0].program, "sleep");
    idle_check(d.env, *engine, later);
    EXPECT_TRUE(status(d.env).attached);
    EXPECT_EQ(must(unsent(d.env)).files, std::vector<std::string>{"q1.txt"});

    // A forced detach goes ahead, notes the file, and leaves its bytes.
    detach(d.env, true, false);
    EXPECT_FALSE(status(d.env).attached);
    auto notice = take_notice(d.env);
    ASSERT_EQ(notice.files.size(), 1u);
    EXPECT_EQ(notice.files[0].path, "q1.txt");
    EXPECT_EQ(notice.files[0].program, "sleep");
    EXPECT_TRUE(take_notice(d.env).files.empty());
    EXPECT_NE(d.drive_log().find("detach: q1.txt in use, left as it is"), std::string::npos);
  }
  EXPECT_TRUE(must(cf::placeholder_info(q1.string())).hydrated);

  // Bytes changed while no mount watched the folder are never dropped by a later detach.
  { std::ofstream(q1, std::ios::app) << "added while detached\n"; }
  must(attach_worker(d.env, "Work"));
  engine = attached(d.env)->engine;
  idle_check(d.env, *engine, std::chrono::steady_clock::now() + 3h);
  EXPECT_FALSE(status(d.env).attached);
  EXPECT_FALSE(d.mounted());
  EXPECT_TRUE(slurp(q1) == d.content + "added while detached\n");
}

// A name the drive may not take is refused when it is made, and a rename to it alike, with the
// same error. What stays on this computer (a pipe; a name that is not UTF-8, made while the
// drive was detached) is listed as unsent, as text.
TEST(DriveMounted, NamesTheDriveRefusesAndWhatStaysOnThisComputer) {
  QM_NEEDS_FUSE();
  Drive d;
  must(attach_worker(d.env, "Work"));
  fs::path root = d.root();
  std::ofstream(root / "ok.txt") << "fine\n";
  ASSERT_TRUE(eventually([&] {
    auto info = cf::placeholder_info((root / "ok.txt").string());
    return info && info->state == cf::State::InSync;
  }));
  for (std::string name : {"a:b.txt", "con.txt", "dot.", "space ", "bell\a.txt", "bad\xff.txt"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    fs::path target = root / name;
    int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    int create_error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    int mkdir_error = ::mkdir(target.c_str(), 0755) == 0 ? 0 : errno;
    int rename_error = ::rename((root / "ok.txt").c_str(), target.c_str()) == 0 ? 0 : errno;
    EXPECT_EQ(create_error, EINVAL);
    EXPECT_EQ(mkdir_error, EINVAL);
    EXPECT_EQ(rename_error, EINVAL);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
  // The hand-over marks the file in sync a moment before it lets go of it; until then a
  // program opening it is told EBUSY (and tries again, as editors do).
  EXPECT_TRUE(eventually([&] { return slurp(root / "ok.txt") == "fine\n"; }));
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  auto listed = [&](const std::string& file) {
    auto files = must(unsent(d.env)).files;
    return std::find(files.begin(), files.end(), file) != files.end();
  };
  EXPECT_TRUE(eventually([&] { return listed("pipe"); }));
  // A file larger than the drive takes (sparse here) is noted for the user, by name and limit.
  { std::ofstream(root / "big.bin") << ""; }
  fs::resize_file(root / "big.bin", 700u << 20);
  auto notice = [&]() -> std::optional<Activity> {
    auto g = d.store.lock();
    for (auto& a : load_activity(*g.get()))
      if (a.name == "big.bin") return a;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
  EXPECT_EQ(notice()->state, "attention");
  EXPECT_EQ(notice()->why, "Larger than 600 MiB, the most the drive takes: it stays on this computer only");
  EXPECT_TRUE(listed("big.bin"));

  detach(d.env, false, false);
  std::ofstream(root / "bad\xff.txt") << "made while detached\n";
  must(attach_worker(d.env, "Work"));
  EXPECT_TRUE(listed("bad\xEF\xBF\xBD.txt"));
  EXPECT_TRUE(listed("pipe"));
  EXPECT_EQ(slurp(root / "bad\xff.txt"), "made while detached\n");
}

// A program that has a file of the drive open when the drive is detached goes on writing to it
// until it closes it, and what it wrote reaches the service after the next attach.
TEST(DriveMounted, AProgramWritingThroughADetachKeepsItsFileAndItsWrites) {
  QM_NEEDS_FUSE();
  Drive d;
  must(attach_worker(d.env, "Work"));
  fs::path q1 = d.root() / "q1.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(q1); }));
  fs::path go = d.dir.path() / "go";
  // Appends a line, waits to be told, appends another and closes; its status says whether
  // every write went through.
  Script writer(
      "exec 3>>\"$0\" && echo one >&3 && while [ ! -e \"$1\" ]; do sleep 0.05; done && "
      "echo two >&3 && exec 3>&-",
      q1, go);
  // Opened to append, the file is fetched whole first: on a busy machine that takes a while.
  ASSERT_TRUE(eventually([&] { return slurp(q1).ends_with("one\n"); }, 60s));
  detach(d.env, false, false);
  EXPECT_FALSE(d.mounted());
  std::ofstream(go) << "";
  int status = -1;
  ASSERT_TRUE(eventually([&] { return writer.ended(status); }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(slurp(q1) == d.content + "one\ntwo\n");

  must(attach_worker(d.env, "Work"));
  ASSERT_TRUE(eventually([&] { return must(unsent(d.env)).pending == 1; }));
  // The interface's next pass uploads the queued replacement, whose content is all of it.
  auto queued = d.stored("q1.txt");
  EXPECT_TRUE(queued == d.content + "one\ntwo\n") << queued.size() << " bytes";
  EXPECT_EQ(d.carry(), 1u);
  auto served = d.on_service("q1.txt");
  EXPECT_TRUE(served == d.content + "one\ntwo\n") << served.size() << " bytes";
}

// The application replaces a file the drive holds hydrated (a save from the Files window, sent
// by the interface's next pass), then a program saves the drive's copy: the service ends with
// both edits, or keeps the application's and leaves the drive's waiting as a conflict; never
// with the application's edit gone. Once with the drive's rebuild between the two saves, once
// with the drive's save before it.
TEST(DriveMounted, AnEditMadeInTheApplicationIsNeverOverwrittenThroughTheDrive) {
  QM_NEEDS_FUSE();
  for (bool rebuilt_between : {true, false}) {
    SCOPED_TRACE(rebuilt_between ? "rebuilt between the saves" : "saved through the drive first");
    Drive d;
    fs::path q1 = d.attach_and_read_q1();
    auto engine = attached(d.env)->engine;
    const auto inode = *must(cf::placeholder_info(q1.string())).identity;
    ASSERT_TRUE(eventually([&] { return engine->disk_version(inode) == std::make_pair(true, std::int64_t{1}); }));

    // The application's save: new content stored and one replacement queued, as the Files
    // window does, then sent.
    const std::string app_text = "the application's edit\n";
    const std::string id = d.ids.at("q1.txt");
    must(local_data::store_encrypt_replace_file_content(d.store, id, base::base64_encode(app_text),
                                                        {user_key().publicKeyArmored}));
    must(local_data::outbox_enqueue(d.store, d.spool, "file_blob_replace",
                                    R"({"expectedVersion":1,"id":")" + id + R"(","sizeBytes":)" +
                                        std::to_string(app_text.size()) + "}"));
    ASSERT_EQ(d.carry(rebuilt_between), 1u);
    ASSERT_EQ(d.on_service("q1.txt"), app_text);
    if (rebuilt_between) {
      // The drive's copy is stale now and is refreshed without content.
      EXPECT_TRUE(eventually([&] { return !must(cf::placeholder_info(q1.string())).hydrated; }))
          << d.drive_log();
    }

    // A program appends a line to the drive's copy.
    ASSERT_EQ(test_support::run("echo 'a line from the drive' >> " + test_support::q(q1)).status, 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& row : must(local_data::store_list_outbox(d.store)))
        if (row.kind == "file_blob_replace") return true;
      return false;
    }));
    d.carry();
    const std::string served = d.on_service("q1.txt");
    EXPECT_TRUE(served.starts_with(app_text)) << served.substr(0, 200);
    if (served == app_text) {
      // Refused as a conflict: the drive's save waits, whole, for the interface to keep it.
      EXPECT_EQ(must(unsent(d.env)).pending, 1u);
      EXPECT_TRUE(d.stored("q1.txt").ends_with("a line from the drive\n"));
    } else {
      EXPECT_EQ(served, app_text + "a line from the drive\n");
    }
  }
}

// Files made or edited on this computer whose content the service holds once the interface
// has sent it lose their bytes at a detach like any other synced file, and come back whole.
TEST(DriveMounted, DetachDropsTheBytesOfFilesMadeOrEditedHereOnceTheServiceHasThem) {
  QM_NEEDS_FUSE();
  Drive d;
  must(attach_worker(d.env, "Work"));
  fs::path root = d.root();
  fs::path q1 = root / "q1.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(q1); }));
  std::map<std::string, std::string> made = {{"new-a.txt", "made here, a\n"},
                                             {"new-b.txt", "made here, b\n"},
                                             {"new-c.txt", "made here, c\n"}};
  for (const auto& [name, text] : made) std::ofstream(root / name) << text;
  { std::ofstream(q1, std::ios::app) << "edited here\n"; }
  made["q1.txt"] = d.content + "edited here\n";
  auto engine = attached(d.env)->engine;
  auto in_sync = [&](const std::string& name) {
    auto info = cf::placeholder_info((root / name).string());
    return info && info->state == cf::State::InSync && info->identity;
  };
  for (const auto& [name, text] : made) ASSERT_TRUE(eventually([&] { return in_sync(name); }, 60s)) << name;
  // Sent, and the sync pass after it brought the new files' versions (as the service's change
  // feed does); the drive's rebuild has taken them with the new files' service ids.
  ASSERT_EQ(d.carry(false), 4u);
  for (const auto& f : must(local_data::store_list_files(d.store, false)))
    if (f.version < 1) must(local_data::store_set_file_version(d.store, f.id, 1));
  must(kv_write(d.env, "files_walk", "after the uploads"));
  d.files_synced();
  for (const auto& [name, text] : made) {
    const auto inode = *must(cf::placeholder_info((root / name).string())).identity;
    ASSERT_TRUE(eventually([&] {
      auto e = engine->entry_info(inode);
      return e && !e->pending && e->version >= 1;
    })) << name;
  }
  engine.reset();

  detach(d.env, false, false);
  for (const auto& [name, text] : made)
    EXPECT_FALSE(must(cf::placeholder_info((root / name).string())).hydrated) << name << "\n" << d.drive_log();
  must(attach_worker(d.env, "Work"));
  for (const auto& [name, text] : made) EXPECT_TRUE(slurp(root / name) == text) << name;
}

// More new files than the bookkeeping queues' usual 1,000 pairs reach the service before the
// drive's next rebuild (a bulk copy): every one keeps its number and its bytes on disk; none is
// swapped for the service's copy and fetched again.
TEST(DriveMounted, ABulkCopyOfNewFilesKeepsEveryFileAndItsBytes) {
  QM_NEEDS_FUSE();
  Drive d;
  const auto log_from = d.drive_log().size();
  must(attach_worker(d.env, "Work"));
  fs::path bulk = d.root() / "bulk";
  ASSERT_EQ(test_support::run("mkdir " + test_support::q(bulk) + " && cd " + test_support::q(bulk) +
                              " && i=0; while [ $i -lt 1050 ]; do echo \"file $i\" > f$i.txt; i=$((i+1)); done")
                .status,
            0);
  auto uploads = [&] {
    std::size_t n = 0;
    for (const auto& row : must(local_data::store_list_outbox(d.store))) n += row.kind == "file_upload";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return uploads() == 1050; }, 240s)) << uploads() << " handed over";
  auto engine = attached(d.env)->engine;
  std::map<std::string, std::uint64_t> numbers;
  for (int i = 0; i < 1050; ++i) {
    auto name = "f" + std::to_string(i) + ".txt";
    auto info = must(cf::placeholder_info((bulk / name).string()));
    ASSERT_TRUE(info.identity) << name;
    numbers[name] = *info.identity;
  }
  // All sent in one pass; the rebuild after it takes all the promotions at once.
  ASSERT_EQ(d.carry(), 1050u);
  ASSERT_TRUE(eventually([&] {
    return engine->inspect([](const EngineState& st) {
      return std::none_of(st.inodes.entries.begin(), st.inodes.entries.end(),
                          [](const auto& kv) { return kv.second.kind.is_file() && kv.second.kind.file_id.starts_with("local:"); });
    });
  }, 60s));
  provider::reconcile(*engine, d.root().string(), 1);  // as the worker after the rebuild does
  auto folder = engine->lookup(1, "bulk");
  ASSERT_TRUE(folder);
  std::size_t swapped = 0;
  for (const auto& [name, number] : numbers) {
    auto info = must(cf::placeholder_info((bulk / name).string()));
    auto at = engine->lookup(folder->first, name);
    if (!info.hydrated || !at || at->first != number || info.identity != number) ++swapped;
  }
  EXPECT_EQ(swapped, 0u);
  EXPECT_EQ(d.drive_log().find("now holds file", log_from), std::string::npos);
  EXPECT_EQ(slurp(bulk / "f0.txt"), "file 0\n");
}

// A file whose ciphertext on the service was changed (one bit flipped halfway through) gives
// its readers an error and not one byte, also a reader of its first bytes only; the failure is
// reported, and the ciphertext is not kept to be read again.
TEST(DriveMounted, ContentThatFailsItsCheckReachesNoReader) {
  QM_NEEDS_FUSE();
  Drive d;
  std::string text;
  for (int i = 0; text.size() < (6u << 20); ++i) text += "record " + std::to_string(i * 7919 % 100003) + " of the ledger\n";
  std::string cipher = seal_binary(text);
  cipher[cipher.size() / 2] = static_cast<char>(cipher[cipher.size() / 2] ^ 0x10);
  std::string headers = seal(R"({"contentType":"text/plain","filename":"ledger.txt"})");
  std::string id = d.model.add_file("drive", d.folder, headers, cipher);
  {
    auto g = d.store.lock();
    must(g.get()->execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
                          "VALUES(?1,?2,?3,?4,?5,1)",
                          id, d.folder, headers, static_cast<std::int64_t>(text.size()), "2026-01-01T00:00:00.000Z"));
  }
  must(attach_worker(d.env, "Work"));
  fs::path ledger = d.root() / "ledger.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(ledger); }));

  struct Reader {
    const char* what;
    std::string command;
  };
  for (const Reader& r : {Reader{"the head only", "head -c 4096 " + test_support::q(ledger)},
                          Reader{"all of it", "cat " + test_support::q(ledger)}}) {
    auto got = test_support::run("(" + r.command + " 2>/dev/null)");
    EXPECT_NE(got.status, 0) << r.what;
    EXPECT_EQ(got.output.size(), 0u) << r.what << ": a reader got bytes that fail the check";
  }
  EXPECT_FALSE(must(cf::placeholder_info(ledger.string())).hydrated);
  EXPECT_NE(d.drive_log().find("fetch: " + ledger.string() + " (file Some("), std::string::npos);
  auto kept = [&] {
    auto g = d.store.lock();
    return must(store::file_content(*g.get(), id));
  }();
  EXPECT_FALSE(kept.has_value()) << "the ciphertext that failed its check was kept";
}

// A program that creates a file and writes it slowly (a download, a log, a compiler's output)
// has it to itself until it closes it: the hand-over finds it busy meanwhile, and then queues
// one upload, of all of it.
TEST(DriveMounted, AFileIsHandedOverOnlyOnceItsCreatorClosedIt) {
  QM_NEEDS_FUSE();
  Drive d;
  must(attach_worker(d.env, "Work"));
  ASSERT_TRUE(eventually([&] { return fs::exists(d.root() / "q1.txt"); }));
  fs::path slow = d.root() / "slow.log";
  fs::path go = d.dir.path() / "go";
  Script writer(
      "exec 3>\"$0\" && echo one >&3 && while [ ! -e \"$1\" ]; do sleep 0.05; done && "
      "echo two >&3 && exec 3>&-",
      slow, go);
  // The hand-over looks at the new file once it was quiet for its pause, and leaves it.
  ASSERT_TRUE(eventually([&] {
    return d.drive_log().find("watch: " + slow.string() + " busy, later") != std::string::npos ||
           must(unsent(d.env)).pending > 0;
  }, 60s));
  EXPECT_EQ(must(unsent(d.env)).pending, 0u) << "handed over while its creator still wrote it";
  std::ofstream(go) << "";
  int status = -1;
  ASSERT_TRUE(eventually([&] { return writer.ended(status); }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(eventually([&] { return must(unsent(d.env)).pending == 1; }, 60s));
  auto rows = must(local_data::store_list_outbox(d.store));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file_upload");
  d.ids["slow.log"] = *must(records::parse_value(rows[0].payloadJson)).find("id")->string();
  EXPECT_EQ(d.stored("slow.log"), "one\ntwo\n");
}

}  // namespace
}  // namespace quillmere::drive::control
