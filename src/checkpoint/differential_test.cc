// Checkpoints against git itself: generated trees, runs that add, edit,
// delete, rename, chmod and re-link files through no tool at all (as a
// shell would), and after each run git's own view of the checkpoint. The
// checkpoint's tree must be the working tree (`git diff <checkpoint>`
// empty), the repository sound (`git fsck`), the user's index as it was
// (`git diff --cached`), and undo then redo must give back every byte,
// mode and link target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"
#include "testing/git_ignore_trees.h"

namespace vorlan::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::TempRepo;

const bool kDiffEnv = (testing::GitTestEnvironment(), true);

// One file of the working tree as a person would compare it.
struct Entry {
  enum Kind { kFile, kLink } kind = kFile;
  std::string content;  // the bytes, or the link's target
  mode_t mode = 0;      // permission bits of a file
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.kind == Entry::kLink ? "link -> " : "file ") << std::oct << e.mode << std::dec << " "
      << ::testing::PrintToString(e.content);
}

// Every file and link below dir, .git and the given folders left out.
Tree ReadTree(const std::string& dir) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = Entry{Entry::kLink, fs::read_symlink(it->path()).string(), 0};
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = Entry{Entry::kFile, TempRepo::ReadFile(it->path().string()), st.st_mode & 0777};
    }
  }
  return out;
}

// Names a person could give files: blanks, non-ASCII letters, a folder.
const std::vector<std::string> kNames = {
    "plain.txt",        "with space.md", "Ünïcødé файл.txt", "dir/nested.c", "dir/deep er/x y.bin",
    "tools/run.sh",     "tools/ñ.sh",    "data/blob.bin",    "a-b_c.d",      "日本/語.txt",
};

std::string RandomBytes(std::mt19937& rng, bool binary) {
  std::uniform_int_distribution<int> len(0, 300);
  std::string s(static_cast<size_t>(len(rng)), '\0');
  for (char& c : s) {
    c = binary ? static_cast<char>(rng() & 0xff) : static_cast<char>("abc \n\t{}xyz"[rng() % 11]);
  }
  return s;
}

class Workspace {
 public:
  explicit Workspace(TempRepo& r) : repo(r) {}

