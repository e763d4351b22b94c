/*
 * Exercises the installer from its two parsers up to whole installs on disk. The parser tests walk
 * tables in which a non-empty error means the call must fail with exactly that message. The
 * install tests share a fixture whose temporary tree holds sources, workspace and home folder;
 * each lays out its sources, runs the installer, then checks the returned skills or message and
 * often the files left behind. For a real clone, a work folder is committed, cloned bare into
 * served/ and offered by a local git daemon, so publishing has to come before the install.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/subprocess.h"
#include "buildsettings/buildsettings.h"
#include "skills/fs_util.h"
#include "skills/install.h"
#include "skills/test_tree.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/git_daemon.h"
#include "testing/ignore_fixture.h"

namespace vorlan::skills {
namespace {

using testing::TestTree;

// The third row shows the order of reading: -y is accepted and ignored, the first plain word
// becomes the source, the later word "extra" is dropped, and --skill takes the next word even when
// it starts with dashes, giving the filter "--odd". "--skill=" yields one empty filter, which is
// not the same as no filter. Without the installer prefix only a single word passes as a source,
// so "two words" fails.
TEST(ParseInstallCommandTest, PastedFormsAndBareSources) {
  struct Case {
    const char* command;
    std::string source;
    std::vector<std::string> filters;
    bool pasted = false;
    bool global = false;
    // Rows leave out trailing fields to get the defaults: not pasted, not global, and an empty
    // error, which means the command must parse.
    std::string error;
  } cases[] = {
      {"npx skills add owner/repo --skill lint", "owner/repo", {"lint"}, true},
      {"skills add owner/repo --skill=lint -g", "owner/repo", {"lint"}, true, true},
      {"  npx skills add --global -y owner/repo extra --skill --odd ", "owner/repo", {"--odd"}, true, true},
      {"npx skills add owner/repo --skill=", "owner/repo", {""}, true},
      {"owner/repo", "owner/repo"},
      {"npx -y skills add owner/repo", "", {}, false, false, "expected npx skills add ... format"},
      {"npx skills add owner/repo --skill", "", {}, false, false, "--skill requires a value"},
      {"npx skills add -g", "", {}, false, false, "missing source in pasted command"},
      {"   ", "", {}, false, false, "empty install command"},
      {"two words", "", {}, false, false, "expected npx skills add ... format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = ParseInstallCommand(c.command);
    if (!c.error.empty()) {
      // A failed ASSERT returns from the whole test, so error() is not read from a result that
      // holds a value; the rows after it are then not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Source, c.source);
    EXPECT_EQ(got->Filters, c.filters);
    EXPECT_EQ(got->Pasted, c.pasted);
    EXPECT_EQ(got->Global, c.global);
  }
}

// The rows show which reading wins. A path starting with a slash, a dot or a drive letter is
// local, but a plain "folder" goes to git, so a local folder needs its "./". In a web address
// /tree/main/sub/dir gives Ref "main" and Subpath "sub/dir", while /blob/ gives neither. In the
// shorthand, words after owner/repo become the Subpath and "@pdf" the SkillName. A source starting
// with dashes is refused, since git could read it as an option.
TEST(ParseSourceTest, TheTableInOrder) {
  // Pins the host for the whole test: the shorthand rows build their addresses from it, and the
  // rows starting with "code.example/" are recognised by it. It has to stay in scope until the
  // loop ends.
  buildsettings::ScopedSetting host(buildsettings::Setting::kCodeHostingHost, "code.example");
  // Relative sources come back as absolute paths, so the expected values are built from the folder
  // the test really runs in.
  std::string cwd = internal::WorkingFolder().value_or("/");
  struct Case {
    std::string source;
    // Filled by position: Type, Repository, LocalPath, Subpath, Ref, SkillName. Fields left out
    // are empty and are compared as such, so a row also proves that nothing else was set.
    InstallSource want;
    std::string error;
  } cases[] = {
      {"/abs/path", {"local", "", "/abs/path"}},
      {"./rel", {"local", "", cwd + "/rel"}},
      {"..", {"local", "", base::PathDir(cwd)}},
      {"C:/skills", {"local", "", cwd + "/C:/skills"}},
      {"https://code.example/o/r/tree/main/sub/dir", {"git", "https://code.example/o/r.git", "", "sub/dir", "main"}},
      {"code.example/o/r.git/tree/dev", {"git", "https://code.example/o/r.git", "", "", "dev"}},
      {"https://code.example/o/r.git?x", {"git", "https://code.example/o/r.git?x.git"}},
      {"code.example/o/r/blob/main/README.md", {"git", "https://code.example/o/r.git"}},
      {"o/r@pdf", {"git", "https://code.example/o/r.git", "", "", "", "pdf"}},
      {"o/r.git", {"git", "https://code.example/o/r.git.git"}},
      {"o/r/skills/x", {"git", "https://code.example/o/r.git", "", "skills/x"}},
      {"git://127.0.0.1:9/repo.git", {"git", "git://127.0.0.1:9/repo.git"}},
      {"folder", {"git", "folder"}},
      {"--upload-pack=touch /tmp/x", {}, "invalid source: --upload-pack=touch /tmp/x"},
      {"  ", {}, "empty source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = ParseSource(c.source);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Type, c.want.Type);
    EXPECT_EQ(got->Repository, c.want.Repository);
    EXPECT_EQ(got->LocalPath, c.want.LocalPath);
    EXPECT_EQ(got->Subpath, c.want.Subpath);
    EXPECT_EQ(got->Ref, c.want.Ref);
    EXPECT_EQ(got->SkillName, c.want.SkillName);
  }
}

// Only a newline ends a line. The first chunk has just a carriage return, so it is held until the
// second chunk brings "100%" and its newline, and both halves arrive as one line with the return
// still inside. The empty line after it is dropped, and "partial" is not reported because no
// newline follows it.
TEST(ProgressWriterTest, LinesAreSplitAtNewlinesTrimmedAndBlankOnesDropped) {
  std::vector<std::string> lines;
  ProgressWriter w([&](std::string_view l) { lines.emplace_back(l); });
  w.Write("Receiving objects:  50%\rReceiving");
  w.Write(" objects: 100%\n\n  remote: done  \npartial");
  EXPECT_EQ(lines, (std::vector<std::string>{"Receiving objects:  50%\rReceiving objects: 100%",
                                             "remote: done"}));
  // With no callback the lines must be dropped quietly; calling an empty std::function would
  // throw.
  ProgressWriter silent(nullptr);
  silent.Write("nothing\n");
}

// Runs a setup command and records a failure without ending the test, so later checks may fail as
// a consequence. args needs at least two entries, because the failure message prints the first
// two.
vorlan::testing::CommandResult run(const std::string& dir, const std::vector<std::string>& args) {
  auto r = vorlan::testing::RunArgv(args, {.dir = dir});
  EXPECT_TRUE(r.ok()) << args[0] << " " << args[1] << ": " << r.Describe();
  return r;
}

using vorlan::testing::GitDaemon;

// Points HOME and VORLAN_HOME into the temporary tree, so that global installs land there and not
// in the home folder of whoever runs the tests.
class InstallT : public ::testing::Test {
 protected:
  InstallT() : env_({"HOME=" + tree_.Path("home"), "VORLAN_HOME=" + tree_.Path("vhome")}) {}

  // Commits the folder work/<name> and makes served/<name>.git of it.
  void publish(const std::string& name) {
    // The folder must already hold at least one file, since git refuses to make an empty commit.
    std::string work = tree_.Path("work/" + name);
    run(work, {"git", "init", "-q", "-b", "main"});
    run(work, {"git", "add", "-A"});
    // The identity is given for this one commit, so it does not depend on any git configuration.
    run(work, {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "skills"});
    tree_.Mkdir("served");
    run(tree_.Path("served"), {"git", "clone", "-q", "--bare", work, name + ".git"});
  }

  // Not cleared between installs: a test that runs several finds the lines of all of them here.
  std::vector<std::string> lines_;
  InstallProgressFunc progress_ = [this](std::string_view l) { lines_.emplace_back(l); };
  // Must stay declared before env_: members are built in this order, and env_ is initialised from
  // the tree's paths.
  TestTree tree_;
  vorlan::testing::ScopedEnv env_;
};

// Two skills are named x, and the one below skills/ must win over the one below .claude/skills.
// The filter "X" still finds "x", so matching ignores case, and y is left out because the filter
// does not name it.
TEST_F(InstallT, OverGitDaemonTheSkillsFolderWinsAndEveryStepIsReported) {
  tree_.Skill("work/repo/skills/x", "x", "the skills folder one", "From skills.\n");
  tree_.Write("work/repo/skills/x/scripts/run.sh", "#!/bin/sh\necho run\n");
  ::chmod(tree_.Path("work/repo/skills/x/scripts/run.sh").c_str(), 0755);
  tree_.Link("/etc/passwd", "work/repo/skills/x/passwd");
  tree_.Skill("work/repo/.claude/skills/x", "x", "the .claude one", "From .claude.\n");
  tree_.Skill("work/repo/skills/y", "y", "another");
  publish("repo");
  GitDaemon daemon(tree_.Path("served"));

  auto got = InstallFromCommandWithProgress(base::Context::Background(),
                                            "npx skills add " + daemon.URL("repo.git") + " --skill X",
                                            tree_.Path("ws"), "", progress_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "x");
  EXPECT_EQ((*got)[0].Dir, tree_.Path("ws/.agent/skills/x"));
  EXPECT_NE(base::ReadWholeFile(tree_.Path("ws/.agent/skills/x/SKILL.md")).value_or("").find("From skills."),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(tree_.Path("ws/.agent/skills/x/scripts/run.sh").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The script must still be executable after the
  // copy.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The link itself must not reach the installed skill, nor a copy of the file it points to.
  EXPECT_EQ(internal::Kind(tree_.Path("ws/.agent/skills/x/passwd"), false), internal::EntryKind::kMissing);

  // What git prints, and how much, can differ between runs, so its lines are set apart and need
  // only appear at least once. The installer's own lines are compared exactly and in order.
  std::vector<std::string> ours;
  bool git_spoke = false;
  for (const std::string& l : lines_) {
    if (l.starts_with("Cloning into") || l.starts_with("remote:") || l.starts_with("Receiving")) {
      git_spoke = true;
      continue;
    }
    ours.push_back(l);
  }
  EXPECT_TRUE(git_spoke);
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "Using internal installer...", "Parsing install command...",
                      "Resolved scope: local", "Resolving source...", "Source type: git",
                      "Repository: " + daemon.URL("repo.git"), "Cloning repository...",
                      "Discovering skills...", "Selecting skills...", "Installing 1 skill(s)...",
                      "Copying x..."}));
}

TEST_F(InstallT, AFailedCloneSaysSoAndLeavesNoFolderBehind) {
  tree_.Mkdir("served");
  GitDaemon daemon(tree_.Path("served"));
  // The temporary clone folder is then created inside the tree, where the listing below can prove
  // it was removed. The folder named here has to exist before the install starts.
  vorlan::testing::ScopedEnv tmp({"TMPDIR=" + tree_.Path("tmp")});
  tree_.Mkdir("tmp");
  auto got = InstallFromCommandWithProgress(base::Context::Background(), daemon.URL("missing.git"),
                                            tree_.Path("ws"), "", progress_);
  ASSERT_FALSE(got);
  // Only the prefix is compared, as the rest of the message comes from the failed command.
  EXPECT_TRUE(got.error().Message().starts_with("git clone failed: ")) << got.error().Message();
  EXPECT_TRUE(internal::ListNames(tree_.Path("tmp")).value().empty());
}

// The skill in a/b/c/d/e, five levels down, is found, while a/b/c/d/e/f is one level too deep and
// counts as no skill at all. When the source folder is itself a skill, the search ends there and
// skills/inner is not installed.
TEST_F(InstallT, LocalSourcesSearchDeepOnlyWhenThePriorityFoldersAreEmpty) {
  tree_.Skill("five/a/b/c/d/e", "deep", "five levels down");
  tree_.Skill("six/a/b/c/d/e/f", "deeper", "six levels down");
  tree_.Skill("rooted", "root", "the root is the skill");
  tree_.Skill("rooted/skills/inner", "inner", "not installed");
  auto install = [&](const std::string& source) {
    return InstallFromCommandWithProgress(base::Context::Background(), source, tree_.Path("ws"),
                                          "local", progress_);
  };
  auto five = install(tree_.Path("five"));
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ((*five)[0].Name, "deep");
  auto six = install(tree_.Path("six"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Message(), "no skills found in " + tree_.Path("six"));
  auto rooted = install(tree_.Path("rooted"));
  ASSERT_TRUE(rooted);
  ASSERT_EQ(rooted->size(), 1u);
  EXPECT_EQ((*rooted)[0].Name, "root");
  auto missing = install(tree_.Path("nothing-here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid source directory: " + tree_.Path("nothing-here"));
}

// With auto-yes off and no filter, two skills are an error rather than a guess; the same source
// with auto-yes on installs both. The empty filter from "--skill=" matches nothing, which is why
// that message ends right after the colon and space.
TEST_F(InstallT, SeveralSkillsNeedAFilterOrAutoYes) {
  tree_.Skill("src/skills/one", "one", "first");
  tree_.Skill("src/skills/two", "two", "second");
  auto asked = InstallFromCommand(base::Context::Background(), tree_.Path("src"), tree_.Path("ws"),
                                  "", false, progress_);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Message(), "multiple skills found; specify --skill or enable auto-yes");
  auto none = InstallFromCommandWithProgress(base::Context::Background(),
                                             "skills add " + tree_.Path("src") + " --skill=",
                                             tree_.Path("ws"), "", progress_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no skills matched filters: ");
  auto both = InstallFromCommandWithProgress(base::Context::Background(), tree_.Path("src"),
                                             tree_.Path("ws"), "", progress_);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

// An empty scope with -g means global, but a scope passed by the caller beats the flag: the second
// row has -g and still installs into the project.
TEST_F(InstallT, ScopesChooseTheInstallRoot) {
  tree_.Skill("src/s", "s", "one skill");
  // Makes proj a project root. The workspace ws gets no such file, so the project scope fails
  // there.
  tree_.Write("proj/.vorlan.toml", "is_topmost_config = true\n");
  struct Case {
    std::string command;
    std::string scope;
    std::string base;
    std::string want_dir;
    std::string error;
  } cases[] = {
      {"npx skills add " + tree_.Path("src/s") + " -g", "", tree_.Path("ws"), tree_.Path("home/.vorlan/skills/s")},
      {"npx skills add " + tree_.Path("src/s") + " -g", "project", tree_.Path("proj"),
       agentfs::ProjectDir(tree_.Path("proj")) + "/skills/s"},
      {tree_.Path("src/s"), "local", tree_.Path("ws"), tree_.Path("ws/.agent/skills/s")},
      {tree_.Path("src/s"), "project", tree_.Path("ws"), "", "no vorlan.toml with is_topmost_config = true found"},
      {tree_.Path("src/s"), "team", tree_.Path("ws"), "", "unknown scope: team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.scope);
    auto got = InstallFromCommandWithProgress(base::Context::Background(), c.command, c.base, c.scope, progress_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)[0].Dir, c.want_dir);
    EXPECT_EQ(internal::Kind(c.want_dir + "/SKILL.md", false), internal::EntryKind::kFile);
  }
  // Set only after the loop, because the first row needs a home folder. VORLAN_HOME is still set
  // by the fixture, so this also shows that it does not stand in for HOME.
  vorlan::testing::ScopedEnv nohome({"HOME="});
  auto global = InstallFromCommandWithProgress(base::Context::Background(), tree_.Path("src/s"),
                                               tree_.Path("ws"), "global", progress_);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().Message(), "unable to resolve home directory");
}

// The second install must leave no trace of the first: old-only.txt would survive if the new files
// were merely copied over the old folder.
TEST_F(InstallT, AnInstalledSkillIsReplacedWholeOrNotAtAll) {
  const std::string dest = tree_.Path("ws/.agent/skills/s");
  tree_.Skill("ws/.agent/skills/s", "s", "old copy");
  tree_.Write("ws/.agent/skills/s/old-only.txt", "old");
  tree_.Skill("src/s", "s", "new copy");
  tree_.Write("src/s/new.txt", "new");
  auto replaced = InstallFromCommandWithProgress(base::Context::Background(), tree_.Path("src/s"),
                                                 tree_.Path("ws"), "local", progress_);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(internal::Kind(dest + "/old-only.txt", false), internal::EntryKind::kMissing);
  EXPECT_EQ(internal::Kind(dest + "/new.txt", false), internal::EntryKind::kFile);

  // A FIFO in the source cannot be copied: the copy fails halfway and the
  // installed skill stays as it was, with no staging folder left over.
  tree_.Skill("bad/s", "s", "broken copy");
  // The name sorts before z.fifo, so a copy made in name order has already written a file when it
  // meets the FIFO.
  tree_.Write("bad/s/a.txt", "copied before the failure");
  ASSERT_EQ(::mkfifo(tree_.Path("bad/s/z.fifo").c_str(), 0644), 0);
  auto failed = InstallFromCommandWithProgress(base::Context::Background(), tree_.Path("bad/s"),
                                               tree_.Path("ws"), "local", progress_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("copy s: ")) << failed.error().Message();
  // new.txt came from the successful install above and is absent from the broken source, so
  // finding it proves the earlier copy is still in place.
  EXPECT_EQ(internal::Kind(dest + "/new.txt", false), internal::EntryKind::kFile);
  EXPECT_EQ(internal::ListNames(tree_.Path("ws/.agent/skills")).value(), std::vector<std::string>{"s"});
}

// The name in SKILL.md decides the target folder: ".." would resolve to .agent itself and "a/b" to
// a nested folder. Both listings are needed, one for the skills folder and one for its parent. The
// skills folder exists but is empty, so it is created even when the skill is refused.
TEST_F(InstallT, ANameThatIsNotOneFolderIsRefused) {
  for (const char* name : {"..", "a/b"}) {
    SCOPED_TRACE(name);
    TestTree src;
    // The folder is plainly called s, so only the name in the front matter can cause the refusal.
    src.Write("s/SKILL.md", std::string("---\nname: \"") + name + "\"\ndescription: escapes\n---\n");
    auto got = InstallFromCommandWithProgress(base::Context::Background(), src.Path("s"),
                                              tree_.Path("ws"), "local", progress_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(name), std::string::npos) << got.error().Message();
    EXPECT_EQ(internal::ListNames(tree_.Path("ws/.agent/skills")).value(), std::vector<std::string>{});
    EXPECT_EQ(internal::ListNames(tree_.Path("ws/.agent")).value(), std::vector<std::string>{"skills"});
  }
}

}  // namespace
}  // namespace vorlan::skills
