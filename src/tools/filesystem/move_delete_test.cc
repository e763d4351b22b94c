/*
 * Drives move_file and delete_file through the tool's Exec and compares the JSON or error text
 * with what really happened on the disk, in the file-state tracker and in the file index cache.
 * Most tests use a temporary tree; the last one uses an in-memory file system. Whether a tracker
 * is passed matters: with one, moving over an existing file requires a current read, and with none
 * that check is skipped.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fileops/fileops.h"
#include "filestate/filestate.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/error_text.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

TEST(MoveFileTest, DryRunChangesNothing) {
  TempTree t;
  t.Write("a.txt", "a");
  auto tool = New(t.path(), true, filestate::NewTracker(), nullptr);
  // The destination folder does not exist yet; the dry run returns before the step that would
  // create it, so "new" must still be absent afterwards.
  auto r = tool->Exec("move_file", {{"from_path", "a.txt"}, {"to_path", "new/b.txt"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"from", "a.txt"}, {"to", "new/b.txt"}, {"dry_run", true}}));
  EXPECT_TRUE(stdfs::exists(t / "a.txt"));
  EXPECT_FALSE(stdfs::exists(t / "new"));
  // The source is looked up before the dry-run return, so a missing file is reported even when
  // nothing would be changed.
  r = tool->Exec("move_file", {{"from_path", "nope.txt"}, {"to_path", "b.txt"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "source file not found: nope.txt");
  r = tool->Exec("delete_file", {{"file_path", "a.txt"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"path", "a.txt"}, {"deleted", false}, {"dry_run", true}}));
  EXPECT_TRUE(stdfs::exists(t / "a.txt"));
}

TEST(MoveFileTest, MovesIntoNewFoldersAndTracksTheNewPath) {
  TempTree t;
  t.Write("a.txt", "hello\n");
  auto tracker = filestate::NewTracker();
  auto tool = New(t.path(), false, tracker, nullptr);
  // The empty time does no harm: a move compares only the destination's record with the disk, and
  // the source's record is simply removed.
  tracker->Record(t / "a.txt", {});
  // Plants a cached index so that the lookup after the move can show that it was dropped.
  fileops::setFileIndexWithMaxDepth(t.path(), 20, {"a.txt"});
  // "./a.txt" resolves to the path recorded above, while the reply repeats the argument exactly as
  // given.
  auto r = tool->Exec("move_file", {{"from_path", "./a.txt"}, {"to_path", "new/dir/b.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (Json{{"from", "./a.txt"}, {"to", "new/dir/b.txt"}}));
  EXPECT_FALSE(stdfs::exists(t / "a.txt"));
  EXPECT_EQ(stdfs::status(t / "new/dir").permissions() & stdfs::perms::all, stdfs::perms(0755));
  EXPECT_FALSE(tracker->Get(t / "a.txt").second);
  EXPECT_TRUE(tracker->Get(t / "new/dir/b.txt").second);
  std::vector<std::string> cached;
  EXPECT_FALSE(fileops::getFileIndexWithMaxDepth(t.path(), 20, &cached));
  // The find-and-replace that follows needs no read first, and the tracker
  // entry lets the edit tools accept the file at its new place.
  EXPECT_TRUE(
      tool->Exec("find_replace_in_file", {{"path", "new/dir/b.txt"}, {"regex", "s/hello/bye/"}}));
}

TEST(MoveFileTest, FoldersAndExistingDestinations) {
  TempTree t;
  t.Write("dir/x.txt", "x");
  t.Write("src.txt", "new");
  t.Write("dst.txt", "old");
  // Without a tracker there is no read to demand, so src.txt may replace dst.txt below straight
  // away.
  auto tool = New(t.path(), false, nullptr, nullptr);
  // A folder moves by a single rename, which carries its contents along.
  ASSERT_TRUE(tool->Exec("move_file", {{"from_path", "dir"}, {"to_path", "moved"}}));
  EXPECT_TRUE(stdfs::exists(t / "moved/x.txt"));
  ASSERT_TRUE(tool->Exec("move_file", {{"from_path", "src.txt"}, {"to_path", "dst.txt"}}));
  EXPECT_FALSE(stdfs::exists(t / "src.txt"));
  EXPECT_EQ(stdfs::file_size(t / "dst.txt"), 3u);
  // No allowlist is set, so an absolute path outside the workspace is refused. The check is on the
  // error's type, not on its text.
  auto r = tool->Exec("move_file", {{"from_path", "/etc/hostname"}, {"to_path", "h"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error()).has_value());
}

TEST(MoveFileTest, ApprovedOutsidePathGoesThroughTheDisk) {
  // The move is a rename, which cannot cross file systems, so both trees have to be on the same
  // one.
  TempTree ws, outside;
  ws.Write("a.txt", "a");
  auto tool = New(ws.path(), false, nullptr, nullptr);
  tool->SetExternalAllowlist({outside.path()});
  // The folder "sub" is missing, so this also covers creating a destination folder outside the
  // workspace.
  auto r = tool->Exec("move_file", {{"from_path", "a.txt"}, {"to_path", outside / "sub/a.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(stdfs::exists(outside / "sub/a.txt"));
  EXPECT_FALSE(stdfs::exists(ws / "a.txt"));
  r = tool->Exec("delete_file", {{"file_path", outside / "sub/a.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(stdfs::exists(outside / "sub/a.txt"));
}

TEST(DeleteFileTest, FilesAndEmptyFoldersOnly) {
  TempTree t;
  t.Write("full/x.txt", "x");
  t.Mkdir("empty");
  t.Write("f.txt", "x");
  auto tracker = filestate::NewTracker();
  tracker->Record(t / "f.txt", {});
  auto tool = New(t.path(), false, tracker, nullptr);
  // Deleting is not recursive: a folder with contents passes the stat and then fails in Remove.
  // Only the prefix is compared, since the rest of the message comes from the file system.
  auto r = tool->Exec("delete_file", {{"file_path", "full"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to delete file: ")) << r.error().Message();
  r = tool->Exec("delete_file", {{"file_path", "empty"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"path", "empty"}, {"deleted", true}}));
  // The record was made under the full path, so it disappears only if "./f.txt" resolves to that
  // same path.
  ASSERT_TRUE(tool->Exec("delete_file", {{"file_path", "./f.txt"}}));
  EXPECT_FALSE(tracker->Get(t / "f.txt").second);
  // The second delete stops at the stat, which has its own message, different from a failed
  // removal.
  r = tool->Exec("delete_file", {{"file_path", "f.txt"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "file not found: f.txt");
}

// Walks through the three states of an existing destination: never read (refused), read but
// changed since (refused), and read as it is now (replaced). Both refusals come before anything is
// touched.
TEST(MoveFileTest, ReplacingAFileNeedsItsLatestRead) {
  TempTree t;
  t.Write("src.txt", "new\n");
  t.Write("dst.txt", "precious\n");
  auto tracker = filestate::NewTracker();
  auto tool = New(t.path(), false, tracker, nullptr);
  const Json move = {{"from_path", "src.txt"}, {"to_path", "dst.txt"}};

  auto r = tool->Exec("move_file", move);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), ReadRequiredText("dst.txt"));
  EXPECT_TRUE(r.error().Message().starts_with("read dst.txt with read_file before editing it."));
  // Shares the tracker with the real tool, so it sees the same missing record.
  auto dry = New(t.path(), true, tracker, nullptr);
  EXPECT_FALSE(dry->Exec("move_file", move).has_value());  // a dry run checks the same
  EXPECT_EQ(*base::ReadFile(*base::NewOsFs(), t / "dst.txt"), "precious\n");
  EXPECT_TRUE(stdfs::exists(t / "src.txt"));

  // Read, then changed by someone else: stale.
  ASSERT_TRUE(tool->Exec("read_file", {{"query", "dst.txt"}}));
  // Only the modification time is compared, so shifting it by 5 s makes the read stale although
  // the contents are unchanged. Setting it outright avoids depending on how finely the disk stores
  // times.
  const auto later = stdfs::last_write_time(t / "dst.txt") + std::chrono::seconds(5);
  stdfs::last_write_time(t / "dst.txt", later);
  r = tool->Exec("move_file", move);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), StaleFileText("dst.txt"));

  // Reading again replaces the stale record, after which the identical move is accepted.
  ASSERT_TRUE(tool->Exec("read_file", {{"query", "dst.txt"}}));
  r = tool->Exec("move_file", move);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(*base::NewOsFs(), t / "dst.txt"), "new\n");
  EXPECT_FALSE(stdfs::exists(t / "src.txt"));
}

TEST(MoveFileTest, VirtualWorkspace) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/a.txt", "a", 0644));
  // The file system is the fourth argument, and both tools have to work on it: the move creates
  // /w/d there, and the checks ask mem directly.
  auto tool = New("/w", false, nullptr, mem);
  ASSERT_TRUE(tool->Exec("move_file", {{"from_path", "a.txt"}, {"to_path", "d/b.txt"}}));
  EXPECT_TRUE(mem->Stat("/w/d/b.txt").has_value());
  ASSERT_TRUE(tool->Exec("delete_file", {{"file_path", "d/b.txt"}}));
  EXPECT_FALSE(mem->Stat("/w/d/b.txt").has_value());
}

}  // namespace
}  // namespace vorlan::tools::filesystem
