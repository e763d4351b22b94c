// Each file tool's set of files against git's on generated repositories:
// `git ls-files --others --cached --exclude-standard`, less what the tool
// says it leaves out (grep: hidden names and names that could forge its
// records; directory_tree: what lies deeper than its four levels).
#include <gtest/gtest.h>

#include <set>

#include "base/context.h"
#include "fileops/fileops.h"
#include "ggrep/ggrep.h"
#include "testing/git_ignore_trees.h"
#include "testing/ignore_fixture.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/mention_search.h"

namespace vorlan::tools::filesystem {
namespace {

using Set = std::set<std::string>;

std::string Diff(const Set& got, const Set& want) {
  std::string out;
  for (const auto& p : got) {
    if (!want.count(p)) out += "  only the tool: [" + p + "]\n";
  }
  for (const auto& p : want) {
    if (!got.count(p)) out += "  only git:      [" + p + "]\n";
  }
  return out;
}

bool HasHiddenPart(const std::string& path) {
  for (size_t start = 0;;) {
    if (path[start] == '.') return true;
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

Set GrepFiles(const std::string& root) {
  Set files;
  auto r = ggrep::SearchStreamFixed("alpha", root, [&](const ggrep::RipgrepMatch& m) {
    const std::string& p = m.data.path.text;
    files.insert(p.starts_with(root + "/") ? p.substr(root.size() + 1) : p);
    return base::Ok();
  });
  EXPECT_TRUE(r) << r.error().Message();
  return files;
}

Set ListingFiles(const std::string& root) {
  auto ops = fileops::NewFileOps(root, std::make_shared<fileops::fileutil::StandardFileUtil>(root));
  auto listed = (*ops)->ListFilesOnlyMaxDepth(20);
  EXPECT_TRUE(listed) << listed.error().Message();
  return listed ? Set(listed->begin(), listed->end()) : Set{};
}

// The files of directory_tree's outline: two spaces of indent a level, a
// folder's line ends in "/", a collapsed folder's count line follows it.
Set TreeFiles(Tool& tool) {
  auto r = tool.Exec("directory_tree", {{"start_dir", "."}});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  std::string tree = (*r)["tree"].get<std::string>();
  Set files;
  std::vector<std::string> folders;
  size_t pos = tree.find('\n') + 1;  // the start folder's own line
  while (pos < tree.size()) {
    size_t nl = tree.find('\n', pos);
    std::string line = tree.substr(pos, nl - pos);
    pos = nl + 1;
    size_t spaces = line.find_first_not_of(' ');
    size_t depth = spaces / 2;
    std::string name = line.substr(depth * 2);
    if (name.ends_with(" items...")) continue;
    folders.resize(depth);
    std::string path;
    for (const auto& f : folders) path += f + "/";
    if (name.ends_with('/')) {
      folders.push_back(name.substr(0, name.size() - 1));
    } else {
      files.insert(path + name);
    }
  }
  return files;
}

Set MentionFiles(const std::string& root) {
  auto listed = buildTUIFilenameCandidates(base::Context::Background(), base::NewOsFs(), root);
  EXPECT_TRUE(listed) << listed.error().Message();
  Set files;
  if (!listed) return files;
  for (const auto& p : *listed) {
    if (!p.ends_with('/')) files.insert(p);
  }
  return files;
}

void ExpectEveryToolAgrees(const vorlan::testing::IgnoreTree& tree, const std::string& what) {
  auto repo = vorlan::testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  vorlan::testing::ScopedEnv env(repo->Env());
  auto git = repo->GitFiles();
  ASSERT_TRUE(git) << git.error().Message();
  ASSERT_GT(git->size(), 3u) << what;
  const std::string root = repo->Repo();
  auto tool = New(root, false, nullptr, nullptr);

  Set grep_want, tree_want;
  for (const auto& p : *git) {
    if (!HasHiddenPart(p) && p.find_first_of("\n\t") == std::string::npos) grep_want.insert(p);
    if (std::count(p.begin(), p.end(), '/') <= 3) tree_want.insert(p);
  }
  Set got = GrepFiles(root);
  EXPECT_EQ(got, grep_want) << what << ": grep\n" << Diff(got, grep_want);
  got = ListingFiles(root);
  EXPECT_EQ(got, *git) << what << ": filename_search's listing\n" << Diff(got, *git);
  got = TreeFiles(*tool);
  EXPECT_EQ(got, tree_want) << what << ": directory_tree\n" << Diff(got, tree_want);
  got = MentionFiles(root);
  EXPECT_EQ(got, *git) << what << ": mention search\n" << Diff(got, *git);
}

TEST(IgnoreDifferentialTest, PatternCases) {
  ExpectEveryToolAgrees(vorlan::testing::PatternCaseTree(), "pattern cases");
}

TEST(IgnoreDifferentialTest, RandomTrees) {
  for (uint32_t seed = 100; seed < 115; seed++) {
    ExpectEveryToolAgrees(vorlan::testing::RandomIgnoreTree(seed), "seed " + std::to_string(seed));
  }
}

// The listing's built-in tables hide tracked files too, and the search
// says how many.
TEST(IgnoreDifferentialTest, FilenameSearchNotesTrackedFilesTheTablesHide) {
  vorlan::testing::IgnoreTree tree;
  tree.files = {{"yarn.lock", "x"},
                {"app.log", "x"},
                {"dist/app.js", "x"},
                {"dist/app.css", "x"},
                {"app.js", "x"}};
  tree.tracked = {"yarn.lock", "app.log", "dist/app.js", "app.js"};
  auto repo = vorlan::testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  vorlan::testing::ScopedEnv env(repo->Env());
  auto tool = New(repo->Repo(), false, nullptr, nullptr);
  auto r = tool->Exec("filename_search", {{"query", "app"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["matches"], Json::array({"app.js"}));
  EXPECT_EQ((*r)["note"],
            "3 files tracked by git are not searched: the built-in ignore table (lock files, "
            "*.log, *.min.js, "
            "dependency and build folders such as node_modules/ and dist/) or .vorlanignore leaves "
            "them out");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
