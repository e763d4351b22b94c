// The settings page in Debian's chromium (testdata/scenarios_page_settings.mjs)
// against the real application and its route table: the account service
// answers the team's model controls and usage; what the page saves is read
// back from config.toml by python3's tomllib and from settings.json and the
// project state as stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "frontend/chromium_fixture_test_support.h"
#include "frontend/frontend.h"
#include "projectstate/projectstate.h"

namespace vorlan::frontend::settingstest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::Quote;
using chromiumtest::Sh;
using chromiumtest::Slurp;
using chromiumtest::Spit;
using vorlan::testing::Reply;

class SettingsChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The scenario runs the app menu's script as the menu does.
    Save("VORLAN_TEST_OPEN_SETTINGS", frontend::kOpenSettingsScript);
    Spit(home_ / ".vorlan/auth.json", R"({"token": "tok-frontend", "user_id": "u1", "team_id": "t1", "team_name": "Team Nine"})");
    // The team turns one model off for everyone, the signed-in user's own
    // policy another; a policy of someone else's counts for nothing here.
    account_.Route("GET", "/teams/t1/controls")
        .Always(Reply::Json(200, base::Json::parse(R"({
          "models": [{"model": "kimi-k2.5", "enabled": false}, {"model": "gpt-5.4", "enabled": true}],
          "userPolicies": [
            {"userId": "someone-else", "modelPolicies": [{"model": "gpt-5.5", "enabled": false}]},
            {"userId": "u1", "modelPolicies": [{"model": "glm-5.1", "enabled": false}]}]})")));
    account_.Route("GET", "/teams/t1/billing/usage")
        .Always(Reply::Json(200, base::Json::parse(R"({
          "tokenBillingEnabled": true, "standardTokens": 1000000, "purchasedTokens": 0,
          "totalAvailableTokens": 1000000, "usedTokens": 123456,
          "billingPeriodStartsAt": "2026-12-01T00:00:00Z", "billingPeriodResetsAt": "2027-01-01T00:00:00Z",
          "canInference": true})")));
  }

  // config.toml as python3's tomllib reads it.
  base::Json TomlAsRead() {
    int status = -1;
    const std::string out = Sh("python3 -c 'import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))' " +
                                   Quote((home_ / ".vorlan/config.toml").string()) + " 2>&1",
                               &status);
    EXPECT_EQ(status, 0) << out;
    return base::Json::parse(out, nullptr, false);
  }
  base::Json StoredSettings() { return base::Json::parse(Slurp(base_ / "data/settings.json"), nullptr, false)["settings"]; }
};

constexpr const char* kOneAnswer = R"({"turns": [{"output": [{"type": "message", "text": "Hello."}]}]})";

