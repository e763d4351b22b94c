// Each file tool's set of files against git's on generated repositories:
// `git ls-files --others --cached --exclude-standard`, less what the tool
// says it leaves out (grep: hidden names and names that could forge its
// records; directory_tree: what lies deeper than its four levels).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/context.h"
#include "base/subprocess.h"
#include "fileops/fileops.h"
#include "ggrep/ggrep.h"
#include "testing/command.h"
#include "testing/git_ignore_trees.h"
#include "testing/ignore_fixture.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/mention_search.h"

namespace vorlan::tools::filesystem {
namespace {

using Set = std::set<std::string>;

std::string Diff(const Set& got, const Set& want) {
  return vorlan::testing::ListingDiff(got, want, "the tool");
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
    if (m.type != "match") return base::Ok();
    const std::string& p = m.data.path.text;
    files.insert(p.starts_with(root + "/") ? p.substr(root.size() + 1) : p);
    return base::Ok();
  });
  EXPECT_TRUE(r) << r.error().Message();
  return files;
}

// filename_search's listing of dir, with the rules of the workspace top.
Set ListingFiles(const std::string& dir, const std::string& top = "") {
  auto ops = fileops::NewFileOps(dir, std::make_shared<fileops::fileutil::StandardFileUtil>(dir));
  (*ops)->RulesTop = top;
  auto listed = (*ops)->ListFilesOnlyMaxDepth(20);
  EXPECT_TRUE(listed) << listed.error().Message();
  return listed ? Set(listed->begin(), listed->end()) : Set{};
}

