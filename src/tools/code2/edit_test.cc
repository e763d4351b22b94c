/*
 * Runs the edit tool through its public Exec call and checks the answer, the bytes on disk and the
 * file mode. Most tests use the disk fixture, where a file must be marked as read before an edit
 * is accepted; the last group also covers an in-memory workspace and the tool's definitions. A
 * call can fail as an Error or as a result with success false, and the tests pin down which form
 * each case takes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agentfs/agentfs.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/code2/code2.h"
#include "tools/code2/edit_test_support.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::code2 {
namespace {

// These failures are Errors, not results. A missing filePath and an empty one give different
// messages, because the first is caught while the arguments are decoded and the second by the edit
// itself. The directory appears twice, once with oldString and once without, to reach both the
// modifying and the creating branch.
TEST_F(EditDisk, CallErrors) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"filePath", "a.txt"}}, "no changes to apply: oldString and newString are identical"},
      {Json{{"filePath", "a.txt"}, {"oldString", "x"}, {"newString", "x"}},
       "no changes to apply: oldString and newString are identical"},
      {Json{{"filePath", ""}, {"oldString", "x"}}, "filePath is required"},
      {Json{{"oldString", "x"}}, "missing required args: filePath"},
      {Json{{"filePath", "nope.txt"}, {"oldString", "x"}, {"newString", "y"}},
       "file nope.txt not found"},
      {Json{{"filePath", "sub"}, {"oldString", "x"}, {"newString", "y"}},
       "path is a directory, not a file: sub"},
      {Json{{"filePath", "sub"}, {"newString", "y"}}, "path is a directory, not a file: sub"},
      {Json{{"filePath", "/etc/hosts"}, {"oldString", "x"}, {"newString", "y"}},
       "external path not allowed: /etc/hosts (absolute_path)"},
  };
  ASSERT_TRUE(disk_->MkdirAll(root_ + "/sub", 0755));
  for (const auto& c : cases) {
    auto r = tool_->Exec("edit", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().Message(), c.error) << c.args.dump();
  }
  // An unknown name must be refused by Exec itself, even with an empty argument object.
  auto unknown = tool_->Exec("code_edit", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool: code_edit");
}

TEST_F(EditDisk, CreatesFoldersAndFileWithTextAsGiven) {
  auto r = Edit({{"filePath", "new/deep/f.txt"}, {"newString", "a\r\nb\n"}});
  ASSERT_TRUE(r) << r.error().Message();
  // Comparing the whole object also catches stray keys, such as a match_strategy that has no
  // meaning for a new file.
  EXPECT_EQ(*r, (Json{{"success", true},
                      {"file", "new/deep/f.txt"},
                      {"operation", "created"},
                      {"before_content", ""},
                      {"after_content", "a\r\nb\n"}}));
  EXPECT_EQ(Read("new/deep/f.txt"), "a\r\nb\n");
  EXPECT_EQ(Mode("new"), 0755u);
  EXPECT_EQ(Mode("new/deep"), 0755u);
  EXPECT_EQ(Mode("new/deep/f.txt"), 0644u);
  // Recorded: an edit right after needs no read.
  auto again = Edit({{"filePath", "new/deep/f.txt"}, {"oldString", "b"}, {"newString", "c"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["success"], true) << again->dump();
  // The mixed breaks stay as they were: only "b" changes, and the final bare "\n" is not turned
  // into "\r\n".
  EXPECT_EQ(Read("new/deep/f.txt"), "a\r\nc\n");
}

TEST_F(EditDisk, EmptyOldStringNeverOverwrites) {
  const std::string big = Numbered(2000);
  Write("big.txt", big);
  // The refusal must be the same for a read and an unread file, since the creating branch does not
  // consult the tracker.
  for (bool read : {false, true}) {
    if (read) MarkRead("big.txt");
    auto r = Edit({{"filePath", "big.txt"}, {"newString", "replacement"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["success"], false);
    EXPECT_EQ((*r)["operation"], "overwritten");
    EXPECT_EQ((*r)["error_code"], "overwrite_disallowed");
    EXPECT_EQ((*r)["start_line"], 1);
    EXPECT_EQ((*r)["end_line"], 21);
    EXPECT_EQ(Read("big.txt"), big);
  }
}

// The refusal carries the file's current content, so the caller has the text at hand for its
// retry.
TEST_F(EditDisk, UnreadFileNeedsARead) {
  Write("a.txt", "hello\n");
  auto r = Edit({{"filePath", "a.txt"}, {"oldString", "hello"}, {"newString", "bye"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error_code"], "read_required");
  EXPECT_EQ((*r)["operation"], "modified");
  EXPECT_EQ((*r)["content"], "hello\n");
  EXPECT_EQ((*r)["error"],
            "read a.txt with read_file before editing it. Re-read the latest contents, then "
            "retry with a tighter exact context match. Do not use empty oldString or a "
            "whole-file overwrite as a workaround.");
  EXPECT_EQ(Read("a.txt"), "hello\n");

  // Without a tracker the checks are off.
  auto untracked = New(root_, nullptr, nullptr);
  auto ok = untracked->Exec(
      "edit", Json{{"filePath", "a.txt"}, {"oldString", "hello"}, {"newString", "bye"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_EQ(Read("a.txt"), "bye\n");
}

// The content stays the same and only the time moves, which shows that staleness is judged by
// modification time and not by comparing text.
TEST_F(EditDisk, FileTouchedAfterTheReadIsStale) {
  Write("a.txt", "hello\n");
  MarkRead("a.txt");
  // Two seconds ahead makes the new time differ from the recorded one even on a file system with
  // coarse timestamps.
  const std::string cmd = "touch -d '+2 sec' '" + root_ + "/a.txt'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = Edit({{"filePath", "a.txt"}, {"oldString", "hello"}, {"newString", "bye"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error_code"], "stale_file");
  EXPECT_TRUE((*r)["error"].get<std::string>().starts_with(
      "the file has changed since you last read a.txt."));
  EXPECT_EQ(Read("a.txt"), "hello\n");
}

// No MarkRead here: the record has to come from read_file itself, through the tracker both tools
// share. The second edit then passes only because the first one recorded its own write.
TEST_F(EditDisk, ReadThroughTheFileToolThenTwoEdits) {
  Write("a.txt", "one\ntwo\nthree\n");
  auto files = filesystem::New(root_, false, tracker_, nullptr);
  auto read = files->Exec("read_file", Json{{"query", "a.txt"}});
  ASSERT_TRUE(read) << read.error().Message();
  for (auto [from, to] : {std::pair{"one", "1"}, std::pair{"three", "3"}}) {
    auto r = Edit({{"filePath", "a.txt"}, {"oldString", from}, {"newString", to}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["success"], true) << r->dump();
  }
  EXPECT_EQ(Read("a.txt"), "1\ntwo\n3\n");
}

TEST_F(EditDisk, SuccessKeysOfAModification) {
  Write("a.txt", "alpha beta\n");
  MarkRead("a.txt");
  // The file was marked as "a.txt" but is edited as "./a.txt". The tracker check must use the
  // resolved path, while the "file" key repeats the argument as it was given.
  auto r = Edit({{"filePath", "./a.txt"}, {"oldString", "beta"}, {"newString", "gamma"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"success", true},
                      {"file", "./a.txt"},
                      {"operation", "modified"},
                      {"match_strategy", "exact"},
                      {"before_content", "alpha beta\n"},
                      {"after_content", "alpha gamma\n"}}));
}

// Writing through a temporary file and a rename could lose the execute bits or put a plain file
// where the link was. The test edits once by the real name and once through the link to cover
// both.
TEST_F(EditDisk, ModeAndSymlinkSurviveAnEdit) {
  Write("run.sh", "#!/bin/sh\necho a\n");
  ASSERT_EQ(::chmod((root_ + "/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("run.sh", (root_ + "/link.sh").c_str()), 0);
  MarkRead("run.sh");
  ASSERT_EQ((*Edit({{"filePath", "run.sh"}, {"oldString", "echo a"}, {"newString", "echo b"}}))
                ["success"],
            true);
  EXPECT_EQ(Mode("run.sh"), 0755u);
  MarkRead("link.sh");  // the link's own entry; the edit above recorded run.sh only
  auto r = Edit({{"filePath", "link.sh"}, {"oldString", "echo b"}, {"newString", "echo c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], true) << r->dump();
  // Lstat looks at the link itself; Stat would follow it and could not tell whether the link had
  // been replaced.
  EXPECT_TRUE(disk_->Lstat(root_ + "/link.sh")->IsSymlink());
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho c\n");
  EXPECT_EQ(Mode("run.sh"), 0755u);
}

// The old text starts with a break, so its match begins at the empty line's "\r\n" just before
// "second". The inserted line must get "\r\n" too, although the arguments use bare "\n".
TEST_F(EditDisk, CrlfFileWithEmptyLinesStaysCrlf) {
  const std::string file = "first\r\n\r\nsecond\r\nthird\r\n\r\n";
  Write("w.txt", file);
  MarkRead("w.txt");
  auto r = Edit({{"filePath", "w.txt"},
                 {"oldString", "\nsecond\nthird"},
                 {"newString", "\nsecond\ninserted\nthird"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Read("w.txt"), "first\r\n\r\nsecond\r\ninserted\r\nthird\r\n\r\n");
}

// The raw texts differ, so they pass the first comparison in execEdit. Once converted to the
// file's CRLF both are "a\r\nb", and the replacement step reports them as identical, this time as
// a result and not as an Error.
TEST_F(EditDisk, TextsDifferingOnlyInBreaksChangeNothing) {
  Write("w.txt", "a\r\nb\r\n");
  MarkRead("w.txt");
  auto r = Edit({{"filePath", "w.txt"}, {"oldString", "a\nb"}, {"newString", "a\r\nb"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error_code"], "edit_failed");
  EXPECT_EQ((*r)["error"], "no changes to apply: oldString and newString are identical");
}

// The refused first call leaves both the file and its record alone, so the second call needs no
// new read.
TEST_F(EditDisk, AmbiguousAndReplaceAll) {
  Write("m.txt", "x = 1\nx = 1\n");
  MarkRead("m.txt");
  auto twice = Edit({{"filePath", "m.txt"}, {"oldString", "x = 1"}, {"newString", "x = 2"}});
  EXPECT_EQ((*twice)["error_code"], "multiple_matches");
  auto all = Edit({{"filePath", "m.txt"},
                   {"oldString", "x = 1"},
                   {"newString", "x = 2"},
                   {"replaceAll", true}});
  EXPECT_EQ((*all)["success"], true);
  EXPECT_EQ(Read("m.txt"), "x = 2\nx = 2\n");
}

// Only the first line of the old text exists in the file, which is enough to place the window near
// the intended spot.
TEST_F(EditDisk, NoMatchWindowInALargeFile) {
  Write("big.txt", Numbered(5000));
  MarkRead("big.txt");
  auto near = Edit({{"filePath", "big.txt"},
                    {"oldString", "line 2500\nnot here\nnor here"},
                    {"newString", "x"}});
  ASSERT_TRUE(near);
  EXPECT_EQ((*near)["error_code"], "no_match");
  EXPECT_EQ((*near)["start_line"], 2480);
  EXPECT_EQ((*near)["end_line"], 2522);  // 43 lines
  auto top = Edit({{"filePath", "big.txt"}, {"oldString", "line\nnot here"}, {"newString", "x"}});
  EXPECT_EQ((*top)["start_line"], 1);
  EXPECT_EQ((*top)["end_line"], 21);
}

// The same call is made before and after the folder is allowed, so only the allowlist can explain
// the different outcome.
TEST_F(EditDisk, ApprovedOutsidePathIsEditedOnTheDisk) {
  const std::string out = outside_ + "/o.txt";
  ASSERT_TRUE(base::WriteFile(*disk_, out, "outside\n", 0600));
  auto refused = Edit({{"filePath", out}, {"oldString", "outside"}, {"newString", "changed"}});
  ASSERT_FALSE(refused);
  // The typed error must be recoverable from the failure, so a caller can tell a path refusal from
  // other errors without parsing the message.
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(refused.error()));

  tool_->SetExternalAllowlist({outside_});
  // Recorded by hand because MarkRead puts the root in front of its argument and cannot name a
  // file outside it.
  tracker_->Record(out, disk_->Stat(out)->mod_time);
  auto r = Edit({{"filePath", out}, {"oldString", "outside"}, {"newString", "changed"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(*base::ReadFile(*disk_, out), "changed\n");
  // 0600 differs from the 0644 used for new files, so a write that dropped the old mode would be
  // noticed here.
  EXPECT_EQ(Mode(out), 0600u);
  // Not the root-bound view's mapping of that path under the root.
  EXPECT_FALSE(disk_->Stat(root_ + out));
  tool_->SetExternalAllowlist({});
}

// The hook's output shows that {file} expands to the absolute path and not to the argument
// "a.txt". The second call finds no match, so its result has success false and the hooks are
// skipped.
TEST_F(EditDisk, HooksRunAfterSuccessOnly) {
  Write(".vorlan.toml", "[[hooks.on_save]]\nmatcher = 'edit'\ncommand = 'echo saved {file}'\n");
  Write("a.txt", "a\n");
  MarkRead("a.txt");
  auto r = Edit({{"filePath", "a.txt"}, {"oldString", "a"}, {"newString", "b"}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains("on_save")) << r->dump();
  ASSERT_EQ((*r)["on_save"].size(), 1u);
  EXPECT_EQ((*r)["on_save"][0]["output"], "saved " + root_ + "/a.txt\n");
  EXPECT_EQ((*r)["on_save"][0]["tool"], "edit");

  auto failed = Edit({{"filePath", "a.txt"}, {"oldString", "zzz"}, {"newString", "b"}});
  EXPECT_FALSE(failed->contains("on_save"));
}

// When no hook ran, the key is left out altogether rather than set to an empty list.
TEST_F(EditDisk, NoConfigurationNoOnSaveKey) {
  auto r = Edit({{"filePath", "n.txt"}, {"newString", "x"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("on_save"));
}

TEST(EditTool, DefinitionsAndNames) {
  auto tool = New("/w", base::NewMemMapFs());
  // Models UsePatch picks are offered apply_patch instead.
  for (const char* model : {"", "claude-x", "gpt-4.1", "gpt-oss-120b"}) {
    tool->SetModel(model);
    auto defs = tool->Definitions();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "edit");
    // A strict schema has to list every property as required, so all four appear here, although
    // the tool itself accepts calls that leave out all but filePath.
    EXPECT_EQ(defs[0].strict, true);
    std::vector<std::string> required = defs[0].parameters["required"];
    EXPECT_EQ(required, (std::vector<std::string>{"filePath", "oldString", "newString",
                                                  "replaceAll"}));
    EXPECT_EQ(defs[0].parameters["properties"].size(), 4u);
  }
  // Has covers every name Exec can run, not just the one in Definitions, so the patch names are
  // known even while only "edit" is offered.
  for (const char* name : {"edit", "apply_patch", "apply_patch2"}) EXPECT_TRUE(tool->Has(name));
  for (const char* name : {"code_edit", "read_file", ""}) EXPECT_FALSE(tool->Has(name));
}

// The file is created by a relative path and edited by its absolute one. Both must resolve to the
// same tracker entry, or the second call would be refused as unread.
TEST(EditTool, VirtualWorkspace) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  auto tracker = filestate::NewTracker();
  auto tool = New("/w", mem, tracker);
  ASSERT_TRUE(tool->Exec("edit", Json{{"filePath", "d/f.txt"}, {"newString", "v1"}}));
  EXPECT_EQ(*base::ReadFile(*mem, "/w/d/f.txt"), "v1");
  auto r = tool->Exec("edit", Json{{"filePath", "/w/d/f.txt"}, {"oldString", "v1"},
                                   {"newString", "v2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(*base::ReadFile(*mem, "/w/d/f.txt"), "v2");
  EXPECT_EQ(mem->Stat("/w/d/f.txt")->Perm(), 0644u);
  // A single entry shows that the write left no temporary file beside the target.
  EXPECT_EQ(mem->ReadDir("/w/d")->size(), 1u);
}

// Each call puts the huge text in a different place: a relative path, an absolute path, a path
// below a regular file, and then the patch's file names, context, removed line and a stray line.
// Every one of these can end up quoted in an error.
TEST_F(EditDisk, AHugeArgumentComesBackAsABoundedError) {
  Write("f.txt", "abc\n");
  MarkRead("f.txt");
  // A mebibyte: many times every bound on quoted arguments, error texts and
  // file windows, while a copy of it at each layer stays cheap.
  const std::string huge(1 << 20, 'a');
  std::vector<base::Result<Json>> answers;
  answers.push_back(Edit(Json{{"filePath", huge}, {"oldString", "a"}, {"newString", "b"}}));
  answers.push_back(Edit(Json{{"filePath", "/" + huge}, {"oldString", ""}, {"newString", "b"}}));
  answers.push_back(Edit(Json{{"filePath", "f.txt/" + huge}, {"oldString", ""}, {"newString", "b"}}));
  for (const std::string& patch :
       {"*** Begin Patch\n*** Update File: " + huge + "\n@@\n-a\n+b\n*** End Patch",
        "*** Begin Patch\n*** Add File: /" + huge + "\n+b\n*** End Patch",
        "*** Begin Patch\n*** Update File: f.txt\n@@ " + huge + "\n-a\n+b\n*** End Patch",
        "*** Begin Patch\n*** Update File: f.txt\n@@\n-" + huge + "\n+b\n*** End Patch",
        "*** Begin Patch\n*** Update File: f.txt\n" + huge + "\n*** End Patch"}) {
    answers.push_back(tool_->Exec("apply_patch", Json{{"patchText", patch}}));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& r = answers[i];
    // An answer may be a result or an Error, so whichever one came back is measured.
    const size_t size = r ? r->dump().size() : r.error().Message().size();
    // The failure message is cut to 200 characters, so a broken bound does not flood the test log.
    EXPECT_LE(size, 20000u) << i << ": " << (r ? r->dump() : r.error().Message()).substr(0, 200);
  }
  // None of the calls may have changed the file, whichever stage refused them.
  EXPECT_EQ(Read("f.txt"), "abc\n");
}

}  // namespace
}  // namespace vorlan::tools::code2
