/*
 * Checks the root search on real folders and files below a temporary folder, and the cache through
 * the state file it leaves there. The fixture points HOME into that folder and empties the
 * process-wide stores before and after each test, so no test is answered from another's cache.
 * Cache hits are proved by the read counter standing still between two calls. The last test runs
 * the installed `go`.
 */
#include "lsp/roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "projectstate/projectstate.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x\n";
}

class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    internal::ResetMarkerCacheStores();
  }
  vorlan::testing::TempDir tmp_{"roots"};
  // Declared after tmp_, because members are initialised in order of declaration and the path
  // comes from tmp_.
  const fs::path dir_ = tmp_.Path();
  std::string old_home_;
};

TEST_F(RootsTest, MarkerSearchesFindTheRightFolder) {
  // An empty want stands for t itself. The parents search climbs on past t up to "/", so a marker
  // has to be a name that no folder above holds.
  struct Case {
    std::string name;
    std::vector<std::string> files;  // below dir_/t
    std::string start;               // below dir_/t
    std::vector<std::string> markers;
    std::string want;  // below dir_/t
  } cases[] = {
      {"the parents search runs first",
       {"package.json", "ws/sub/package.json"},
       "ws",
       {"package.json"},
       ""},
      {"the shallowest folder below",
       {"ws/a/pyproject.toml", "ws/b/c/pyproject.toml"},
       "ws",
       {"pyproject.toml"},
       "ws/a"},
      {"equal depth: the first in name order",
       {"ws/b/setup.py", "ws/a/pyproject.toml"},
       "ws",
       {"setup.py", "pyproject.toml"},
       "ws/a"},
      {"skipped folders",
       {"ws/node_modules/x/pyproject.toml", "ws/vendor/pyproject.toml", "ws/.git/pyproject.toml"},
       "ws",
       {"pyproject.toml"},
       "ws"},
      {"six levels down is found",
       {"ws/1/2/3/4/5/pyproject.toml"},
       "ws",
       {"pyproject.toml"},
       "ws/1/2/3/4/5"},
      {"seven levels down is not",
       {"ws/1/2/3/4/5/6/pyproject.toml"},
       "ws",
       {"pyproject.toml"},
       "ws"},
      {"a glob marker", {"ws/pkg/demo.cabal"}, "ws", {"*.cabal"}, "ws/pkg"},
      {"a glob with a folder is based at the folder tested",
       {"ws/deep/conf/x.cfg"},
       "ws",
       {"deep/conf/*.cfg"},
       "ws"},
      {"an invalid glob matches nothing", {"ws/a/[x"}, "ws", {"[x"}, "ws"},
      {"a parent glob with **",
       {"ws/tree/a/b/m.marker"},
       "ws/tree/a",
       {"**/m.marker"},
       "ws/tree/a"},
  };
  // ResolveMarkerRoot does no caching, so each case may rebuild the same t. In the equal-depth
  // case setup.py is the first marker listed, yet ws/a wins, because folders are visited in name
  // order. In the depth cases the file counts as a level: the five folders 1/2/3/4/5 and
  // pyproject.toml make six.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path t = dir_ / "t";
    fs::remove_all(t);
    for (const auto& f : c.files) Touch(t / f);
    // t / "" would end in a slash, which the answer does not have.
    const std::string want = c.want.empty() ? t.string() : (t / c.want).string();
    EXPECT_EQ(ResolveMarkerRoot((t / c.start).string(), c.markers, 6), want);
  }
}

