// What happens on disk, as the platform layer reports it, and exactly what reaches the backend:
// the save patterns of office programs and Linux editors, creations, deletions, renames, moves.
#include <gtest/gtest.h>

#include "drive/core/layout.hpp"
#include "engine_fixture.hpp"

namespace quillmere::drive::testing {
namespace {

using namespace std::chrono_literals;

Calls replace_plan(const std::string& text) {
  return {"replace_content f1 3 " + text, "note_queued f1 plan.txt", "request_sync"};
}

TEST_F(EngineTest, OfficeSaveIsOneContentReplacement) {
  const auto work = at("Work");
  // Rename the original away, write the new version under a temporary name, give it the
  // original's name, delete the renamed original.
  must(core->rename(work, "plan.txt", work, "~WRL0001.tmp", false));
  create(work, "~WRD0002.tmp", "new plan");
  must(core->rename(work, "~WRD0002.tmp", work, "plan.txt", false));
  EXPECT_EQ(read(at("Work/~WRL0001.tmp")), "old plan");  // kept here, never uploaded
  must(core->delete_file(work, "~WRL0001.tmp"));
  EXPECT_EQ(settle(), 1u);
  Calls want{"fetch_content f1"};
  for (auto& c : replace_plan("new plan")) want.push_back(c);
  EXPECT_EQ(fake->take_calls(), want);
  core->save_if_dirty();
  EXPECT_EQ(fake->saved()->map.at("f:f1"), at("Work/plan.txt"));
}

TEST_F(EngineTest, WriteToATemporaryAndRenameOver) {
  const auto work = at("Work");
  // gedit and GLib programs.
  create(work, ".goutputstream-AB12CD", "gedit text");
  must(core->rename(work, ".goutputstream-AB12CD", work, "plan.txt", false));
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(), replace_plan("gedit text"));
  // LibreOffice: a lock file, a temporary renamed over the document, the lock removed.
  create(work, ".~lock.plan.txt#", "lock");
  create(work, "lu12345abc.tmp", "office text");
  must(core->rename(work, "lu12345abc.tmp", work, "plan.txt", false));
  must(core->delete_file(work, ".~lock.plan.txt#"));
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(), replace_plan("office text"));
}

TEST_F(EngineTest, VimBackupAndWrite) {
  const auto work = at("Work");
  create(work, "4913", "");  // vim checks that it may write in the folder
  must(core->delete_file(work, "4913"));
  create(work, ".plan.txt.swp", "swap");
  must(core->rename(work, "plan.txt", work, "plan.txt~", false));
  create(work, "plan.txt", "vim text");
  must(core->delete_file(work, "plan.txt~"));
  must(core->delete_file(work, ".plan.txt.swp"));
  EXPECT_EQ(settle(), 1u);
  Calls want{"fetch_content f1"};
  for (auto& c : replace_plan("vim text")) want.push_back(c);
  EXPECT_EQ(fake->take_calls(), want);
}

