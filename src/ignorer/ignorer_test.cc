/*
 * Builds small trees on disk, walks them, and compares the files listed with what git lists or
 * with a set written out by hand. The git cases put the repository's environment in place around
 * the walk, so that both sides see the same home folder and configuration. Results are compared as
 * sets or sorted first, because the walk's threads deliver entries in no fixed order. Further
 * tests check the parts the walk rests on: reading the index, config values, the choice of the
 * global excludes file, and the depth-first order.
 */
#include "ignorer/ignorer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/context.h"
#include "base/subprocess.h"
#include "ignorer/repo.h"
#include "testing/command.h"
#include "testing/git_ignore_trees.h"
#include "testing/ignore_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::ignorer {
namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

// A failed walk is recorded as a test failure and gives an empty set; the ASSERT macros cannot be
// used here, since they need a function returning void.
Set Listed(const WalkOptions& o, WalkStats* stats = nullptr) {
  auto listed = ListFiles(o);
  EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().Message());
  if (!listed) return {};
  if (stats != nullptr) *stats = listed->stats;
  return Set(listed->files.begin(), listed->files.end());
}

Set Listed(const std::string& root) {
  WalkOptions o;
  o.root = root;
  return Listed(o);
}

// Names the paths found on one side alone, so that a failure on a large tree shows the few that
// differ. Equal sets give an empty string.
std::string Diff(const Set& got, const Set& want) {
  std::string out;
  for (const auto& p : got) {
    if (!want.count(p)) out += "  only ours: [" + p + "]\n";
  }
  for (const auto& p : want) {
    if (!got.count(p)) out += "  only git:  [" + p + "]\n";
  }
  return out;
}

// Below prefix ("c3/"), with the prefix taken off.
Set Under(const Set& all, const std::string& prefix) {
  Set out;
  for (const auto& p : all) {
    // Callers pass the prefix with its slash, so "c1/" does not take in "c10/x".
    if (p.starts_with(prefix)) out.insert(p.substr(prefix.size()));
  }
  return out;
}

void ExpectSameAsGit(const testing::IgnoreTree& tree, const std::string& what) {
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  // Stays in force to the end of the function, so the walks of the subfolders below run under it
  // too.
  testing::ScopedEnv env(repo->Env());
  auto want = repo->GitFiles();
  ASSERT_TRUE(want) << want.error().Message();
  Set got = Listed(repo->Repo());
  EXPECT_EQ(got, *want) << what << "\n" << Diff(got, *want);
  // From a folder below the top the rules above it still count. A walk
  // started inside a folder git ignores lists it whole (git would list
  // only its tracked files), so such folders are not compared.
  for (const std::string& sub : {"c8", "c10", "c26", "sub", "a", "dd/sub", "gen/b"}) {
    // The list covers the folders of several trees, and a given tree need not have them all.
    if (!fs::is_directory(repo->Repo() + "/" + sub)) continue;
    bool ignored = false;
    // Asks git about each folder on the way down: for "dd/sub" first "dd/", then "dd/sub/", where
    // find returns npos and ends the loop. One ignored ancestor is enough to leave the folder out.
    for (size_t slash = 0; slash != std::string::npos && !ignored;) {
      slash = sub.find('/', slash + 1);
      // --no-index makes git judge by the rules alone; otherwise tracked files could make an
      // ignored folder look kept. The closing "/" lets patterns meant for folders match. Exit code
      // 0 means ignored.
      auto out = vorlan::testing::RunArgv({"git", "check-ignore", "-q", "--no-index", sub.substr(0, slash) + "/"},
                                          {.dir = repo->Repo(), .env = repo->Env()});
      ignored = out.exit_code == 0;
    }
    if (ignored) continue;
    Set below = Listed(repo->Repo() + "/" + sub);
    // The expected set is cut from git's listing of the whole repository, so rules that lie above
    // the subfolder are already in it.
    Set want_below = Under(*want, sub + "/");
    EXPECT_EQ(below, want_below) << what << " from " << sub << "\n" << Diff(below, want_below);
  }
}

TEST(GitDifferentialTest, PatternCasesListAsGitDoes) {
  ExpectSameAsGit(testing::PatternCaseTree(), "pattern cases");
}

TEST(GitDifferentialTest, RandomTreesListAsGitDoes) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    // The seed goes into the message so that a failure tells which tree to build again.
    ExpectSameAsGit(testing::RandomIgnoreTree(seed), "seed " + std::to_string(seed));
  }
}

