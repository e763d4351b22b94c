/*
 * Sends patches through apply_patch and compares the returned JSON with what is on disk. The
 * fixture tests share one path: write files, record their reads in the tracker, run the patch,
 * then look at contents, git status, file times and the hook log. A refusal comes back in one of
 * two ways, as a failed call or as a result whose success is false, so the tests check the call
 * before they look into its JSON. The tests at the end need no repository and use an in-memory
 * filesystem or call the helper functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pathpolicy/pathpolicy.h"
#include "tools/code2/apply_patch.h"
#include "tools/code2/patch_test_support.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::code2 {
namespace {

constexpr const char* kC = "alpha\nbeta\ngamma\ndelta\n";

// Adds a.txt, deletes b.txt, updates c.txt in two hunks (the second one's
// old lines hold the first one's result), moves run.sh to bin/run.sh.
std::string FourWayPatch(const std::string& third_hunk = "") {
  // A caller's third_hunk is pasted between complete hunks, so it must bring its own header and
  // end with a newline. The c.txt hunk after it has BETA as context and matches only if an earlier
  // hunk produced that line.
  return "*** Begin Patch\n"
         "*** Add File: a.txt\n+new file\n+second line\n"
         "*** Delete File: b.txt\n" +
         (third_hunk.empty() ? "*** Update File: c.txt\n@@\n alpha\n-beta\n+BETA\n" : third_hunk) +
         "*** Update File: c.txt\n@@\n BETA\n gamma\n+inserted\n"
         "*** Update File: run.sh\n*** Move to: bin/run.sh\n@@\n #!/bin/sh\n-echo old\n+echo new\n"
         "*** End Patch";
}

class ApplyPatch : public PatchRepo {
 protected:
  void SetUp() override {
    PatchRepo::SetUp();
    if (HasFatalFailure()) return;
    Write("b.txt", "bye\n");
    Write("c.txt", kC);
    Write("run.sh", "#!/bin/sh\necho old\n");
    // The executable bit makes lost permissions visible, since a newly created file gets 644. It
    // is set before the commit so that git status starts out empty.
    ASSERT_EQ(::chmod((root_ + "/run.sh").c_str(), 0755), 0);
    // No reads are recorded here. A test has to call ReadAll or MarkRead before it patches an
    // existing file, or the update is refused with read_required.
    CommitAll();
  }
};

// A header names the file as written: a name that begins or ends with a
// blank, or begins with a backslash, is that file, not its neighbour
// without them; blanks around a name count only when the name as written
// names nothing.
TEST_F(ApplyPatch, HeadersNameTheFileAsWritten) {
  // Each odd name has its stripped neighbour on disk, so a lookup that trimmed too early would
  // quietly change the wrong file instead of failing.
  for (const char* name : {" lead", "trail ", "\\back", "lead", "trail", "back"}) {
    Write(name, std::string("old ") + name + "\n");
  }
  // Nothing on disk is called "plain.txt" with two blanks after it, so this header reaches the
  // file only through the trimmed name.
  Write("plain.txt", "old plain\n");
  ReadAll();
  auto r = Patch(
      "*** Begin Patch\n"
      "*** Update File:  lead\n@@\n-old  lead\n+new  lead\n"
      "*** Update File: trail \n@@\n-old trail \n+new trail \n"
      "*** Delete File: \\back\n"
      "*** Update File: plain.txt  \n@@\n-old plain\n+new plain\n"
      "*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Read(" lead"), "new  lead\n");
  EXPECT_EQ(Read("trail "), "new trail \n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/\\back"));
  for (const char* untouched : {"lead", "trail", "back"}) EXPECT_EQ(Read(untouched), std::string("old ") + untouched + "\n");
  EXPECT_EQ(Read("plain.txt"), "new plain\n");
}

TEST_F(ApplyPatch, AddsDeletesUpdatesAndMovesInOneCall) {
  ReadAll();
  auto r = Patch(FourWayPatch());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)["success"], true) << r->dump();

  // Nothing is staged, so git shows the move as a deletion of run.sh plus an untracked bin/run.sh,
  // not as a rename.
  EXPECT_EQ(Porcelain(), " D b.txt\n M c.txt\n D run.sh\n?? a.txt\n?? bin/run.sh\n");
  EXPECT_EQ(Read("a.txt"), "new file\nsecond line\n");
  EXPECT_EQ(Read("c.txt"), "alpha\nBETA\ngamma\ninserted\ndelta\n");
  EXPECT_EQ(Read("bin/run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(Sh("stat -c %a bin/run.sh"), "755\n");
  // The summary has one line per hunk, so c.txt appears twice, and a moved file is listed under
  // its new name. The hooks below run per file instead, which gives three entries for five hunks.
  EXPECT_EQ((*r)["output"],
            "Success. Updated the following files:\nA a.txt\nD b.txt\nM c.txt\nM c.txt\nM bin/run.sh");
  // Once per written file, in order of first appearance.
  EXPECT_EQ(HookLog(), (std::vector<std::string>{root_ + "/a.txt", root_ + "/c.txt", root_ + "/bin/run.sh"}));
  ASSERT_TRUE(r->contains("on_save"));
  EXPECT_EQ((*r)["on_save"].size(), 3u);

  const Json& files = (*r)["files"];
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], (Json{{"file", "a.txt"}, {"type", "add"}, {"before", ""}, {"after", "new file\nsecond line\n"}}));
  EXPECT_EQ(files[1], (Json{{"file", "b.txt"}, {"type", "delete"}, {"before", "bye\n"}, {"after", ""}}));
  EXPECT_EQ(files[2], (Json{{"file", "c.txt"},
                            {"type", "update"},
                            {"move_path", ""},
                            {"before", kC},
                            {"after", "alpha\nBETA\ngamma\ndelta\n"}}));
  // The entries for one file chain: this hunk starts from the text the previous c.txt hunk
  // produced, although that text never stood on disk by itself.
  EXPECT_EQ(files[3]["before"], "alpha\nBETA\ngamma\ndelta\n");
  EXPECT_EQ(files[4], (Json{{"file", "run.sh"},
                            {"type", "update"},
                            {"move_path", "bin/run.sh"},
                            {"before", "#!/bin/sh\necho old\n"},
                            {"after", "#!/bin/sh\necho new\n"}}));

  // The tracker forgets the deleted file and knows the written ones.
  EXPECT_FALSE(tracker_->Get(root_ + "/b.txt").second);
  // The recorded time has to equal the one on disk. Any difference would make the next edit look
  // like a change by someone else and be refused.
  auto st = disk_->Stat(root_ + "/c.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(tracker_->Get(root_ + "/c.txt"), std::make_pair(st->mod_time, true));
  EXPECT_TRUE(tracker_->Get(root_ + "/bin/run.sh").second);
}

TEST_F(ApplyPatch, AFailingHunkChangesNothing) {
  struct Case {
    std::string name;
    std::string third;
    bool read_c;
    std::string error;       // a call error, or
    std::string error_code;  // a failure result
  };
  const std::vector<Case> cases = {
      {"syntax error", "*** Update File: c.txt\n@@\n alpha\nbogus\n", true,
       "Invalid patch: Invalid patch hunk on line 9: expected @@", ""},
      {"unread file", "", false, "", "read_required"},
      {"chunk not matching", "*** Update File: c.txt\n@@\n alpha\n-nothing like it\n+x\n", true, "", "edit_failed"},
      {"missing file", "*** Update File: nope.txt\n@@\n-x\n+y\n", true, "Failed to read file to update nope.txt", ""},
      {"path outside the workspace", "*** Update File: ../elsewhere.txt\n@@\n-x\n+y\n", true,
       "external path not allowed: ../elsewhere.txt (path_traversal)", ""},
  };
  for (const auto& c : cases) {
    // A new tracker and tool for each case keep the read removed for the unread case from
    // affecting the cases after it.
    tracker_ = filestate::NewTracker();
    tool_ = New(root_, nullptr, tracker_);
    ReadAll();
    if (!c.read_c) tracker_->Remove(root_ + "/c.txt");
    // The times are taken because git status alone would not reveal a file rewritten with the same
    // contents.
    const auto before = MTimes();

    auto r = Patch(FourWayPatch(c.third));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name << ": " << r->dump();
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)["success"], false) << c.name;
      EXPECT_EQ((*r)["error_code"], c.error_code) << c.name;
      EXPECT_EQ((*r)["file"], "c.txt") << c.name;
      EXPECT_EQ((*r)["operation"], "update") << c.name;
      EXPECT_EQ((*r)["content"], kC) << c.name;  // the window
      EXPECT_FALSE(r->contains("files")) << c.name;
    }
    EXPECT_EQ(Porcelain(), "") << c.name;
    EXPECT_EQ(MTimes(), before) << c.name;
    EXPECT_EQ(HookLog(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ApplyPatch, UnmatchedChunkWindowIsCentredOnItsOldLines) {
  std::string big;
  for (int i = 1; i <= 3000; ++i) big += "line " + std::to_string(i) + "\n";
  Write("big.txt", big);
  MarkRead("big.txt");
  auto r = Patch("*** Begin Patch\n*** Update File: big.txt\n@@\n line 2000\n-line 2001 typo\n+x\n*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["error_code"], "edit_failed");
  EXPECT_EQ((*r)["error"], "Failed to find expected lines in <string>:\nline 2000\nline 2001 typo");
  EXPECT_EQ((*r)["start_line"], 1980);
  EXPECT_EQ((*r)["was_truncated"], true);
}

TEST_F(ApplyPatch, CallErrors) {
  struct Case {
    Json args;
    std::string error;
  };
  // A value that is not a string and a blank text get the same error as a missing one. A patch
  // with both markers and no hunk is well formed, so its message lacks the "Invalid patch" prefix.
  const std::vector<Case> cases = {
      {Json::object(), "Invalid patch: patch text is required"},
      {Json{{"patchText", 42}}, "Invalid patch: patch text is required"},
      {Json{{"patchText", " \n\t"}}, "Invalid patch: patch text is required"},
      {Json{{"patchText", "*** Begin Patch\n*** End Patch"}}, "No files were modified."},
      {Json{{"patchText", "diff --git a/x b/x"}}, "Invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {Json{{"patchText", "*** Begin Patch\n*** Add File: x\n*** End Patch"}},
       "Invalid patch: Invalid patch: add file hunk must include at least one + line"},
      {Json{{"patchText", "*** Begin Patch\n*** Delete File: gone.txt\n*** End Patch"}},
       "failed to read file: open " + root_ + "/gone.txt: no such file or directory"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"apply_patch", "apply_patch2"}) {
      auto r = tool_->Exec(name, c.args);
      ASSERT_FALSE(r) << name << " " << c.args.dump() << " -> " << r->dump();
      EXPECT_EQ(r.error().Message(), c.error) << name << " " << c.args.dump();
    }
  }
  auto outside = Patch("*** Begin Patch\n*** Add File: /etc/vorlan-test\n+x\n*** End Patch");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(pathpolicy::kExternalPathDenied)) << outside.error().Message();
}

TEST_F(ApplyPatch, CrlfFileWithEmptyLinesKeepsCrlf) {
  Write("w.txt", "a\r\n\r\nb\r\n\r\nc\r\n");
  MarkRead("w.txt");
  // The patch text uses bare newlines, and its empty lines, without a leading blank, count as
  // empty context lines. Added lines take the CRLF of w.txt, while the new n.txt has no breaks to
  // follow and gets LF.
  auto r = Patch(
      "*** Begin Patch\n*** Update File: w.txt\n@@\n a\n\n-b\n+B\n+B2\n\n c\n*** Add File: n.txt\n+x\n+y\n*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Read("w.txt"), "a\r\n\r\nB\r\nB2\r\n\r\nc\r\n");
  EXPECT_EQ((*r)["files"][0]["after"], "a\r\n\r\nB\r\nB2\r\n\r\nc\r\n");
  EXPECT_EQ(Read("n.txt"), "x\ny\n");
  EXPECT_EQ(Sh("stat -c %a n.txt"), "644\n");
}

TEST_F(ApplyPatch, AdditionsAtTheEndKeepEveryLine) {
  struct Case {
    std::string name;
    std::string file;
    std::string chunk;  // the update's body
    std::string want;
  };
  // A chunk without old lines goes after the file's last line, blank ones included: "a\n\n" is the
  // lines "a" and "", so the new line becomes the third. After matched context it goes right below
  // that line, ahead of any blank line. In the last case the final line is blank and not "last",
  // so the search falls back to scanning from the top and finds it at index 1.
  const std::vector<Case> cases = {
      {"LF", "a\nb\n", "@@\n+new\n", "a\nb\nnew\n"},
      {"no final newline", "a\nb", "@@\n+new\n", "a\nb\nnew\n"},
      {"one trailing blank line", "a\n\n", "@@\n+new\n", "a\n\nnew\n"},
      {"two trailing blank lines", "a\n\n\n", "@@\n+new\n", "a\n\n\nnew\n"},
      {"CRLF", "a\r\nb\r\n", "@@\n+new\n", "a\r\nb\r\nnew\r\n"},
      {"CRLF with a trailing blank line", "a\r\n\r\n", "@@\n+new\n", "a\r\n\r\nnew\r\n"},
      {"after context at the end", "x = 1\ndef f():\n\n", "@@ def f():\n+    return 1\n",
       "x = 1\ndef f():\n    return 1\n\n"},
      {"after context with a CRLF blank line", "def f():\r\n\r\n", "@@ def f():\r\n+    pass\r\n",
       "def f():\r\n    pass\r\n\r\n"},
      {"context then the end-of-file mark", "a\nlast\n\n", "@@\n last\n+new\n*** End of File\n", "a\nlast\nnew\n\n"},
  };
  for (const auto& c : cases) {
    Write("eof.txt", c.file);
    MarkRead("eof.txt");
    auto r = Patch("*** Begin Patch\n*** Update File: eof.txt\n" + c.chunk + "*** End Patch");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ((*r)["success"], true) << c.name << ": " << r->dump();
    EXPECT_EQ(Read("eof.txt"), c.want) << c.name;
    EXPECT_EQ((*r)["files"][0]["after"], c.want) << c.name;
  }
}

TEST_F(ApplyPatch, FailedSecondHunkShowsTheFileOnDisk) {
  MarkRead("c.txt");
  // The first hunk matches and the second does not, so the tool already holds a changed text when
  // it fails. The reply must still show the disk contents, because a retry will be matched against
  // those.
  auto r = Patch(
      "*** Begin Patch\n*** Update File: c.txt\n@@\n alpha\n-beta\n+BETA\n"
      "*** Update File: c.txt\n@@\n gamma\n-no such line\n+x\n*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], false) << r->dump();
  EXPECT_EQ((*r)["error_code"], "edit_failed");
  EXPECT_EQ((*r)["content"], kC);  // not the first hunk's unwritten BETA
  EXPECT_EQ(Read("c.txt"), kC);
}

TEST_F(ApplyPatch, AddOrMoveOverAnExistingFileNeedsARead) {
  Write("keep.txt", "precious\n");
  // With c.txt read, the refused move further down can only be due to its destination, keep.txt.
  MarkRead("c.txt");
  MarkRead("run.sh");
  const std::string add = "*** Begin Patch\n*** Add File: keep.txt\n+replacement\n*** End Patch";
  auto r = Patch(add);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], false);
  EXPECT_EQ((*r)["error_code"], "read_required");
  EXPECT_EQ((*r)["operation"], "add");
  EXPECT_EQ(Read("keep.txt"), "precious\n");

  auto move = Patch("*** Begin Patch\n*** Update File: c.txt\n*** Move to: keep.txt\n@@\n-alpha\n+ALPHA\n*** End Patch");
  ASSERT_TRUE(move) << move.error().Message();
  EXPECT_EQ((*move)["error_code"], "read_required");
  EXPECT_EQ((*move)["file"], "keep.txt");
  EXPECT_EQ(Read("keep.txt"), "precious\n");
  EXPECT_EQ(Read("c.txt"), kC);

  // This read goes through the file tool set, which shares tracker_. The patch refused above then
  // succeeds unchanged, so the missing read was the only obstacle.
  auto files = filesystem::New(root_, false, tracker_, nullptr);
  ASSERT_TRUE(files->Exec("read_file", Json{{"query", "keep.txt"}}));
  r = Patch(add);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Read("keep.txt"), "replacement\n");
}

TEST_F(ApplyPatch, MovedFileKeepsItsModeAndTheOldOneGoes) {
  ReadAll();
  auto r = Patch("*** Begin Patch\n*** Update File: run.sh\n*** Move to: tools/deep/run.sh\n@@\n-echo old\n+echo moved\n*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["output"], "Success. Updated the following files:\nM tools/deep/run.sh");
  EXPECT_EQ(Sh("stat -c %a tools/deep/run.sh"), "755\n");
  // The move creates both missing parent directories, with mode 755.
  EXPECT_EQ(Sh("stat -c %a tools tools/deep"), "755\n755\n");
  EXPECT_EQ(Read("run.sh"), "<missing>");
  EXPECT_EQ(Read("tools/deep/run.sh"), "#!/bin/sh\necho moved\n");
}

TEST_F(ApplyPatch, SecondApplicationChangesNothing) {
  ReadAll();
  const std::string insert =
      "*** Begin Patch\n*** Update File: c.txt\n@@\n gamma\n+inserted\n*** End Patch";
  ASSERT_TRUE(Patch(insert));
  const auto once = MTimes();
  ASSERT_EQ(Read("c.txt"), "alpha\nbeta\ngamma\ninserted\ndelta\n");
  // The first application ran the hooks, so its log is deleted to let the check below see only the
  // second call.
  std::remove(hookLog_.c_str());

  // The context line gamma is still found at index 2, but the lines from there already read gamma,
  // inserted. That equals the chunk's whole result, so no replacement is planned and the file is
  // not written again.
  auto r = Patch(insert);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ((*r)["output"], "Success. Updated the following files:\nM c.txt (already applied)");
  EXPECT_EQ(Read("c.txt"), "alpha\nbeta\ngamma\ninserted\ndelta\n");
  EXPECT_EQ(MTimes(), once);
  EXPECT_EQ(HookLog(), std::vector<std::string>{});
  EXPECT_FALSE(r->contains("on_save"));

  // A removal whose lines are already gone is no success.
  const std::string removal = "*** Begin Patch\n*** Update File: c.txt\n@@\n gamma\n-inserted\n*** End Patch";
  // The second removal cannot count as already applied: its only new line, gamma, is also among
  // its old lines, so finding gamma in the file proves nothing.
  ASSERT_EQ((*Patch(removal))["success"], true);
  auto again = Patch(removal);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["success"], false);
  EXPECT_EQ((*again)["error_code"], "edit_failed");
}

TEST_F(ApplyPatch, TwoConcurrentPatchesOfOneFileKeepBoth) {
  for (int run = 0; run < 20; ++run) {
    Write("c.txt", kC);
    // The read is recorded once per round, yet both patches must pass. The later one is accepted
    // only because the earlier one recorded its new modification time, and it has to start from
    // the contents the earlier one wrote or that change would be lost.
    MarkRead("c.txt");
    auto patch = [&](const char* from, const char* to) {
      auto r = Patch(std::string("*** Begin Patch\n*** Update File: c.txt\n@@\n-") + from + "\n+" + to +
                     "\n*** End Patch");
      // A failed ASSERT here leaves only this lambda, not the test; the content check after the
      // joins is what ends the run.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)["success"], true) << r->dump();
    };
    std::thread a(patch, "alpha", "ALPHA");
    std::thread b(patch, "delta", "DELTA");
    a.join();
    b.join();
    ASSERT_EQ(Read("c.txt"), "ALPHA\nbeta\ngamma\nDELTA\n") << "run " << run;
  }
}

TEST_F(ApplyPatch, LaterHunksSeeEarlierOnes) {
  ReadAll();
  // Each hunk sees the state its predecessors left in memory: fresh.txt is updated before it
  // exists on disk, and b.txt is added after its own deletion, so that add does not run into an
  // existing file.
  auto r = Patch(
      "*** Begin Patch\n*** Add File: fresh.txt\n+one\n*** Update File: fresh.txt\n@@\n one\n+two\n"
      "*** Delete File: b.txt\n*** Add File: b.txt\n+reborn\n*** End Patch");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Read("fresh.txt"), "one\ntwo\n");
  EXPECT_EQ(Read("b.txt"), "reborn\n");
  EXPECT_EQ(Sh("stat -c %a fresh.txt"), "644\n");
  // The deletion must not have the last word in the tracker, since the file exists again after the
  // call.
  EXPECT_TRUE(tracker_->Get(root_ + "/b.txt").second);
}

TEST(ApplyPatchTool, DefinitionFollowsTheModel) {
  auto tool = New("/w", base::NewMemMapFs());
  // The capitals show that the model id is compared in lower case. Further down, "gpt-4.1"
  // contains "gpt-4", which rules out patches and brings back "edit".
  tool->SetModel("GPT-5.4");
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].type, "custom");
  EXPECT_EQ(defs[0].name, "apply_patch");
  EXPECT_TRUE(defs[0].description.ends_with("This is a FREEFORM tool, so do not wrap the patch in JSON."));
  // The request entry carries the grammar as its format, and no schema.
  const auto entry = defs[0].ToJson();
  EXPECT_FALSE(entry.contains("parameters"));
  ASSERT_TRUE(entry.contains("format"));
  EXPECT_EQ(entry["format"], ApplyPatchFormat());
  tool->SetModel("gpt-4.1");
  EXPECT_EQ(tool->Definitions()[0].name, "edit");

  const auto format = ApplyPatchFormat();
  EXPECT_EQ(format["type"], "grammar");
  EXPECT_EQ(format["syntax"], "lark");
  // The productions, in order.
  const std::string grammar = format["definition"];
  EXPECT_TRUE(grammar.starts_with("start: begin_patch hunk+ end_patch\n"));
  size_t at = 0;
  for (const char* rule : {"begin_patch:", "end_patch:", "hunk:", "add_hunk:", "delete_hunk:", "update_hunk:",
                           "filename:", "add_line:", "change_move:", "change:", "change_context:", "change_line:",
                           "eof_line:", "%import common.LF"}) {
    // The newline in front ties each name to the start of a line; without it "hunk:" would also be
    // found inside "add_hunk:". Searching on from the previous hit is what checks the order.
    const size_t found = grammar.find(std::string("\n") + rule, at);
    ASSERT_NE(found, std::string::npos) << rule << " missing or out of order";
    at = found + 1;
  }
}

TEST(ApplyPatchTool, VirtualWorkspace) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w/src", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/src/x.go", "package x\n", 0644));
  auto tool = New("/w", mem);  // no tracker: no read needed
  auto r = tool->Exec("apply_patch", Json{{"patchText",
                                           "*** Begin Patch\n*** Update File: src/x.go\n*** Move to: y.go\n@@\n-package x\n+package y\n"
                                           "*** Add File: d/e.txt\n+e\n*** End Patch"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["output"], "Success. Updated the following files:\nM y.go\nA d/e.txt");
  EXPECT_EQ(*base::ReadFile(*mem, "/w/y.go"), "package y\n");
  EXPECT_EQ(*base::ReadFile(*mem, "/w/d/e.txt"), "e\n");
  EXPECT_FALSE(mem->Stat("/w/src/x.go"));
  // Moving the last file out leaves its old directory in place, empty.
  EXPECT_EQ(mem->ReadDir("/w/src")->size(), 0u);
}

TEST(ApplyPatchParts, SnippetNeedleAndChunkLines) {
  // The middle chunk only adds a line, so it contributes nothing to the joined text, not even a
  // blank line between b and c.
  PatchHunk hunk{"update", "f", "", "", {{{"a", "b"}, {"a"}, "", false}, {{}, {"x"}, "", false}, {{"c"}, {}, "", false}}};
  EXPECT_EQ(patchOldLinesForSnippet(hunk), "a\nb\nc");
  // Only one carriage return is taken off each line, so "b\r\r" keeps one of its two.
  std::vector<UpdateFileChunk> chunks = {{{"a\r", "b\r\r"}, {"c\r"}, "", false}};
  normalizeChunkLines(chunks);
  EXPECT_EQ(chunks[0].OldLines, (std::vector<std::string>{"a", "b\r"}));
  EXPECT_EQ(chunks[0].NewLines, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace vorlan::tools::code2