TEST_F(RootsTest, MarkerHelpers) {
  EXPECT_EQ(FilterRootMarkers({" go.mod ", "", ".git", "  ", "Cargo.toml"}),
            (std::vector<std::string>{"go.mod", "Cargo.toml"}));
  EXPECT_TRUE(IsSimpleMarker(" go.mod "));
  EXPECT_FALSE(IsSimpleMarker("a/b"));
  EXPECT_FALSE(IsSimpleMarker("*.cabal"));
  EXPECT_FALSE(IsSimpleMarker(" "));
  auto m = BuildMarkerMatchers({"./x/y.toml", "*.cabal", "go.mod"});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].pattern, "x/y.toml");
  EXPECT_FALSE(m[0].baseOnly);
  EXPECT_TRUE(m[1].baseOnly && !m[1].isLiteral);
  EXPECT_TRUE(m[2].baseOnly && m[2].isLiteral);
  // ** may stand for no element, and in the next line for two; * stands for exactly one.
  EXPECT_TRUE(GlobMatch("a/**/b.txt", "a/b.txt"));
  EXPECT_TRUE(GlobMatch("a/**/b.txt", "a/x/y/b.txt"));
  EXPECT_FALSE(GlobMatch("a/*/b.txt", "a/x/y/b.txt"));
  EXPECT_TRUE(GlobMatch(".graphqlrc*", ".graphqlrc.yml"));
  EXPECT_TRUE(ShouldSkipMarkerPath("a/node_modules/b"));
  EXPECT_FALSE(ShouldSkipMarkerPath("a/node_modulesx/b"));
  EXPECT_EQ(MarkerDepth("/w", "/w"), 0);
  EXPECT_EQ(MarkerDepth("/w", "/w/a/b"), 2);
  EXPECT_EQ(MarkerDepth("/w", "/elsewhere"), 0);
  EXPECT_TRUE(IsGoLSP(" GoPls ", ""));
  EXPECT_TRUE(IsGoLSP("golang", ""));
  EXPECT_TRUE(IsGoLSP("mine", "/opt/bin/gopls"));
  EXPECT_FALSE(IsGoLSP("pyright", "pyright-langserver"));
}

TEST_F(RootsTest, AnswersAreCachedInTheProjectState) {
  const fs::path ws = dir_ / "ws";
  Touch(ws / "a" / "pyproject.toml");
  Config py;
  py.Command = "pyright-langserver";
  // The .git entry is there to be dropped: the key and MarkersKey below hold only pyproject.toml.
  py.RootMarkers = {"pyproject.toml", ".git"};
  EXPECT_EQ(ResolveRootForConfig(ws.string(), "pyright", py), (ws / "a").string());

  auto state = projectstate::Load(ws.string());
  ASSERT_TRUE(state) << state.error().Message();
  // Spelled out by hand, so that a change to the key's parts or their order fails here; entries
  // already saved under the old form would no longer be found.
  const std::string key =
      std::string(".") + '\x1f' + "pyproject.toml" + '\x1f' + "resolve" + '\x1f' + "6";
  ASSERT_EQ(state->LSPMarkerCache.count(key), 1u);
  const auto& entry = state->LSPMarkerCache.at(key);
  EXPECT_EQ(entry.StartRoot, ".");
  EXPECT_EQ(entry.MarkersKey, "pyproject.toml");
  EXPECT_EQ(entry.ResolvedRoot, (ws / "a").string());
  EXPECT_EQ(entry.MaxDepth, 6);
  EXPECT_TRUE(entry.UpdatedAt.has_value());

  // The same process, then a fresh one that reads state.json: no walk.
  const uint64_t before = internal::MarkerSearchReads();
  EXPECT_EQ(ResolveRootForConfig(ws.string(), "pyright", py), (ws / "a").string());
  // Without its store the next call has to load state.json again, and that load does not move the
  // read counter.
  internal::ResetMarkerCacheStores();
  EXPECT_EQ(ResolveRootForConfig(ws.string(), "pyright", py), (ws / "a").string());
  EXPECT_EQ(internal::MarkerSearchReads(), before);

  // Nothing found is cached as the start folder.
  Config rust;
  rust.RootMarkers = {"Cargo.toml"};
  // Neither search finds Cargo.toml, so the workspace root is the answer and is stored like a
  // found one, which makes two entries with the one above.
  EXPECT_EQ(ResolveRootForConfig(ws.string(), "rust", rust), ws.string());
  state = projectstate::Load(ws.string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LSPMarkerCache.size(), 2u);

  // A task worktree shares its repository's store under a key of its own.
  const std::string tree = (ws / ".vorlan" / "worktrees" / "t1").string();
  // The worktree's state root is ws, so its start is written relative to ws; the start of ws
  // itself is ".", and so the keys differ.
  EXPECT_EQ(MarkerCacheStartRoot(tree), ".vorlan/worktrees/t1");
  EXPECT_NE(MarkerCacheKey(tree, {"Cargo.toml"}, "resolve", 6),
            MarkerCacheKey(ws.string(), {"Cargo.toml"}, "resolve", 6));
  EXPECT_EQ(MarkerCacheStartRoot("/elsewhere/x"), ".");
}

