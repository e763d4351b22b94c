/*
 * Checks the listing against real temporary folders, an in-memory tree with an unreadable folder,
 * and git's own answer for a large generated tree. Most tests write a few files, build a FileOps
 * with Ops and compare the set that List returns. The cache tests go through the process-wide map,
 * so they use keys under their own temporary folder.
 */
#include "fileops/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/gostr.h"
#include "base/vfs_testing.h"
#include "fileops/generated_tree.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::fileops {
namespace {

namespace stdfs = std::filesystem;

std::unique_ptr<FileOps> Ops(const std::string& dir) {
  auto ops = NewFileOps(dir, std::make_shared<fileutil::StandardFileUtil>(dir));
  EXPECT_TRUE(ops.has_value());
  return std::move(*ops);
}

// Returns a set because the listing has no fixed order. A failed listing is recorded as a test
// failure and comes back empty, so the calling test can run on.
std::set<std::string> List(const FileOps& ops, int depth) {
  auto listed = ops.ListFilesOnlyMaxDepth(depth);
  EXPECT_TRUE(listed.has_value()) << listed.error().Message();
  return listed ? std::set<std::string>(listed->begin(), listed->end()) : std::set<std::string>{};
}

TEST(DefaultTablesTest, PatternsInOrder) {
  EXPECT_EQ(defaultIgnoredNames.size(), 31u);
  EXPECT_EQ(defaultIgnoredDirs.size(), 21u);
  auto p = DefaultGitignorePatterns();
  // 31 names and 21 folders: names fill p[0] to p[30], folders p[31] to p[51]. The ASSERT stops
  // the test before a short vector is indexed.
  ASSERT_EQ(p.size(), 52u);
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 3),
            (std::vector<std::string>{"*.git", "*.gitattributes", "codecov.yml"}));
  EXPECT_EQ(p[6], "node_modules");
  EXPECT_EQ(p[9], "__pycache__");
  EXPECT_EQ(p[30], "*.lock");
  EXPECT_EQ(p[31], ".git/");
  EXPECT_EQ(p[50], ".direnv/");
  EXPECT_EQ(p[51], ".next/");
}

TEST(ListFilesTest, DefaultTablesAndAllowedEndings) {
  // distance/a.go guards against "dist/" matching as a prefix, and prod.env shows that ".env"
  // works as an ending.
  const vorlan::testing::TempDir d("fileops");
  for (auto f : {"app/.env", "app/prod.env", "app/yarn.lock", "dist/x.js", "node_modules",
                 "src/main.go", "distance/a.go"}) {
    d.Write(f, "x\n");
  }
  auto ops = Ops(d.Str());
  // The name table catches a file called node_modules too.
  EXPECT_EQ(List(*ops, 0), (std::set<std::string>{"src/main.go", "distance/a.go"}));
  ops->SetAllowedExtensions({".env"});
  EXPECT_EQ(List(*ops, 0),
            (std::set<std::string>{"src/main.go", "distance/a.go", "app/.env", "app/prod.env"}));
  // An allowed ending does not reach into a folder the tables leave out.
  ops->SetAllowedExtensions({".js"});
  EXPECT_EQ(List(*ops, 0), (std::set<std::string>{"src/main.go", "distance/a.go"}));
}

TEST(AllowedExtensionsTest, TrimmedLoweredPlainSuffix) {
  FileOps ops;
  // " .TS " is trimmed and lowered to ".ts"; the empty and the blank entry are dropped, as an
  // empty ending would match every path.
  ops.SetAllowedExtensions({" .TS ", "", "  "});
  EXPECT_EQ(ops.AllowedExts, (std::vector<std::string>{".ts"}));
  EXPECT_TRUE(ops.isAllowedExtension("src/A.Ts"));
  EXPECT_FALSE(ops.isAllowedExtension("src/a.tsx"));
  ops.SetAllowedExtensions({});
  EXPECT_FALSE(ops.isAllowedExtension("a.ts"));
}

