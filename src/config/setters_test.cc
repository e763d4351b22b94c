/*
 * Drives Config's setters and checks the outcome in memory and, where a save is involved, on disk.
 * The setter tests mostly start from Loaded, which writes an optional file, loads it and reads
 * later saves back through python3 rather than the project's own parser. The project and Orvik
 * tests use a bare Config and look only at Properties and return values. The credential tests lay
 * out auth.json and the environment before Load, because that is when both are read. TempHome
 * restores the environment afterwards, so the tests do not affect one another.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_fixture.h"

namespace vorlan::config {
namespace {

using testfixture::PutFile;
using testfixture::TempHome;

// A Config on a file in a temporary home, loaded.
struct Loaded {
  // Declared before cfg, so HOME already points at the temporary folder when NewConfig runs and
  // the folder outlives the Config.
  TempHome home;
  std::shared_ptr<Config> cfg;
  explicit Loaded(std::string_view toml = "") {
    // With no text no file is written, so Load must also succeed when config.toml is missing.
    if (!toml.empty()) PutFile(home.ConfigFile(), toml);
    cfg = NewConfig();
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(cfg->Load());
  }
  // Parses the file again on each call, so it shows what the last save wrote and not what cfg
  // holds.
  base::Json Saved() const { return testfixture::PythonToml(home.ConfigFile()); }
};

TEST(ConfigSetters, StoreNormalizedValuesAndSave) {
  Loaded l;
  Config& c = *l.cfg;
  ASSERT_TRUE(c.SetRunnerBackgroundColor("purple"));
  // A blank background theme is replaced by "spinner", and that value is written, as checked
  // below.
  ASSERT_TRUE(c.SetRunnerBackgroundTheme("  "));
  ASSERT_TRUE(c.SetTheme("  "));
  ASSERT_TRUE(c.SetMode(" PLAN "));
  ASSERT_TRUE(c.SetOverviewGraphMode(" RESOURCES "));
  ASSERT_TRUE(c.SetAgentCommitsEnabled(false));
  ASSERT_TRUE(c.SetGhostTextEnabled(false));
  ASSERT_TRUE(c.SetNativeToolSearchEnabled(true));
  ASSERT_TRUE(c.SetLatexFormatting(true));
  ASSERT_TRUE(c.SetOnTheGoEnabled(true));
  ASSERT_TRUE(c.RecordAutomaticHomebrewUpgrade(" 1.0.0 "));

  // A value normalised to what the file already meant is not written.
  auto saved = l.Saved()["config"];
  // Purple was accepted but is absent from the file, so it is what a missing key already means.
  // The blank theme works the same way: it becomes "dark" in memory and adds no key.
  EXPECT_FALSE(saved.contains("runner_background_color"));
  EXPECT_EQ(saved["runner_background_theme"], "spinner");
  EXPECT_FALSE(saved.contains("theme"));
  EXPECT_EQ(c.Theme(), "dark");
  EXPECT_EQ(saved["mode"], "plan");
  EXPECT_EQ(saved["overview_graph_mode"], "resources");
  EXPECT_EQ(saved["agent_commits"], false);
  // No call above names checkpointing, yet the saved file must hold it as false.
  EXPECT_EQ(saved["checkpointing"], false);
  EXPECT_EQ(saved["ghost_text_enabled"], false);
  EXPECT_EQ(saved["native_tool_search"], true);
  EXPECT_EQ(saved["latex_formatting"], true);
  EXPECT_EQ(saved["on_the_go_enabled"], true);
  EXPECT_EQ(saved["homebrew_upgraded_from"], "1.0.0");
  // A field that no setter touched stays out of the file.
  EXPECT_FALSE(saved.contains("duplicate_tool"));

  // "chart" is accepted as input but stored as "tokens".
  ASSERT_TRUE(c.SetOverviewGraphMode("chart"));
  EXPECT_EQ(l.Saved()["config"]["overview_graph_mode"], "tokens");
}

TEST(ConfigSetters, ReturnTheSaveErrorAndKeepTheChange) {
  TempHome home;
  PutFile(home / "blocker", "a file where a folder should be");
  // The parent of the config path is a regular file, so the folder cannot be created and the save
  // has to fail.
  Config c(home / "blocker/config.toml");
  auto r = c.SetAutoAccept(true);
  ASSERT_FALSE(r);
  // A failed save does not roll back: the new value stays in effect in memory.
  EXPECT_TRUE(c.Properties->Config.AutoAccept);
}

TEST(ConfigSetters, UpgradeNotice) {
  Loaded l("[config]\nhomebrew_upgraded_from = \" 1.0.0 \"\n");
  Config& c = *l.cfg;
  // None of these consume the notice: "1.0.0" equals the stored " 1.0.0 " once trimmed, and the
  // other two are blank. The stored text keeps its spaces.
  for (std::string_view current : {"1.0.0", "  ", ""}) {
    auto [version, err] = c.ConsumeAutomaticHomebrewUpgradeNotice(current);
    EXPECT_EQ(version, "") << current;
    // The second element is a result that tests true on success, so a true err means no error.
    EXPECT_TRUE(err);
    EXPECT_EQ(c.Properties->Config.HomebrewUpgradedFrom, " 1.0.0 ");
  }
  auto [version, err] = c.ConsumeAutomaticHomebrewUpgradeNotice(" 1.1.0 ");
  EXPECT_EQ(version, "1.0.0");
  EXPECT_TRUE(err);
  // Consuming the notice saves an empty string and keeps the key, so the next call has nothing
  // left to report.
  EXPECT_EQ(l.Saved()["config"]["homebrew_upgraded_from"], "");
  EXPECT_EQ(c.ConsumeAutomaticHomebrewUpgradeNotice("1.2.0").first, "");
}

TEST(ConfigProjects, PathsAreCleanedAndBlankRecordsRemoved) {
  Config c;
  // "/p/./x/" is stored under "/p/x", and the lookups below clean their paths the same way, so "
  // /p/y/../x" finds it.
  c.SetProject("/p/./x/", " Name ", " id-1 ");
  ASSERT_TRUE(c.Properties->Projects);
  EXPECT_EQ(c.Properties->Projects->count("/p/x"), 1u);
  EXPECT_EQ(c.GetProject(" /p/y/../x"), (std::pair{ProjectConfig{"Name", "id-1"}, true}));
  EXPECT_EQ(c.GetProjectID("/p//x"), "id-1");

  // Changes the id alone; the name set earlier must survive.
  c.SetProjectID("/p/x", " id-2 ");
  EXPECT_EQ(c.GetProject("/p/x").first, (ProjectConfig{"Name", "id-2"}));

  // Fields that are blank after trimming do not count as a record.
  (*c.Properties->Projects)["/blank"] = ProjectConfig{"  ", " "};
  EXPECT_FALSE(c.GetProject("/blank").second);

  // A blank path is ignored, so the count stays at two: "/p/x" and "/blank".
  c.SetProject("  ", "n", "i");
  EXPECT_EQ(c.Properties->Projects->size(), 2u);
  // Setting both fields blank removes the record.
  c.SetProject("/p/x/", " ", "");
  EXPECT_EQ(c.Properties->Projects->count("/p/x"), 0u);
  EXPECT_FALSE(c.GetProject("/p/x").second);

  Config fresh;
  // An ignored call must not create the map either.
  fresh.SetProject("", "n", "i");
  EXPECT_FALSE(fresh.Properties->Projects.has_value());
}

TEST(ConfigOrvik, DefaultsForServers) {
  Config c;
  // The map is present but empty, which must be filled just like a missing one.
  c.Properties->Orvik.InactivityMinutes.emplace();
  EXPECT_TRUE(c.EnsureOrvikDefaultsForServers({"Slack", "repo"}));
  EXPECT_EQ(*c.Properties->Orvik.InactivityMinutes,
            (std::map<std::string, int64_t>{{"repo", 15}, {"slack", 0}}));
  // The second call finds every entry in place and reports no change.
  EXPECT_FALSE(c.EnsureOrvikDefaultsForServers({"Slack", "repo"}));

  Config missing;
  EXPECT_TRUE(missing.EnsureOrvikDefaultsForServers({}));
  EXPECT_EQ(*missing.Properties->Orvik.InactivityMinutes,
            (std::map<std::string, int64_t>{{"repo", 15}}));

  Config custom;
  // The user's 3 for repo must not be reset to 15; only the entry for GitHub is added.
  custom.Properties->Orvik.InactivityMinutes = std::map<std::string, int64_t>{{"repo", 3}};
  EXPECT_TRUE(custom.EnsureOrvikDefaultsForServers({"GitHub"}));
  EXPECT_EQ(custom.Properties->Orvik.InactivityMinutes->at("repo"), 3);

  Config empty;
  empty.EnsureOrvikDefaults();
  EXPECT_EQ(*empty.Properties->Orvik.InactivityMinutes,
            (std::map<std::string, int64_t>{
                {"repo", 15}, {"slack", 0}, {"github", 0}, {"linear", 0}, {"gmail", 0}}));
  // The map now holds repo and github, and the full default set is not added to a map that already
  // has entries.
  custom.EnsureOrvikDefaults();
  EXPECT_EQ(custom.Properties->Orvik.InactivityMinutes->size(), 2u);
}

TEST(ConfigCredentials, FileThenEnvironment) {
  struct Case {
    const char* name;
    const char* auth_json;  // null: no file
    std::vector<std::pair<const char*, const char*>> env;
    AuthConfig want;  // the five credential fields
    std::string key;  // InferenceAPIKey
  };
  // Each expected AuthConfig lists user id, token, team id, team name and team slug. In the
  // wrong-type case the bad user_id discards the valid token too, so the file counts as a whole or
  // not at all.
  const Case cases[] = {
      {"file values kept as written",
       R"({"token": "  spaced token  ", "user_id": "u", "team_id": "t", "team_name": " Team ",
           "team_slug": " slug ", "refresh_token": "r"})",
       {},
       {"u", "  spaced token  ", "t", " Team ", " slug "},
       "spaced token"},
      {"environment replaces, trimmed",
       R"({"token": "  spaced token  ", "user_id": "u"})",
       {{"VORLAN_AUTH_TOKEN", "  env-token "}, {"VORLAN_AUTH_TEAM_SLUG", " s "}},
       {"u", "env-token", "", "", "s"},
       "env-token"},
      {"blank values are skipped",
       R"({"token": "   ", "user_id": ""})",
       {{"VORLAN_AUTH_USER_ID", "   "}},
       {},
       ""},
      {"malformed file",
       "{not json",
       {{"VORLAN_AUTH_TEAM_ID", "team"}},
       {"", "", "team", "", ""},
       ""},
      {"wrong type", R"({"token": "t", "user_id": 5})", {}, {}, ""},
      {"not an object", R"(["t"])", {}, {}, ""},
      {"no file", nullptr, {{"VORLAN_AUTH_TEAM_NAME", "n"}}, {"", "", "", "n", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TempHome per case clears the variables set by the previous one.
    TempHome home;
    PutFile(home.ConfigFile(), "[auth]\ntoken = \"from-config\"\nteam_id = \"config-team\"\n");
    if (c.auth_json) PutFile(home.AuthFile(), c.auth_json);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto cfg = NewConfig();
    ASSERT_TRUE(cfg->Load());
    AuthConfig got = cfg->Properties->Auth;
    // Cleared so that the comparison covers only the five credential fields.
    got.OpenAI = {};
    got.Copilot = {};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cfg->InferenceAPIKey(), c.key);
    // A save writes its change and none of the credentials in memory; the
    // file's own [auth] lines, never read, stay as they were.
    ASSERT_TRUE(cfg->SetAutoAccept(true));
    EXPECT_EQ(testfixture::ReadDisk(home.ConfigFile()),
              "[auth]\ntoken = \"from-config\"\nteam_id = \"config-team\"\n\n[config]\nauto_accept = true\n");
  }
}

TEST(ConfigCredentials, ReloadClearsEarlierCredentials) {
  TempHome home;
  PutFile(home.AuthFile(), R"({"token": "first", "team_slug": "s"})");
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  EXPECT_EQ(cfg->AuthTeamSlug(), "s");
  // The second file has no team_slug, so the "s" from the first load must not remain.
  PutFile(home.AuthFile(), R"({"token": "second"})");
  ASSERT_TRUE(cfg->Load());
  EXPECT_EQ(cfg->InferenceAPIKey(), "second");
  EXPECT_EQ(cfg->AuthTeamSlug(), "");
}

}  // namespace
}  // namespace vorlan::config
