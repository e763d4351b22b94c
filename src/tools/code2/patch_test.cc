/*
 * Pins down the patch parser, the path listing, the chunk applier and the line search with exact
 * results and exact error texts. Small builders make the hunks and chunks, which serve both as
 * expected parser output and as applier input. Two helpers fold a Result into one string, so that
 * success and failure go through the same comparison. The tests share no state and can run in any
 * order.
 */
#include "tools/code2/patch.h"

#include <gtest/gtest.h>

namespace vorlan::tools::code2 {
namespace {

using Lines = std::vector<std::string>;

UpdateFileChunk Chunk(Lines old_lines, Lines new_lines, std::string context = "", bool eof = false) {
  return UpdateFileChunk{std::move(old_lines), std::move(new_lines), std::move(context), eof};
}

// This builder and the two below leave WrittenPath empty. Hunks are compared field by field, so a
// case whose header name differs from its trimmed path cannot be described with them.
PatchHunk Add(std::string path, std::string contents) {
  return PatchHunk{"add", std::move(path), "", std::move(contents), {}};
}
PatchHunk Delete(std::string path) { return PatchHunk{"delete", std::move(path), "", "", {}}; }
PatchHunk Update(std::string path, std::vector<UpdateFileChunk> chunks, std::string move = "") {
  return PatchHunk{"update", std::move(path), std::move(move), "", std::move(chunks)};
}

// The placeholder for success matches no expected message, so a malformed patch that gets accepted
// fails the comparison.
std::string ParseError(std::string_view text) {
  auto got = ParsePatch(text);
  return got ? "<parsed>" : got.error().Message();
}

TEST(ParsePatchTest, ParsesOperations) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PatchHunk> want;
  };
  // Blank lines mean different things by place. In an add body an empty line is dropped while a
  // bare "+" gives one, hence "first\n\nlast\n". Inside an update chunk an empty line is context
  // and lands on both sides, as in {"x", "", "y"} to {"x", ""}. A line holding only a tab has no
  // valid prefix and ends the chunk.
  const std::vector<Case> cases = {
      {"begin and end only", "*** Begin Patch\n*** End Patch", {}},
      {"crlf with blank lines around",
       "\r\n\r\n  *** Begin Patch\r\n*** Add File: a.txt\r\n+one\r\n*** Update File: b.txt\r\n@@ def f\r\n "
       "x\r\n-y\r\n+z\r\n*** End Patch  \r\n\r\n",
       {Add("a.txt", "one\n"), Update("b.txt", {Chunk({"x", "y"}, {"x", "z"}, "def f")})}},
      {"lone carriage returns fold too", "*** Begin Patch\r*** Delete File: d\r*** End Patch",
       {Delete("d")}},
      {"no space after the colon and a colon in the path",
       "*** Begin Patch\n*** Add File:x\n+1\n*** Delete File: c:/dir/f:2\n*** End Patch",
       {Add("x", "1\n"), Delete("c:/dir/f:2")}},
      {"lines between operations are skipped",
       "*** Begin Patch\nnoise\n*** Delete File: a\nmore noise\n\n*** Delete File: b\n*** End Patch",
       {Delete("a"), Delete("b")}},
      {"add body: an empty line is not part of the file, a bare + is",
       "*** Begin Patch\n*** Add File: a\n+first\n\n+\n+last\nignored\n*** End Patch",
       {Add("a", "first\n\nlast\n")}},
      {"move line and chunks with and without @@",
       "*** Begin Patch\n*** Update File: old.py\n  *** Move to:  new.py \n a\n-b\n+c\n@@\n d\n+e\n*** End "
       "Patch",
       {Update("old.py", {Chunk({"a", "b"}, {"a", "c"}), Chunk({"d"}, {"d", "e"})}, "new.py")}},
      {"empty context lines and the end-of-file mark",
       "*** Begin Patch\n*** Update File: f\n@@ class A\n x\n\n-y\n*** End of File\n*** End Patch",
       {Update("f", {Chunk({"x", "", "y"}, {"x", ""}, "class A", true)})}},
      {"a chunk ends at an unprefixed line, which is then skipped as blank",
       "*** Begin Patch\n*** Update File: f\n@@\n+a\n\t\n@@\n-b\n*** End Patch",
       {Update("f", {Chunk({}, {"a"}), Chunk({"b"}, {})})}},
      {"a chunk ends at the next header",
       "*** Begin Patch\n*** Update File: f\n-a\n*** Delete File: g\n*** End Patch",
       {Update("f", {Chunk({"a"}, {})}), Delete("g")}},
  };
  for (const auto& c : cases) {
    auto got = ParsePatch(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParsePatchTest, RejectsMalformedPatches) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "The first line of the patch must be '*** Begin Patch'"},
      {"   \n\n", "The first line of the patch must be '*** Begin Patch'"},
      {"*** Update File: a\n*** End Patch", "The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch", "The last line of the patch must be '*** End Patch'"},
      {"*** Begin Patch\n*** Delete File: a\n", "The last line of the patch must be '*** End Patch'"},
      {"*** Begin Patch\n*** Add File: a\nno plus\n*** End Patch",
       "Invalid patch: add file hunk must include at least one + line"},
      {"*** Begin Patch\n*** Add File: a\n*** End Patch",
       "Invalid patch: add file hunk must include at least one + line"},
      {"*** Begin Patch\n*** Update File: src/a.go\n\n*** End Patch",
       "Update file hunk for path 'src/a.go' is empty"},
      {"*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch", "Update file hunk for path 'a' is empty"},
      {"*** Begin Patch\n*** Update File: a\n-x\n+y\n\nsecond\n*** End Patch",
       "Invalid patch hunk on line 6: expected @@"},
      {"*** Begin Patch\n*** Update File: a\n@@\n-x\n*** Frobnicate\n*** End Patch",
       "Invalid patch hunk on line 5: expected @@"},
      {"*** Begin Patch\n*** Update File: a\n\"x\"\t\xff\n*** End Patch",
       R"(Invalid patch hunk on line 3: unexpected line "\"x\"\t\xff")"},
      {"*** Begin Patch\n*** Update File: a\n@@ ctx\n*** Stray\n*** End Patch",
       R"(Invalid patch hunk on line 4: unexpected line "*** Stray")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want) << c.text;
}

// In the raw text "bad" is the sixth line; with the two leading blank ones gone it is the fourth,
// and each "\r\n" counts as one break.
TEST(ParsePatchTest, LineNumbersCountTheNormalisedText) {
  // Leading blank lines are trimmed away before counting.
  EXPECT_EQ(ParseError("\r\n\r\n*** Begin Patch\r\n*** Update File: a\r\n-x\r\nbad\r\n*** End Patch"),
            "Invalid patch hunk on line 4: expected @@");
}

TEST(PatchPathsTest, ListsPathsThenMovePathsSkippingBlanks) {
  // The delete header without a path and the move line of blanks only both parse, yet add nothing
  // to the list; "c" follows "b" because a move path comes right after its own hunk's path.
  auto paths = PatchPaths(
      "*** Begin Patch\n*** Add File: a\n+x\n*** Update File: b\n*** Move to: c\n-y\n*** Delete File:\n*** "
      "Update File: d\n*** Move to:   \n-z\n*** End Patch");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(PatchPaths("nope").error().Message(), "The first line of the patch must be '*** Begin Patch'");
}

// The prefix keeps an error apart from derived text, so one string comparison covers both
// outcomes.
std::string Derive(std::string_view content, const std::vector<UpdateFileChunk>& chunks) {
  auto got = DeriveNewContentsFromString(content, chunks);
  return got ? *got : "ERROR: " + got.error().Message();
}

TEST(DeriveTest, AppliesChunks) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<UpdateFileChunk> chunks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"replace one line", "a\nb\nc\n", {Chunk({"a", "b"}, {"a", "B"})}, "a\nB\nc\n"},
      {"adds the missing final line break", "a\nb", {Chunk({"b"}, {"B"})}, "a\nB\n"},
      {"keeps the final line break", "a\nb\n", {Chunk({"a"}, {"A"})}, "A\nb\n"},
      {"removing everything gives empty text", "a\n", {Chunk({"a"}, {})}, ""},
      {"trailing blank context line the file lacks", "x\ny\n", {Chunk({"y", ""}, {"z", ""})}, "x\nz\n"},
      {"trailing spaces in the chunk", "if x:\n    go()\n", {Chunk({"if x:  ", "    go()\t"}, {"if y:"})},
       "if y:\n"},
      {"trailing spaces in the file", "a  \nb\r\n", {Chunk({"a", "b"}, {"c"})}, "c\n"},
      {"exact beats loose", "k \nk\n", {Chunk({"k"}, {"K"})}, "k \nK\n"},
      {"end of file applies at the end", "x\nend\nx\nend\n",
       {Chunk({"x", "end"}, {"x", "END"}, "", true)}, "x\nend\nx\nEND\n"},
      {"end of file mark falls back to a scan", "x\nend\ny\n", {Chunk({"x", "end"}, {"X"}, "", true)}, "X\ny\n"},
      {"pure addition goes right after its context", "def a():\n  pass\ndef b():\n  pass\n",
       {Chunk({}, {"  x = 1"}, "def b():")}, "def a():\n  pass\ndef b():\n  x = 1\n  pass\n"},
      {"pure addition marked for the end goes there despite its context", "a\nb\n\n",
       {Chunk({}, {"new"}, "a", true)}, "a\nb\n\nnew\n"},
      {"pure addition goes after the last line an earlier chunk matched", "a\nb\nc\n",
       {Chunk({"a"}, {"A"}), Chunk({}, {"new"})}, "A\nnew\nb\nc\n"},
      {"pure addition keeps a trailing blank line", "a\n\n", {Chunk({}, {"b"})}, "a\n\nb\n"},
      {"a trailing blank line survives a change elsewhere", "a\nb\n\n", {Chunk({"a"}, {"A"})}, "A\nb\n\n"},
      {"pure addition to empty text", "", {Chunk({}, {"new"})}, "new\n"},
      {"context moves the cursor", "f\nx\ng\nx\n", {Chunk({"x"}, {"y"}, "g")}, "f\nx\ng\ny\n"},
      {"chunks apply in order, later ones after earlier", "x\nx\nx\n",
       {Chunk({"x"}, {"1"}), Chunk({"x"}, {"2"})}, "1\n2\nx\n"},
      {"chunk order on equal starts survives the sort", "a\n",
       {Chunk({}, {"p"}), Chunk({}, {"q"})}, "a\np\nq\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Derive(c.content, c.chunks), c.want) << c.name;
}

