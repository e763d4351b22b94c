/*
 * Builds small file trees on disk and compares what WalkFiles lists with lists written by hand or
 * derived from git. The handwritten cases go through Walked, which reduces a walk to its relative
 * paths, so order and content are checked together. The git cases turn generated ignore trees into
 * source folders, ask git for its files, take away what the engine's own name rules reject and
 * compare the rest as sets. The last test puts files exactly on and just over the size and line
 * limits, and checks quickLineCount directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "testing/git_ignore_trees.h"
#include "testing/ignore_fixture.h"
#include "tools/duplicate/dupengine/internal.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::TempDir;

// The default limits are 102400 bytes and 1000 lines, so a test that passes none still runs with
// both. A failed walk is reported as a test failure and gives an empty list, so the caller's
// comparison can go on.
std::vector<std::string> Walked(const TempDir& dir, bool gitignore, bool tests,
                                std::vector<std::string> extra = {}, int64_t max_size = 102400,
                                int max_lines = 1000) {
  auto files = WalkFiles(dir.Str(), NewIgnoreRules(dir.Str(), std::move(extra), gitignore, tests), max_size, max_lines);
  EXPECT_TRUE(files.has_value());
  std::vector<std::string> out;
  if (files) {
    for (const auto& f : *files) out.push_back(f.RelPath);
  }
  return out;
}

// The engine's tables on top of the walk: default names compared exactly
// against every element, test folders and files (lower-cased) only with
// the flag, extra patterns read as gitignore patterns of the folder.
TEST(DupIgnore, DefaultNamesTestsAndExtraPatterns) {
  TempDir dir;
  for (const char* f :
       {"Build/a.py", "build/b.py", "lib/build/c.py", "x/node_modules/y.js", "a/Pods/x.m",
        "a/pods/y.m", "Tests/x.py", "tests/y.py", "a/SPEC/z.py", "util_test.go", "test_util.py",
        "util.test.js", "util.spec.ts", "testing.py", "contest.py", "main.py", "gen/a/b.py",
        "gen/keep.py", "src/a.min.js", "deep/er/z.min.js", "docs/a.py", "docs/x/b.py",
        "a/docs/c.py", "out.py", "bin/tool.py"}) {
    dir.Write(f, "x = 1\n");
  }
  const std::vector<std::string> extra = {"gen/**", "!gen/keep.py", "*.min.js", "/docs/"};
  EXPECT_EQ(Walked(dir, false, true, extra),
            (std::vector<std::string>{"Build/a.py", "a/docs/c.py", "contest.py", "gen/keep.py",
                                      "main.py", "out.py", "testing.py"}));
  // Without the test flag and the extra patterns only the default names go.
  EXPECT_EQ(Walked(dir, false, false),
            (std::vector<std::string>{
                "Build/a.py", "Tests/x.py", "a/SPEC/z.py", "a/docs/c.py", "contest.py",
                "deep/er/z.min.js", "docs/a.py", "docs/x/b.py", "gen/a/b.py", "gen/keep.py", "main.py",
                "out.py", "src/a.min.js", "test_util.py", "testing.py", "tests/y.py",
                "util.spec.ts", "util.test.js", "util_test.go"}));
}

// Each tree file p of git's generated repositories becomes a source file
// p/m.py (so the patterns meet folders and the files below them), and the
// engine's list must be git's less its tables.
vorlan::testing::IgnoreTree AsSourceFolders(const vorlan::testing::IgnoreTree& tree) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // "a/b" becomes "a/b/m.py", while "a/.gitignore" keeps its place and goes on governing the same
  // folder.
  auto moved = [](const std::string& p) {
    const std::string name = p.substr(p.rfind('/') + 1);
    return name == ".gitignore" ? p : p + "/m.py";
  };
  vorlan::testing::IgnoreTree out = tree;
  // Files and tracked paths go through the same mapping, as a tracked path must still name a file
  // of the tree.
  for (auto& [path, content] : out.files) path = moved(path);
  for (auto& path : out.tracked) path = moved(path);
  return out;
}

// How many files git and the engine both list.
size_t ExpectGitsFiles(const vorlan::testing::IgnoreTree& tree, const std::string& what) {
  auto repo = vorlan::testing::GitIgnoreRepo::Create(AsSourceFolders(tree));
  EXPECT_TRUE(repo) << repo.error().Message();
  if (!repo) return 0;
  // Stays in scope to the end of the function, so git's listing and the engine's walk run under
  // the same environment.
  vorlan::testing::ScopedEnv env(repo->Env());
  auto git = repo->GitFiles();
  EXPECT_TRUE(git) << git.error().Message();
  if (!git) return 0;
  const IgnoreRules rules = NewIgnoreRules(repo->Repo(), {}, true, true);
  std::set<std::string> want;
  for (const std::string& p : *git) {
    // The tree's .gitignore files are no sources and the engine would not list them, so they are
    // left out of the expected set.
    if (!p.ends_with(".py")) continue;
    bool table = false;
    // Cuts the path at its slashes and judges each element as the walk would: for "a/b/m.py", "a"
    // and "b" are asked as folders and "m.py" as a file. One match is enough to drop the path.
    for (size_t start = 0;;) {
      const size_t slash = p.find('/', start);
      const std::string element = p.substr(start, slash == std::string::npos ? slash : slash - start);
      table = table || (slash == std::string::npos ? rules.ShouldIgnoreFile(element)
                                                   : rules.ShouldIgnoreDir(element));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!table) want.insert(p);
  }
  auto files = WalkFiles(repo->Repo(), rules, 102400, 1000);
  EXPECT_TRUE(files) << files.error().Message();
  if (!files) return 0;
  std::set<std::string> got;
  for (const WalkFile& f : *files) got.insert(f.RelPath);
  EXPECT_EQ(got, want) << what << "\n" << vorlan::testing::ListingDiff(got, want, "the engine");
  // The size of the expected set goes back even after a mismatch, which the line above has already
  // reported; callers use it to prove that enough files were compared.
  return want.size();
}

TEST(DupWalk, GitsIgnoreRulesAsGitReadsThem) {
  EXPECT_GT(ExpectGitsFiles(vorlan::testing::PatternCaseTree(), "pattern cases"), 30u);
  size_t listed = 0;
  // Fixed seeds make the fifteen trees the same on each run, and the seed in the message tells
  // which one differed.
  for (uint32_t seed = 100; seed < 115; seed++) {
    listed += ExpectGitsFiles(vorlan::testing::RandomIgnoreTree(seed), "seed " + std::to_string(seed));
  }
  EXPECT_GT(listed, 60u);  // the random trees are no empty comparison
}

TEST(DupWalk, ListsSupportedFilesInLexicalOrder) {
  TempDir dir;
  const std::string body = "x = 1\n";
  for (const char* f :
       {"b.py", "a.go", "Build/x.py", "build/y.py", "Tests/t.py", "tests/u.py", "README",
        "notes.unknownext", "src/z.ts", "src/a/b.rs", ".DS_Store", "vendor/v.go", "web/app.min.js",
        "web/app.js", "docs/x.md", "a.log", "Upper.PY"}) {
    dir.Write(f, body);
  }
  dir.Write(".gitignore", "docs\n*.log\n");
  // One link leads to a folder and one to a file. Neither "linked/" nor "link.py" may appear in
  // the lists below, though both targets are listed under their own names.
  ASSERT_EQ(::symlink((dir / "src").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "b.py").c_str(), (dir / "link.py").c_str()), 0);

  // Upper-case names sort before lower-case ones, so "Upper.PY" precedes "a.go". The .gitignore
  // hides docs/x.md here, and it returns in the next list, where the flag is off.
  EXPECT_EQ(Walked(dir, true, true, {"**/*.min.js"}),
            (std::vector<std::string>{"Build/x.py", "Upper.PY", "a.go", "b.py", "src/a/b.rs",
                                      "src/z.ts", "web/app.js"}));
  EXPECT_EQ(Walked(dir, false, false),
            (std::vector<std::string>{"Build/x.py", "Tests/t.py", "Upper.PY", "a.go", "b.py",
                                      "docs/x.md", "src/a/b.rs", "src/z.ts", "tests/u.py",
                                      "web/app.js", "web/app.min.js"}));
  auto files = WalkFiles(dir.Str(), NewIgnoreRules(dir.Str(), {}, false, false), 0, 0);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->front(), (WalkFile{"Build/x.py", "python"}));
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(WalkFiles(dir / "missing", NewIgnoreRules(dir / "missing", {}, false, false), 0, 0));
}

