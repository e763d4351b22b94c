/*
 * Runs text edits, file operations and whole parsed workspace edits against real files, then
 * compares the resulting bytes or the exact error text. The small helpers build edits and file
 * URIs, write the starting content and read back the outcome. Tests that touch the disk work in a
 * temporary folder owned by the fixture, while the last two only convert strings. Within a test,
 * state carries over: the table of text edits rewrites one file per case, and the steps after the
 * document change table depend on files left by earlier ones.
 */
#include "lsp/workspace_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;

// Lines and characters count from 0 and the end is exclusive: on "abcdef", Edit(0, 4, 0, 5, "Y")
// replaces just the "e". Equal start and end make an insert.
TextEdit Edit(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2, std::string text) {
  return TextEdit{{{l1, c1}, {l2, c2}}, std::move(text)};
}

// Binary mode keeps CR and LF bytes as they are on disk. A file that cannot be opened reads as "",
// just like an empty one, so a test that cares about existence has to check it separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the bytes are flushed and the file closed before the code under test opens it.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Nothing is percent-encoded, so the path must be absolute and free of characters that a URI would
// escape.
std::string URI(const fs::path& p) { return "file://" + p.string(); }

class WorkspaceEditTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer reads it; members are initialized in
  // declaration order.
  vorlan::testing::TempDir tmp_{"wsedit"};
  const fs::path dir_ = tmp_.Path();
};

// Each case is applied to a real file; the result is compared byte for byte,
// and a failing case must leave the file as it was.
TEST_F(WorkspaceEditTest, TextEditsOfOneFile) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<TextEdit> edits;
    std::string after;  // the file afterwards
    std::string error;  // when not empty, the failure's text
  } cases[] = {
      {"touching edits overlap",
       "abcdef\n",
       {Edit(0, 0, 0, 3, "X"), Edit(0, 3, 0, 5, "Y")},
       "abcdef\n",
       "overlapping edits detected between edit 0 and 1"},
      {"apart edits apply, the later first",
       "abcdef\n",
       {Edit(0, 0, 0, 3, "X"), Edit(0, 4, 0, 5, "Y")},
       "XdYf\n",
       ""},
      {"two inserts at one position overlap",
       "abc\n",
       {Edit(0, 1, 0, 1, "x"), Edit(0, 1, 0, 1, "y")},
       "abc\n",
       "overlapping edits detected between edit 0 and 1"},
      {"the pairwise order names the pair",
       "a\nb\nc\nd\n",
       {Edit(3, 0, 3, 1, "D"), Edit(0, 0, 0, 1, "A"), Edit(1, 0, 1, 1, "B"), Edit(1, 1, 2, 0, "C")},
       "a\nb\nc\nd\n",
       "overlapping edits detected between edit 2 and 3"},
      {"CRLF file keeps its endings", "a\r\nb\r\n", {Edit(1, 0, 1, 1, "c")}, "a\r\nc\r\n", ""},
      {"CRLF new text is not doubled",
       "a\r\nb\r\n",
       {Edit(0, 1, 0, 1, "x\r\ny\nz")},
       "ax\r\ny\r\nz\r\nb\r\n",
       ""},
      {"no final newline gets none", "a\nb", {Edit(1, 0, 1, 1, "c")}, "a\nc", ""},
      {"final newline kept when the last line goes", "a\nb\n", {Edit(0, 1, 2, 0, "")}, "a\n", ""},
      {"final newline restored after an insert at the end",
       "a\n",
       {Edit(1, 0, 1, 0, "tail")},
       "a\ntail\n",
       ""},
      {"start past the last line",
       "a\n",
       {Edit(2, 0, 2, 0, "x")},
       "a\n",
       "failed to apply edit: invalid start line: 2"},
      {"removing a whole line", "l0\nabc\nl2\n", {Edit(1, 0, 2, 0, "")}, "l0\nl2\n", ""},
      {"emptying a line keeps it", "l0\nabc\nl2\n", {Edit(1, 0, 1, 3, "")}, "l0\n\nl2\n", ""},
      {"new text splits into lines", "abc\n", {Edit(0, 1, 0, 2, "x\ny")}, "ax\nyc\n", ""},
      {"characters are clamped to the line", "ab\ncd\n", {Edit(0, 9, 0, 12, "!")}, "ab!\ncd\n", ""},
      {"an end past the last line is the end of the text",
       "ab\ncd",
       {Edit(1, 1, 7, 0, "X")},
       "ab\ncX",
       ""},
      {"UTF-16 characters",
       "\xc3\xa9\xf0\x9f\x98\x80x\n",
       {Edit(0, 3, 0, 4, "y")},
       "\xc3\xa9\xf0\x9f\x98\x80y\n",
       ""},
      {"inside a surrogate pair lands before the character",
       "\xf0\x9f\x98\x80z\n",
       {Edit(0, 1, 0, 1, "|")},
       "|\xf0\x9f\x98\x80z\n",
       ""},
      {"mixed endings: each line keeps its own",
       "a\r\nb\nc\r\n",
       {Edit(1, 0, 1, 1, "B"), Edit(2, 1, 2, 1, "C")},
       "a\r\nB\ncC\r\n",
       ""},
      {"mixed endings: lone LF lines are counted",
       "a\nb\r\nc\n",
       {Edit(2, 0, 2, 1, "Z")},
       "a\nb\r\nZ\n",
       ""},
      {"a reversed range is refused",
       "abc\n",
       {Edit(0, 2, 0, 1, "x")},
       "abc\n",
       "failed to apply edit: invalid range: end before start"},
      {"empty file", "", {Edit(0, 0, 0, 0, "new")}, "new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path serves all cases; rewriting it first keeps one case's result from leaking into
    // the next.
    const fs::path file = dir_ / "f.txt";
    WriteFile(file, c.before);
    auto r = ApplyTextEdits(URI(file), c.edits);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Stops the whole test when an expected failure succeeds, because there would be no error to
      // read on the next line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(ReadFile(file), c.after);
  }
}

