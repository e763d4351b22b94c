/*
 * Tests which extra-context files may be read, using one in-memory tree shared by all cases. Each
 * case writes a settings file, resolves it through ResolveWithFS and passes the result to
 * ExtraContextWithFS, so the recorded source folder is tested along with the bound. A refused file
 * shows as empty content with its path still set and no error. Configurations built by hand follow
 * at the end, to cover a missing source and null inputs.
 */
#include <gtest/gtest.h>

#include "repoconfig/repoconfig.h"
#include "repoconfig/test_fixture.h"

namespace vorlan::repoconfig {
namespace {

using testfixture::PutFile;

// The bounds on extra-context files, over an in-memory workspace (the disk
// forms, with links, are covered by the instruction tests of projectstate).
TEST(ExtraContext, ReadOnlyInsideTheSupplyingWorkTreeOrFolder) {
  auto fs = base::NewMemMapFs();
  // The .git entry makes /ws the bound for settings in /ws/pkg. /plain and /t have none, so there
  // the bound is the supplying folder itself.
  ASSERT_TRUE(fs->MkdirAll("/ws/.git", 0755).has_value());
  PutFile(*fs, "/ws/docs/x.md", "ws docs");
  PutFile(*fs, "/secret/k", "key");
  PutFile(*fs, "/plain/x.md", "plain x");
  PutFile(*fs, "/plain/sub/y.md", "plain y");
  PutFile(*fs, "/t/secret.md", "t secret");
  PutFile(*fs, "/t/.vorlan.toml", "is_topmost_config = true\n");
  // The file lies in /t, beside the topmost settings, but the value comes from /t/a. The bound is
  // therefore /t/a and the read is refused.
  PutFile(*fs, "/t/a/vorlan.toml", "[agent]\nextra_context = \"../secret.md\"\n");
  // A worktree-style .git file bounds like a directory.
  PutFile(*fs, "/wt/.git", "gitdir: /ws/.git/worktrees/wt\n");
  PutFile(*fs, "/wt/notes.md", "wt notes");

  struct Case {
    const char* name;
    const char* config_file;
    const char* text;
    const char* resolve;  // path resolved in default mode
    std::string want_content;
    std::string want_path;
  };
  // The refused cases name files that exist and have content, so an empty result can only come
  // from the bound.
  const Case cases[] = {
      {"elsewhere in the work tree", "/ws/pkg/.vorlan.toml",
       "is_topmost_config = true\n[agent]\nextra_context = \"../docs/x.md\"\n", "/ws/pkg",
       "ws docs", "/ws/docs/x.md"},
      {"an absolute path out of the work tree", "/ws/pkg/.vorlan.toml",
       "is_topmost_config = true\n[agent]\nextra_context = \"/secret/k\"\n", "/ws/pkg", "",
       "/secret/k"},
      {"dot-dots out of the work tree", "/ws/pkg/.vorlan.toml",
       "[agent]\nextraContext = \"../../secret/k\"\n", "/ws/pkg", "", "/secret/k"},
      {"outside any work tree: the folder itself", "/plain/sub/.vorlan.toml",
       "[agent]\nextra_context = \"y.md\"\n", "/plain/sub", "plain y", "/plain/sub/y.md"},
      {"outside any work tree: not its parent", "/plain/sub/.vorlan.toml",
       "[agent]\nextra_context = \"../x.md\"\n", "/plain/sub", "", "/plain/x.md"},
      {"a merged value keeps the folder that supplied it", "/t/a/vorlan.toml", nullptr, "/t/a", "",
       "/t/secret.md"},
      {"a .git file marks a work tree", "/wt/sub/.vorlan.toml",
       "[agent]\nextra_context = \"../notes.md\"\n", "/wt/sub", "wt notes", "/wt/notes.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null text means the case uses the files already placed in the tree above.
    if (c.text != nullptr) PutFile(*fs, c.config_file, c.text);
    auto cfg = ResolveWithFS(*fs, c.resolve, "");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(cfg->has_value());
    auto got = ExtraContextWithFS(*fs, &**cfg);
    // Refusal is not an error, so this holds for allowed and refused cases alike.
    EXPECT_FALSE(got.Err.has_value());
    EXPECT_EQ(got.Content, c.want_content);
    EXPECT_EQ(got.Path, c.want_path);
    if (c.text != nullptr) {
      // Removed so that one case's settings cannot affect the next one resolved in the same
      // folder.
      ASSERT_TRUE(fs->Remove(c.config_file).has_value());
    }
  }

  // A hand-built configuration is bounded by its Root.
  auto props = std::make_shared<Properties>();
  props->Agent.ExtraContext = "/plain/x.md";
  // No source folder is recorded here, so Root takes its place: /plain contains the file, while
  // /plain/sub, set below, does not.
  Config built{"/plain", "", props};
  EXPECT_EQ(ExtraContextWithFS(*fs, &built).Content, "plain x");
  built.Root = "/plain/sub";
  EXPECT_EQ(ExtraContextWithFS(*fs, &built).Content, "");
  // A null configuration, and one without properties, give an empty result instead of a crash.
  EXPECT_EQ(ExtraContextWithFS(*fs, nullptr).Path, "");
  Config no_props{"/plain", "", nullptr};
  EXPECT_EQ(ExtraContextWithFS(*fs, &no_props).Path, "");
}

}  // namespace
}  // namespace vorlan::repoconfig