std::vector<std::string> Strings(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

TEST_F(SettingsChromium, ThePageShowsWhatIsInForceRefusesBadInputAndSavesOnlyWhatChanged) {
  StartGateway(kOneAnswer);
  StartProgram();
  base::Json r = Drive("settingsPage");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["openedByMenu"], "Settings");
  EXPECT_EQ(r["sidebarStillThere"], 1);

  // Every catalogue entry once; the team's and the user's own restrictions
  // shown with the team's name, someone else's not at all.
  std::set<std::string> ids;
  std::set<std::string> restricted;
  for (const auto& m : r["models"]) {
    EXPECT_TRUE(ids.insert(m.value("id", "")).second) << "listed twice: " << m.dump();
    if (m.value("restricted", false)) {
      restricted.insert(m.value("id", ""));
      EXPECT_EQ(m["provider"], "Disabled by Team Nine team Admin") << m.dump();
    }
  }
  EXPECT_TRUE(ids.count("vorlan:gpt-5.5") && ids.count("chatgpt:gpt-5.5")) << r["models"].dump();
  EXPECT_EQ(restricted, (std::set<std::string>{"vorlan:kimi-k2.5", "vorlan:glm-5.1"})) << r["models"].dump();
  EXPECT_EQ(r["restrictionNote"], "2 models are turned off by your team: Kimi K2.5, GLM 5.1.");
  EXPECT_EQ(Strings(r["pickerDisabled"]), (std::vector<std::string>{"kimi-k2.5", "glm-5.1"}));
  bool badge = false;
  for (const auto& m : r["models"]) {
    if (m["id"] == "vorlan:kimi-k2.6") badge = m["badges"] == base::Json::array({"New"});
  }
  EXPECT_TRUE(badge) << r["models"].dump();
  // One route is the one in use, even where two routes reach the model.
  ASSERT_EQ(r["inUse"].size(), 1u) << r.dump(2);
  EXPECT_TRUE(r["inUse"][0].get<std::string>().ends_with(":" + r.value("modelInForce", ""))) << r.dump(2);
  EXPECT_EQ(Strings(r["sections"]), (std::vector<std::string>{"Model", "Appearance", "Runs", "Agent", "Tools", "Account", "Advanced"}));
  // The wheel over the model table moved the page; the table has no scroll
  // of its own.
  EXPECT_GT(r["wheel"]["page"].get<int>(), 0) << r["wheel"].dump();
  EXPECT_EQ(r["wheel"]["tableScrolls"], false);
  EXPECT_EQ(r["fieldsWithoutHelp"], base::Json::array()) << r.dump(2);

  // The search: a word of names and help, a key of the file, a section's name.
  EXPECT_EQ(Strings(r["searchTerminal"]["sections"]), (std::vector<std::string>{"Appearance", "Tools"})) << r["searchTerminal"].dump();
  EXPECT_EQ(Strings(r["searchTerminal"]["fields"]), (std::vector<std::string>{"terminal_font_size", "tmux_interactive_terminal"}));
  EXPECT_EQ(Strings(r["searchKey"]["fields"]), (std::vector<std::string>{"lsp_diagnostics_on_read", "lsp_diagnostics_on_write"}));
  EXPECT_EQ(r["searchSection"], 6) << "every field under Advanced";
  EXPECT_EQ(r["searchNothing"]["none"], "No setting matches “no setting has this”.");
  EXPECT_EQ(r["searchNothing"]["sections"], base::Json::array());
  EXPECT_EQ(r["afterEscape"], 7);

  // Values in force with their sources: the inference address from the
  // environment (the gateway), the account address from the file, the
  // shell from SHELL.
  EXPECT_EQ(r["sources"]["inference-base-url-source"], "from the environment") << r.dump(2);
  EXPECT_EQ(r["sources"]["api-base-url-source"], "from config.toml");
  EXPECT_EQ(r["sources"]["shell-source"], "from the environment");
  EXPECT_EQ(r["sources"]["max-turns-source"], "default");
  EXPECT_EQ(r["values"]["inference"], gateway_->BaseURL());
  EXPECT_EQ(r["values"]["api"], account_.url());
  EXPECT_EQ(r["values"]["shell"], "/bin/true");
  EXPECT_EQ(r["values"]["checkpointing"], true);
  EXPECT_EQ(r["values"]["backend"], "browser");
  EXPECT_EQ(r["alwaysOn"].size(), 2u);

  // Bad input: one sentence per field, the typed text kept, nothing sent.
  EXPECT_EQ(r["badConfig"]["state"], "Not saved: 3 fields need a change.");
  const auto& errors = r["badConfig"]["errors"];
  EXPECT_EQ(errors["inference-base-url-error"],
            "Model service address: “example.com” is not a whole address: it must start with http:// or https://, such as "
            "http://example.com.")
      << errors.dump(2);
  EXPECT_EQ(errors["max-turns-error"], "Turn limit: “lots” is not a whole number of 0 or more.");
  EXPECT_NE(errors.value("browser-cdp-url-error", "").find("ws://"), std::string::npos) << errors.dump(2);
  EXPECT_EQ(Strings(r["badConfig"]["invalid"]), (std::vector<std::string>{"max-turns", "browser-cdp-url", "inference-base-url"}));
  EXPECT_EQ(r["badConfigFocus"], "max-turns") << "the first field refused takes the focus";
  EXPECT_EQ(r["badConfigKeptText"], "example.com");
  EXPECT_EQ(r["tomlUnchangedByBadInput"], true);

  // The good save sent only the changed fields, once.
  const auto saves = Bodies("/api/SaveAgentConfig");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["agentConfig"], base::Json::parse(R"({
    "inference_base_url": "http://127.0.0.1:9/from-the-page", "max_turns": 40, "shell": "/bin/sh", "checkpointing": false,
    "browser_tool_backend": "browseruse", "browser_cdp_url": "ws://127.0.0.1:9222/devtools/browser",
    "tmux_interactive_terminal": true, "lsp_diagnostics_on_read": false})"))
      << saves[0].dump(2);
  EXPECT_EQ(Strings(r["configSaved"]),
            (std::vector<std::string>{
                "Turn limit: 40", "Shell: /bin/sh", "Checkpoints: a git commit after each change: off", "Browser tools: Browser agent",
                "DevTools address: ws://127.0.0.1:9222/devtools/browser", "Interactive terminal: on",
                "Code problems with each file read: off",
                "Model service address: http://127.0.0.1:9/from-the-page (saved; the environment's " + gateway_->BaseURL() +
                    " stays in force)"}))
      << r["configSaved"].dump(2);
  EXPECT_EQ(r["switchesAfter"], base::Json::parse(R"({"tmux": true, "lspRead": false, "lspWrite": true})"));
  EXPECT_EQ(r["sourcesAfter"]["tmux-interactive-terminal-source"], "from config.toml");
  EXPECT_EQ(r["sourcesAfter"]["lsp-diagnostics-on-write-source"], "default");
  EXPECT_EQ(r["errorsAfterSave"], base::Json::object());
  EXPECT_EQ(r["sourcesAfter"]["shell-source"], "from config.toml");
  EXPECT_EQ(r["sourcesAfter"]["inference-base-url-source"], "from the environment");
  EXPECT_EQ(r["sourcesAfter"]["browser-tool-backend-source"], "from settings.json");
  EXPECT_EQ(r["shellAfter"], "/bin/sh");

  // What the file holds, as another program reads it: the changed keys, the
  // account address as it was, nothing the user left alone.
  const base::Json toml = TomlAsRead();
  ASSERT_TRUE(toml.is_object()) << Slurp(home_ / ".vorlan/config.toml");
  EXPECT_EQ(toml["inference"]["base_url"], "http://127.0.0.1:9/from-the-page") << toml.dump(2);
  EXPECT_EQ(toml["inference"]["max_turns"], 40);
  EXPECT_EQ(toml["config"]["shell"], "/bin/sh");
  EXPECT_EQ(toml["config"]["agent_commits"], false);
  EXPECT_EQ(toml["config"]["checkpointing"], false);
  EXPECT_EQ(toml["api"]["base_url"], account_.url());
  // The model chosen on the page went to the file by its own route.
  EXPECT_EQ(toml["inference"]["model"], "kimi-k2.6") << toml.dump(2);
  EXPECT_EQ(toml["inference"].value("model_selection_id", ""), "vorlan:kimi-k2.6") << toml.dump(2);
  EXPECT_EQ(r["modelState"], "New runs use kimi-k2.6.");
  // Byte for byte: the file the test wrote, then the changed keys, in new
  // tables at its end, and nothing the user left alone.
  EXPECT_EQ(Slurp(home_ / ".vorlan/config.toml"), "[api]\nbase_url = \"" + account_.url() + R"("

[config]
agent_commits = false
checkpointing = false
lsp_diagnostics_on_read = false
shell = "/bin/sh"
tmux_interactive_terminal = true

[inference]
base_url = "http://127.0.0.1:9/from-the-page"
max_turns = 40
model = "kimi-k2.6"
model_selection_id = "vorlan:kimi-k2.6"
)");

  // The run defaults: refused on bad input with settings.json untouched,
  // then saved over the stored record (the theme chosen meanwhile and the
  // browser settings the other form saved stay).
  EXPECT_EQ(r["badDesktop"]["state"], "Not saved: 1 field needs a change.");
  EXPECT_EQ(r["badDesktop"]["errors"]["ds-font-size-error"], "Terminal font size: “40” is not a whole number from 8 to 16.");
  EXPECT_EQ(r["settingsUnchangedByBadInput"], true);
  EXPECT_EQ(Strings(r["desktopSaved"]),
            (std::vector<std::string>{"Mode: plan", "Terminal font size: 14"}));
  EXPECT_EQ(r["desktopSecondSave"], "Nothing changed.");
  EXPECT_EQ(Bodies("/api/SaveDesktopSettings").size(), 1u);
  const base::Json stored = StoredSettings();
  EXPECT_EQ(stored["mode"], "plan") << stored.dump(2);
  EXPECT_EQ(stored["terminal_font_size"], 14);
  EXPECT_EQ(stored["browser_tool_backend"], "browseruse");
  EXPECT_EQ(stored["browser_cdp_url"], "ws://127.0.0.1:9222/devtools/browser");
  EXPECT_EQ(stored["onboarding_completed"], true);
  EXPECT_EQ(r["themeAfterDesktopSave"], "dark");
  EXPECT_EQ(stored["theme_mode"], "light");  // set back at the end
  EXPECT_EQ(r["composerMode"], "plan");

  // Linked projects: the empty path refused; the picker used once; the
  // kept link in the project's state, the run-only one not.
  EXPECT_EQ(r["emptyLink"], "Choose a folder, or type its path, first.");
  EXPECT_EQ(r["picked"], workspace_.string());
  EXPECT_EQ(program_->shell->FolderDialogs(), 2);  // the project, then the link
  const std::string kept = (base_ / "work/linked-lib").string();
  const std::string run_only = (base_ / "work/only-this-run").string();
  EXPECT_EQ(r["linkState"], "Linked " + kept + " to this project; it stays linked.");
  EXPECT_EQ(r["linkStateOnce"], "Linked " + run_only + " to this thread's run.");
  EXPECT_EQ(Strings(r["linked"]), (std::vector<std::string>{kept, run_only}));
  auto state = projectstate::Load(workspace_.string());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->LinkedProjects, (std::vector<std::string>{kept}));
  const auto links = Bodies("/api/LinkProject");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], base::Json::parse(R"({"path": "../linked-lib", "permanent": true})"));

  // The open thread's tools, searched.
  const auto tools = Strings(r["tools"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end()) << r["tools"].dump();
  EXPECT_GT(r["deferredTools"].get<int>(), 0) << "the tools loaded on request are marked";
  ASSERT_FALSE(r["fileTools"].empty());
  for (const auto& t : r["fileTools"]) EXPECT_NE(t.get<std::string>().find("file"), std::string::npos) << t;
  EXPECT_EQ(r["toolCount"], std::to_string(r["fileTools"].size()) + " of " + std::to_string(tools.size()) + " tools");
  EXPECT_EQ(r["noTool"], "No tool's name holds “no-tool-has-this”.");
  EXPECT_EQ(r["stillOnPage"], 1);

  EXPECT_EQ(Strings(r["billing"]), (std::vector<std::string>{"123,456 of 1,000,000 tokens used", "Billing period 2026-12-01 to 2027-01-01",
                                                              "Runs are allowed."}));
  EXPECT_EQ(r["version"], "Vorlan 0.0.15");
}

