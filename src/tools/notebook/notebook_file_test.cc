/*
 * Tests the notebook tools end to end and the model functions on their own. The fixture tests copy
 * a seven-cell notebook into a temporary tree, run the tools through Exec and compare the file on
 * disk with the JSON captured before any edit. The model tests parse, edit and serialize in
 * memory, and the write tests cover failing renames, file modes and concurrent edits. Validity is
 * judged by nbformat itself, so those tests need /usr/bin/python3 with that package installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/vfs.h"
#include "base/vfs_testing.h"
#include "pathpolicy/pathpolicy.h"
#include "testing/command.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"
#include "tools/notebook/notebook.h"
#include "tools/notebook/notebook_file.h"

namespace vorlan::tools::notebook {
namespace {

using filesystem::testing::TempTree;

// A missing file records a failure and yields empty text, because an ASSERT cannot be used in a
// function that returns a value.
std::string SourceFile(const std::string& rel) {
  auto disk = base::NewOsFs();
  auto data = base::ReadFile(*disk, std::string(VORLAN_TEST_SOURCE_DIR) + "/" + rel);
  EXPECT_TRUE(data) << rel;
  return data ? *data : "";
}

// nbformat's own verdict on a file: "" when valid, else its complaint.
std::string NbformatVerdict(const std::string& path) {
  // NO_CONVERT makes nbformat validate the file in its own version instead of upgrading it first.
  // With stderr merged, the Python traceback becomes the verdict.
  auto r = vorlan::testing::RunArgv(
      {"/usr/bin/python3", "-c",
       "import nbformat,sys; nbformat.validate(nbformat.read(sys.argv[1], as_version=nbformat.NO_CONVERT))", path},
      {.merge_stderr = true});
  // A failed run with no output still returns non-empty text, so it cannot pass as valid.
  return r.ok() ? "" : (r.out.empty() ? "failed: " + r.status : r.out);
}

// Gives null when the file is missing or is not JSON. A comparison with real content then fails,
// and SetUp checks for an object explicitly.
base::Json FileJson(const std::string& path) {
  auto disk = base::NewOsFs();
  auto data = base::ReadFile(*disk, path);
  if (!data) return nullptr;
  auto j = base::ParseJSON(*data);
  return j ? *j : nullptr;
}

// GoogleTest builds a new object for each test, so every test starts with its own tree, tool and
// untouched copy of the notebook. original_ is the baseline and must not be modified.
class NotebookFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Write("nb.ipynb", SourceFile("testdata/fixture.ipynb"));
    original_ = FileJson(tree_ / "nb.ipynb");
    ASSERT_TRUE(original_.is_object());
  }
  base::Result<base::Json> Run(const std::string& name, base::Json args) { return tool_->Exec(name, std::move(args)); }
  base::Result<base::Json> Edit(base::Json args) {
    // Overwrites any path in the arguments, so tests that use another notebook call Run directly.
    args["notebook_path"] = "nb.ipynb";
    return Run("notebook_edit", std::move(args));
  }

  TempTree tree_;
  // The initialiser uses tree_.path(), so tree_ has to be declared before this member.
  std::shared_ptr<Tool> tool_ = New(tree_.path(), base::NewOsFs());
  base::Json original_;
};

TEST_F(NotebookFileTest, ReadShowsEveryKindOfOutput) {
  auto r = Run("notebook_read", {{"notebook_path", "nb.ipynb"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->is_string());
  std::string text = r->get<std::string>();
  // Many fragments run across a boundary, such as the end of one cell and the header of the next,
  // so that blank lines and fences are checked as well. Cell 1 prints 0 to 249: the first 200
  // lines end at 199, which leaves the 50 in the notice.
  for (const char* want : {
           "Notebook: nb.ipynb (7 cells)\n\nCell 0 [markdown]:\n# Fixture\n",
           "Cell 1 [code] (execution_count=1):\n```\nfor i in range(250):\n    print(i)\n```\nOutput:\n"
           "  [stream/stdout]: 0\n1\n",
           "198\n199\n... (truncated, 50 more lines)\n\nCell 2",
           // nbformat stores the multi-line result as a list of lines.
           "  [execute_result]: [0,\n 1,\n",
           "  [display_data]: <IPython.core.display.Image object>\n  [display_data has image/png]\n"
           "  [stream/stderr]: warn\n",
           // The stored traceback's terminal colours are gone, its text kept.
           "  [error] ZeroDivisionError: division by zero\n"
           "    ---------------------------------------------------------------------------\n"
           "    ZeroDivisionError                         Traceback (most recent call last)\n"
           "    Cell In [4], line 1\n----> 1 1/0\n\n",
           "Cell 5 [raw]:\nraw text\n\nCell 6 [code] (execution_count=5):\n```\nx = 1\n```\n\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n--- in ---\n" << text;
  }
  // Looks for the escape byte in the whole text, so a colour code left in any cell is caught, not
  // only in the fragments above.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// Each edit leaves a file nbformat accepts, and every cell it did not touch
// is the JSON value it was.
TEST_F(NotebookFileTest, EditsKeepTheNotebookValidAndOtherCellsWhole) {
  // The kind tells the loop below how the cells after the edited one shift.
  enum Kind { kInsert, kReplace, kDelete };
  struct Case {
    const char* name;
    base::Json args;
    Kind kind;
  } cases[] = {
      {"insert code", {{"cell_number", 1}, {"edit_mode", "insert"}, {"new_source", "a\nb"}}, kInsert},
      {"insert markdown", {{"cell_number", 7}, {"edit_mode", "insert"}, {"cell_type", "markdown"}}, kInsert},
      {"replace keeps type", {{"cell_number", 3}, {"new_source", "y = 2"}}, kReplace},
      {"code to markdown", {{"cell_number", 4}, {"new_source", "text"}, {"cell_type", "markdown"}}, kReplace},
      {"markdown to code", {{"cell_number", 0}, {"new_source", "print(1)"}, {"cell_type", "code"}}, kReplace},
      {"raw to code", {{"cell_number", 5.0}, {"cell_type", "code"}}, kReplace},
      {"delete", {{"cell_number", 2}, {"edit_mode", "delete"}}, kDelete},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the fixture again; otherwise the edits would pile up and original_
    // would no longer be the right baseline.
    tree_.Write("nb.ipynb", SourceFile("testdata/fixture.ipynb"));
    auto r = Edit(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(NbformatVerdict(tree_ / "nb.ipynb"), "");
    base::Json after = FileJson(tree_ / "nb.ipynb");
    const auto& was = original_["cells"];
    const auto& now = after["cells"];
    // Read as a double because one case passes 5.0, which must address cell 5.
    size_t k = static_cast<size_t>(c.args["cell_number"].get<double>());
    // From 7 cells, an insert gives 8, a delete 6 and a replace 7.
    size_t want = was.size() + (c.kind == kInsert ? 1 : 0) - (c.kind == kDelete ? 1 : 0);
    ASSERT_EQ(now.size(), want);
    EXPECT_EQ((*r)["total_cells"], now.size());
    for (size_t i = 0; i < was.size(); i++) {
      // The replaced or deleted cell has no unchanged counterpart. An insert changes no old cell,
      // so there the old cell k is compared too.
      if (i == k && c.kind != kInsert) continue;
      // Maps an old index to its new one. After an insert at 1, old cell 1 is at 2; after the
      // delete of 2, old cell 3 is at 2. Cells before k stay where they were.
      size_t j = i < k ? i : (c.kind == kInsert ? i + 1 : c.kind == kDelete ? i - 1 : i);
      EXPECT_EQ(now[j], was[i]) << "cell " << i;
    }
    EXPECT_EQ(after["metadata"], original_["metadata"]);
  }
}

TEST_F(NotebookFileTest, ReplaceWithoutTypeKeepsOutputsAndCount) {
  ASSERT_TRUE(Edit({{"cell_number", 4}, {"new_source", "2/0"}}));
  // Held by value, since FileJson returns a temporary that is gone after this statement.
  auto cell = FileJson(tree_ / "nb.ipynb")["cells"][4];
  EXPECT_EQ(cell["source"], base::Json::array({"2/0"}));
  EXPECT_EQ(cell["outputs"], original_["cells"][4]["outputs"]);
  EXPECT_EQ(cell["execution_count"], original_["cells"][4]["execution_count"]);
  EXPECT_EQ(cell["id"], original_["cells"][4]["id"]);
}

TEST_F(NotebookFileTest, InsertedCellsInA45NotebookGetFreshIds) {
  std::set<std::string> ids;
  // The set starts with the fixture's ids, so the check below catches a clash with an old cell as
  // well as one between two new cells.
  for (const auto& c : original_["cells"]) ids.insert(c["id"].get<std::string>());
  // Each insert goes to index 0 and pushes the earlier ones down, so the five new cells end up at
  // 0 to 4.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(Edit({{"cell_number", 0}, {"edit_mode", "insert"}, {"new_source", "x"}}));
  auto cells = FileJson(tree_ / "nb.ipynb")["cells"];
  for (int i = 0; i < 5; i++) {
    std::string id = cells[i]["id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
    // The inserts name no cell_type, so an empty output list and a null count also show that the
    // default is a code cell.
    EXPECT_EQ(cells[i]["outputs"], base::Json::array());
    EXPECT_TRUE(cells[i]["execution_count"].is_null());
  }
  EXPECT_EQ(NbformatVerdict(tree_ / "nb.ipynb"), "");
}

TEST_F(NotebookFileTest, SourcesAreStoredAsGiven) {
  struct {
    const char* given;
    base::Json stored;
  } cases[] = {
      {"a\nb", base::Json::array({"a\n", "b"})},
      {"a\nb\n", base::Json::array({"a\n", "b\n"})},
      // A one-line source with backslash-n in a string literal stays one line.
      {"print(\"a\\nb\")", base::Json::array({"print(\"a\\nb\")"})},
      {"", base::Json::array()},
  };
  for (const auto& c : cases) {
    // The file is not restored between cases, because each replace overwrites the whole source of
    // cell 6.
    ASSERT_TRUE(Edit({{"cell_number", 6}, {"new_source", c.given}}));
    EXPECT_EQ(FileJson(tree_ / "nb.ipynb")["cells"][6]["source"], c.stored) << c.given;
  }
}

TEST_F(NotebookFileTest, CellNumbersAndModes) {
  // Each row gives either the exact error or the cell index that the result must report. Numbers
  // with a fraction are cut toward zero, so 2.9 reports cell 2 and -0.5 reports cell 0.
  struct {
    base::Json args;
    std::string error;  // empty: succeeds
    int64_t cell = 0;
  } cases[] = {
      {{{"cell_number", 2.9}}, "", 2},
      {{{"cell_number", -0.5}}, "", 0},
      {{{"cell_number", 3}, {"edit_mode", ""}}, "", 3},
      {{{"cell_number", "2"}}, "cell_number must be a number, got string"},
      {{{"cell_number", nullptr}}, "cell_number must be a number, got <nil>"},
      {base::Json::object(), "cell_number is required"},
      {{{"cell_number", 7}}, "cell_number 7 out of range (notebook has 7 cells, 0-6)"},
      {{{"cell_number", -1}, {"edit_mode", "delete"}}, "cell_number -1 out of range (notebook has 7 cells, 0-6)"},
      {{{"cell_number", 8}, {"edit_mode", "insert"}}, "cell_number 8 out of range for insert (valid range 0-7)"},
      {{{"cell_number", 1}, {"edit_mode", "Insert"}}, "unknown edit_mode: Insert (must be replace, insert, or delete)"},
      {{{"cell_number", 1}, {"cell_type", "heading"}},
       "invalid cell_type \"heading\" (must be code, markdown, or raw)"},
      {{{"cell_number", 1}, {"edit_mode", "insert"}, {"cell_type", "Code"}},
       "invalid cell_type \"Code\" (must be code, markdown, or raw)"},
      // Optional arguments that are not strings count as empty.
      {{{"cell_number", 1}, {"edit_mode", 5}, {"new_source", true}}, "", 1},
  };
  for (const auto& c : cases) {
    // Restored for each row, so a successful edit cannot disturb the unchanged-file check of a
    // later failing row.
    tree_.Write("nb.ipynb", SourceFile("testdata/fixture.ipynb"));
    auto r = Edit(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.args.dump() << ": " << r.error().Message();
      EXPECT_EQ((*r)["cell_number"], c.cell) << c.args.dump();
      // Every row that succeeds is a replace: an edit_mode that is missing, empty or not a string
      // falls back to it.
      EXPECT_EQ((*r)["edit_mode"], "replace");
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error().Message(), c.error);
      // Compares parsed values, so this is about the content of the notebook and not its layout.
      EXPECT_EQ(FileJson(tree_ / "nb.ipynb"), original_) << "a failed edit changed the file";
    }
  }
}

TEST_F(NotebookFileTest, FailuresBeforeTheEdit) {
  tree_.Write("empty.ipynb", R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {}, "cells": []})");
  auto r = Run("notebook_edit", {{"notebook_path", "empty.ipynb"}, {"cell_number", 0}});
  ASSERT_FALSE(r);
  // The upper bound is the cell count minus one, so with no cells it is -1 and the range reads
  // "0--1".
  EXPECT_EQ(r.error().Message(), "cell_number 0 out of range (notebook has 0 cells, 0--1)");

  // Writing a file below it makes folder.ipynb a directory. The path exists but cannot be read as
  // a file, so even an insert must report a read failure instead of creating a notebook.
  tree_.Write("folder.ipynb/x", "");
  r = Run("notebook_edit", {{"notebook_path", "folder.ipynb"}, {"cell_number", 0}, {"edit_mode", "insert"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read notebook: ", 0), 0u) << r.error().Message();

  // The version is the string "4", which is valid JSON but the wrong kind, so the failure comes
  // from the type check and not from the JSON parser.
  tree_.Write("bad.ipynb", R"({"nbformat": "4", "cells": []})");
  r = Run("notebook_read", {{"notebook_path", "bad.ipynb"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to parse notebook JSON: ", 0), 0u) << r.error().Message();
  tree_.Write("bad.ipynb", R"({"cells": [{"cell_type": "code", "execution_count": 1.5}]})");
  // 1.5 is not an integer, and one bad count in one cell is enough to refuse the whole notebook.
  EXPECT_FALSE(Run("notebook_read", {{"notebook_path", "bad.ipynb"}}));

  for (auto [args, msg] : std::vector<std::pair<base::Json, std::string>>{
           {base::Json::object(), "notebook_path is required"},
           {{{"notebook_path", ""}}, "notebook_path cannot be empty"},
           {{{"notebook_path", 3}}, "notebook_path must be a string"}}) {
    auto read = Run("notebook_read", args);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), msg);
  }

  r = Run("notebook_read", {{"notebook_path", "../outside.ipynb"}});
  ASSERT_FALSE(r);
  // The error is recognised by its type through ExternalPathError::From, so the wording of the
  // message is not fixed here.
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error())) << r.error().Message();
}

// A path with no file gets a new notebook with the edit in it; an edit
// that fails there leaves no file behind.
TEST_F(NotebookFileTest, EditOfAMissingNotebookCreatesIt) {
  // Replace and delete fail because a new notebook has no cells, and an insert is valid only at 0.
  // Each failing row must leave the path empty.
  struct Case {
    const char* name;
    std::string path;
    base::Json args;
    std::string error;  // empty: the notebook is made
  } cases[] = {
      {"insert", "new.ipynb", {{"cell_number", 0}, {"edit_mode", "insert"}, {"new_source", "print(1)\n"}}, ""},
      {"insert markdown in new folders", "a/b/notes.ipynb",
       {{"cell_number", 0}, {"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "# T"}}, ""},
      {"replace", "r.ipynb", {{"cell_number", 0}, {"new_source", "x"}},
       "cell_number 0 out of range (notebook has 0 cells, 0--1)"},
      {"delete", "d.ipynb", {{"cell_number", 0}, {"edit_mode", "delete"}},
       "cell_number 0 out of range (notebook has 0 cells, 0--1)"},
      {"insert past the end", "p.ipynb", {{"cell_number", 1}, {"edit_mode", "insert"}},
       "cell_number 1 out of range for insert (valid range 0-0)"},
      {"unknown mode", "u.ipynb", {{"cell_number", 0}, {"edit_mode", "Insert"}},
       "unknown edit_mode: Insert (must be replace, insert, or delete)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.args["notebook_path"] = c.path;
    auto r = Run("notebook_edit", c.args);
    const std::string file = tree_ / c.path;
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The whole result is compared, so an added, missing or renamed key fails the test.
    EXPECT_EQ(*r, (base::Json{{"success", true}, {"file", c.path}, {"edit_mode", "insert"}, {"cell_number", 0},
                              {"total_cells", 1}, {"created", true}}));
    EXPECT_EQ(NbformatVerdict(file), "");
    base::Json made = FileJson(file);
    EXPECT_EQ(made["nbformat"], 4);
    EXPECT_EQ(made["nbformat_minor"], 5);
    EXPECT_EQ(made["metadata"], base::Json::object());
    ASSERT_EQ(made["cells"].size(), 1u);
    // Both sources hold a single line, so the stored list has one element equal to the text given.
    EXPECT_EQ(made["cells"][0]["source"], base::Json::array({c.args["new_source"]}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Once there, the notebook is edited like any other.
    r = Run("notebook_edit", {{"notebook_path", c.path}, {"cell_number", 1}, {"edit_mode", "insert"}});
    ASSERT_TRUE(r) << r.error().Message();
    // The key is absent on a later edit, not present with the value false.
    EXPECT_FALSE(r->contains("created"));
    // The second insert is at 1, which equals the cell count, so it appends.
    EXPECT_EQ((*r)["total_cells"], 2);
  }

  // The path checks come first: nothing is made outside the workspace.
  auto r = Run("notebook_edit", {{"notebook_path", "../outside-new.ipynb"}, {"cell_number", 0}, {"edit_mode", "insert"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error())) << r.error().Message();
  // Checks the directory above the tree, where the relative path would have led.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tree_.path()).parent_path() / "outside-new.ipynb"));
}

// Keys outside the model, attachments and integers beyond a double's
// precision survive an edit of another cell byte for byte.
TEST(NotebookModelTest, EveryKeyReadIsWrittenBack) {
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992. The third cell has an
  // unknown type and a null count but no outputs, so it must come back with the null and without
  // an added "outputs".
  const char* text = R"({
 "cells": [
  {"cell_type": "markdown", "source": "m", "attachments": {"a.png": {"image/png": "AA=="}}, "id": "x1"},
  {"cell_type": "code", "source": ["c"], "outputs": [
    {"output_type": "execute_result", "execution_count": 3, "data": {"text/plain": "9007199254740993"},
     "metadata": {"n": 9007199254740993, "f": 1.5}, "transient_x": true}],
   "execution_count": 3, "metadata": {"tags": []}, "zz_unknown": {"b": 1, "a": 2}},
  {"cell_type": "other", "source": "o", "execution_count": null, "metadata": {}}
 ],
 "metadata": {"kernelspec": {"name": "python3"}},
 "nbformat": 4, "nbformat_minor": 4, "x_top": [1, 2]
})";
  auto nb = ParseNotebook(text);
  ASSERT_TRUE(nb) << nb.error().Message();
  auto before = *base::ParseJSON(text);
  // The empty type keeps the cell as markdown, so NormaliseForType does not run and the
  // attachments stay.
  ASSERT_TRUE(ReplaceCell(*nb, 0, "new", ""));
  auto out = SerializeNotebook(*nb);
  ASSERT_TRUE(out);
  auto after = base::ParseJSON(*out);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["cells"][1], before["cells"][1]);
  EXPECT_EQ((*after)["cells"][2], before["cells"][2]);
  EXPECT_EQ((*after)["cells"][0]["attachments"], before["cells"][0]["attachments"]);
  EXPECT_EQ((*after)["x_top"], before["x_top"]);
  // Searches the written text for the exact digits. The newline follows the number directly
  // because "n" sorts after "f" and is the last key, so no comma comes between.
  EXPECT_NE(out->find("\"n\": 9007199254740993\n"), std::string::npos);
  // A 4.4 notebook gets no ids on insert.
  ASSERT_TRUE(InsertCell(*nb, 3, "x", "raw"));
  EXPECT_FALSE(nb->Cells[3].ID);
}

// Compares bytes, not JSON values, so any change to key order, indentation or escaping in the
// writer shows up here and needs a new golden file.
TEST(NotebookModelTest, WriterBytesMatchTheGoldenFile) {
  auto nb = ParseNotebook(SourceFile("testdata/writer_input.json"));
  ASSERT_TRUE(nb) << nb.error().Message();
  auto out = SerializeNotebook(*nb);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, SourceFile("testdata/writer_golden.ipynb"));
}

// The empty piece after a final newline is no line: 200 lines that end
// with one are shown whole, without a notice.
TEST(NotebookModelTest, TruncationCountsOnlyLinesThatHoldText) {
  std::string text;
  for (int i = 0; i < 250; i++) text += std::to_string(i) + "\n";
  std::string cut = TruncateOutput(text);
  EXPECT_TRUE(cut.ends_with("\n198\n199\n... (truncated, 50 more lines)")) << cut;
  EXPECT_TRUE(cut.starts_with("0\n1\n"));
  std::string exact;
  for (int i = 0; i < 200; i++) exact += "x\n";
  // Exactly 200 pieces is within the limit, so the text comes back unchanged with its final
  // newline.
  EXPECT_EQ(TruncateOutput(exact), exact);
  // The added "y" is piece 201. The 200th newline is cut off and the notice supplies its own,
  // which is why the expected text drops the last character of exact.
  EXPECT_EQ(TruncateOutput(exact + "y"), exact.substr(0, exact.size() - 1) + "\n... (truncated, 1 more lines)");
  EXPECT_EQ(TruncateOutput(exact + "y\n"), exact.substr(0, exact.size() - 1) + "\n... (truncated, 1 more lines)");
}

// A file system whose renames fail, so an atomic write fails after the
// temporary file was written.
class RenameFailsFs : public base::ForwardingFs {
 public:
  // Only Rename is overridden. Creating, writing and removing files still work, so the failure
  // comes at the step that would put the new content in place.
  base::Result<void> Rename(const std::string&, const std::string&) override {
    return base::Fail(base::Error::FromErrno(EIO, "rename"));
  }
  base::FileSystemPtr inner_ = inner();
};

TEST(NotebookWriteTest, AFailingWriteLeavesTheOriginal) {
  auto fs = std::make_shared<RenameFailsFs>();
  const std::string text = R"({"nbformat": 4, "nbformat_minor": 5, "metadata": {}, "cells": []})";
  ASSERT_TRUE(fs->MkdirAll("/w", 0755));
  ASSERT_TRUE(base::WriteFile(*fs, "/w/nb.ipynb", text, 0644));
  auto tool = New("/w", fs);
  auto r = tool->Exec("notebook_edit", {{"notebook_path", "nb.ipynb"}, {"cell_number", 0}, {"edit_mode", "insert"}});
  ASSERT_FALSE(r);
  // The insert was valid and the new text was ready, so only the failed rename can have kept the
  // old bytes in place.
  EXPECT_EQ(*base::ReadFile(*fs, "/w/nb.ipynb"), text);
  auto entries = fs->ReadDir("/w");
  ASSERT_TRUE(entries);
  // The single entry left is the notebook, which means the writer removed its temporary file after
  // the failure.
  EXPECT_EQ(entries->size(), 1u) << "the temporary file stayed";
}

TEST_F(NotebookFileTest, ModeIsKeptAndNewFilesGet0644) {
  // 0600 differs from the 0644 given to new files, so the check below can tell a kept mode from
  // the default.
  ASSERT_EQ(::chmod((tree_ / "nb.ipynb").c_str(), 0600), 0);
  ASSERT_TRUE(Edit({{"cell_number", 1}, {"edit_mode", "delete"}}));
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / "nb.ipynb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto disk = base::NewOsFs();
  // Calls the writer directly with a default Notebook, which has no version numbers; only the mode
  // of the resulting file matters here.
  ASSERT_TRUE(WriteNotebookFile(*disk, tree_.path(), tree_ / "new.ipynb", Notebook{}));
  ASSERT_EQ(::stat((tree_ / "new.ipynb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An edit reads the whole file, changes it and replaces it. If two edits overlapped, the later
// write would drop the earlier cell and the final count would be short.
TEST_F(NotebookFileTest, ConcurrentEditsBothLand) {
  constexpr int kEach = 15;
  auto insertMany = [&](const char* text) {
    for (int i = 0; i < kEach; i++) {
      // Index 0 is valid at any cell count, so no insert can fail because of how the threads
      // interleave.
      auto r = Edit({{"cell_number", 0}, {"edit_mode", "insert"}, {"new_source", text}});
      EXPECT_TRUE(r) << r.error().Message();
    }
  };
  std::thread a(insertMany, "a"), b(insertMany, "b");
  a.join();
  b.join();
  // Both threads have been joined, so the file is final: 7 cells plus 2 * 15 inserts makes 37.
  EXPECT_EQ(FileJson(tree_ / "nb.ipynb")["cells"].size(), original_["cells"].size() + 2 * kEach);
}

}  // namespace
}  // namespace vorlan::tools::notebook