TEST(ListFilesTest, SkipsDefaultsAndIgnoredFolders) {
  const vorlan::testing::TempDir d("fileops");
  for (auto f : {"a.go", "src/b.go", "node_modules/x/index.js", ".git/config", "dist/out.js"}) d.Write(f, "x\n");
  EXPECT_EQ(List(*Ops(d.Str()), 0), (std::set<std::string>{"a.go", "src/b.go"}));
}

TEST(ListFilesTest, DepthLimitCountsSlashes) {
  const vorlan::testing::TempDir d("fileops");
  for (auto f : {"top.go", "src/b.go", "src/x/c.go", "src/x/y/d.go"}) d.Write(f, "x\n");
  // Depth 2 admits at most one slash: src/b.go has one, src/x/c.go has two and first appears at
  // depth 3.
  EXPECT_EQ(List(*Ops(d.Str()), 2), (std::set<std::string>{"top.go", "src/b.go"}));
  EXPECT_EQ(List(*Ops(d.Str()), 3), (std::set<std::string>{"top.go", "src/b.go", "src/x/c.go"}));
  EXPECT_EQ(List(*Ops(d.Str()), 0).size(), 4u);
}

TEST(ListFilesTest, AllowedEndingsOverrideIgnoreRules) {
  const vorlan::testing::TempDir d("fileops");
  d.Write("app/.env", "x\n");
  d.Write(".gitignore", "parts\n");
  d.Write("parts", "x\n");
  d.Write("dist/keep.ts", "x\n");
  auto ops = Ops(d.Str());
  // Each missing file has its own cause: app/.env falls to the name table, parts to the
  // .gitignore, and dist/keep.ts to the folder table. The .gitignore itself is listed.
  EXPECT_EQ(List(*ops, 20), (std::set<std::string>{".gitignore"}));
  ops->SetAllowedExtensions({".env"});
  EXPECT_EQ(List(*ops, 20), (std::set<std::string>{".gitignore", "app/.env"}));
  ops->SetAllowedExtensions({"ts"});  // no dot: "parts" ends in those letters
  EXPECT_EQ(List(*ops, 20), (std::set<std::string>{".gitignore", "parts"}));
}

// The rules apply to paths below CheckoutDir, so "build" above it hides nothing, while "dist"
// inside it is still left out.
TEST(ListFilesTest, WorkspaceBelowAFolderNamedBuildLists) {
  const vorlan::testing::TempDir d("fileops");
  d.Write("build/proj/main.go", "x\n");
  d.Write("build/proj/dist/x.js", "x\n");
  EXPECT_EQ(List(*Ops(d / "build/proj"), 20), (std::set<std::string>{"main.go"}));
}

TEST(ListFilesTest, LinksAreListedNotFollowed) {
  const vorlan::testing::TempDir d("fileops");
  d.Write("real/a.go", "x\n");
  stdfs::create_directory_symlink(d.Str() + "/real", d.Str() + "/linkdir");
  stdfs::create_symlink(d.Str() + "/real/a.go", d.Str() + "/link.go");
  // linkdir appears as one entry and linkdir/a.go does not, which shows that the folder link was
  // not entered.
  EXPECT_EQ(List(*Ops(d.Str()), 0), (std::set<std::string>{"real/a.go", "linkdir", "link.go"}));
}

TEST(ListFilesTest, UnreadableFolderIsLeftOut) {
  // Permission bits do not stop root, so the folder would be read and the expectation would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  const vorlan::testing::TempDir d("fileops");
  d.Write("ok.go", "x\n");
  d.Write("locked/x.go", "x\n");
  stdfs::permissions(d.Str() + "/locked", stdfs::perms::none);
  auto got = List(*Ops(d.Str()), 0);
  // Restored before the check, because the file inside cannot be deleted while the folder has no
  // permissions.
  stdfs::permissions(d.Str() + "/locked", stdfs::perms::owner_all);
  EXPECT_EQ(got, (std::set<std::string>{"ok.go"}));
}