// The files of directory_tree's outline: two spaces of indent a level, a
// folder's line ends in "/", a collapsed folder's count line follows it.
Set TreeFiles(Tool& tool, const std::string& start = ".") {
  auto r = tool.Exec("directory_tree", {{"start_dir", start}});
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

// The files of grep's matches for "alpha" (every fixture file holds it)
// through the tool, relative to directory as the tool names them.
Set ToolGrepFiles(Tool& tool, const std::string& directory) {
  auto r = tool.Exec("grep", {{"query", "alpha"}, {"directory", directory}});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  EXPECT_EQ((*r)["was_truncated"], false) << directory;
  Set files;
  for (const auto& m : (*r)["matches"]) files.insert(m["file"].get<std::string>());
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

// Outside any repository the ignore files count from the workspace's root
// down, also for a walk started in a folder below it; git's reference is
// the same tree with a repository at the root. A folder git ignores is
// left out: a walk started inside one lists it whole.
// How many folders it compared.
size_t ExpectSubfoldersAgree(vorlan::testing::IgnoreTree tree, const std::string& what) {
  tree.tracked.clear();
  tree.info_exclude.clear();
  auto repo = vorlan::testing::GitIgnoreRepo::Create(tree);
  EXPECT_TRUE(repo) << repo.error().Message();
  if (!repo) return 0;
  vorlan::testing::ScopedEnv env(repo->Env());
  const std::string root = repo->Repo();
  auto git = repo->GitFiles();
  EXPECT_TRUE(git) << git.error().Message();
  if (!git) return 0;
  Set folders;
  for (const auto& [path, content] : tree.files) {
    if (size_t slash = path.find('/'); slash != std::string::npos) folders.insert(path.substr(0, slash));
  }
  Set compared;
  for (const std::string& folder : folders) {
    auto ignored =
        vorlan::testing::RunArgv({"git", "check-ignore", "-q", "--", folder + "/"}, {.dir = root, .env = repo->Env()});
    EXPECT_TRUE(ignored.exit_code == 0 || ignored.exit_code == 1) << folder << ": " << ignored.Describe();
    if (ignored.exit_code == 1) compared.insert(folder);
  }
  std::error_code ec;
  std::filesystem::remove_all(root + "/.git", ec);
  EXPECT_FALSE(ec) << ec.message();
  auto tool = New(root, false, nullptr, nullptr);
  for (const std::string& folder : compared) {
    Set want, grep_want, tree_want;
    for (const auto& p : *git) {
      if (!p.starts_with(folder + "/")) continue;
      const std::string rel = p.substr(folder.size() + 1);
      want.insert(rel);
      if (!HasHiddenPart(rel) && rel.find_first_of("\n\t") == std::string::npos) {
        grep_want.insert(rel);
      }
      if (std::count(rel.begin(), rel.end(), '/') <= 3) tree_want.insert(rel);
    }
    const std::string at = what + ", folder " + folder;
    Set got = ToolGrepFiles(*tool, folder);
    EXPECT_EQ(got, grep_want) << at << ": grep\n" << Diff(got, grep_want);
    got = ListingFiles(root + "/" + folder, root);
    EXPECT_EQ(got, want) << at << ": filename_search's listing\n" << Diff(got, want);
    got = TreeFiles(*tool, folder);
    EXPECT_EQ(got, tree_want) << at << ": directory_tree\n" << Diff(got, tree_want);
  }
  return compared.size();
}

TEST(IgnoreDifferentialTest, OutsideARepositoryTheRootsRulesCountBelowIt) {
  // Rules of the root that reach into a folder, beside the folder's own.
  vorlan::testing::IgnoreTree tree;
  tree.files = {{".gitignore", "*.tmp\n!keep.tmp\n/top.txt\ndeep/\nsub/only\n"},
                {"sub/a.tmp", "alpha\n"},
                {"sub/keep.tmp", "alpha\n"},
                {"sub/top.txt", "alpha\n"},
                {"top.txt", "alpha\n"},
                {"sub/only", "alpha\n"},
                {"sub/x/only", "alpha\n"},
                {"sub/deep/f", "alpha\n"},
                {"sub/x/deep/g", "alpha\n"},
                {"sub/x/.gitignore", "!*.tmp\n"},
                {"sub/x/b.tmp", "alpha\n"},
                {"sub/kept", "alpha\n"}};
  tree.global_excludes = "globalx\n";
  tree.files.push_back({"sub/globalx", "alpha\n"});
  EXPECT_EQ(ExpectSubfoldersAgree(tree, "root rules"), 1u);
  size_t compared = 0;
  for (uint32_t seed = 300; seed < 315; seed++) {
    compared +=
        ExpectSubfoldersAgree(vorlan::testing::RandomIgnoreTree(seed), "seed " + std::to_string(seed));
  }
  EXPECT_GT(compared, 5u);  // random folders, not an empty comparison
}

// Rules of the product's own hide tracked files too (git would list them),
// and each walking tool's result says how many it hid.
TEST(IgnoreDifferentialTest, ResultsNoteTrackedFilesTheProductsRulesHide) {
  vorlan::testing::IgnoreTree tree;
  tree.files = {{".vorlanignore", "secret/\nprivate.txt\n"},
                {"secret/app.key", "alpha\n"},
                {"secret/app.pem", "alpha\n"},
                {"secret/new.txt", "alpha\n"},
                {"private.txt", "alpha\n"},
                {"yarn.lock", "alpha\n"},
                {"app.log", "alpha\n"},
                {"dist/app.js", "alpha\n"},
                {"dist/app.css", "alpha\n"},
                {"app.js", "alpha\n"}};
  tree.tracked = {"secret/app.key", "secret/app.pem", "private.txt", "yarn.lock",
                  "app.log",        "dist/app.js",    "app.js"};
  auto repo = vorlan::testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  vorlan::testing::ScopedEnv env(repo->Env());
  auto tool = New(repo->Repo(), false, nullptr, nullptr);
  struct Case {
    const char* tool;
    Json args;
    const char* note;
  };
  const Case cases[] = {
      {"grep", {{"query", "alpha"}},
       "3 files tracked by git are not searched: .vorlanignore leaves them out"},
      {"directory_tree", {{"start_dir", "."}},
       "3 files tracked by git are not shown: .vorlanignore leaves them out"},
      // The listing's built-in table hides three more.
      {"filename_search", {{"query", "app"}},
       "6 files tracked by git are not searched: the built-in ignore table (lock files, *.log, "
       "*.min.js, dependency and build folders such as node_modules/ and dist/) or .vorlanignore "
       "leaves them out"},
      {"grep", {{"query", "alpha"}, {"directory", "dist"}}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = tool->Exec(c.tool, c.args);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().Message();
    if (c.note == nullptr) {
      EXPECT_FALSE(r->contains("note")) << c.tool << " " << c.args.dump();
    } else {
      EXPECT_EQ((*r)["note"], c.note) << c.tool;
    }
  }
  auto found = tool->Exec("filename_search", {{"query", "app"}});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["matches"], Json::array({"app.js"}));
}

}  // namespace
}  // namespace vorlan::tools::filesystem