// The sign-in names a team but no team id: the account pane shows the
// team, and the usage block does not say the account has none.
TEST_F(SettingsChromium, TheUsageNamesTheTeamTheAccountIsSignedInTo) {
  Spit(home_ / ".vorlan/auth.json", R"({"token": "tok-frontend", "user_id": "u1", "team_name": "Team Nine"})");
  StartGateway(kOneAnswer);
  StartProgram();
  base::Json r = Drive("settingsTeamUsage");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["team"], "Team: Team Nine") << r.dump(2);
  EXPECT_EQ(Strings(r["billing"]), (std::vector<std::string>{"No usage figures to show for the team Team Nine."})) << r.dump(2);
}

TEST_F(SettingsChromium, TheKeyboardAloneWalksThePageSavesAndGoesBack) {
  StartGateway(kOneAnswer);
  StartProgram();
  base::Json r = Drive("settingsKeys");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["ringless"], base::Json::array()) << r.dump(2);
  std::set<std::string> tabbed;
  for (const auto& id : r["tabbed"]) tabbed.insert(id.get<std::string>());
  for (const char* want : {"settings-search", "save-settings", "model", "theme", "ds-mode", "ds-font-size", "inference-base-url",
                           "inference-key", "checkpointing", "tmux-interactive-terminal", "link-path", "pick-link-folder",
                           "link-permanent", "link-project-button", "reload-tools", "phone-link-switch"}) {
    EXPECT_TRUE(tabbed.count(want)) << want << " " << r["tabbed"].dump();
  }
  EXPECT_EQ(r["reachedFontSize"], "ds-font-size");
  EXPECT_EQ(Strings(r["keyboardSaved"]), (std::vector<std::string>{"Terminal font size: 15"}));
  EXPECT_EQ(StoredSettings()["terminal_font_size"], 15);
  EXPECT_EQ(r["focusAfterEscape"], "prompt");
  EXPECT_EQ(r["focusFromPalette"], "pick-link-folder");
}

}  // namespace
}  // namespace vorlan::frontend::settingstest
