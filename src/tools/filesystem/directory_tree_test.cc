/*
 * Runs directory_tree through Tool::Exec and compares the whole outline text, so order,
 * indentation and collapsed counts are checked together. Files are written to a temporary folder
 * or an in-memory file system, and New builds a tool rooted there. Between them the cases cover
 * the workspace's own ignore rules and the walks that use none.
 */
#include <gtest/gtest.h>

#include "agentfs/agentfs.h"
#include "base/vfs.h"
#include "filestate/filestate.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

// Uses EXPECT because gtest's ASSERT macros need a void function; the early return keeps a failed
// result from being dereferenced.
std::string Tree(Tool& tool, const std::string& start) {
  auto r = tool.Exec("directory_tree", {{"start_dir", start}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return "";
  EXPECT_EQ((*r)["path"], start);
  return (*r)["tree"].get<std::string>();
}

TEST(DirectoryTreeTest, TheOutline) {
  TempTree t;
  for (int i = 0; i < 12; ++i) t.Write(".git/e" + std::to_string(i), "x");
  t.Write("README.md", "x");
  t.Write("src/main.go", "x");
  t.Write("src/util/text.go", "x");
  auto tool = New(t.path(), false, nullptr, nullptr);
  EXPECT_EQ(Tree(*tool, "."),
            ".\n.git/\n  12 items...\nREADME.md\nsrc/\n  main.go\n  util/\n    text.go\n");
}

TEST(DirectoryTreeTest, IgnoredFoldersCollapseAndIgnoredFilesGo) {
  TempTree t;
  t.Write(".gitignore", "node_modules/\n*.log\n");
  // Only direct entries count: a/ and b.js make 2, and index.js adds nothing.
  t.Write("node_modules/a/index.js", "x");
  t.Write("node_modules/b.js", "x");
  t.Write("app/debug.log", "x");
  // a/b/c/d has three slashes, the limit, so d/ is shown at six spaces but e.txt, with four, is
  // not.
  t.Write("a/b/c/d/e.txt", "x");
  t.Write("a/b/c/f.txt", "x");
  auto tool = New(t.path(), false, nullptr, nullptr);
  // An empty start_dir resolves to the root and is echoed as written, hence the leading blank
  // line.
  EXPECT_EQ(Tree(*tool, ""),
            "\n.gitignore\na/\n  b/\n    c/\n      d/\n      f.txt\napp/\n"
            "node_modules/\n  2 items...\n");
  // Rules come from the root even when the tree starts lower down.
  t.Write("app/node_modules/z.js", "x");
  EXPECT_EQ(Tree(*tool, "app"), "app\nnode_modules/\n  1 items...\n");
}

TEST(DirectoryTreeTest, Errors) {
  TempTree t;
  t.Write("file.txt", "x");
  auto tool = New(t.path(), false, nullptr, nullptr);
  auto r = tool->Exec("directory_tree", {{"start_dir", "file.txt"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not a directory: file.txt");
  r = tool->Exec("directory_tree", {{"start_dir", "./nope"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "directory not found: ./nope");
  r = tool->Exec("directory_tree", {{"start_dir", "/etc"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(r.error()).has_value());
  EXPECT_FALSE(tool->Exec("directory_tree", Json::object()).has_value());
}

TEST(DirectoryTreeTest, ApprovedOutsideFolderHasNoIgnoreRules) {
  TempTree ws, outside;
  outside.Write(".gitignore", "skipme/\n");
  outside.Write("skipme/x", "x");
  // Collapsing .hg goes by the folder's name, so it holds even where ignore rules are off and
  // skipme/ is listed open.
  outside.Write(".hg/store", "x");
  auto tool = New(ws.path(), false, nullptr, nullptr);
  tool->SetExternalAllowlist({outside.path()});
  EXPECT_EQ(Tree(*tool, outside.path()),
            outside.path() + "\n.gitignore\n.hg/\n  1 items...\nskipme/\n  x\n");
}

TEST(DirectoryTreeTest, VirtualWorkspace) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w/.svn", 0755));
  // b.txt is named here yet still shown, because a virtual workspace is walked with gitignore off.
  ASSERT_TRUE(base::WriteFile(*mem, "/w/.gitignore", "b.txt\n", 0644));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/b.txt", "x", 0644));
  auto tool = New("/w", false, nullptr, mem);
  EXPECT_EQ(Tree(*tool, "."), ".\n.gitignore\n.svn/\n  0 items...\nb.txt\n");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
