/*
 * Checks where a path's instructions come from, using real temporary folders and, for the
 * extra-context rules, a real git repository. The main table writes a configuration for each case,
 * loads the instructions for one source path and removes the configuration again. The other tests
 * cover the upward search and a configuration that cannot be parsed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "projectstate/projectstate.h"
#include "repoconfig/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::projectstate {
namespace {

using repoconfig::testfixture::MustRun;
using repoconfig::testfixture::PutFile;
using vorlan::testing::ShellQuote;
using vorlan::testing::TempDir;

// extra goes between the quotes unescaped, so it must not contain a quote or a backslash.
std::string Topmost(std::string_view extra) {
  return "is_topmost_config = true\n[agent]\nextra_context = \"" + std::string(extra) + "\"\n";
}

TEST(Instructions, ExtraContextWinsWithinItsWorkTreeElseNearestAgentsMd) {
  TempDir dir;
  const std::string repo = dir / "repo";
  MustRun("git init -q " + ShellQuote(repo));
  PutFile(repo + "/agents.md", "repo agents");
  PutFile(repo + "/docs/ctx.md", "ctx text");
  PutFile(repo + "/docs/blank.md", " \n\t\n");
  PutFile(repo + "/src/.keep", "");
  PutFile(dir / "outside.md", "outside the work tree");
  // One link leads out of the repository and the next stays beside its target, which separates
  // refusing links from refusing where they lead.
  ASSERT_EQ(::symlink("/etc/passwd", (repo + "/docs/passwd.md").c_str()), 0);
  ASSERT_EQ(::symlink("ctx.md", (repo + "/docs/inside-link.md").c_str()), 0);

  struct Case {
    const char* name;
    const char* config_dir;  // under repo; the topmost file goes there
    std::string extra;
    std::string want_content, want_path;
  };
  const Case cases[] = {
      {"the extra-context file wins over agents.md", "", "docs/ctx.md", "ctx text",
       repo + "/docs/ctx.md"},
      {"a missing one falls back", "", "docs/none.md", "repo agents", repo + "/agents.md"},
      {"a blank one falls back", "", "docs/blank.md", "repo agents", repo + "/agents.md"},
      {"/etc/passwd is refused", "", "/etc/passwd", "repo agents", repo + "/agents.md"},
      {"a link out of the repository is refused", "", "docs/passwd.md", "repo agents",
       repo + "/agents.md"},
      {"a link inside the repository is followed", "", "docs/inside-link.md", "ctx text",
       repo + "/docs/inside-link.md"},
      {"a file beside the work tree is refused", "", "../outside.md", "repo agents",
       repo + "/agents.md"},
      {"elsewhere in the same work tree is read", "src", "../docs/ctx.md", "ctx text",
       repo + "/docs/ctx.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg_dir = *c.config_dir ? repo + "/" + c.config_dir : repo;
    std::string cfg_file = cfg_dir + "/.vorlan.toml";
    // Deleted at the end of the loop body, so neither a later case nor the check after the loop
    // meets these settings. A relative extra path is taken from the configuration's folder:
    // "../docs/ctx.md" under src becomes docs/ctx.md in the repository.
    PutFile(cfg_file, Topmost(c.extra));
    // main.go does not exist; the search then starts in src and climbs to the repository's
    // agents.md.
    auto got = LoadNearestAgentsContext(repo + "/src/main.go");
    // The message is evaluated only when the check fails, so an empty Err is not dereferenced.
    EXPECT_FALSE(got.Err.has_value()) << got.Err->Message();
    EXPECT_EQ(got.Content, c.want_content);
    EXPECT_EQ(got.Path, c.want_path);
    ::unlink(cfg_file.c_str());
  }

  // Without a configuration the nearest agents.md counts.
  PutFile(repo + "/src/agents.md", "src agents");
  // The repository's own agents.md is still there, so this shows that the closer file wins.
  auto near = LoadNearestAgentsContext(repo + "/src/main.go");
  EXPECT_EQ(near.Content, "src agents");
  EXPECT_EQ(near.Path, repo + "/src/agents.md");
}

TEST(Instructions, OnlyTheLowerCaseNameCounts) {
  TempDir dir;
  PutFile(dir / "proj/AGENTS.md", "upper");
  PutFile(dir / "proj/agents.md/.keep", "");  // a directory of that name does not count
  // The folder named agents.md is passed over and the climb goes on to the top, so the result also
  // relies on no such file above the temporary folder.
  auto found = FindNearestAgentsPath(dir / "proj");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "");
  auto got = LoadNearestAgentsContext(dir / "proj");
  EXPECT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.Content, "");
  EXPECT_EQ(got.Path, "");
}

TEST(Instructions, BrokenConfigurationIsAnError) {
  TempDir dir;
  // The value is missing, so parsing fails. The agents.md beside it must not be used to cover up
  // that error.
  PutFile(dir / "p/.vorlan.toml", "is_topmost_config = ");
  PutFile(dir / "p/agents.md", "agents");
  auto got = LoadNearestAgentsContext(dir / "p");
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Content, "");
  EXPECT_EQ(got.Path, "");
}

TEST(FindNearestAgentsPath, StartsFromAFilesFolderAndWalksUp) {
  TempDir dir;
  PutFile(dir / "a/agents.md", "x");
  PutFile(dir / "a/b/c/file.txt", "");
  // The third start has a missing parent too: the search begins at a/b/missing, finds nothing
  // there or in a/b, and ends at a.
  for (const std::string& start :
       {dir / "a/b/c/file.txt", dir / "a/b/c", dir / "a/b/missing/x", dir / "a"}) {
    auto found = FindNearestAgentsPath(start);
    ASSERT_TRUE(found.has_value()) << start;
    EXPECT_EQ(*found, dir / "a/agents.md") << start;
  }
}

}  // namespace
}  // namespace vorlan::projectstate