TEST_F(RootsTest, GitOnlyServersGetTheWorkspaceRootAndWriteNothing) {
  const fs::path ws = dir_ / "ws";
  Touch(ws / "sub" / "x.sh");
  Config bash;
  bash.RootMarkers = {".git"};
  // FilterRootMarkers leaves no marker, so the call returns before it reaches the cache, and no
  // state file may appear.
  EXPECT_EQ(ResolveRootForConfig(ws.string(), "bashls", bash), ws.string());
  EXPECT_FALSE(fs::exists(projectstate::StatePath(ws.string())));
}

TEST_F(RootsTest, ParentsSearchesAreCachedWhenFound) {
  const fs::path ws = dir_ / "ws";
  Touch(ws / "pkg" / "package.json");
  Touch(ws / "pkg" / "src" / "a.ts");
  const std::string start = (ws / "pkg" / "src").string();
  EXPECT_EQ(FindMarkerRootInParentsCached(start, {"package.json"}), (ws / "pkg").string());
  const uint64_t before = internal::MarkerSearchReads();
  EXPECT_EQ(FindMarkerRootInParentsCached(start, {"package.json"}), (ws / "pkg").string());
  EXPECT_EQ(internal::MarkerSearchReads(), before);
  EXPECT_EQ(FindMarkerRootInParentsCached(start, {}), "");
  // The odd name is needed because this search climbs all the way to "/" and has to find nothing
  // there either.
  EXPECT_EQ(FindMarkerRootInParentsCached(start, {"vorlan-no-such-marker"}), "");
}

// Real `go`: go.work before go.mod, GOWORK=off and GOMOD=/dev/null ignored.
TEST_F(RootsTest, GoServersTakeTheRootGoReports) {
  const fs::path ws = dir_ / "gows";
  fs::create_directories(ws / "mod" / "pkg");
  std::ofstream(ws / "mod" / "go.mod") << "module example.com/mod\n\ngo 1.19\n";
  EXPECT_EQ(ResolveGoWorkspaceRoot((ws / "mod" / "pkg").string()), (ws / "mod").string());
  EXPECT_EQ(GoEnvPath((ws / "mod").string(), "GOMOD"), (ws / "mod" / "go.mod").string());

  std::ofstream(ws / "go.work") << "go 1.19\n\nuse ./mod\n";
  EXPECT_EQ(ResolveGoWorkspaceRoot((ws / "mod" / "pkg").string()), ws.string());
  ::setenv("GOWORK", "off", 1);
  // go answers "off" here, which ResolveGoWorkspaceRoot passes over to ask for GOMOD.
  EXPECT_EQ(ResolveGoWorkspaceRoot((ws / "mod" / "pkg").string()), (ws / "mod").string());
  ::unsetenv("GOWORK");

  // Outside any module go reports GOMOD=/dev/null: the markers decide.
  const fs::path plain = dir_ / "plain";
  // A near miss: the literal marker go.mod does not equal the name go.mod.txt, so the marker
  // search falls back to plain itself.
  Touch(plain / "tools" / "go.mod.txt");
  EXPECT_EQ(ResolveGoWorkspaceRoot(plain.string()), "");
  Config gopls;
  gopls.Command = "gopls";
  gopls.RootMarkers = {"go.work", "go.mod", ".git"};
  EXPECT_EQ(ResolveRootForConfig(plain.string(), "gopls", gopls), plain.string());
  // ws/mod holds a go.mod marker of its own, but go's answer comes before the markers.
  EXPECT_EQ(ResolveRootForConfig((ws / "mod").string(), "gopls", gopls), ws.string());
  EXPECT_EQ(GoEnvPath((dir_ / "missing").string(), "GOMOD"), "");
}

}  // namespace
}  // namespace vorlan::lsp
