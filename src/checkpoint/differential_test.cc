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
#include <optional>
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

using testing::Entry;
using testing::ReadTree;
using testing::Tree;
using testing::TreeDiff;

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
  bool IsDir(const std::string& rel) const {
    struct stat st {};
    return ::lstat((repo.Dir() + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool IsLink(const std::string& rel) const {
    struct stat st {};
    return ::lstat((repo.Dir() + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  TempRepo& repo;
};

// The permission bits generated files start with: git records only the
// executable bit, the checkpoint keeps them all.
constexpr mode_t kModes[] = {0600, 0640, 0644, 0664, 0700, 0755, 0775};

mode_t RandomMode(std::mt19937& rng) { return kModes[rng() % std::size(kModes)]; }

// chmod +x where the file can be read, or chmod -x: what git sees of a
// mode change.
mode_t FlippedExec(mode_t bits) { return (bits & 0100) ? (bits & ~0111) : (bits | ((bits & 0444) >> 2)); }

// Files that were there untracked before the Manager began (small ones it
// keeps a copy of, and one too large for that), which runs edit, delete
// and chmod like any other file.
const std::vector<std::string> kUntracked = {"untracked notes.txt", "scratch/ü draft.md", "big untracked.log"};
const std::string kBig = "big untracked.log";

// What one generated run does, in words for a failure message.
std::vector<std::string> RunOnce(Workspace& w, std::mt19937& rng, const std::vector<std::string>& names) {
  std::vector<std::string> did;
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto chmodExec = [&](const std::string& p) {
    struct stat st {};
    const std::string path = w.repo.Dir() + "/" + p;
    ::stat(path.c_str(), &st);
    ::chmod(path.c_str(), FlippedExec(st.st_mode & 07777));
    did.push_back("chmod " + p);
  };
  for (int step = 0; step < 6; ++step) {
    const int op = static_cast<int>(rng() % 11);
    // Only the shape changes touch a path that is a folder now.
    auto plain = [&](const std::string& p) { return w.Exists(p) && !w.IsDir(p); };
    if (op == 0) {
      const std::string p = pick(names);
      if (w.Exists(p)) continue;
      const mode_t mode = RandomMode(rng);
      w.WriteFile(p, RandomBytes(rng, rng() % 2), mode);
      did.push_back(fmt::format("add {} {:o}", p, mode));
    } else if (op == 1) {
      const std::string p = pick(names);
      if (w.Exists(p)) continue;
      w.Link(p, rng() % 2 ? "plain.txt" : "../nowhere/" + std::to_string(rng() % 100));
      did.push_back("link " + p);
    } else if (op == 2) {
      const std::string p = pick(names);
      if (!plain(p) || w.IsLink(p)) continue;
      // Content changes keep the file's own mode, executable or not.
      const std::string path = w.repo.Dir() + "/" + p;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << RandomBytes(rng, rng() % 2);
      did.push_back("edit " + p);
    } else if (op == 3) {
      const std::string p = pick(names);
      if (!w.Exists(p)) continue;
      fs::remove_all(w.repo.Dir() + "/" + p);
      did.push_back("delete " + p);
    } else if (op == 4) {
      const std::string from = pick(names), to = pick(names);
      if (!w.Exists(from) || w.Exists(to)) continue;
      fs::create_directories(fs::path(w.repo.Dir() + "/" + to).parent_path());
      fs::rename(w.repo.Dir() + "/" + from, w.repo.Dir() + "/" + to);
      did.push_back("rename " + from + " -> " + to);
    } else if (op == 5) {
      const std::string p = pick(names);
      if (!plain(p) || w.IsLink(p)) continue;
      chmodExec(p);
    } else if (op == 6) {
      const std::string p = pick(names);
      if (!plain(p)) continue;
      // A file becomes a link, a link a file, or a link points elsewhere.
      if (w.IsLink(p) && rng() % 2) {
        w.WriteFile(p, RandomBytes(rng, false), RandomMode(rng));
        did.push_back("unlink into a file " + p);
      } else {
        w.Link(p, "target-" + std::to_string(rng() % 1000));
        did.push_back("relink " + p);
      }
    } else if (op == 7) {
      const std::string p = pick(names);
      if (!plain(p) || w.IsLink(p)) continue;
      // The same bytes written again: touched, not changed.
      const std::string path = w.repo.Dir() + "/" + p;
      const std::string same = TempRepo::ReadFile(path);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << same;
      did.push_back("touch " + p);
    } else if (op == 8) {
      // A file or link becomes a folder of files, or a folder a file.
      const std::string p = pick(names);
      if (!w.Exists(p)) continue;
      const std::string path = w.repo.Dir() + "/" + p;
      if (w.IsDir(p)) {
        fs::remove_all(path);
        w.WriteFile(p, RandomBytes(rng, false), RandomMode(rng));
        did.push_back("folder into a file " + p);
      } else {
        fs::remove(path);
        w.WriteFile(p + "/inner " + std::to_string(rng() % 10) + ".txt", RandomBytes(rng, false), RandomMode(rng));
        did.push_back("file into a folder " + p);
      }
    } else if (op == 9) {
      // An ignored file: rewritten, made anew, or deleted.
      const std::string p = rng() % 2 ? "build.o" : "made by the run.o";
      const std::string path = w.repo.Dir() + "/" + p;
      if (w.Exists(p) && rng() % 2) {
        fs::remove(path);
        did.push_back("delete " + p);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << RandomBytes(rng, false);
        did.push_back("write " + p);
      }
    } else {
      // A file that was there before the checkpoints began, untracked.
      const std::string p = pick(kUntracked);
      if (!w.Exists(p)) continue;
      const std::string path = w.repo.Dir() + "/" + p;
      switch (rng() % 3) {
        case 0:
          std::ofstream(path, std::ios::binary | std::ios::app) << "a line the run added\n";
          did.push_back("append to " + p);
          break;
        case 1:
          fs::remove(path);
          did.push_back("delete " + p);
          break;
        default:
          chmodExec(p);
      }
    }
  }
  return did;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "; ";
  return s;
}

// "git status" before a run: each listed path with its two status letters.
std::map<std::string, std::string> StatusOf(const TempRepo& repo) {
  std::map<std::string, std::string> out;
  const std::string text = repo.Git({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    const std::string rec = text.substr(at, end - at);
    if (rec.size() > 3) out[rec.substr(3)] = rec.substr(0, 2);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The names of a NUL-separated list.
std::set<std::string> Names(const std::string& text) {
  std::set<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    out.insert(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

std::set<std::string> InHead(const TempRepo& repo) { return Names(repo.Git({"ls-tree", "-r", "-z", "--name-only", "HEAD"})); }


// A generated tree per seed: committed files of every kind and of many
// permission bits; files there untracked before the checkpoints began
// (small ones, and one too large for the reading to keep a copy of); an
// ignored file no run touches; the user's own unstaged edit and deletion
// of committed files; and with staged work the user's staged edit, which
// stays staged and out of every checkpoint.
//
// After each run: git fsck is clean, the checkpoint's tree is the working
// tree but for the user's own pending work the run left alone, each path
// it names is in it as on disk, and the user's index is as it was. Undo
// then gives back the tree before the run (every byte, link and permission
// bit) with one exception it must own up to: a file the run changed that
// git had no copy of and the reading kept none of is left as the run made
// it and named. Redo gives back the tree after the run exactly.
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
      w.WriteFile(p, RandomBytes(rng, rng() % 2), RandomMode(rng));
    }
  }
  repo.Write(".gitignore", "*.o\n");
  repo.Commit("base");
  repo.Write("untracked notes.txt", "the user's own notes\n");
  repo.Write("scratch/ü draft.md", "a private draft\n", 0600);
  repo.Write(kBig, std::string(70 << 10, 'l') + "\n", 0640);
  repo.Write("build.o", "ignored output\n");
  // The user's unstaged work on committed files.
  for (const auto& p : present) {
    if (w.IsLink(p) || rng() % 4 != 0) continue;
    if (rng() % 3 == 0) {
      fs::remove(repo.Dir() + "/" + p);
    } else {
      std::ofstream(repo.Dir() + "/" + p, std::ios::binary | std::ios::app) << "the user's unstaged edit\n";
    }
  }
  std::string stagedPath;
  if (stagedWork) {
    stagedPath = ".gitignore";
    repo.Write(stagedPath, "*.o\n*.tmp\n");
    repo.Git({"add", "--", stagedPath});
  }
  std::vector<std::string> names = present;
  names.insert(names.end(), absent.begin(), absent.end());
  const std::string sessionDir = repo.Base() + "/session";
  auto m = Manager::New(repo.Dir(), "s", sessionDir, "Vorlan Desktop");

  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
    const Tree before = ReadTree(repo.Dir());
    const std::string cachedBefore = repo.Git({"diff", "--cached"});
    const std::map<std::string, std::string> status = StatusOf(repo);
    const std::set<std::string> inHead = InHead(repo);
    m->BeginRun();
    const std::vector<std::string> did = RunOnce(w, rng, names);
    SCOPED_TRACE("the run: " + Joined(did));
    const Tree after = ReadTree(repo.Dir());
    auto cp = m->CreateCheckpoint({}, run, "model", "", "");
    if (before == after) {
      EXPECT_FALSE(cp) << "a run that changed nothing makes no checkpoint";
      continue;
    }
    const bool bigClean = inHead.contains(kBig) && !status.contains(kBig);
    {
      // No commit can show an untracked file deleted, and without a copy
      // of it no undo can bring it back: alone, it makes no checkpoint.
      Tree rest = after;
      if (!bigClean && !after.contains(kBig) && before.contains(kBig)) rest[kBig] = before.at(kBig);
      if (rest == before) {
        // No commit can show it, but the checkpoint names what is lost.
        ASSERT_TRUE(cp) << cp.error().Message();
        EXPECT_THAT(cp->NotKept, ::testing::ElementsAre(kBig));
        EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), repo.Git({"rev-parse", cp->CommitHash + "^"}))
            << "a checkpoint with nothing for the branch is kept aside";
        continue;
      }
    }
    ASSERT_TRUE(cp) << cp.error().Message();

    // What git sees of a path: whether the run changed it.
    auto entryOf = [](const Tree& t, const std::string& p) -> std::optional<Entry> {
      auto it = t.find(p);
      if (it == t.end()) return std::nullopt;
      return it->second;
    };
    auto changedByRun = [&](const std::string& p) { return entryOf(before, p) != entryOf(after, p); };
    std::set<std::string> pending;
    if (stagedWork) pending.insert(stagedPath);
    for (const auto& [p, xy] : status) {
      if (xy[0] == ' ' && xy[1] != '?' && !changedByRun(p)) pending.insert(p);
    }

    auto fsck = repo.TryGit({"fsck", "--no-progress", "--strict"});
    EXPECT_TRUE(fsck) << (fsck ? "" : fsck.error().Message());
    if (cp->KeptAside.empty()) {
      EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), cp->CommitHash + "\n");
    } else {
      EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), repo.Git({"rev-parse", cp->CommitHash + "^"}))
          << "a checkpoint kept aside leaves HEAD: " << cp->KeptAside;
    }
    for (const auto& [p, why] : cp->KeptOutside) {
      EXPECT_EQ(why, "ignored") << p;
      EXPECT_EQ(repo.Git({"ls-tree", cp->CommitHash, "--", p}), "") << "an ignored file is never committed: " << p;
    }
    EXPECT_EQ(Names(repo.Git({"diff", "--name-only", "-z", cp->CommitHash})), pending)
        << "the checkpoint's tree is the working tree, the user's own pending work aside";
    EXPECT_EQ(repo.Git({"diff", "--cached"}), cachedBefore) << "the user's index is as it was";
    // Every path the checkpoint names is in it exactly as on disk.
    for (const auto& f : cp->Files) {
      if (cp->KeptOutside.contains(f)) continue;
      auto it = after.find(f);
      const std::string listed = repo.Git({"ls-tree", cp->CommitHash, "--", f});
      if (it == after.end()) {
        // Gone, or a folder now.
        EXPECT_TRUE(listed.empty() || listed.starts_with("040000 tree ")) << f << ": " << listed;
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

    // The tree undo must give back, and the file it may name: the big
    // untracked file has no copy unless an earlier checkpoint of the
    // session (one kept aside included) stored its blob and the reading
    // still knows it, which depends on the clock; named, it is left as the
    // run made it.
    auto undone = m->RevertToCheckpoint(cp->ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    Tree undoneTree = before;
    std::vector<std::string> leftAsTheRunMadeIt;
    if (changedByRun(kBig) && !bigClean && !undone->Unrestored.empty()) {
      leftAsTheRunMadeIt.push_back(kBig);
      if (auto e = entryOf(after, kBig)) {
        undoneTree[kBig] = *e;
      } else {
        undoneTree.erase(kBig);
      }
    }

    EXPECT_EQ(undone->Unrestored, leftAsTheRunMadeIt);
    EXPECT_EQ(TreeDiff(ReadTree(repo.Dir()), undoneTree), "") << "undo gives back the tree before the run";
    auto redone = m->ReapplyCheckpoint(cp->ID);
    ASSERT_TRUE(redone) << redone.error().Message();
    EXPECT_EQ(TreeDiff(ReadTree(repo.Dir()), after), "") << "redo gives back the tree after the run";
    EXPECT_EQ(repo.Git({"diff", "--cached"}), cachedBefore);
  }
}

TEST(CheckpointDifferentialTest, GeneratedRunsMatchGit) {
  for (unsigned seed = 1; seed <= 12; ++seed) CheckSeed(seed, /*stagedWork=*/false);
}

TEST(CheckpointDifferentialTest, GeneratedRunsWithStagedWorkKeepItStaged) {
  for (unsigned seed = 101; seed <= 104; ++seed) CheckSeed(seed, /*stagedWork=*/true);
}

// Under a umask that leaves files group-writable, what undo and redo write
// anew has the bits git's own checkout would give there.
TEST(CheckpointDifferentialTest, UnderAGroupWritableUmaskUndoAndRedoWriteAsGitWould) {
  const mode_t old = ::umask(002);
  for (unsigned seed = 201; seed <= 204; ++seed) CheckSeed(seed, /*stagedWork=*/false);
  ::umask(old);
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
  // Ignored files the run changed are kept beside the commit, never in it.
  std::set<std::string> got;
  for (const auto& f : cp->Files) {
    auto outside = cp->KeptOutside.find(f);
    if (outside == cp->KeptOutside.end()) {
      got.insert(f);
    } else {
      EXPECT_EQ(outside->second, "ignored") << what << ": " << f;
      EXPECT_FALSE(want.contains(f)) << what << ": " << f;
    }
  }
  EXPECT_EQ(got, want) << what << "\n" << vorlan::testing::ListingDiff(got, want, "the checkpoint");
  for (const auto& p : Names(repo.Git({"diff", "--name-only", "-z", cp->CommitHash + "^", cp->CommitHash})))
    EXPECT_TRUE(want.contains(p)) << what << ": " << p << " is in the commit";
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