TEST_F(WorkspaceEditTest, RewritingKeepsTheFileMode) {
  const fs::path file = dir_ / "run.sh";
  WriteFile(file, "echo a\n");
  // Set explicitly so the umask plays no part. A newly created file would normally have no execute
  // bits, so a rewrite that lost the mode would show.
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  ASSERT_TRUE(ApplyTextEdits(URI(file), {Edit(0, 5, 0, 6, "b")}));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky along with the
  // permissions.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(ReadFile(file), "echo b\n");
}

TEST_F(WorkspaceEditTest, DocumentChanges) {
  const fs::path a = dir_ / "a.txt";
  // This content is checked after each table case, so neither a refused operation nor an accepted
  // one that does nothing may alter the file.
  WriteFile(a, "keep me");
  struct Case {
    std::string name;
    DocumentChange change;
    std::string error;
  } cases[] = {
      {"create with ignoreIfExists", CreateFile{URI(a), false, true}, ""},
      {"create with neither option", CreateFile{URI(a), false, false},
       "failed to create file: open " + a.string() + ": file exists"},
      {"create in a missing folder", CreateFile{URI(dir_ / "no" / "x.txt"), false, false},
       "failed to create file: open " + (dir_ / "no" / "x.txt").string() +
           ": no such file or directory"},
      {"delete a missing file", DeleteFile{URI(dir_ / "gone.txt"), false, false},
       "failed to delete file: remove " + (dir_ / "gone.txt").string() +
           ": no such file or directory"},
      {"delete a missing file recursively", DeleteFile{URI(dir_ / "gone.txt"), true, false}, ""},
      {"rename onto an existing file", RenameFile{URI(dir_ / "b.txt"), URI(a), false, true},
       "target file already exists: " + a.string()},
      {"a bad URI", CreateFile{"http://x/y", false, false},
       "invalid URI: not a file URI: \"http://x/y\""},
      {"a snippet edit",
       TextDocumentEdit{URI(a), {base::Json{{"range", {}}, {"snippet", {{"value", "$1"}}}}}},
       "invalid edit type: snippet edits are not supported"},
  };
  // The rename case needs an existing source, so that its failure can only concern the target. The
  // refused rename must also leave this file in place for the overwriting rename below.
  WriteFile(dir_ / "b.txt", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ApplyDocumentChange(c.change);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(ReadFile(a), "keep me");
  }

  // With the first flag set, creating over an existing file empties it: "keep me" becomes "".
  ASSERT_TRUE(ApplyDocumentChange(CreateFile{URI(a), true, false}));
  EXPECT_EQ(ReadFile(a), "");
  ASSERT_TRUE(ApplyDocumentChange(RenameFile{URI(dir_ / "b.txt"), URI(a), true, false}));
  EXPECT_EQ(ReadFile(a), "b");
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  // The folder needs content, since the plain delete is expected to fail on it and only the
  // recursive one to remove it.
  fs::create_directories(dir_ / "tree" / "sub");
  WriteFile(dir_ / "tree" / "sub" / "f", "x");
  EXPECT_FALSE(ApplyDocumentChange(DeleteFile{URI(dir_ / "tree"), false, false}));
  ASSERT_TRUE(ApplyDocumentChange(DeleteFile{URI(dir_ / "tree"), true, false}));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
}

