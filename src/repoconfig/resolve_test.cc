/*
 * Checks the resolve modes, the merge and scope rules, extra-context reads and load failures. One
 * tree of small configuration files and one table of expected results run twice, on a temporary
 * folder and in memory, so the plain and the WithFS forms must agree. The remaining tests build
 * small trees by hand to show which broken or unreadable files end a walk and which are not
 * reached.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/vfs_testing.h"
#include "agentfs/agentfs.h"
#include "repoconfig/repoconfig.h"
#include "repoconfig/test_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::repoconfig {
namespace {

using testfixture::PutFile;
using vorlan::testing::TempDir;

// The tree every resolve case below runs over, relative to its root R.
const std::pair<const char*, const char*> kTree[] = {
    {".vorlan.toml", R"(is_topmost_config = true
[agent]
model = "top-model"
extra_context = "notes.md"
[project]
name = "top-project"
[options]
auto_lsp = false
lsp_idle_timeout = "5m"
[[hooks.on_save]]
command = "one"
[[hooks.on_save]]
command = "two"
[[hooks.on_save]]
command = "three"
[lsp.gopls]
command = "gopls"
)"},
    {"notes.md", "top notes"},
    {"a/vorlan.toml", R"(unknown_key = "ignored"
[agent]
model = "a-model"
extra_context = "notes.md"
[project]
name = "a-project"
[options]
lsp_idle_timeout = "  "
[[hooks.on_save]]
command = "a-hook"
[lsp.clangd]
command = "clangd"
["/src".agent]
model = "src-model"
[" /src/api/ ".agent]
model = "api-model"
[" /src/api/ ".options]
auto_lsp = true
)"},
    {"a/notes.md", "a notes"},
    {"a/b/.keep", ""},
    {"t/.vorlan.toml", "is_topmost_config = true\n[agent]\nmodel = \"t-model\"\n"},
    {"both/.vorlan.toml", "[agent]\nmodel = \"dot\"\n"},
    {"both/vorlan.toml", "is_topmost_config = true\n[agent]\nmodel = \"plain\"\n"},
    {"both2/.vorlan.toml", "is_topmost_config = true\n[agent]\nmodel = \"dot2\"\n"},
    {"both2/vorlan.toml", "is_topmost_config = true\n[agent]\nmodel = \"plain2\"\n"},
    {"dirname/vorlan.toml/.keep", ""},
    {"m/vorlan.toml", "[agent]\nextraContext = \"missing.md\"\n"},
};

// root, file and extra_path are relative to R, and an empty extra_path means that no file is
// named. auto_lsp is optional so that unset and false are told apart.
struct Want {
  std::string root, file, model;
  std::vector<std::string> hooks;
  std::string extra_path, extra_content;
  std::optional<bool> auto_lsp;
  std::string idle_timeout;
  std::vector<std::string> lsp;
};

struct Case {
  const char* name;
  const char* path;  // relative to R
  const char* mode;
  std::optional<Want> want;  // nullopt: no configuration
};

// The root file's hooks, expected wherever it is the base and the nearer file has no hooks of its
// own.
const std::vector<std::string> kTopHooks = {"one", "two", "three"};

std::vector<Case> Cases() {
  // Model, hooks and notes come from a/vorlan.toml. Its timeout is blank and its auto_lsp unset,
  // so "5m" and false come from the root file, and the servers of both are kept.
  Want merged{"",        ".vorlan.toml", "a-model", {"a-hook"},         "a/notes.md",
              "a notes", false,          "5m",      {"clangd", "gopls"}};
  Want top{"",          ".vorlan.toml", "top-model", kTopHooks, "notes.md",
           "top notes", false,          "5m",        {"gopls"}};
  // The table name " /src/api/ " has to be normalised to "/src/api" for this to match. Only the
  // longest scope is merged, so nothing of "/src" shows.
  Want api = merged;
  api.model = "api-model";
  api.auto_lsp = true;
  Want src = merged;
  src.model = "src-model";
  // t is flagged too, but the walk goes on to the root file, which becomes the base. The file in t
  // is still the nearest and sets only the model, so the rest is the root's.
  Want nested{"",          ".vorlan.toml", "t-model", kTopHooks, "notes.md",
              "top notes", false,          "5m",      {"gopls"}};
  // Topmost mode stops in t, so none of the root file's hooks, servers or options may show.
  Want nested_top{"t", "t/.vorlan.toml", "t-model", {}, "", "", std::nullopt, "", {}};
  // The unflagged .vorlan.toml is the nearest file. The flagged vorlan.toml beside it is replaced
  // as topmost by the root file, so its "plain" model is not seen.
  Want dot{"", ".vorlan.toml", "dot", kTopHooks, "notes.md", "top notes", false, "5m", {"gopls"}};
  // extra_context is unset, so the older key names the file. The path is expected although nothing
  // exists there, with empty content and no error.
  Want missing{"m", "m/vorlan.toml", "", {}, "m/missing.md", "", std::nullopt, "", {}};
  return {
      {"default mode merges the nearest file over the topmost", "a/b", "", merged},
      {"nearest is the default for unknown modes", "a/b", "whatever", merged},
      {"topmost mode reads the flagged file alone", "a/b", "topmost", top},
      {"nearest_override reads the nearest file alone", "a/b", "nearest_override",
       Want{"a",
            "a/vorlan.toml",
            "a-model",
            {"a-hook"},
            "a/notes.md",
            "a notes",
            std::nullopt,
            "  ",
            {"clangd"}}},
      {"a missing target starts at its folder", "a/b/no/such/file.go", "", merged},
      {"longest scope wins", "a/src/api/x.go", "", api},
      {"shorter scope for a sibling", "a/src/lib/y.go", "", src},
      {"scope is matched by whole components", "a/srcx/z", "", merged},
      {"the root itself takes no scope", "a", "", merged},
      {"scoped nearest_override", "a/src/api", "nearest_override",
       Want{"a",
            "a/vorlan.toml",
            "api-model",
            {"a-hook"},
            "a/notes.md",
            "a notes",
            true,
            "  ",
            {"clangd"}}},
      {"outermost topmost wins in default mode", "t/x", "", nested},
      {"topmost mode stops at the nearest flagged file", "t/x", "topmost", nested_top},
      {".vorlan.toml is the nearest of two names", "both", "", dot},
      {"nearest_override takes .vorlan.toml", "both", "nearest_override",
       Want{"both", "both/.vorlan.toml", "dot", {}, "", "", std::nullopt, "", {}}},
      {"unflagged .vorlan.toml passes topmost to vorlan.toml", "both", "topmost",
       Want{"both", "both/vorlan.toml", "plain", {}, "", "", std::nullopt, "", {}}},
      {"flagged .vorlan.toml is tried first", "both2", "topmost",
       Want{"both2", "both2/.vorlan.toml", "dot2", {}, "", "", std::nullopt, "", {}}},
      {"a directory with a config name does not count", "dirname/x", "nearest_override",
       Want{"",
            ".vorlan.toml",
            "top-model",
            kTopHooks,
            "notes.md",
            "top notes",
            false,
            "5m",
            {"gopls"}}},
      // The merged extraContext is m/missing.md, but extra_context wins when set.
      {"a hookless override keeps the base hooks", "m/x", "",
       Want{"",
            ".vorlan.toml",
            "top-model",
            kTopHooks,
            "notes.md",
            "top notes",
            false,
            "5m",
            {"gopls"}}},
      {"missing extra file reads as empty", "m/x", "nearest_override", missing},
  };
}

std::string At(const std::string& r, const std::string& rel) {
  return rel.empty() ? r : base::PathJoin({r, rel});
}

using ResolveFn = std::function<Result<std::optional<Config>>(std::string_view, std::string_view)>;
using ExtraFn = std::function<ExtraContextFile(const Config*)>;

// Takes the resolver and the reader as functions, so both runs share the same checks. Root, File
// and the extra path are compared as text, so r must be spelled just as the walk will produce it.
void RunTable(const std::string& r, const ResolveFn& resolve, const ExtraFn& extra) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto got = resolve(At(r, c.path), c.mode);
    // A failed ASSERT returns from RunTable only; the calling test carries on after it.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Config& cfg = **got;
    const Want& w = *c.want;
    EXPECT_EQ(cfg.Root, At(r, w.root));
    EXPECT_EQ(cfg.File, At(r, w.file));
    ASSERT_TRUE(cfg.Properties);
    const Properties& p = *cfg.Properties;
    EXPECT_EQ(p.Agent.Model, w.model);
    std::vector<std::string> hooks;
    for (const auto& h : p.Hooks.OnSave) hooks.push_back(h.Command);
    EXPECT_EQ(hooks, w.hooks);
    EXPECT_EQ(p.Options.AutoLSP, w.auto_lsp);
    EXPECT_EQ(p.Options.LSPIdleTimeout, w.idle_timeout);
    std::vector<std::string> lsp;
    // LSP is an ordered map, so the names come out sorted and Want has to list them that way:
    // clangd before gopls.
    for (const auto& [name, s] : p.LSP) lsp.push_back(name);
    EXPECT_EQ(lsp, w.lsp);
    // project always comes from the base
    if (w.file == ".vorlan.toml") {
      // This holds even for a/b, where the nearest file names its own project "a-project".
      EXPECT_EQ(p.Project.Name, "top-project");
    }
    auto ec = extra(&cfg);
    // The message is evaluated only when the check fails, which is when Err holds a value.
    EXPECT_FALSE(ec.Err.has_value()) << ec.Err->Message();
    EXPECT_EQ(ec.Path, w.extra_path.empty() ? "" : At(r, w.extra_path));
    EXPECT_EQ(ec.Content, w.extra_content);
  }
  // An empty path succeeds with no configuration, without looking at any folder.
  auto none = resolve("", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The walk also visits the folders above the temporary one, so the expected results need those to
// hold no configuration that is flagged or broken.
TEST(Resolve, FixtureTableOnDisk) {
  TempDir dir;
  for (const auto& [rel, text] : kTree) PutFile(dir / rel, text);
  RunTable(dir.Str(), Resolve, ExtraContext);
  // t/x does not exist, so the search starts in t, whose flagged file is nearer than the root's.
  auto top = FindTopmostConfigDir(dir / "t/x");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, dir / "t");
}

// A WithFS form that turned to the disk would find no such tree and fail the comparisons.
TEST(Resolve, FixtureTableInMemory) {
  auto fs = base::NewMemMapFs();
  for (const auto& [rel, text] : kTree) PutFile(*fs, base::PathJoin({"/r", rel}), text);
  RunTable(
      "/r", [&](std::string_view p, std::string_view m) { return ResolveWithFS(*fs, p, m); },
      [&](const Config* c) { return ExtraContextWithFS(*fs, c); });
  // The in-memory tree is not on disk: the plain form finds nothing there.
  auto disk = Resolve("/r/a/b", "");
  ASSERT_TRUE(disk.has_value());
  EXPECT_FALSE(disk->has_value());
}

TEST(Resolve, EveryWalkStopsOnABrokenCandidate) {
  // A broken file above a good one: nearest and topmost walks read it as a
  // topmost candidate and fail; nearest_override stops before it.
  auto fs = base::NewMemMapFs();
  // The array is never closed, so the file fails to parse instead of counting as unflagged.
  PutFile(*fs, "/x/vorlan.toml", "is_topmost_config = [");
  PutFile(*fs, "/x/y/.vorlan.toml", "[agent]\nmodel = \"m\"\n");
  for (const char* mode : {"", "topmost"}) {
    // The file in /x/y loads but is unflagged, so both modes go on to /x and fail there.
    auto got = ResolveWithFS(*fs, "/x/y", mode);
    ASSERT_FALSE(got.has_value()) << mode;
    // The caller named only /x/y, so the message has to say which file is broken.
    EXPECT_NE(got.error().Message().find("/x/vorlan.toml"), std::string::npos)
        << got.error().Message();
  }
  auto near = ResolveWithFS(*fs, "/x/y", "nearest_override");
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ((*near)->Properties->Agent.Model, "m");
  // A wrong value type fails the same way.
  PutFile(*fs, "/w/.vorlan.toml", "[agent]\nmodel = 5\n");
  auto typed = ResolveWithFS(*fs, "/w", "");
  ASSERT_FALSE(typed.has_value());
  // The message must give the table and key of the wrong value.
  EXPECT_NE(typed.error().Message().find("agent.model"), std::string::npos)
      << typed.error().Message();
}

// Forwards to an in-memory system, except that opening one path fails with
// an I/O error.
class FailingOpenFs : public base::ForwardingFs {
 public:
  // bad is compared with the path exactly as OpenFile receives it, so it has to be given in the
  // same clean, absolute form.
  FailingOpenFs(base::FileSystemPtr inner, std::string bad) : ForwardingFs(std::move(inner)), bad_(bad) {}
  // Only opening fails. Stat is still forwarded, so the file passes as a candidate and the error
  // arises on reading it.
  Result<std::unique_ptr<base::File>> OpenFile(const std::string& p, int flags,
                                               uint32_t perm) override {
    if (p == bad_) return base::Fail(Error::FromErrno(EIO, "open", p));
    return ForwardingFs::OpenFile(p, flags, perm);
  }

 private:
  std::string bad_;
};

// A file that exists but cannot be read must surface its errno, not pass for a missing
// configuration.
TEST(Resolve, UnreadableFileFailsTheResolve) {
  auto mem = base::NewMemMapFs();
  PutFile(*mem, "/u/vorlan.toml", "is_topmost_config = true\n");
  PutFile(*mem, "/u/v/.vorlan.toml", "[agent]\n");
  FailingOpenFs fs(mem, "/u/vorlan.toml");
  for (const char* mode : {"", "topmost", "nearest_override"}) {
    // The file in /u/v is unflagged, so the first two modes climb to /u and meet the failing open;
    // nearest_override has already returned.
    auto got = ResolveWithFS(fs, "/u/v", mode);
    if (std::string_view(mode) == "nearest_override") {
      EXPECT_TRUE(got.has_value()) << "the nearest file is readable";
      continue;
    }
    ASSERT_FALSE(got.has_value()) << mode;
    EXPECT_EQ(got.error().Errno(), EIO) << got.error().Message();
  }
  // A missing extra-context file is no error, an unreadable one is.
  PutFile(*mem, "/u/v/ctx.md", "text");
  FailingOpenFs ctx_fs(mem, "/u/v/ctx.md");
  auto props = std::make_shared<Properties>();
  // No source folder is set, so the relative name is taken from Root and becomes /u/v/ctx.md.
  props->Agent.ExtraContext = "ctx.md";
  Config cfg{"/u/v", "/u/v/.vorlan.toml", props};
  auto ec = ExtraContextWithFS(ctx_fs, &cfg);
  ASSERT_TRUE(ec.Err.has_value());
  EXPECT_EQ(ec.Err->Errno(), EIO);
  EXPECT_EQ(ec.Path, "/u/v/ctx.md");
  EXPECT_EQ(ec.Content, "");
}

// A missing file counts as success but must not swap the record already held for an empty one.
TEST(Load, MissingFileKeepsPropertiesAndEmptyFileDoesNothing) {
  auto fs = base::NewMemMapFs();
  auto props = std::make_shared<Properties>();
  props->Agent.Model = "kept";
  Config cfg{"/nowhere", "/nowhere/.vorlan.toml", props};
  ASSERT_TRUE(LoadWithFS(*fs, cfg).has_value());
  EXPECT_EQ(cfg.Properties->Agent.Model, "kept");
  // With no File the load returns before touching Properties, so the null pointer stays null.
  Config empty;
  ASSERT_TRUE(LoadWithFS(*fs, empty).has_value());
  EXPECT_FALSE(empty.Properties);
}

}  // namespace
}  // namespace vorlan::repoconfig