TEST_F(EngineTest, RenamesOfServerFiles) {
  const auto work = at("Work"), docs = at("Docs");
  // To an ignored name and back: nothing reaches the service.
  must(core->rename(work, "plan.txt", work, "plan.txt.tmp", false));
  must(core->rename(work, "plan.txt.tmp", work, "plan.txt", false));
  EXPECT_TRUE(fake->take_calls().empty());
  // Ignored, then a third name: one rename from the original name.
  must(core->rename(work, "plan.txt", work, "plan.txt.tmp", false));
  EXPECT_EQ(core->synced_inodes()->count(at("Work/plan.txt.tmp")), 0u);
  must(core->rename(work, "plan.txt.tmp", docs, "final.txt", false));
  EXPECT_EQ(fake->take_calls(), (Calls{"rename_file f1 final.txt", "move_file f1 d", "request_sync"}));

  // Onto an existing file: refused with the no-replace flag; otherwise the renamed file's
  // content replaces the target's and its own server copy goes to the trash.
  const auto deep = at("Work/Sub/deep.txt");
  EXPECT_EQ(core->rename(at("Work/Sub"), "deep.txt", docs, "final.txt", true).error(),
            DriveError::Exists);
  must(core->rename(at("Work/Sub"), "deep.txt", docs, "final.txt", false));
  EXPECT_EQ(at("Docs/final.txt"), deep);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"fetch_content f2", "trash_file f2", "request_sync", "replace_content f1 3 deep",
                   "note_queued f1 final.txt", "request_sync"}));

  // A move the service answers with a new id (another share): the file follows the new id.
  fake->move_new_ids["f3"] = "f3b";
  must(core->rename(docs, "a.txt", work, "a.txt", false));
  EXPECT_EQ(fake->take_calls(),
            (Calls{"move_file f3 w", "fetch_content f3b", "request_sync"}));
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f3b 0 aaa", "note_queued f3b a.txt", "request_sync"}));

  EXPECT_EQ(core->rename(work, "missing", work, "x", false).error(), DriveError::NotFound);
  EXPECT_EQ(core->rename(work, "a.txt", at("Work/a.txt"), "x", false).error(), DriveError::NotDir);
  EXPECT_EQ(core->rename(work, "a.txt", work, "a.txt", true), DriveResult<void>{});
}

TEST_F(EngineTest, RenamesOfNewLocalFiles) {
  const auto work = at("Work"), docs = at("Docs");
  create(work, "draft.txt", "d");
  EXPECT_EQ(settle(), 1u);  // now "local:1", its upload queued
  fake->take_calls();
  // A file whose upload is still queued may be renamed, not moved.
  EXPECT_EQ(core->rename(work, "draft.txt", docs, "draft.txt", false).error(), DriveError::Busy);
  must(core->rename(work, "draft.txt", work, "final draft.txt", false));
  EXPECT_EQ(fake->take_calls(), (Calls{"rename_file local:1 final draft.txt", "request_sync"}));

  // A new file renamed to an ignored name stays here; renamed back it is handed over.
  create(work, "notes.txt", "n");
  must(core->rename(work, "notes.txt", work, "notes.txt~", false));
  EXPECT_EQ(settle(), 0u);
  must(core->rename(work, "notes.txt~", work, "notes.txt", false));
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(), (Calls{"create_file w notes.txt n", "note_queued local:2 notes.txt",
                                       "request_sync"}));
  // Deleting a "local:" file discards its queued upload, once nothing took its place.
  must(core->delete_file(work, "notes.txt"));
  EXPECT_TRUE(fake->take_calls().empty());
  clock->advance(kParkedFor);
  core->flush_pending(clock->now(), false);
  EXPECT_EQ(fake->take_calls(), (Calls{"discard_local_file local:2", "request_sync"}));
}

TEST_F(EngineTest, Folders) {
  const auto work = at("Work"), docs = at("Docs");
  EXPECT_EQ(core->rename(work, "Sub", docs, "a.txt", false).error(), DriveError::Exists);
  must(core->rename(work, "Sub", docs, "Inner", false));
  EXPECT_EQ(fake->take_calls(), (Calls{"rename_folder sub Inner", "move_folder sub d"}));
  EXPECT_EQ(at("Docs/Inner/deep.txt"), at("Docs/Inner/deep.txt"));

  auto made = must(core->create_folder(docs, "New"));
  EXPECT_EQ(fake->take_calls(), (Calls{"create_folder d New"}));
  EXPECT_EQ(at("Docs/New"), made.first);
  fake->failing = {"create_folder"};
  EXPECT_EQ(core->create_folder(docs, "Offline").error(), DriveError::Offline);
  fake->failing.clear();

  // A folder holding only ignored temporaries may go; their buffers go with it.
  create(made.first, "~$x.docx", "lock");
  fake->take_calls();
  must(core->delete_folder(docs, "New"));
  EXPECT_EQ(fake->take_calls(), (Calls{"delete_folder folder1"}));
  EXPECT_EQ(core->delete_folder(docs, "Inner").error(), DriveError::NotEmpty);
  EXPECT_EQ(core->delete_file(docs, "Inner").error(), DriveError::IsDir);
  EXPECT_EQ(core->delete_folder(docs, "a.txt").error(), DriveError::NotDir);
}