TEST(DeriveTest, ReportsChunksThatDoNotApply) {
  EXPECT_EQ(Derive("a\nb\n", {Chunk({"q", "r"}, {"s"})}),
            "ERROR: Failed to find expected lines in <string>:\nq\nr");
  // The old line "a" is in the file, but a missing context line fails the chunk before that can
  // count.
  EXPECT_EQ(Derive("a\nb\n", {Chunk({"a"}, {"b"}, "zzz")}), "ERROR: Failed to find context 'zzz' in <string>");
  // The cursor has passed the only "a".
  EXPECT_EQ(Derive("a\nb\n", {Chunk({"b"}, {"c"}), Chunk({"a"}, {"d"})}),
            "ERROR: Failed to find expected lines in <string>:\na");
  // A blank-line chunk must find a blank line.
  EXPECT_EQ(Derive("a\n", {Chunk({""}, {"x"})}), "ERROR: Failed to find expected lines in <string>:\n");
}

TEST(DeriveTest, ApplyingTwiceChangesNothingOrFails) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<UpdateFileChunk> chunks;
    bool second_fails;
  };
  // Missing old lines are not the only sign of an earlier run: after "insertion after context" the
  // line "fn main() {" is still there, and only the new lines following it show that the chunk was
  // applied. After a removal the remaining lines prove nothing, since they were also there before,
  // so the second run has to fail.
  const std::vector<Case> cases = {
      {"insertion after context", "fn main() {\n}\n", {Chunk({"fn main() {"}, {"fn main() {", "  run();"})},
       false},
      {"insertion between context", "a\nc\n", {Chunk({"a", "c"}, {"a", "b", "c"})}, false},
      {"update of a line", "x = 1\ny = 2\n", {Chunk({"x = 1"}, {"x = 10"})}, false},
      {"insertion with trailing blank context", "a\n\nb\n", {Chunk({"a", ""}, {"a", "ins", ""})}, false},
      {"two chunks", "a\nb\nc\nd\n", {Chunk({"a"}, {"A"}), Chunk({"c", "d"}, {"c", "d", "e"})}, false},
      {"removal after leading context", "keep\ngone\nmore\n", {Chunk({"keep", "gone"}, {"keep"})}, true},
      {"removal of a line", "a\nb\n", {Chunk({"b"}, {})}, true},
  };
  for (const auto& c : cases) {
    auto once = DeriveNewContentsFromString(c.content, c.chunks);
    ASSERT_TRUE(once) << c.name << ": " << once.error().Message();
    // Without a real change the first time, the check that a second run changes nothing would hold
    // trivially.
    ASSERT_NE(*once, c.content) << c.name;
    auto twice = DeriveNewContentsFromString(*once, c.chunks);
    if (c.second_fails) {
      EXPECT_FALSE(twice) << c.name << " applied again to:\n" << *once;
    } else {
      ASSERT_TRUE(twice) << c.name << ": " << twice.error().Message();
      EXPECT_EQ(*twice, *once) << c.name;
    }
  }
}