  void WriteFile(const std::string& rel, const std::string& content, mode_t mode) {
    const std::string path = repo.Dir() + "/" + rel;
    fs::remove(path);
    repo.Write(rel, content, mode);
  }
  void Link(const std::string& rel, const std::string& target) {
    const std::string path = repo.Dir() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::create_symlink(target, path);
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((repo.Dir() + "/" + rel).c_str(), &st) == 0;
  }
  bool IsLink(const std::string& rel) const {
    struct stat st {};
    return ::lstat((repo.Dir() + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  TempRepo& repo;
};

// What one generated run does, in words for a failure message.
std::vector<std::string> RunOnce(Workspace& w, std::mt19937& rng, const std::vector<std::string>& present,
                                 const std::vector<std::string>& absent) {
  std::vector<std::string> did;
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int step = 0; step < 6; ++step) {
    const int op = static_cast<int>(rng() % 8);
    if (op == 0 && !absent.empty()) {
      const std::string p = pick(absent);
      if (w.Exists(p)) continue;
      w.WriteFile(p, RandomBytes(rng, rng() % 2), rng() % 2 ? 0755 : 0644);
      did.push_back("add " + p);
    } else if (op == 1 && !absent.empty()) {
      const std::string p = pick(absent);
      if (w.Exists(p)) continue;
      w.Link(p, rng() % 2 ? "plain.txt" : "../nowhere/" + std::to_string(rng() % 100));
      did.push_back("link " + p);
    } else if (op == 2) {
      const std::string p = pick(present);
      if (!w.Exists(p) || w.IsLink(p)) continue;
      // Content changes keep the file's own mode, executable or not.
      struct stat st {};
      ::stat((w.repo.Dir() + "/" + p).c_str(), &st);
      const std::string path = w.repo.Dir() + "/" + p;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << RandomBytes(rng, rng() % 2);
      did.push_back("edit " + p);
    } else if (op == 3) {
      const std::string p = pick(present);
      if (!w.Exists(p)) continue;
      fs::remove(w.repo.Dir() + "/" + p);
      did.push_back("delete " + p);
    } else if (op == 4 && !absent.empty()) {
      const std::string from = pick(present), to = pick(absent);
      if (!w.Exists(from) || w.Exists(to)) continue;
      fs::create_directories(fs::path(w.repo.Dir() + "/" + to).parent_path());
      fs::rename(w.repo.Dir() + "/" + from, w.repo.Dir() + "/" + to);
      did.push_back("rename " + from + " -> " + to);
    } else if (op == 5) {
      const std::string p = pick(present);
      if (!w.Exists(p) || w.IsLink(p)) continue;
      struct stat st {};
      const std::string path = w.repo.Dir() + "/" + p;
      ::stat(path.c_str(), &st);
      ::chmod(path.c_str(), (st.st_mode & 0100) ? (st.st_mode & 0666) : (st.st_mode | 0111));
      did.push_back("chmod " + p);
    } else if (op == 6) {
      const std::string p = pick(present);
      if (!w.Exists(p)) continue;
      // A file becomes a link, a link a file, or a link points elsewhere.
      if (w.IsLink(p) && rng() % 2) {
        w.WriteFile(p, RandomBytes(rng, false), 0644);
        did.push_back("unlink into a file " + p);
      } else {
        w.Link(p, "target-" + std::to_string(rng() % 1000));
        did.push_back("relink " + p);
      }
    } else if (op == 7) {
      const std::string p = pick(present);
      if (!w.Exists(p) || w.IsLink(p)) continue;
      // The same bytes written again: touched, not changed.
      const std::string path = w.repo.Dir() + "/" + p;
      const std::string same = TempRepo::ReadFile(path);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << same;
      did.push_back("touch " + p);
    }
  }
  return did;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "; ";
  return s;
}

// A generated tree per seed: committed files of every kind, an untracked
// file and an ignored one the runs never touch, and with staged work the
// user's staged edit, which stays staged and out of every checkpoint.
void CheckSeed(unsigned seed, bool stagedWork) {
  TempRepo repo;
  Workspace w(repo);
  std::mt19937 rng(seed);
  std::vector<std::string> present, absent;
  for (const auto& name : kNames) (rng() % 3 ? present : absent).push_back(name);
  if (present.empty()) present.push_back(absent.back()), absent.pop_back();
  for (const auto& p : present) {
    if (rng() % 5 == 0) {
      w.Link(p, "plain.txt");
    } else {
      w.WriteFile(p, RandomBytes(rng, rng() % 2), rng() % 3 == 0 ? 0755 : 0644);
    }
  }
  repo.Write(".gitignore", "*.o\n");
  repo.Commit("base");
  repo.Write("untracked notes.txt", "the user's own notes\n");
  repo.Write("build.o", "ignored output\n");
  std::string stagedPath;
  if (stagedWork) {
    stagedPath = ".gitignore";
    repo.Write(stagedPath, "*.o\n*.tmp\n");
    repo.Git({"add", "--", stagedPath});
  }
  const std::string sessionDir = repo.Base() + "/session";
  auto m = Manager::New(repo.Dir(), "s", sessionDir, "Vorlan Desktop");

  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
    const Tree before = ReadTree(repo.Dir());
    const std::string cachedBefore = repo.Git({"diff", "--cached"});
    m->BeginRun();
    const std::vector<std::string> did = RunOnce(w, rng, present, absent);
    SCOPED_TRACE("the run: " + Joined(did));
    const Tree after = ReadTree(repo.Dir());
    auto cp = m->CreateCheckpoint({}, run, "model", "", "");
    if (before == after) {
      EXPECT_FALSE(cp) << "a run that changed nothing makes no checkpoint";
      continue;
    }
    ASSERT_TRUE(cp) << cp.error().Message();

    auto fsck = repo.TryGit({"fsck", "--no-progress", "--strict"});
    EXPECT_TRUE(fsck) << (fsck ? "" : fsck.error().Message());
    EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), cp->CommitHash + "\n");
    const std::string diffNames = repo.Git({"diff", "--name-only", cp->CommitHash});
    EXPECT_EQ(diffNames, stagedWork ? stagedPath + "\n" : "") << "the checkpoint's tree is the working tree";
    EXPECT_EQ(repo.Git({"diff", "--cached"}), cachedBefore) << "the user's index is as it was";
    // Every path the checkpoint names is in it exactly as on disk.
    for (const auto& f : cp->Files) {
      auto it = after.find(f);
      const std::string listed = repo.Git({"ls-tree", cp->CommitHash, "--", f});
      if (it == after.end()) {
        EXPECT_EQ(listed, "") << f;
        continue;
      }
      ASSERT_FALSE(listed.empty()) << f;
      const std::string mode = listed.substr(0, 6);
      if (it->second.kind == Entry::kLink) {
        EXPECT_EQ(mode, "120000") << f;
      } else {
        EXPECT_EQ(mode, (it->second.mode & 0100) ? "100755" : "100644") << f;
      }
      EXPECT_EQ(repo.Git({"cat-file", "blob", cp->CommitHash + ":" + f}), it->second.content) << f;
    }
    EXPECT_EQ(after.at("untracked notes.txt").content, "the user's own notes\n");