// The search fixture: links, names with a newline or a tab, a 25-deep
// chain, a global excludes file named by ~/.gitconfig.
TEST(GitDifferentialTest, TheIgnoreFixtureListsAsGitDoes) {
  auto fx = testing::IgnoreFixture::Create();
  ASSERT_TRUE(fx) << fx.error().Message();
  std::vector<std::string> env = fx->Env();
  // Keeps the machine's system-wide git configuration out of the comparison. The same list goes to
  // git and to the walk.
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  testing::ScopedEnv scoped(env);
  auto want = testing::GitListing(fx->Repo(), env);
  ASSERT_TRUE(want) << want.error().Message();
  Set got = Listed(fx->Repo());
  EXPECT_EQ(got, *want) << Diff(got, *want);
}

// git would list only the tracked files of a folder it ignores; a walk
// asked for that folder lists it whole.
TEST(GitDifferentialTest, AWalkInsideAnIgnoredFolderListsItWhole) {
  testing::IgnoreTree tree;
  tree.files = {{".gitignore", "build/\n"}, {"build/a.o", "x"}, {"build/t.txt", "x"}, {"build/.gitignore", "*.o\n"}};
  tree.tracked = {"build/t.txt"};
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  testing::ScopedEnv env(repo->Env());
  // From the top, "build/" hides the folder, and build/t.txt appears because it is tracked. The
  // untracked build/.gitignore stays hidden with the rest.
  EXPECT_EQ(Listed(repo->Repo()), (Set{".gitignore", "build/t.txt"}));
  // Started inside, the walk no longer applies the outer "build/" to the folder it was asked for,
  // but the folder's own "*.o" still hides a.o.
  EXPECT_EQ(Listed(repo->Repo() + "/build"), (Set{".gitignore", "t.txt"}));
}