TEST(DeriveTest, MissingOldLinesWithNothingNewIsNotAlreadyApplied) {
  // The new lines occur in the file, but they add nothing the old lines lack:
  // that is no evidence of an earlier application.
  EXPECT_EQ(Derive("int f() {\n  return 1;\n}\n", {Chunk({"  return 2;", "}"}, {"}"})}),
            "ERROR: Failed to find expected lines in <string>:\n  return 2;\n}");
  // The file does hold the new blank line, but the old lines have one too, so it is no evidence.
  // The message ends in a break because the last old line is empty.
  EXPECT_EQ(Derive("a\n\nb\n", {Chunk({"zz", ""}, {""})}), "ERROR: Failed to find expected lines in <string>:\nzz\n");
}

TEST(SeekSequenceTest, FindsFromTheStartInTwoPasses) {
  // Exact {"a", "b"} fails at 0 because of the space in "b " and matches at 2. {"a", "b\t"}
  // matches nowhere exactly, so the loose pass starts over and finds 0.
  const Lines lines = {"a", "b ", "a", "b"};
  EXPECT_EQ(seekSequence(lines, {"a", "b"}, 0, false), 2u);  // exact first
  EXPECT_EQ(seekSequence(lines, {"a", "b\t"}, 0, false), 0u);  // loose
  EXPECT_EQ(seekSequence(lines, {"a"}, 1, false), 2u);
  EXPECT_EQ(seekSequence(lines, {"a"}, 3, false), std::nullopt);
  EXPECT_EQ(seekSequence(lines, {"a"}, 0, true), 0u);  // the end does not hold it
  EXPECT_EQ(seekSequence(lines, {"b"}, 0, true), 3u);
  EXPECT_EQ(seekSequence(lines, {}, 0, false), std::nullopt);
  // A pattern longer than the file must give no match; 4 - 5 in size_t would wrap to a huge index.
  EXPECT_EQ(seekSequence(lines, {"a", "b", "a", "b", "a"}, 0, false), std::nullopt);
  EXPECT_EQ(seekSequence(lines, {"a"}, 9, true), std::nullopt);
}

}  // namespace
}  // namespace vorlan::tools::code2