// An in-memory tree with one folder that cannot be read, so the listing's
// failure path runs whoever runs the test.
class LockedFolderFs final : public base::ForwardingFs {
 public:
  // Only ReadDir of exactly the locked path fails, with EACCES; other folders go on to the wrapped
  // file system.
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) override {
    if (p == locked) return base::Fail(base::Error::FromErrno(EACCES, "open", p));
    return ForwardingFs::ReadDir(p);
  }

  // Set from the base's file system, which is constructed before this member. The test fills the
  // tree through it.
  base::FileSystemPtr mem = inner();
  std::string locked;
};

TEST(ListFilesTest, UnreadableFolderIsLeftOutOnAFaultyFileSystem) {
  auto fs = std::make_shared<LockedFolderFs>();
  for (const char* f : {"/w/ok.go", "/w/locked/x.go", "/w/deep/er/y.go"}) {
    ASSERT_TRUE(fs->mem->MkdirAll(base::PathDir(f), 0755));
    ASSERT_TRUE(base::WriteFile(*fs->mem, f, "x\n", 0644));
  }
  fs->locked = "/w/locked";
  auto ops = Ops("/w");
  ops->listingFs = fs;
  EXPECT_EQ(List(*ops, 0), (std::set<std::string>{"ok.go", "deep/er/y.go"}));
  // Depth 1 allows no slash, so only files directly in /w remain.
  EXPECT_EQ(List(*ops, 1), (std::set<std::string>{"ok.go"}));
  // An unreadable root still succeeds with an empty listing, whereas the missing root below is an
  // error.
  fs->locked = "/w";
  EXPECT_EQ(List(*ops, 0), (std::set<std::string>{}));
  fs->locked.clear();
  ops->CheckoutDir = "/nope";
  EXPECT_FALSE(ops->ListFilesOnlyMaxDepth(0).has_value());
}

TEST(ListFilesTest, MissingFolderFailsAndIsNotCached) {
  const vorlan::testing::TempDir d("fileops");
  auto ops = Ops(d.Str() + "/nope");
  EXPECT_FALSE(ops->ListFilesOnlyMaxDepth(0).has_value());
  EXPECT_FALSE(ops->ListFilesOnlyCachedMaxDepth(20).has_value());
  std::vector<std::string> out;
  // The failed cached call above must leave no entry, or later calls would be served an empty
  // listing for a folder that was never read.
  EXPECT_FALSE(getFileIndexWithMaxDepth(d.Str() + "/nope", 20, &out));
}

TEST(FileIndexCacheTest, KeysServeAndInvalidate) {
  const vorlan::testing::TempDir d("fileops");
  d.Write("a.go", "x\n");
  d.Write("src/b.go", "x\n");
  const std::string w = d.Str();
  EXPECT_EQ(cacheKeyWithMaxDepth(w, 20), w + "|depth=20");
  EXPECT_EQ(cacheKeyWithMaxDepth(w, 0), w);
  EXPECT_EQ(cacheKey(""), ".");

  auto ops = Ops(w);
  ASSERT_EQ(ops->ListFilesOnlyCachedMaxDepth(20)->size(), 2u);
  d.Write("new.go", "x\n");
  // new.go is on disk but not in the result, which proves that the walk did not run again.
  EXPECT_EQ(ops->ListFilesOnlyCachedMaxDepth(20)->size(), 2u);  // served again
  // Both keys begin with the text of w, one as a subfolder and one as a sibling with a longer
  // name. Neither may go when w is invalidated.
  setFileIndexWithMaxDepth(w + "/src", 20, {"b.go"});
  setFileIndexWithMaxDepth(w + "2", 20, {"other"});
  invalidateFileIndex(w);
  std::vector<std::string> out;
  EXPECT_TRUE(getFileIndexWithMaxDepth(w + "/src", 20, &out));
  EXPECT_TRUE(getFileIndexWithMaxDepth(w + "2", 20, &out));
  EXPECT_EQ(ops->ListFilesOnlyCachedMaxDepth(20)->size(), 3u);  // walked afresh
  // The cache outlives the test, so its entries are removed here.
  invalidateFileIndex(w + "/src");
  invalidateFileIndex(w + "2");
  invalidateFileIndex(w);
}

