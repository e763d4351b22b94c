/*
 * Saves configurations into temporary directories and judges the result by what ends up on disk:
 * which file was chosen, its mode, its bytes, and its content as python's tomllib reads it, a
 * parser independent of the code under test. Save also fills in what a Config lacks (file, root,
 * properties), so the tests look at the Config again after the call. The setups rely on real git
 * repositories, symlinks and process limits rather than on fakes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "repoconfig/repoconfig.h"
#include "repoconfig/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::repoconfig {
namespace {

using testfixture::MustRun;
using testfixture::PutFile;
using testfixture::ReadDisk;
using testfixture::ReadWithTomllib;
using vorlan::testing::ShellQuote;
using vorlan::testing::TempDir;

// File stays empty, which leaves the choice of the file to Save.
Config WithModel(std::string root, std::string model) {
  auto p = std::make_shared<Properties>();
  p->Agent.Model = std::move(model);
  return Config{std::move(root), "", p};
}

// A file that cannot be read by stat gives 0, so a mode check on a missing file fails without a
// separate existence check.
uint32_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Save, ChoosesTheFileFromTopmostGitRootOrStartFolder) {
  TempDir dir;
  // A repository, and a linked worktree of it whose .git is a file.
  MustRun("git init -q " + ShellQuote(dir / "repo"));
  // The worktree's new branch needs a commit to start from; an empty one is enough.
  MustRun("git -C " + ShellQuote(dir / "repo") + " commit -q --allow-empty -m init");
  MustRun("git -C " + ShellQuote(dir / "repo") + " worktree add -q " + ShellQuote(dir / "wt") +
          " -b feature");
  ASSERT_TRUE(::mkdir((dir / "repo/sub").c_str(), 0755) == 0);
  ASSERT_TRUE(::mkdir((dir / "repo/sub/deep").c_str(), 0755) == 0);
  ASSERT_TRUE(::mkdir((dir / "wt/pkg").c_str(), 0755) == 0);
  PutFile(dir / "repo/sub/deep/main.go", "package main\n");
  // A flagged file in a folder without git; an unflagged and a broken file
  // nearer to the start are passed over.
  PutFile(dir / "top/vorlan.toml", "is_topmost_config = true\n[agent]\nmodel = \"old\"\n");
  PutFile(dir / "top/x/.vorlan.toml", "[agent]\nmodel = \"unflagged\"\n");
  PutFile(dir / "top/x/y/vorlan.toml", "is_topmost_config = [");
  // Twelve folders below a .git: out of the search's reach.
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(dir / "far/.git", 0755).has_value());
  std::string far = dir / "far/1/2/3/4/5/6/7/8/9/10/11";
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(far, 0755).has_value());

  // The name doubles as the saved model, so the value read back tells which case wrote the file.
  struct Case {
    const char* name;
    std::string root;
    std::string want_file;
  };
  const Case cases[] = {
      {"inside a repository: its root", dir / "repo/sub/deep", dir / "repo/.vorlan.toml"},
      {"a file as root starts at its folder", dir / "repo/sub/deep/main.go",
       dir / "repo/.vorlan.toml"},
      {"inside a linked worktree: the worktree's root", dir / "wt/pkg", dir / "wt/.vorlan.toml"},
      {"below a flagged file: that file", dir / "top/x/y", dir / "top/vorlan.toml"},
      {"no repository within 11 folders: the start folder", far, far + "/.vorlan.toml"},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = WithModel(c.root, c.name);
    ASSERT_TRUE(Save(&cfg).has_value());
    EXPECT_EQ(cfg.File, c.want_file);
    // The root moves to the folder of the chosen file, even when the case started deeper or at a
    // file.
    EXPECT_EQ(cfg.Root, base::PathDir(c.want_file));
    EXPECT_EQ(ModeOf(c.want_file), 0644u);
    files.push_back(c.want_file);
  }
  auto read = ReadWithTomllib(files);
  // Two cases write the same file; the later one wins.
  EXPECT_EQ(read[dir / "repo/.vorlan.toml"],
            base::Json({{"agent", {{"model", "a file as root starts at its folder"}}}}));
  EXPECT_EQ(read[dir / "wt/.vorlan.toml"],
            base::Json({{"agent", {{"model", "inside a linked worktree: the worktree's root"}}}}));
  // The old file's is_topmost_config is gone: Save writes the Properties it is given and does not
  // merge them with what the file held.
  EXPECT_EQ(read[dir / "top/vorlan.toml"],
            base::Json({{"agent", {{"model", "below a flagged file: that file"}}}}));
  EXPECT_EQ(
      read[far + "/.vorlan.toml"],
      base::Json({{"agent", {{"model", "no repository within 11 folders: the start folder"}}}}));
  // Counting the start folder, the search covers 11 folders: from .../11 it ends at 1, and far
  // would be the twelfth. One folder higher, far is the eleventh and is found.
  EXPECT_EQ(FindGitRoot(far), "");
  EXPECT_EQ(FindGitRoot(dir / "far/1/2/3/4/5/6/7/8/9/10"), dir / "far");
}

TEST(Save, LoadAndSaveKeepScopesAndMode) {
  TempDir dir;
  const std::string file = dir / ".vorlan.toml";
  PutFile(file, R"(is_topmost_config = true
[agent]
model = "base"
["/src/api".agent]
model = "api"
["/src/api".lsp.gopls]
command = "gopls"
["/docs"]
)");
  ::chmod(file.c_str(), 0600);
  // Neither x.go nor its folders exist on disk; the path serves to select the scope.
  auto cfg = LoadTopmost(dir / "src/api/x.go");
  ASSERT_TRUE(cfg.has_value() && cfg->has_value());
  // The resolve merged the scope in for its target; save the file's own
  // content, as the settings pages do after a plain load.
  Config plain{dir.Str(), file, nullptr};
  // Load has to fill the null Properties, which the next line dereferences.
  ASSERT_TRUE(Load(plain).has_value());
  plain.Properties->Options.AutoLSP = true;
  ASSERT_TRUE(Save(&plain).has_value());
  EXPECT_EQ(ModeOf(file), 0600u);

  auto read = ReadWithTomllib({file});
  // The whole document is compared, so the scope's "api" must not leak into the base model and the
  // empty "/docs" table must survive.
  EXPECT_EQ(read[file], base::Json::parse(R"({
    "is_topmost_config": true,
    "agent": {"model": "base"},
    "options": {"auto_lsp": true},
    "/docs": {},
    "/src/api": {"agent": {"model": "api"}, "lsp": {"gopls": {"command": "gopls"}}}
  })"));
  auto again = LoadTopmost(dir / "src/api/x.go");
  ASSERT_TRUE(again.has_value() && again->has_value());
  // This load resolves for x.go again, so the scope's model wins over "base". Scoped still holds
  // both tables, the empty one included.
  EXPECT_EQ((*again)->Properties->Agent.Model, "api");
  EXPECT_EQ((*again)->Properties->LSP.count("gopls"), 1u);
  EXPECT_EQ((*again)->Properties->Scoped.size(), 2u);
}

TEST(Save, NullConfigIsNothingAndEmptyPropertiesWriteAnEmptyFile) {
  EXPECT_TRUE(Save(nullptr).has_value());
  TempDir dir;
  Config cfg{dir / "new/folder", dir / "new/folder/vorlan.toml", nullptr};
  ASSERT_TRUE(Save(&cfg).has_value());
  // ReadDisk returns an error text in angle brackets for an unreadable file, so the empty string
  // proves that the file and its folders were created.
  EXPECT_EQ(ReadDisk(dir / "new/folder/vorlan.toml"), "");
  ASSERT_TRUE(cfg.Properties);
  Config no_root{"", dir / "x/.vorlan.toml", nullptr};
  ASSERT_TRUE(Save(&no_root).has_value());
  EXPECT_EQ(no_root.Root, dir / "x");
}

TEST(Save, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string file = dir / ".vorlan.toml";
  const std::string old = "is_topmost_config = true\n[agent]\nmodel = \"old\"\n";
  PutFile(file, old);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The size limit is set in a child because an unprivileged process cannot raise a lowered hard
  // limit again. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing
  // the process. The child leaves through _exit, which skips the destructors and exit handlers it
  // inherited from the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // A model of 4096 characters cannot fit into the 64 bytes allowed.
    Config cfg = WithModel(dir.Str(), std::string(4096, 'x'));
    cfg.File = file;
    auto r = Save(&cfg);
    ::_exit(r.has_value() ? 0 : (r.error().Errno() == EFBIG ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must fail with EFBIG";
  EXPECT_EQ(ReadDisk(file), old);
  auto entries = base::NewOsFs()->ReadDir(dir.Str());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

TEST(Save, ASymlinkedFileKeepsItsLink) {
  TempDir dir;
  PutFile(dir / "real/vorlan.toml", "");
  ASSERT_EQ(::symlink((dir / "real/vorlan.toml").c_str(), (dir / ".vorlan.toml").c_str()), 0);
  Config cfg = WithModel(dir.Str(), "linked");
  cfg.File = dir / ".vorlan.toml";
  ASSERT_TRUE(Save(&cfg).has_value());
  struct stat st;
  // stat would follow the link and hide the loss of it; a rename over this path, for example,
  // would leave a regular file here.
  ASSERT_EQ(::lstat((dir / ".vorlan.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadDisk(dir / "real/vorlan.toml"), "[agent]\nmodel = \"linked\"\n");
}

}  // namespace
}  // namespace vorlan::repoconfig
