/*
 * Runs filename_search through Tool::Exec and checks the ranked paths, the counts beside them and
 * how failures show. On disk the candidates come from the fileops listing, which may use a cached
 * index; on an in-memory file system they come from a walk that skips folders by name.
 */
#include <gtest/gtest.h>

#include "base/vfs.h"
#include "fileops/fileops.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

Json Search(Tool& tool, Json args) {
  auto r = tool.Exec("filename_search", args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? (*r)["matches"] : Json();
}

TEST(FilenameSearchTest, RanksListedFilesOnDisk) {
  TempTree t;
  t.Write("src/main.go", "x");
  t.Write("cmd/server/main_test.go", "x");
  t.Write("node_modules/main.js", "x");
  t.Write(".env", "x");
  auto tool = New(t.path(), false, nullptr, nullptr);
  EXPECT_EQ(Search(*tool, {{"query", "main"}}), (Json{"src/main.go", "cmd/server/main_test.go"}));
  // Paths come back relative to the searched directory, so the cmd/ prefix is gone.
  EXPECT_EQ(Search(*tool, {{"query", "main"}, {"directory", "cmd"}}),
            (Json{"server/main_test.go"}));
  EXPECT_EQ(Search(*tool, {{"query", "  "}}), Json::array());
  auto r = tool->Exec("filename_search", {{"query", " Main "}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["query"], " Main ");
  // Allowed endings bring back what the tables drop.
  tool->SetFilenameSearchAllowedExtensions({".env"});
  EXPECT_EQ(Search(*tool, {{"query", "env"}}), (Json{".env"}));
}

// Only the best 20 are returned; the result says how many matched and that
// the list was cut.
TEST(FilenameSearchTest, SaysWhenItCutItsList) {
  struct Case {
    int files;
    size_t returned;
    bool cut;
  };
  // The cut flag is total > returned: 20 > 20 is false, 25 > 20 is true. README does not match the
  // query, so zero files give a total of 0.
  const Case cases[] = {{20, 20, false}, {25, 20, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    TempTree t;
    for (int i = 0; i < c.files; ++i) t.Write(fmt::format("pkg/file{:02}.go", i), "x");
    t.Write("README", "x");
    auto tool = New(t.path(), false, nullptr, nullptr);
    auto r = tool->Exec("filename_search", {{"query", "file"}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)["matches"].size(), c.returned);
    EXPECT_EQ((*r)["total_matches"], c.files);
    EXPECT_EQ((*r)["was_truncated"], c.cut);
  }
}

TEST(FilenameSearchTest, EverySearchListsAfresh) {
  TempTree t;
  t.Write("one.go", "x");
  auto tool = New(t.path(), false, nullptr, nullptr);
  EXPECT_EQ(Search(*tool, {{"query", "go"}}), (Json{"one.go"}));
  std::vector<std::string> cached;
  // The tool drops the folder's index after each search, so this lookup at the same depth, 20,
  // must miss; a kept index could hide two.go from the next search.
  EXPECT_FALSE(fileops::getFileIndexWithMaxDepth(t.path(), 20, &cached));
  t.Write("two.go", "x");
  EXPECT_EQ(Search(*tool, {{"query", "go"}}).size(), 2u);
}

TEST(FilenameSearchTest, MissingFolderOnDiskFails) {
  TempTree t;
  auto tool = New(t.path(), false, nullptr, nullptr);
  EXPECT_FALSE(tool->Exec("filename_search", {{"query", "x"}, {"directory", "nope"}}).has_value());
}

TEST(FilenameSearchTest, VirtualWalkEntersHiddenFoldersForDotQueries) {
  auto mem = base::NewMemMapFs();
  for (auto p : {"/w/app/.config/.env", "/w/.git/.env", "/w/env.go", "/w/.hidden/env.txt"}) {
    std::string path = p;
    ASSERT_TRUE(mem->MkdirAll(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(base::WriteFile(*mem, path, "x", 0644));
  }
  auto tool = New("/w", false, nullptr, mem);
  // The leading dot lets the walk enter .config and .hidden, while .git stays out; for the plain
  // query after it both are skipped and only env.go is left.
  EXPECT_EQ(Search(*tool, {{"query", ".env"}}), (Json{"app/.config/.env", ".hidden/env.txt"}));
  EXPECT_EQ(Search(*tool, {{"query", "env"}}), (Json{"env.go"}));
  // A walk that fails yields no files here, so a missing folder gives an empty list where the disk
  // listing gives an error.
  EXPECT_EQ(Search(*tool, {{"query", "env"}, {"directory", "missing"}}), Json::array());
}

}  // namespace
}  // namespace vorlan::tools::filesystem