// Git knows nothing of the built-in tables, so the two sets can only agree if the generated tree
// has no file that those tables alone would hide.
TEST(ListFilesTest, GeneratedTreeEqualsGitUntrackedFiles) {
  const vorlan::testing::TempDir d("fileops");
  const vorlan::testing::TempDir home("fileops-home");
  const std::string repo = d.Mkdir("repo");
  // The generator's folders cycle through their kinds of .gitignore and
  // nesting every 3*5*7*11 = 1155 folders of 24 files: 30000 files hold a
  // whole cycle, so every combination of rules is listed and compared.
  ASSERT_GT(testing::WriteGeneratedTree(repo, 30000), 29000);
  // HOME and XDG_CONFIG_HOME point into an empty folder and the system config is switched off, so
  // a global excludes file on the machine cannot change git's answer.
  std::string env = "HOME=" + vorlan::testing::ShellQuote(home.Str()) +
                    " XDG_CONFIG_HOME=" + vorlan::testing::ShellQuote(home.Str() + "/.config") +
                    " GIT_CONFIG_NOSYSTEM=1 ";
  // env is repeated because a shell assignment covers only the command it precedes. Nothing is
  // added to the index, so -o prints every file that is not ignored; -z ends each path with a NUL
  // and leaves unusual names unquoted.
  std::string cmd = "cd " + vorlan::testing::ShellQuote(repo) + " && " + env + "git init -q . && " + env +
                    "git ls-files -o -z --exclude-standard";
  const auto listed = vorlan::testing::Sh(cmd);
  ASSERT_TRUE(listed.ok()) << listed.status;
  const std::string& all = listed.out;
  std::set<std::string> want;
  // start marks the beginning of the current path: for "a\0b\0" the NUL at 1 yields "a" and moves
  // start to 2, and the NUL at 3 yields "b".
  for (size_t start = 0, i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    std::string path = all.substr(start, i - start);
    start = i + 1;
    // Matches the depth of 20 given to List below, which keeps paths with fewer than 20 slashes.
    if (std::count(path.begin(), path.end(), '/') < 20) want.insert(path);
  }
  auto got = List(*Ops(repo), 20);
  EXPECT_EQ(got.size(), want.size());
  std::vector<std::string> extra, missing;
  // set_difference needs sorted input, which std::set provides. Splitting the result into extra
  // and missing tells a rule that was not applied from one applied too widely.
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(extra.empty()) << "first extra: " << (extra.empty() ? "" : extra[0]);
  EXPECT_TRUE(missing.empty()) << "first missing: " << (missing.empty() ? "" : missing[0]);
}

TEST(ListFilesTest, EveryDefaultNameAndFolderIsLeftOut) {
  const vorlan::testing::TempDir d("fileops");
  d.Write("kept.go", "x\n");
  for (auto name : defaultIgnoredNames) {
    // A "*" is a pattern, not literal text to write into a file name. The other names get an "x"
    // in front, as in "xyarn.lock", which tests them as endings rather than whole names.
    if (name.find('*') != std::string_view::npos) continue;
    d.Write("n/x" + std::string(name), "x\n");
  }
  // Names that occur twice in the table just write the same file again. kept.go proves that the
  // listing is not simply empty.
  for (auto dir : defaultIgnoredDirs) d.Write("f/" + std::string(dir) + "/inside.go", "x\n");
  EXPECT_EQ(List(*Ops(d.Str()), 0), (std::set<std::string>{"kept.go"}));
}

}  // namespace
}  // namespace vorlan::fileops