base::Result<std::string> Git(const testing::GitIgnoreRepo& repo, std::vector<std::string> args,
                              const std::string& dir = "") {
  std::vector<std::string> env = repo.Env();
  // git refuses to commit without an identity, and the test must not depend on one configured on
  // the machine.
  env.insert(env.end(),
             {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t"});
  // Taken before "git" is put in front, so that the error names the subcommand.
  const std::string what = args.empty() ? "" : args[0];
  args.insert(args.begin(), "git");
  auto r = vorlan::testing::RunArgv(args, {.dir = dir.empty() ? repo.Repo() : dir, .merge_stderr = true, .env = env});
  if (!r.ok()) return base::Fail("git {}: {}", what, r.Describe());
  return r.out;
}

Set Cached(const testing::GitIgnoreRepo& repo) {
  // With -z git ends each name with a NUL and does not quote it, so names holding a newline or a
  // tab arrive unchanged.
  auto out = Git(repo, {"ls-files", "-z", "--cached"});
  EXPECT_TRUE(out) << out.error().Message();
  Set files;
  if (!out) return files;
  // Each turn takes the text up to the next NUL: "a\0b\0" gives "a", then "b", and the search from
  // the end finds nothing and stops.
  for (size_t start = 0, nul; (nul = out->find('\0', start)) != std::string::npos;
       start = nul + 1) {
    files.insert(out->substr(start, nul - start));
  }
  return files;
}

TEST(TrackedFilesTest, EveryIndexFormatGitWrites) {
  testing::IgnoreTree tree = testing::RandomIgnoreTree(7);
  tree.tracked.clear();
  for (const auto& [path, content] : tree.files) tree.tracked.push_back(path);
  // Two long names with a common beginning, because index version 4 stores a name as its
  // difference from the one before it.
  tree.files.push_back({"deep/er/and/longer/name-with-prefix.txt", "alpha\n"});
  tree.files.push_back({"deep/er/and/longer/name-with-prefix2.txt", "alpha\n"});
  tree.tracked.push_back("deep/er/and/longer/name-with-prefix.txt");
  tree.tracked.push_back("deep/er/and/longer/name-with-prefix2.txt");
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  const Set want = Cached(*repo);
  // Keeps the comparisons below from passing on an almost empty index.
  ASSERT_GT(want.size(), 5u);
  // Opens the repository and loads the index afresh for each form, since the git commands in
  // between rewrite it. The lookups must give the same answers whatever the form on disk.
  auto check = [&](const std::string& form) {
    auto r = RepositoryAt(repo->Repo());
    ASSERT_TRUE(r.has_value());
    TrackedFiles t = TrackedFiles::Load(*r);
    EXPECT_EQ(t.Size(), want.size()) << form;
    for (const auto& p : want) EXPECT_TRUE(t.Has(p)) << form << ": " << p;
    // "deep/er" is a folder, and the index lists files, so Has says no while HasBelow says yes.
    // "deep/e" is a mere beginning of that name, not a folder, so nothing counts as below it.
    EXPECT_FALSE(t.Has("deep/er")) << form;
    EXPECT_TRUE(t.HasBelow("deep/er")) << form;
    EXPECT_EQ(t.CountBelow("deep/er/and/longer"), 2u) << form;
    EXPECT_FALSE(t.HasBelow("deep/e")) << form;
  };
  check("version 2");
  ASSERT_TRUE(Git(*repo, {"update-index", "--index-version", "3"}));
  check("version 3");
  ASSERT_TRUE(Git(*repo, {"update-index", "--index-version", "4"}));
  check("version 4");
  // A split index keeps most entries in a second, shared file, so both files must be read to get
  // the full list.
  ASSERT_TRUE(Git(*repo, {"update-index", "--split-index"}));
  ASSERT_TRUE(
      Git(*repo, {"update-index", "--add", "--", "deep/er/and/longer/name-with-prefix.txt"}));
  check("split index");
}

// SHA-256 object ids take 32 bytes in an index entry instead of 20, which moves the name that
// follows them.
TEST(TrackedFilesTest, Sha256Repository) {
  testing::IgnoreTree tree;
  tree.files = {{".gitignore", "*.txt\n"}, {"a.txt", "alpha\n"}, {"b.txt", "alpha\n"}};
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  // The object format is fixed when a repository is created, so the existing .git has to go before
  // a new init.
  fs::remove_all(repo->Repo() + "/.git");
  if (!Git(*repo, {"init", "-q", "--object-format=sha256", "."}))
    GTEST_SKIP() << "git without SHA-256";
  // -f is needed because "*.txt" ignores the file. Being tracked is then what keeps a.txt in the
  // listing while b.txt is hidden.
  ASSERT_TRUE(Git(*repo, {"add", "-f", "a.txt"}));
  testing::ScopedEnv env(repo->Env());
  EXPECT_EQ(Listed(repo->Repo()), (Set{".gitignore", "a.txt"}));
}

TEST(ConfigValueTest, ReadsAsGitDoes) {
  // The cases cover section and key names in any letter case, the last value winning, comments,
  // subsections that are not the plain section, quotes that protect "#", a backslash joining two
  // lines, the tab escape, and a key of another section.
  const struct {
    const char* config;
    std::optional<std::string> want;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/x\n", "~/x"},
      {"[Core]\nEXCLUDESFILE=a\n[core]\nexcludesfile = b ; comment\n", "b"},
      {"[core \"sub\"]\nexcludesfile = no\n", std::nullopt},
      {"[core.sub]\nexcludesfile = no\n", std::nullopt},
      {"[core] excludesfile = \"with # hash\"  \n", "with # hash"},
      {"[core]\nexcludesfile = a\\\n b\n", "a b"},
      {"[core]\nexcludesfile = tab\\tend\n", "tab\tend"},
      {"# [core]\nexcludesfile = x\n", std::nullopt},
      {"[user]\nexcludesfile = x\n[core]\nbare\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigValue(c.config, "core", "excludesFile"), c.want) << c.config;
  }
}

TEST(GlobalExcludesTest, LastConfigWinsElseXdgIgnore) {
  auto fx = testing::IgnoreFixture::Create({.init_git = false});
  ASSERT_TRUE(fx) << fx.error().Message();
  testing::ScopedEnv env({"HOME=" + fx->Home(), "XDG_CONFIG_HOME=" + fx->XdgConfigHome(),
                          "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL="});
  // Without a repository folder the user's ~/.gitconfig decides. Once a repository's config names
  // a file too, that one wins, as the next check shows.
  EXPECT_EQ(GlobalExcludesFile(""), fx->Home() + "/global-excludes");
  ASSERT_TRUE(fx->Write("tree/repo/.git/config", "[core]\n\texcludesfile = /local/x\n"));
  EXPECT_EQ(GlobalExcludesFile(fx->Repo() + "/.git"), "/local/x");
  // With no config left that names a file, the default under XDG_CONFIG_HOME is the answer.
  std::filesystem::remove(fx->Home() + "/.gitconfig");
  EXPECT_EQ(GlobalExcludesFile(""), fx->XdgConfigHome() + "/git/ignore");
}

TEST(ProductRulesTest, VorlanignoreAnchorsAtItsFolderAndHidesTrackedFiles) {
  testing::IgnoreTree tree;
  tree.files = {{".vorlanignore",
                 "secrets.txt\n**/deep.key\n   \n!keep/secrets.txt\nkeep/\n!keep/secrets.txt\n"},
                {"secrets.txt", "x"},
                {"sub/secrets.txt", "x"},
                {"secrets.txt.d/x", "x"},
                {"a/b/deep.key", "x"},
                {"keep/secrets.txt", "x"},
                {"main.c", "x"}};
  tree.tracked = {"secrets.txt", "a/b/deep.key", "main.c"};
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  testing::ScopedEnv env(repo->Env());
  WalkOptions o;
  o.root = repo->Repo();
  WalkStats stats;
  EXPECT_EQ(Listed(o, &stats),
            (Set{".vorlanignore", "sub/secrets.txt", "secrets.txt.d/x", "main.c"}));
  // Counts secrets.txt and a/b/deep.key. keep/secrets.txt is hidden as well but untracked, so it
  // adds nothing.
  EXPECT_EQ(stats.tracked_left_out, 2u);
  // A walk from below the rule's folder sees it too.
  o.root = repo->Repo() + "/a";
  EXPECT_EQ(Listed(o), Set{});
  o.vorlanignore = false;
  EXPECT_EQ(Listed(o), (Set{"b/deep.key"}));
}

TEST(ProductRulesTest, AVorlanignoreWithAnOverlongLineIsDropped) {
  vorlan::testing::TempDir d{"ignorer"};
  // The second line is 70000 bytes long. The whole file is dropped with it, the valid first line
  // included, so a.txt is listed, while the .gitignore beside it still hides b.txt.
  d.Write(".vorlanignore", "a.txt\n" + std::string(70000, 'x') + "\n");
  d.Write(".gitignore", "b.txt\n");
  d.Write("a.txt", "x\n");
  d.Write("b.txt", "x\n");
  EXPECT_EQ(Listed(d.Str()), (Set{".gitignore", ".vorlanignore", "a.txt"}));
}

TEST(ProductRulesTest, ExtraRulesHideTrackedFilesAndFoldersAndCountThem) {
  testing::IgnoreTree tree;
  tree.files = {{"yarn.lock", "x"},
                {"node_modules/a/i.js", "x"},
                {"node_modules/b.js", "x"},
                {"src/a.c", "x"},
                {"untracked.lock", "x"}};
  tree.tracked = {"yarn.lock", "node_modules/a/i.js", "node_modules/b.js", "src/a.c"};
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  testing::ScopedEnv env(repo->Env());
  WalkOptions o;
  o.root = repo->Repo();
  o.product_rules = {"*.lock", "node_modules/"};
  WalkStats stats;
  EXPECT_EQ(Listed(o, &stats), (Set{"src/a.c"}));
  // yarn.lock and the two files below node_modules; untracked.lock is hidden but not tracked.
  EXPECT_EQ(stats.tracked_left_out, 3u);
  // The ending frees both lock files from "*.lock", tracked or not. It does nothing for what lies
  // in node_modules, which is hidden as a folder.
  o.keep_endings = {".lock"};
  EXPECT_EQ(Listed(o), (Set{"src/a.c", "yarn.lock", "untracked.lock"}));
}

TEST(WalkTest, HiddenNamesUnlessAGitRuleReincludesThem) {
  vorlan::testing::TempDir d{"ignorer"};
  // No rule hides .shown; the "!" line alone exempts it from skip_hidden. The .gitignore itself
  // has a hidden name and is left out like .env.
  d.Write(".gitignore", "!.shown\n");
  d.Write(".env", "x\n");
  d.Write(".shown", "x\n");
  d.Write(".hidden/x", "x\n");
  d.Write("v.txt", "x\n");
  WalkOptions o;
  o.root = d.Str();
  o.skip_hidden = true;
  EXPECT_EQ(Listed(o), (Set{".shown", "v.txt"}));
}

TEST(WalkTest, OutsideARepositoryTheTopsRulesCount) {
  vorlan::testing::TempDir d{"ignorer"};
  d.Write(".gitignore", "*.o\nlocal/\n");
  d.Write("src/a.o", "x\n");
  d.Write("src/a.c", "x\n");
  d.Write("src/local/x.c", "x\n");
  WalkOptions o;
  o.root = d.Str() + "/src";
  // With top empty, ignore files count from the root, here src, so the .gitignore one level up has
  // no say.
  EXPECT_EQ(Listed(o), (Set{"a.o", "a.c", "local/x.c"}));
  o.top = d.Str();
  EXPECT_EQ(Listed(o), (Set{"a.c"}));
}

TEST(WalkTest, ANestedRepositoryHasRulesOfItsOwn) {
  testing::IgnoreTree tree;
  tree.files = {{".gitignore", "*.txt\n"},
                {"a.txt", "x"},
                {"inner/b.txt", "x"},
                {"inner/.gitignore", "*.c\n"},
                {"inner/c.c", "x"}};
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  // The inner .git ends the outer rules: "*.txt" hides a.txt but not inner/b.txt, while inner's
  // own "*.c" hides c.c.
  ASSERT_TRUE(Git(*repo, {"init", "-q", "."}, repo->Repo() + "/inner"));
  testing::ScopedEnv env(repo->Env());
  EXPECT_EQ(Listed(repo->Repo()), (Set{".gitignore", "inner/.gitignore", "inner/b.txt"}));
}

TEST(WalkTest, ALinkedWorktreeReadsItsOwnIndexAndTheCommonExcludes) {
  testing::IgnoreTree tree;
  tree.files = {{".gitignore", "*.trk\n"}, {"t.trk", "x"}, {"x.ex", "x"}};
  tree.tracked = {".gitignore", "t.trk"};
  tree.info_exclude = "*.ex\n";
  auto repo = testing::GitIgnoreRepo::Create(tree);
  ASSERT_TRUE(repo) << repo.error().Message();
  // A new worktree is filled from a commit, so the tracked files have to be committed first.
  ASSERT_TRUE(Git(*repo, {"commit", "-q", "-m", "c"}));
  const std::string wt = repo->Home() + "/wt";
  ASSERT_TRUE(Git(*repo, {"worktree", "add", "-q", wt}));
  // These three are untracked in the new worktree: u.trk falls to the checked-out .gitignore, y.ex
  // to the info/exclude shared with the main repository, and kept to neither. t.trk matches
  // "*.trk" too but is in the worktree's own index.
  std::ofstream(wt + "/u.trk") << "x";
  std::ofstream(wt + "/y.ex") << "x";
  std::ofstream(wt + "/kept") << "x";
  testing::ScopedEnv env(repo->Env());
  EXPECT_EQ(Listed(wt), (Set{".gitignore", "t.trk", "kept"}));
}

TEST(WalkTest, DepthLimitSkipAndLeftOutFolders) {
  vorlan::testing::TempDir d{"ignorer"};
  d.Write(".gitignore", "gone/\n");
  d.Write("a/b/c.txt", "x\n");
  d.Write("a/d.txt", "x\n");
  d.Write("gone/x", "x\n");
  d.Write("skip/y", "x\n");
  std::mutex mu;
  std::vector<std::pair<std::string, LeftOut>> seen;
  class V final : public Visitor {
   public:
    // Each worker gets its own V, but all of them write to one list, hence the shared mutex.
    V(std::mutex& mu, std::vector<std::pair<std::string, LeftOut>>& seen) : mu_(mu), seen_(seen) {}
    Next Visit(const Entry& e) override {
      std::lock_guard lock(mu_);
      // The path is copied because Entry holds mere views of it.
      seen_.emplace_back(std::string(e.rel), e.left_out);
      return e.name == "skip" ? Next::kSkip : Next::kContinue;
    }
    std::mutex& mu_;
    std::vector<std::pair<std::string, LeftOut>>& seen_;
  };
  WalkOptions o;
  o.root = d.Str();
  // "a/b/c.txt" holds two slashes and is cut off; "a/b" and "a/d.txt" hold one and are visited.
  o.max_depth = 2;
  // The ignored folder gone is then visited, marked kGit, but gone/x is not.
  o.visit_left_out_folders = true;
  ASSERT_TRUE(Walk(o, [&] { return std::make_unique<V>(mu, seen); }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, LeftOut>>{{".gitignore", LeftOut::kNo},
                                                                {"a", LeftOut::kNo},
                                                                {"a/b", LeftOut::kNo},
                                                                {"a/d.txt", LeftOut::kNo},
                                                                {"gone", LeftOut::kGit},
                                                                {"skip", LeftOut::kNo}}));
  o.root = d.Str() + "/nope";
  // A root that does not exist is an error, not an empty walk.
  EXPECT_FALSE(Walk(o, [&] { return std::make_unique<V>(mu, seen); }));
}

TEST(WalkTest, DepthFirstOrder) {
  std::vector<std::string> v = {"a-b", "a/z", "a/", "b", "a/b/c", "A", "a/b/"};
  std::sort(v.begin(), v.end(),
            [](const std::string& x, const std::string& y) { return DepthFirstLess(x, y); });
  // By plain bytes "a-b" would come before "a/z", since "-" sorts below "/". Comparing element by
  // element puts "a" before "a-b", and with it all that "a" holds.
  EXPECT_EQ(v, (std::vector<std::string>{"A", "a/", "a/b/", "a/b/c", "a/z", "a-b", "b"}));
}

}  // namespace
}  // namespace vorlan::ignorer