    auto undone = m->RevertToCheckpoint(cp->ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_EQ(ReadTree(repo.Dir()), before) << "undo gives back the tree before the run";
    auto redone = m->ReapplyCheckpoint(cp->ID);
    ASSERT_TRUE(redone) << redone.error().Message();
    EXPECT_EQ(ReadTree(repo.Dir()), after) << "redo gives back the tree after the run";
    EXPECT_EQ(repo.Git({"diff", "--cached"}), cachedBefore);
  }
}

TEST(CheckpointDifferentialTest, GeneratedRunsMatchGit) {
  for (unsigned seed = 1; seed <= 12; ++seed) CheckSeed(seed, /*stagedWork=*/false);
}

TEST(CheckpointDifferentialTest, GeneratedRunsWithStagedWorkKeepItStaged) {
  for (unsigned seed = 101; seed <= 104; ++seed) CheckSeed(seed, /*stagedWork=*/true);
}

// A chmod alone, in each direction, is a change git records; the checkpoint
// takes it and undo and redo give the mode back exactly.
TEST(CheckpointDifferentialTest, AChmodAloneIsCheckpointedAndUndone) {
  TempRepo repo;
  repo.Write("tool.sh", "#!/bin/sh\n", 0755);
  repo.Write("notes.txt", "n\n", 0644);
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  m->BeginRun();
  ::chmod((repo.Dir() + "/tool.sh").c_str(), 0644);
  ::chmod((repo.Dir() + "/notes.txt").c_str(), 0755);
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(repo.Git({"ls-tree", "HEAD"}).substr(0, 6), "100755");  // notes.txt sorts first
  EXPECT_THAT(repo.Git({"ls-tree", "HEAD", "--", "tool.sh"}), ::testing::StartsWith("100644"));
  EXPECT_EQ(repo.Git({"diff", cp->CommitHash}), "");
  ASSERT_TRUE(m->RevertToCheckpoint(cp->ID));
  struct stat st {};
  ::stat((repo.Dir() + "/tool.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::stat((repo.Dir() + "/notes.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  ::stat((repo.Dir() + "/tool.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The baseline is the workspace as git sees it: on the generated ignore
// trees (nested .gitignore files, info/exclude, a global excludes file,
// tracked files a pattern covers), a run that changes every file but the
// ignore files is checkpointed as exactly the files that
// `git ls-files --others --cached --exclude-standard` lists.
size_t ExpectTakesWhatGitLists(const vorlan::testing::IgnoreTree& tree, const std::string& what) {
  TempRepo repo;
  for (const auto& [path, content] : tree.files) repo.Write(path, content);
  repo.Write(".git/info/exclude", tree.info_exclude);
  repo.Write("../global-excludes", tree.global_excludes);
  repo.Git({"config", "core.excludesFile", repo.Base() + "/global-excludes"});
  if (!tree.tracked.empty()) {
    std::vector<std::string> add = {"add", "-f", "--"};
    add.insert(add.end(), tree.tracked.begin(), tree.tracked.end());
    repo.Git(add);
  }
  repo.Git({"commit", "-q", "--allow-empty", "-m", "base"});
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  m->BeginRun();
  for (const auto& [path, content] : tree.files) {
    if (fs::path(path).filename() != ".gitignore") repo.Write(path, content + "changed\n");
  }
  std::set<std::string> want;
  const std::string listed =
      repo.Git({"ls-files", "-z", "--others", "--cached", "--exclude-standard"});
  for (size_t start = 0, nul; (nul = listed.find('\0', start)) != std::string::npos;
       start = nul + 1) {
    const std::string p = listed.substr(start, nul - start);
    if (fs::path(p).filename() != ".gitignore") want.insert(p);
  }
  auto cp = m->CreateCheckpoint({}, 1, "model", "", "");
  EXPECT_TRUE(cp) << what << ": " << cp.error().Message();
  if (!cp) return 0;
  const std::set<std::string> got(cp->Files.begin(), cp->Files.end());
  EXPECT_EQ(got, want) << what << "\n" << vorlan::testing::ListingDiff(got, want, "the checkpoint");
  return want.size();
}

TEST(CheckpointDifferentialTest, TheBaselineSeesWhatGitListsOfTheIgnoreTrees) {
  EXPECT_GT(ExpectTakesWhatGitLists(vorlan::testing::PatternCaseTree(), "pattern cases"), 30u);
  for (uint32_t seed = 100; seed < 106; seed++) {
    ExpectTakesWhatGitLists(vorlan::testing::RandomIgnoreTree(seed), "seed " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace vorlan::checkpoint