TEST(DupWalk, SizeAndLineLimits) {
  TempDir dir;
  // Without the last break, n lines hold only n - 1 newline characters, which is what the limit
  // counts.
  auto lines = [](int n, bool last_break) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i + 1 < n || last_break) ? "a\n" : "a";
    return s;
  };
  dir.Write("l1000.py", lines(1000, true));
  dir.Write("l1001.py", lines(1001, true));
  dir.Write("l1001_open.py", lines(1001, false));  // 1000 breaks
  // A single line without a break, so only the size limit can decide about this file and the next.
  dir.Write("s102400.py", std::string(102400, 'x'));
  dir.Write("s102401.py", std::string(102401, 'x'));
  EXPECT_EQ(Walked(dir, false, false),
            (std::vector<std::string>{"l1000.py", "l1001_open.py", "s102400.py"}));
  // No limits.
  EXPECT_EQ(Walked(dir, false, false, {}, 0, 0).size(), 5u);

  // The count stops after the 32 KiB block that reaches the limit.
  dir.Write("many.py", std::string(200000, '\n'));
  // The first read fills the buffer with 32768 newlines, which is already past 10; the larger
  // limit below is never reached, so the whole file is counted.
  EXPECT_EQ(quickLineCount(dir / "many.py", 10).value(), 32768);
  EXPECT_EQ(quickLineCount(dir / "many.py", 1000000).value(), 200000);
  EXPECT_FALSE(quickLineCount(dir / "none.py", 10).has_value());
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