TEST_F(EngineTest, CreationsAndTheirRefusals) {
  const auto work = at("Work");
  for (const char* name : {".Trash", ".Trash-1000", "a:b.txt", "CON", "end.", "\xFF.txt"}) {
    EXPECT_EQ(core->create_file(work, name).error(), DriveError::Access) << name;
    EXPECT_EQ(core->create_folder(work, name).error(), DriveError::Access) << name;
    EXPECT_EQ(core->rename(work, "plan.txt", work, name, false).error(), DriveError::Access) << name;
  }
  EXPECT_TRUE(fake->take_calls().empty());
  // Ignored names stay on this computer and may be anything Linux allows.
  create(work, "~$odd:name.docx", "x");
  create(work, ".Trash1", "an ordinary name");
  EXPECT_EQ(core->create_file(work, "plan.txt").error(), DriveError::Exists);
  EXPECT_EQ(core->create_file(at("Work/plan.txt"), "x").error(), DriveError::NotDir);
  EXPECT_EQ(core->create_file(999, "x").error(), DriveError::NotFound);
  // Work and work are two files.
  create(work, "Plan.txt", "P");
  EXPECT_NE(at("Work/Plan.txt"), at("Work/plan.txt"));

  // At the top level: refused, reported once while the same name keeps coming.
  EXPECT_EQ(core->create_file(kRootInode, "top.txt").error(), DriveError::Access);
  clock->advance(5s);
  EXPECT_EQ(core->create_folder(kRootInode, "top.txt").error(), DriveError::Access);
  clock->advance(9s);
  EXPECT_EQ(core->create_file(kRootInode, "top.txt").error(), DriveError::Access);
  clock->advance(10s);
  EXPECT_EQ(core->create_file(kRootInode, "top.txt").error(), DriveError::Access);
  EXPECT_EQ(core->create_file(kRootInode, "other.txt").error(), DriveError::Access);
  EXPECT_EQ(fake->take_calls(), (Calls{"top_level_refused top.txt", "top_level_refused top.txt",
                                       "top_level_refused other.txt"}));

  // A read-only account refuses new files, not new folders.
  fake->quota = Quota{.limitBytes = 10, .isReadOnly = true};
  core->refresh_quota(clock->now());
  EXPECT_EQ(core->create_file(work, "ro.txt").error(), DriveError::NoSpace);
  EXPECT_TRUE(core->create_folder(work, "Still fine"));
}

TEST_F(EngineTest, ViewOnlyAndSharedFolders) {
  fake->set_view_only("d");
  fake->add_file("s1", "gift.pdf", "shared-files", "gift", 1);
  fake->tree.folders.push_back({.id = "shared-files", .name = "Files shared with me"});
  fake->tree.chosen = {"w", "d", "shared-files"};
  must(core->rebuild(std::nullopt));
  const auto docs = at("Docs"), shared = at("Files shared with me"), work = at("Work");
  EXPECT_EQ(core->create_file(docs, "x.txt").error(), DriveError::Access);
  EXPECT_EQ(core->delete_file(docs, "a.txt").error(), DriveError::Access);
  EXPECT_EQ(core->content_for(at("Docs/a.txt"), true, false).error(), DriveError::Access);
  EXPECT_EQ(fake->take_calls(), (Calls{"view_only_refused x.txt"}));
  // The shared folder refuses silently; moves into it or out of it are refused.
  EXPECT_EQ(core->create_file(shared, "x.txt").error(), DriveError::Access);
  create(shared, "~$gift.pdf", "lock");  // ignored names are fine
  EXPECT_EQ(core->rename(work, "plan.txt", shared, "plan.txt", false).error(), DriveError::Access);
  EXPECT_EQ(core->rename(shared, "gift.pdf", work, "gift.pdf", false).error(), DriveError::Access);
  EXPECT_EQ(core->delete_file(shared, "gift.pdf").error(), DriveError::Access);
  EXPECT_TRUE(fake->take_calls().empty());
}