TEST_F(WorkspaceEditTest, DocumentChangesAloneAreAppliedWhenBothAreSent) {
  const fs::path f = dir_ / "f.txt";
  WriteFile(f, "count\n");
  // Both lists insert "+" at the same place, so applying both would give "++count". The URI is
  // pasted into the JSON text unescaped, so the path must not contain quotes or backslashes.
  auto edit = ParseWorkspaceEdit(base::Json::parse(
      R"({
    "changes": {")" +
      URI(f) +
      R"(": [{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}}, "newText": "+"}]},
    "documentChanges": [{"textDocument": {"uri": ")" +
      URI(f) + R"(", "version": 3},
                         "edits": [{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}}, "newText": "+", "annotationId": "a"}]}]
  })"));
  ASSERT_TRUE(edit) << edit.error().Message();
  ASSERT_TRUE(ApplyWorkspaceEdit(*edit, nullptr));
  EXPECT_EQ(ReadFile(f), "+count\n");
  // One edit stands in each list; a count of 2 would mean both were added up.
  EXPECT_EQ(WorkspaceEditCount(*edit), 1u);
  EXPECT_EQ(WorkspaceEditFiles(*edit), std::vector<std::string>{f.string()});
}

TEST_F(WorkspaceEditTest, ARefusedPathChangesNothing) {
  const fs::path inside = dir_ / "in.txt";
  WriteFile(inside, "one\n");
  WorkspaceEdit edit;
  // The acceptable edit comes first on purpose: if paths were checked only as each change was
  // applied, the file would already read "two" when the rename was refused.
  edit.documentChanges = std::vector<DocumentChange>{
      TextDocumentEdit{URI(inside),
                       {base::Json{{"range",
                                    {{"start", {{"line", 0}, {"character", 0}}},
                                     {"end", {{"line", 0}, {"character", 3}}}}},
                                   {"newText", "two"}}}},
      RenameFile{URI(inside), "file:///etc/vorlan-not-here", false, false},
  };
  std::vector<std::string> asked;
  auto r = ApplyWorkspaceEdit(edit, [&](const std::string& path) {
    asked.push_back(path);
    // A starts-with test. The added slash keeps a sibling folder whose name merely begins with
    // this folder's name from matching.
    return path.rfind(dir_.string() + "/", 0) == 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "path outside workspace: /etc/vorlan-not-here");
  EXPECT_EQ(ReadFile(inside), "one\n");
  // One question for the text edit and two for the rename, its old and new path; the file inside
  // is asked about twice, without merging.
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(WorkspaceEditTest, FailuresAreWrappedByWhereTheyCameFrom) {
  const fs::path f = dir_ / "f.txt";
  WriteFile(f, "abc\n");
  WorkspaceEdit changes;
  changes.changes = std::map<std::string, std::vector<TextEdit>>{{URI(f), {Edit(5, 0, 5, 0, "x")}}};
  auto r = ApplyWorkspaceEdit(changes, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to apply text edits: failed to apply edit: invalid start line: 5");

  WorkspaceEdit missing;
  // The edit list is empty, yet the file is still read, so its absence is reported.
  missing.documentChanges = std::vector<DocumentChange>{
      TextDocumentEdit{URI(dir_ / "none.txt"), {}},
  };
  r = ApplyWorkspaceEdit(missing, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to apply document change: failed to read file: open " +
                                     (dir_ / "none.txt").string() + ": no such file or directory");
}

TEST(WorkspaceEditFilesTest, ListsEveryTouchedPathOnceSorted) {
  // No file under /w needs to exist, as paths come from the URIs alone. A document with no edits
  // still counts, a rename gives two paths, and the delete with a non-file URI is left out without
  // an error.
  auto edit = ParseWorkspaceEdit(base::Json::parse(R"({"documentChanges": [
    {"textDocument": {"uri": "file:///w/b.go", "version": null}, "edits": []},
    {"kind": "rename", "oldUri": "file:///w/c.go", "newUri": "file:///w/d.go"},
    {"kind": "create", "uri": "file:///w/a.go", "options": {"ignoreIfExists": true}},
    {"textDocument": {"uri": "file:///w/b.go", "version": 2}, "edits": []},
    {"kind": "delete", "uri": "http://not/a/file"}
  ]})"));
  ASSERT_TRUE(edit) << edit.error().Message();
  EXPECT_EQ(WorkspaceEditFiles(*edit),
            (std::vector<std::string>{"/w/a.go", "/w/b.go", "/w/c.go", "/w/d.go"}));
}

TEST(FileURIToPathTest, DecodesFileURIsAndRefusesOthers) {
  EXPECT_EQ(FileURIToPath("file:///a%20b/c%C3%A9").value(), "/a b/c\xc3\xa9");
  EXPECT_EQ(FileURIToPath("file://localhost/x").value(), "/x");
  // In order: another scheme, a host other than localhost, a cut-off escape, an encoded NUL, which
  // would end the path early in C calls, and a path without a leading slash.
  for (const char* bad :
       {"http://x/y", "file://host/x", "file:///a%2", "file:///a%00b", "file:relative"}) {
    EXPECT_FALSE(FileURIToPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlan::lsp