TEST_F(EngineTest, DeletionsGoToTheServiceTrash) {
  const auto work = at("Work");
  create(work, "scratch.txt", "s");
  must(core->delete_file(work, "scratch.txt"));  // never left this computer
  EXPECT_TRUE(fake->take_calls().empty());
  // Removing a whole folder on disk (rm -r): each server file goes to the trash, where the
  // user can get it back; the folders go once they are empty; nothing is removed for good.
  must(core->delete_file(at("Work/Sub"), "deep.txt"));
  must(core->delete_folder(work, "Sub"));
  must(core->delete_file(work, "plan.txt"));
  must(core->delete_folder(kRootInode, "Work"));
  EXPECT_EQ(fake->take_calls(), (Calls{"trash_file f2", "request_sync", "delete_folder sub",
                                       "trash_file f1", "request_sync", "delete_folder w"}));
  // A deleted file nothing replaces goes to the trash a moment later; a failed trash is tried
  // again at the next hand-over, and a rebuild meanwhile does not bring the file back.
  fake->failing = {"trash_file"};
  must(core->delete_file(at("Docs"), "a.txt"));
  EXPECT_EQ(settle(), 0u);
  EXPECT_TRUE(fake->take_calls().empty());
  clock->advance(kParkedFor);
  core->flush_pending(clock->now(), false);
  EXPECT_EQ(fake->take_calls(), (Calls{"trash_file f3"}));
  must(core->rebuild(std::nullopt));
  EXPECT_FALSE(exists(at("Docs"), "a.txt"));
  fake->take_calls();
  fake->failing.clear();
  core->flush_pending(clock->now(), false);
  EXPECT_EQ(fake->take_calls(), (Calls{"trash_file f3", "request_sync"}));
}

// A program that deletes a file and writes a new one in its place (a checkout; an editor's
// backup rename, whose deletion of the backup reaches the drive before the new file) saves
// the same server file: one content replacement, no trash and no second file.
TEST_F(EngineTest, AFileDeletedAndWrittenAgainIsTheSameServerFile) {
  const auto work = at("Work");
  must(core->delete_file(work, "plan.txt"));
  EXPECT_FALSE(exists(work, "plan.txt"));
  create(work, "plan.txt", "checked out");
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f1 3 checked out", "note_queued f1 plan.txt", "request_sync"}));

  must(core->rename(work, "plan.txt", work, "plan.txt~", false));
  must(core->delete_file(work, "plan.txt~"));
  create(work, "plan.txt", "edited");
  clock->advance(kParkedFor);
  EXPECT_EQ(core->flush_pending(clock->now(), false), 1u);
  EXPECT_EQ(fake->take_calls(), (Calls{"replace_content f1 3 edited", "note_queued f1 plan.txt", "request_sync"}));

  // A new file renamed onto the place takes it too.
  must(core->delete_file(work, "plan.txt"));
  create(work, "draft", "renamed in");
  must(core->rename(work, "draft", work, "plan.txt", false));
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(), (Calls{"replace_content f1 3 renamed in", "note_queued f1 plan.txt", "request_sync"}));
}

TEST_F(EngineTest, ANewFileOnTheOriginalNameTakesOverItsIdentity) {
  const auto work = at("Work");
  must(core->rename(work, "plan.txt", work, "plan.txt.bak~", false));
  fake->failing = {"fetch_content"};
  EXPECT_EQ(core->create_file(work, "plan.txt").error(), DriveError::Io);  // nothing made
  EXPECT_FALSE(exists(work, "plan.txt"));
  fake->failing.clear();
  const auto n = create(work, "plan.txt", "replacement");
  auto info = *core->entry_info(n);
  EXPECT_EQ(info.version, 3);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"fetch_content f1", "fetch_content f1", "replace_content f1 3 replacement",
                   "note_queued f1 plan.txt", "request_sync"}));
  EXPECT_EQ(read(at("Work/plan.txt.bak~")), "old plan");
}

}  // namespace
}  // namespace quillmere::drive::testing
