/*
 * Pins down how the settings record travels between its TOML file and memory, and what its getters
 * answer for missing, untidy or disallowed values. The file tests put a config under a TempHome,
 * call NewConfig, then Load, change the record and Save, and compare the disk either byte for byte
 * or as values parsed by a separate TOML reader. The path comes from VORLAN_CONFIG_FILE or the
 * home folder, so the home and the variable must be set before NewConfig runs. The getter tests
 * need no file: they feed text to Unmarshal, or take away the record altogether, and ask for the
 * result.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "buildsettings/buildsettings.h"
#include "config/test_fixture.h"
#include "testing/command.h"

namespace vorlan::config {
namespace {

using testfixture::ModeOf;
using testfixture::PutFile;
using testfixture::ReadDisk;
using testfixture::TempHome;

// Every key of the file, with texts that need escaping, a credential key
// that must be ignored, a comment and a key nobody reads (which is kept).
constexpr std::string_view kEveryKey = R"toml(# lost on save
unknown_top = 1

[auth]
token = "from-config-file"
user_id = "u-config"

[auth.openai]
auth_method = "OAuth"
oauth_redirect_uri = "http://127.0.0.1:9/cb"

[auth.copilot]
auth_method = "copilot"

[api]
base_url = "https://acct.example/ \"q\" "

[inference]
base_url = "  https://inference.example  "
model = "say \"hi\" \\ back\\slash"
model_selection_id = "vorlan:gpt-5.4"
small_model = "tab\there"
micro_model = "café é ü 日本"
review_model = "ctl\u0001\u007f\r"
max_context_tokens = 200000
max_turns = -3

[telemetry]
enabled = false

[config]
system_prompt_id = "vexil"
latex_formatting = true
reasoning_level = "high"
logged_in_with_openai = true
logged_in_with_copilot = false
auto_accept = true
orvik_enabled = false
on_the_go_enabled = true
shell = "/bin/zsh"
agent_commits = false
checkpointing = true
native_tool_search = false
duplicate_tool = true
project_setup = false
api_sessions = true
response_compact = true
server_side_compaction = false
tmux_interactive_terminal = true
trajectory_mode = true
memory_recall_mode = "first"
memory_recall_detail = "full"
theme = ""
overview_graph_mode = "resources"
runner_background_theme = "aurora"
runner_background_color = "mode"
homebrew_upgraded_from = "1.2.3"
ghost_text_enabled = false
mode = "plan"

[browser]
cdp_url = "ws://127.0.0.1:9222"
tool_backend = "browser_use"

[backend]
host = 'line\nliteral'

[orvik.inactivity_minutes]
repo = 30
"sla ck" = 0
"a.b" = 5

[agent]
disabled_tools = ["grep", "with \"quote\"", ""]

[projects."/home/u/my project"]
name = "Mine \"quoted\""
project_id = "p-1"

[projects."/p/a.b"]
name = ""
project_id = "p-2"
)toml";

// Two ways of writing are told apart here: Save, which must leave an unchanged file alone, and
// Marshal, which writes the whole record as fresh text and so loses comments.
TEST(ConfigFile, EveryKeyRoundTripsThroughLoadAndMarshal) {
  TempHome home;
  const std::string file = home / "conf dir/config.toml";
  // The folder name has a space in it, so the path itself is part of what must survive.
  PutFile(file, kEveryKey);
  ::setenv("VORLAN_CONFIG_FILE", file.c_str(), 1);
  // Parsed before the code under test has touched the file, so a mistake shared by its reader and
  // its writer cannot hide itself.
  base::Json expected = testfixture::PythonToml(file);
  ASSERT_TRUE(expected.is_object());

  auto cfg = NewConfig();
  ASSERT_EQ(cfg->File, file);
  ASSERT_TRUE(cfg->Load()) << "load";
  // The file says enabled = false, yet after Load the field is true. The stored choice has to be
  // kept apart from this field, because the marshalled text is later expected to say false again.
  EXPECT_TRUE(cfg->Properties->Telemetry.Enabled);
  // The [auth] table names a token and a user id, but Load must not take either from config.toml.
  EXPECT_EQ(cfg->Properties->Auth.Token, "");
  EXPECT_EQ(cfg->Properties->Auth.UserId, "");
  EXPECT_EQ(cfg->Properties->Inference.MicroModel, "café é ü 日本");
  EXPECT_EQ(cfg->Properties->Inference.ReviewModel, "ctl\x01\x7f\r");
  // The file uses single quotes here, which in TOML turn escapes off, so the backslash and the n
  // stay two characters and no newline appears.
  EXPECT_EQ(cfg->Properties->Backend.Host, "line\\nliteral");

  // Nothing changed: the file is not touched.
  ASSERT_TRUE(cfg->Save());
  // The comment at the top, the token and the odd spacing are all still there, since a save
  // without changes does not rewrite the text.
  EXPECT_EQ(ReadDisk(file), kEveryKey);

  // The whole record written out: the credential keys are dropped; the key
  // nobody reads and the stored telemetry choice stay, although telemetry is
  // on for the run.
  const std::string whole = home / "whole.toml";
  // Goes to a second file so that the original stays as the reference and the result can be loaded
  // on its own below.
  PutFile(whole, cfg->Marshal());
  // Only these two keys go from the expected value; the openai and copilot tables under auth must
  // still match.
  expected["auth"].erase("token");
  expected["auth"].erase("user_id");
  // Compares parsed values, so key order, quoting and blank lines play no part here; the order of
  // the tables is checked separately below.
  EXPECT_EQ(testfixture::PythonToml(whole), expected);

  const std::string saved = ReadDisk(whole);
  EXPECT_EQ(saved.find("from-config-file"), std::string::npos);
  EXPECT_EQ(saved.find("lost on save"), std::string::npos);
  // The comparison below is strict, so a first header at offset 0 would fail against the starting
  // value of last; the flag skips that one check.
  size_t last = 0;
  bool first = true;
  // The last entry has no closing bracket because project headers go on with a quoted path; find
  // then gives the first project table, whichever it is.
  for (std::string_view header :
       {"[auth.openai]", "[auth.copilot]", "[api]", "[inference]", "[telemetry]", "[config]",
        "[browser]", "[backend]", "[orvik.inactivity_minutes]", "[agent]", "[projects."}) {
    size_t at = saved.find(header);
    // Stops the test at a missing header, because npos stored in last would make each later header
    // look out of order.
    ASSERT_NE(at, std::string::npos) << header << " missing in\n" << saved;
    if (!first) {
      EXPECT_GT(at, last) << header << " out of order in\n" << saved;
    }
    first = false;
    last = at;
  }

  // The written record reads back into the same record.
  Config again(whole);
  // This Config is given its path directly, so VORLAN_CONFIG_FILE, which still names the first
  // file, does not matter.
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(*again.Properties, *cfg->Properties);
}

// A file a person keeps by hand, as the desktop changes it: a save of the
// settings page and a model picked in the prompt box each leave every byte
// but the changed keys' as they were.
constexpr std::string_view kCommented = R"toml(# Vorlan settings, kept by hand.
[inference]
model = 'gpt-5.4'   # the usual one
max_turns = 40

# Where the account lives.
[api]
base_url = "https://acct.example"

[config]
  shell = "/bin/zsh"  # not bash
  theme = "dark"

[projects."/home/u/work"]
name = "Work"
project_id = "p-1"
)toml";

// Compares whole files, so a moved comment, a changed indent or an extra blank line fails as
// surely as a wrong value.
TEST(ConfigFile, ASaveWritesOnlyTheChangedKeysIntoTheFileAsItIs) {
  // Each case: a change, and the file after it as the file before with
  // these bytes replaced, in order; no other byte differs.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    // Applied one after the other, each at the first place its text is found, so the left side
    // must be long enough to hit the right spot.
    std::vector<std::pair<std::string, std::string>> replaced;
  };
  const Case cases[] = {
      {"the model, as the prompt box sets it",
       [](Config& c) {
         // Only the value is swapped: the single quotes become double ones, while the spaces and
         // the comment after it stay.
         c.Properties->Inference.Model = "gpt-5.5";
         // This key is not in the file yet. It goes after max_turns, the last line of [inference],
         // although the record's field order would put it before max_turns.
         c.Properties->Inference.ModelSelectionID = "vorlan:gpt-5.5";
       },
       {{"model = 'gpt-5.4'", "model = \"gpt-5.5\""},
        {"max_turns = 40\n", "max_turns = 40\nmodel_selection_id = \"vorlan:gpt-5.5\"\n"}}},
      {"switches of the settings page, one new table among them",
       [](Config& c) {
         // The two new switches are set in one order and expected in the other:
         // lsp_diagnostics_on_read comes before trajectory_mode. Both take over the two-space
         // indent of the lines above them.
         c.Properties->Config.TrajectoryMode = true;
         c.Properties->Config.LSPDiagnosticsOnRead = false;
         // Zero is also the default, but a key already in the file is rewritten as 0 and not
         // removed.
         c.Properties->Inference.MaxTurns = 0;
         // The file has no [backend] table, so one is expected at the very end, after the
         // projects, with a blank line before it.
         c.Properties->Backend.Host = "backend.example";
       },
       {{"max_turns = 40", "max_turns = 0"},
        {"  theme = \"dark\"\n", "  theme = \"dark\"\n  lsp_diagnostics_on_read = false\n  trajectory_mode = true\n"},
        {"project_id = \"p-1\"\n", "project_id = \"p-1\"\n\n[backend]\nhost = \"backend.example\"\n"}}},
      {"a switch set back to unset, a project removed and one added",
       [](Config& c) {
         // An emptied string is written as \"\" in place, so the line and its \"not bash\" comment
         // remain.
         c.Properties->Config.Shell.clear();
         // An empty name together with an empty id removes the project. Its header and both keys
         // go, but the blank line above them stays, which is why two blank lines stand before the
         // table added next.
         c.SetProject("/home/u/work", "", "");
         c.SetProject("/home/u/new one", "New", "p-2");
       },
       {{"shell = \"/bin/zsh\"", "shell = \"\""},
        {"[projects.\"/home/u/work\"]\nname = \"Work\"\nproject_id = \"p-1\"\n",
         "\n[projects.\"/home/u/new one\"]\nname = \"New\"\nproject_id = \"p-2\"\n"}}},
  };
  for (const Case& c : cases) {
    // Puts the case name into each failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    TempHome home;
    PutFile(home.ConfigFile(), kCommented);
    auto cfg = NewConfig();
    ASSERT_TRUE(cfg->Load());
    c.change(*cfg);
    ASSERT_TRUE(cfg->Save());
    // The expected file is built from the original text and not from the record, so it does not
    // depend on the writer being tested.
    std::string want(kCommented);
    for (const auto& [from, to] : c.replaced) {
      const size_t at = want.find(from);
      // A left side that is not found means the table of cases is wrong, and replace with npos
      // would throw, so stop here.
      ASSERT_NE(at, std::string::npos) << from;
      want.replace(at, from.size(), to);
    }
    EXPECT_EQ(ReadDisk(home.ConfigFile()), want);
    // It reads back as the record holds it.
    Config again(home.ConfigFile());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Properties->Inference, cfg->Properties->Inference);
    EXPECT_EQ(again.Properties->Config, cfg->Properties->Config);
    // The project list is optional; value_or makes an unset list and an empty one count as equal.
    EXPECT_EQ(again.Properties->Projects.value_or(std::map<std::string, ProjectConfig>{}),
              cfg->Properties->Projects.value_or(std::map<std::string, ProjectConfig>{}));
  }
}

// A save has to compare the record with what that same copy loaded, and apply only the differences
// to the text now on disk. Writing the full record would bring back old values from the other
// copy.
TEST(ConfigFile, TwoCopiesEachWriteTheirOwnChangesAndAFileThatNoLongerReadsIsLeftAlone) {
  TempHome home;
  PutFile(home.ConfigFile(), kCommented);
  auto a = NewConfig();
  auto b = NewConfig();
  // Both copies load before either one writes, so b holds an outdated view of mode when it saves.
  ASSERT_TRUE(a->Load());
  ASSERT_TRUE(b->Load());
  ASSERT_TRUE(a->SetMode("plan"));
  // b never saw a's change and does not undo it.
  ASSERT_TRUE(b->SetAutoAccept(true));
  Config again(home.ConfigFile());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Properties->Config.Mode, "plan");
  EXPECT_TRUE(again.Properties->Config.AutoAccept);
  // Two saves by two copies have passed, and the handwritten comment is still in the file.
  EXPECT_NE(ReadDisk(home.ConfigFile()).find("# Where the account lives."), std::string::npos);

  // Spoiled by hand since it was read: a save is refused, the file stays.
  const std::string spoiled = "[config\nmode = \"x\"\n";
  // The closing bracket of the header is missing, so the text no longer parses and there is
  // nowhere to place an edit reliably.
  PutFile(home.ConfigFile(), spoiled);
  auto r = a->SetTheme("light");
  ASSERT_FALSE(r);
  // The message must say that the file was left alone, not merely that parsing failed.
  EXPECT_NE(r.error().Message().find("not writing over"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ReadDisk(home.ConfigFile()), spoiled);
}

// The fallback when a key cannot be added line by line: values must survive, the layout need not.
// That is why parsed values are compared here and the fate of the \"# note\" line is not checked.
TEST(ConfigFile, AnEditWithNoPlaceInTheTextWritesTheWholeRecordAndLosesNoValue) {
  TempHome home;
  // The [config] table written inline: no line of it can take a new key.
  PutFile(home.ConfigFile(), "# note\nconfig = { theme = \"dark\" }\nother = 1\n");
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  ASSERT_TRUE(cfg->SetAutoAccept(true));
  auto saved = testfixture::PythonToml(home.ConfigFile());
  EXPECT_EQ(saved["config"]["theme"], "dark");
  EXPECT_EQ(saved["config"]["auto_accept"], true);
  // A key the record has no field for must come through the full rewrite as well.
  EXPECT_EQ(saved["other"], 1);
}

// Keys of another program or a newer version, in every place a file can
// hold them, beside the record's own.
constexpr std::string_view kForeignKeys = R"toml(top_level = "kept"

[auth]
refresh_token = "never written by us"

[auth.openai]
auth_method = "oauth"
client_secret = "never written by us"

[inference]
model = "gpt-own"
temperature = 0.25
[inference.routes]
fast = { model = "m", weight = 2 }

[telemetry]
enabled = false
endpoint = "https://otel.example"

[orvik]
note = "kept"

[projects."/p/gone"]
name = "Gone"
project_id = "g"
color = "red"

[plugin]
when = 1979-05-27T07:32:00Z
day = 1979-05-27
list = [1, "two", { three = 3 }]

[[plugin.hooks]]
run = "a"

[[plugin.hooks]]
run = "b"
)toml";

// Foreign keys are placed at the top level, inside known tables, in a nested table, in a removed
// project and in a table of their own, because each place could be lost in its own way.
TEST(ConfigFile, KeysTheRecordDoesNotKnowSurviveEverySave) {
  TempHome home;
  const std::string file = home.ConfigFile();
  PutFile(file, kForeignKeys);
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  EXPECT_TRUE(cfg->Properties->Telemetry.Enabled) << "on for the run";
  EXPECT_EQ(cfg->Properties->Inference.Model, "gpt-own");

  // A removed project goes with everything in it.
  cfg->SetProject("/p/gone", "", "");
  // The file is first looked at after this save, so it must show the removed project as well as
  // the new switch.
  ASSERT_TRUE(cfg->SetAutoAccept(true));

  // python3 has no JSON for dates: they are compared as text.
  auto read = vorlan::testing::RunArgv(
      {"python3", "-c",
       "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), default=str))", file});
  // A nonzero exit here would mean that the saved text is no longer valid TOML, so the message
  // shows the file.
  ASSERT_TRUE(read.ok()) << ReadDisk(file);
  auto saved = base::ParseJSON(read.out);
  ASSERT_TRUE(saved) << read.out;
  const base::Json& s = *saved;
  EXPECT_EQ(s["top_level"], "kept");
  EXPECT_EQ(s["inference"]["model"], "gpt-own");
  EXPECT_EQ(s["inference"]["temperature"], 0.25);
  EXPECT_EQ(s["inference"]["routes"], base::Json::parse(R"({"fast": {"model": "m", "weight": 2}})"));
  // The stored false survives next to the foreign endpoint, although telemetry is on in memory.
  EXPECT_EQ(s["telemetry"], base::Json::parse(R"({"enabled": false, "endpoint": "https://otel.example"})"));
  EXPECT_EQ(s["orvik"]["note"], "kept");
  // Python prints the offset date with a space for the T and +00:00 for the Z, so
  // 1979-05-27T07:32:00Z is expected as \"1979-05-27 07:32:00+00:00\". The hooks array must keep
  // both entries in order.
  EXPECT_EQ(s["plugin"], base::Json::parse(R"({"when": "1979-05-27 07:32:00+00:00", "day": "1979-05-27",
      "list": [1, "two", {"three": 3}], "hooks": [{"run": "a"}, {"run": "b"}]})"));
  EXPECT_EQ(s["config"]["auto_accept"], true);
  // Either no projects table at all or one without this path will do. contains comes first so that
  // a missing table is not indexed.
  EXPECT_FALSE(s.contains("projects") && s["projects"].contains("/p/gone")) << ReadDisk(file);
  // What [auth] holds beyond the sign-in settings is never read, and stays
  // as the person wrote it.
  EXPECT_EQ(s["auth"], base::Json::parse(R"({"refresh_token": "never written by us",
      "openai": {"auth_method": "oauth", "client_secret": "never written by us"}})"));
  // The record carries nothing foreign from [auth], so the keys checked above are on disk because
  // the save left their text in place.
  EXPECT_EQ(cfg->Properties->Unknown.Find("auth"), nullptr);

  // Read again and saved again, nothing moves. (The emptied project list
  // reads back as none: an empty table is no table.)
  Config again(file);
  ASSERT_TRUE(again.Load());
  EXPECT_FALSE(again.Properties->Projects.has_value());
  // The removal left an optional that holds an empty map, which does not equal an unset one, so it
  // is reset before the two records are compared.
  cfg->Properties->Projects.reset();
  EXPECT_EQ(*again.Properties, *cfg->Properties);
  const std::string first = ReadDisk(file);
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadDisk(file), first);
}

// Plain strings and numbers are written even when empty or 0, while switches and lists that were
// not set are left out entirely. Only then can a later load tell an unset switch from one set to
// false.
TEST(ConfigFile, KeysWithinATableFollowTheFieldOrderAndUnsetValuesStayOut) {
  Config cfg;
  cfg.Properties->Config.Checkpointing = true;
  cfg.Properties->Inference.MaxTurns = 7;
  const std::string text = cfg.Marshal();
  // One field is set, yet the whole table is expected: seven defaults in field order, then
  // max_turns = 7.
  EXPECT_NE(text.find("[inference]\nbase_url = \"\"\nmodel = \"\"\nmodel_selection_id = \"\"\n"
                      "small_model = \"\"\nmicro_model = \"\"\nreview_model = \"\"\n"
                      "max_context_tokens = 0\nmax_turns = 7\n"),
            std::string::npos)
      << text;
  // The neighbours prove the gap: agent_commits would stand before checkpointing, and
  // native_tool_search and others after it, if unset switches were written.
  EXPECT_NE(text.find("shell = \"\"\ncheckpointing = true\nmemory_recall_mode"), std::string::npos)
      << text;
  // \"token =\" includes the equals sign because plain \"token\" would also match
  // max_context_tokens, which is present.
  for (std::string_view absent : {"agent_commits", "ghost_text_enabled", "inactivity_minutes",
                                  "disabled_tools", "projects", "token =", "mcp"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
}

TEST(ConfigFile, MissingFolderLoadsDefaultsAndTheFirstSaveCreatesIt) {
  TempHome home;
  // The mask belongs to the whole process and affects the modes of new files and folders, so it is
  // fixed for the checks below and put back at the end.
  const mode_t old_mask = ::umask(022);
  const std::string file = home / "new/nested/config.toml";
  ::setenv("VORLAN_CONFIG_FILE", file.c_str(), 1);
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  EXPECT_EQ(cfg->AgentModel(), "gpt-5.4");
  EXPECT_TRUE(cfg->Properties->Telemetry.Enabled);
  // Loading alone must not create anything: -1 here means that the path does not exist.
  EXPECT_EQ(ModeOf(home / "new"), -1);

  ASSERT_TRUE(cfg->SetAutoAccept(true));
  EXPECT_EQ(ModeOf(home / "new"), 0755);
  EXPECT_EQ(ModeOf(home / "new/nested"), 0755);
  EXPECT_EQ(ModeOf(file), 0644);
  // Only what was set: no dump of defaults, no telemetry choice nobody made.
  EXPECT_EQ(ReadDisk(file), "[config]\nauto_accept = true\n");
  ::umask(old_mask);
}

// An empty variable counts as not set and gives the path under the home folder. A path with spaces
// comes back exactly as given, without trimming.
TEST(ConfigFile, LocationRule) {
  TempHome home;
  EXPECT_EQ(getConfigFile(), home.ConfigFile());
  ::setenv("VORLAN_CONFIG_FILE", "", 1);
  EXPECT_EQ(getConfigFile(), home.ConfigFile());
  ::setenv("VORLAN_CONFIG_FILE", "  /x/ y.toml ", 1);
  EXPECT_EQ(getConfigFile(), "  /x/ y.toml ");
}

// A Config made without a path works in memory only: Load and the setters succeed, and not even
// the folder is created.
TEST(ConfigFile, EmptyFileNameReadsAndWritesNothing) {
  TempHome home;
  Config cfg;
  ASSERT_TRUE(cfg.Load());
  ASSERT_TRUE(cfg.SetTheme("light"));
  EXPECT_EQ(ModeOf(home.VorlanDir()), -1);
}

// Load must read config.toml first and return at its first error, so that a broken file never
// leaves a half-filled record with servers or credentials in it.
TEST(ConfigFile, FailuresStopLoadBeforeServersAndCredentials) {
  struct Case {
    const char* name;
    std::string toml;  // empty: config.toml is a folder
    // For a wrong type this is the key, mostly with its table, so the person can find the line to
    // mend.
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"invalid toml", "[config\nmode = 1", "line 1"},
      {"wrong type of a key", "[inference]\nmax_turns = \"ten\"", "inference.max_turns"},
      {"float for an integer", "[inference]\nmax_context_tokens = 1.5", "max_context_tokens"},
      {"switch as text", "[config]\ncheckpointing = \"yes\"", "config.checkpointing"},
      {"table as value", "api = 5", "api"},
      {"list item of another type", "[agent]\ndisabled_tools = [1]", "disabled_tools"},
      {"project as text", "[projects]\n\"/p\" = \"x\"", "projects"},
      {"minutes as text", "[orvik.inactivity_minutes]\nrepo = \"15\"", "repo"},
      {"unreadable", "", "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A folder in place of the file gives a read error instead of a parse error, without relying
    // on permissions, which root would bypass.
    if (c.toml.empty()) {
      // mkdir makes one level only, so the parent has to come first.
      ASSERT_EQ(::mkdir(home.VorlanDir().c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(home.ConfigFile().c_str(), 0755), 0);
    } else {
      PutFile(home.ConfigFile(), c.toml);
    }
    // Valid servers, a token and a team id are all on offer, so the empty fields checked below
    // show that Load stopped before reaching them.
    PutFile(home.MCPFile(), R"({"mcpServers": {"a": {"command": "x"}}})");
    PutFile(home.AuthFile(), R"({"token": "t"})");
    ::setenv("VORLAN_AUTH_TEAM_ID", "team", 1);
    auto cfg = NewConfig();
    auto r = cfg->Load();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_FALSE(cfg->Properties->MCP.Servers.has_value());
    EXPECT_EQ(cfg->Properties->Auth.Token, "");
    EXPECT_EQ(cfg->Properties->Auth.TeamID, "");
  }
}

// Unmarshal lays the text over the record that is already there: shell is replaced, the model it
// does not mention stays, and the unknown list is no error.
TEST(ConfigFile, UnmarshalKeepsFieldsTheTextDoesNotName) {
  Config cfg;
  cfg.Properties->Config.Shell = "/bin/fish";
  cfg.Properties->Inference.Model = "kept";
  ASSERT_TRUE(cfg.Unmarshal("[config]\nshell = \"/bin/zsh\"\nunknown = [1, 2]\n"));
  EXPECT_EQ(cfg.Properties->Config.Shell, "/bin/zsh");
  EXPECT_EQ(cfg.Properties->Inference.Model, "kept");
  // A failed decode leaves the record as it was.
  ASSERT_FALSE(cfg.Unmarshal("[config]\nshell = \"/bin/sh\"\nauto_accept = 3\n"));
  // The valid shell line comes before the bad auto_accept, so fields must not be applied one by
  // one as they are decoded.
  EXPECT_EQ(cfg.Properties->Config.Shell, "/bin/zsh");
}

// ---- getters ----

std::string B(bool v) { return v ? "true" : "false"; }

// Each row is one setting text, an optional list of disabled models, one getter and its answer.
// Results are strings so that switches, numbers and maps fit the same table.
TEST(ConfigGetters, DefaultsAndNormalisation) {
  struct Case {
    const char* toml;
    std::vector<std::string> disabled;  // team controls when not empty
    // std::function takes a member function pointer as well as a lambda, so a getter that returns
    // a string can be named directly.
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  // Taken from the build settings at run time, so the rows hold for whatever address this build
  // has.
  const auto api_default = buildsettings::APIBaseURL();
  // The getters differ on purpose-built points worth keeping: OpenAI's method is trimmed and
  // lowercased, Copilot's only lowercased, so \" copilot\" fails. A set API base_url keeps its
  // spaces, the inference one is trimmed and a blank counts as unset. With gpt-5.4 disabled the
  // agent model becomes gemini-3-flash-preview, and with that disabled too, gpt-5.5. If
  // agent_commits is set it decides checkpointing as well; if not, checkpointing decides both.
  const Case cases[] = {
      {"[auth.openai]\nauth_method = \"API_KEY\"", {}, &Config::OpenAIAuthMethod, "vorlan"},
      {"", {}, &Config::OpenAIAuthMethod, "vorlan"},
      {"[auth.openai]\nauth_method = \" OAuth \"", {}, &Config::OpenAIAuthMethod, "oauth"},
      {"[auth.openai]\nauth_method = \" OAuth \"\n[config]\nlogged_in_with_openai = true",
       {},
       [](const Config& c) { return B(c.ShouldUseOpenAIOAuth()); },
       "true"},
      {"[auth.openai]\nauth_method = \"oAuth\"",
       {},
       [](const Config& c) { return B(c.ShouldUseOpenAIOAuth()); },
       "false"},
      {"[auth.copilot]\nauth_method = \"COPILOT\"\n[config]\nlogged_in_with_copilot = true",
       {},
       [](const Config& c) { return B(c.ShouldUseCopilotAuth()); },
       "true"},
      {"[auth.copilot]\nauth_method = \" copilot\"\n[config]\nlogged_in_with_copilot = true",
       {},
       [](const Config& c) { return B(c.ShouldUseCopilotAuth()); },
       "false"},
      {"", {}, &Config::OpenAIOAuthRedirectURI, "http://localhost:1455/auth/callback"},
      {"[auth.openai]\noauth_redirect_uri = \" http://127.0.0.1:7/cb \"",
       {},
       &Config::OpenAIOAuthRedirectURI,
       "http://127.0.0.1:7/cb"},
      {"[api]\nbase_url = \" https://a.example \"", {}, &Config::APIBaseURL, " https://a.example "},
      {"", {}, &Config::APIBaseURL, api_default},
      {"[inference]\nbase_url = \"   \"", {}, &Config::InferenceBaseURL, api_default},
      {"[inference]\nbase_url = \" https://i.example \"",
       {},
       &Config::InferenceBaseURL,
       "https://i.example"},
      {"[inference]\nmodel = \" Claude-Opus-4.6 \"", {}, &Config::AgentModel, "claude-opus-4-6"},
      {"[inference]\nmodel = \" GPT-5.4 \"", {}, &Config::AgentModel, "GPT-5.4"},
      {"", {}, &Config::AgentModel, "gpt-5.4"},
      {"", {"gpt-5.4"}, &Config::AgentModel, "gemini-3-flash-preview"},
      {"", {"gpt-5.4", "gemini-3-flash-preview"}, &Config::AgentModel, "gpt-5.5"},
      {"[inference]\nmodel = \"kimi-k2.6\"", {"kimi-k2.6"}, &Config::AgentModel, "gpt-5.4"},
      {"", {}, &Config::SmallModel, "claude-sonnet-4-6-1m"},
      {"", {}, &Config::MicroModel, "claude-haiku-4-5"},
      {"[inference]\nreview_model = \"codex\"", {}, &Config::ReviewModel, "gpt-5.3-codex"},
      {"", {}, &Config::ReviewModel, "gemini-3.1-pro"},
      {"", {}, &Config::AgentModelSelectionID, "vorlan:gpt-5.4"},
      {"[inference]\nmodel_selection_id = \"VORLAN:AUTO\"",
       {},
       &Config::AgentModelSelectionID,
       "vorlan:auto"},
      {"[inference]\nmodel_selection_id = \"vorlan:auto\"",
       {"gemini-3-flash-preview"},
       &Config::AgentModelSelectionID,
       "vorlan:gpt-5.4"},
      {"[inference]\nmodel = \"gpt-5.4\"\nmodel_selection_id = \"chatgpt:gpt-5.4\"",
       {},
       &Config::AgentModelSelectionID,
       "chatgpt:gpt-5.4"},
      {"[inference]\nmax_turns = -4",
       {},
       [](const Config& c) { return std::to_string(c.MaxTurns()); },
       "0"},
      {"[inference]\nmax_context_tokens = 12",
       {},
       [](const Config& c) { return std::to_string(c.MaxContextTokens()); },
       "12"},
      {"[config]\ncheckpointing = false",
       {},
       [](const Config& c) { return B(c.AgentCommitsEnabled()) + B(c.CheckpointingEnabled()); },
       "falsefalse"},
      {"[config]\ncheckpointing = false\nagent_commits = true",
       {},
       [](const Config& c) { return B(c.AgentCommitsEnabled()) + B(c.CheckpointingEnabled()); },
       "truetrue"},
      {"", {}, [](const Config& c) { return B(c.AgentCommitsEnabled()); }, "true"},
      {"",
       {},
       [](const Config& c) {
         // The nine answers are joined in this order: unset, the first three are on and the other
         // six off.
         return B(c.NativeToolSearchEnabled()) + B(c.APISessionsEnabled()) +
                B(c.GhostTextEnabled()) + B(c.DuplicateToolEnabled()) + B(c.ProjectSetupEnabled()) +
                B(c.ResponseCompactEnabled()) + B(c.ServerSideCompactionEnabled()) +
                B(c.TmuxInteractiveTerminalEnabled()) + B(c.TrajectoryModeEnabled());
       },
       "truetruetruefalsefalsefalsefalsefalsefalse"},
      {"[config]\nnative_tool_search = false\napi_sessions = false\nghost_text_enabled = false\n"
       "duplicate_tool = true\nproject_setup = true\nresponse_compact = true\n"
       "server_side_compaction = true\ntmux_interactive_terminal = true\ntrajectory_mode = true",
       {},
       [](const Config& c) {
         // Same order with each switch set against its default, so a getter that ignores its key
         // or reads a neighbour's shows up.
         return B(c.NativeToolSearchEnabled()) + B(c.APISessionsEnabled()) +
                B(c.GhostTextEnabled()) + B(c.DuplicateToolEnabled()) + B(c.ProjectSetupEnabled()) +
                B(c.ResponseCompactEnabled()) + B(c.ServerSideCompactionEnabled()) +
                B(c.TmuxInteractiveTerminalEnabled()) + B(c.TrajectoryModeEnabled());
       },
       "falsefalsefalsetruetruetruetruetruetrue"},
      {"",
       {},
       [](const Config& c) { return B(c.LSPDiagnosticsOnWriteEnabled()) + B(c.LSPDiagnosticsOnReadEnabled()); },
       "truetrue"},
      {"[config]\nlsp_diagnostics_on_write = false\nlsp_diagnostics_on_read = false",
       {},
       [](const Config& c) { return B(c.LSPDiagnosticsOnWriteEnabled()) + B(c.LSPDiagnosticsOnReadEnabled()); },
       "falsefalse"},
      {"[config]\ntheme = \"  \"", {}, &Config::Theme, "dark"},
      {"[config]\ntheme = \" Light \"", {}, &Config::Theme, "light"},
      {"[config]\nmode = \" Plan \"", {}, &Config::Mode, "plan"},
      {"[config]\nshell = \" /bin/zsh \"", {}, &Config::Shell, "/bin/zsh"},
      {"[config]\nreasoning_level = \" high \"", {}, &Config::ReasoningLevel, "high"},
      {"[config]\nrunner_background_theme = \" Bloom \"",
       {},
       &Config::RunnerBackgroundTheme,
       "bloom"},
      {"[config]\nrunner_background_theme = \"neon\"",
       {},
       &Config::RunnerBackgroundTheme,
       "spinner"},
      {"[config]\nrunner_background_color = \" SESSION \"",
       {},
       &Config::RunnerBackgroundColor,
       "session"},
      {"[config]\nrunner_background_color = \"spinner\"", {}, &Config::RunnerBackgroundColor, ""},
      {"[config]\noverview_graph_mode = \" Resources\"",
       {},
       &Config::OverviewGraphMode,
       "resources"},
      {"[config]\noverview_graph_mode = \"graph\"", {}, &Config::OverviewGraphMode, "tokens"},
      {"[config]\nmemory_recall_mode = \" FIRST \"", {}, &Config::MemoryRecallMode, "first"},
      {"[config]\nmemory_recall_mode = \"last\"", {}, &Config::MemoryRecallMode, "every"},
      {"[config]\nmemory_recall_detail = \"Full\"", {}, &Config::MemoryRecallDetail, "full"},
      {"", {}, &Config::MemoryRecallDetail, "snippet"},
      {"[browser]\ntool_backend = \" Browser-Agent \"",
       {},
       &Config::BrowserToolBackend,
       "browseruse"},
      {"[browser]\ntool_backend = \"chrome\"", {}, &Config::BrowserToolBackend, "browser"},
      {"[browser]\ncdp_url = \" ws://x \"", {}, &Config::BrowserCDPURL, "ws://x"},
      {"[orvik.inactivity_minutes]\nrepo = 3\nslack = 1",
       {},
       [](const Config& c) {
         std::string s;
         // The map iterates in key order, so repo comes before slack and the joined text is
         // stable.
         for (const auto& [k, v] : c.OrvikInactivityMap()) s += k + "=" + std::to_string(v) + ";";
         return s;
       },
       "repo=3;slack=1;"},
      {"",
       {},
       [](const Config& c) {
         // With no table in the file the map is not empty: it holds repo with 15 minutes.
         std::string s;
         for (const auto& [k, v] : c.OrvikInactivityMap()) s += k + "=" + std::to_string(v) + ";";
         return s;
       },
       "repo=15;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("toml: ") + c.toml);
    // A fresh Config for each row, since Unmarshal keeps old values and one row would otherwise
    // leak into the next.
    Config cfg;
    ASSERT_TRUE(cfg.Unmarshal(c.toml));
    if (!c.disabled.empty()) {
      // Set after the text is decoded: the disabled list steers what the getters return and is not
      // part of the file.
      cfg.SetRuntimeTeamControls(
          std::make_shared<RuntimeTeamControls>(RuntimeTeamControls::Make(true, c.disabled)));
    }
    EXPECT_EQ(c.get(cfg), c.want);
  }
}

// The free functions accept a null Config and the methods accept a null Properties, and both give
// the same defaults as an empty file.
TEST(ConfigGetters, AbsentConfigAndMissingPropertiesGiveDefaults) {
  EXPECT_EQ(OpenAIAuthMethod(nullptr), "vorlan");
  EXPECT_EQ(RunnerBackgroundTheme(nullptr), "spinner");
  EXPECT_EQ(RunnerBackgroundColor(nullptr), "");
  EXPECT_EQ(Theme(nullptr), "dark");
  EXPECT_EQ(AgentModelSelectionID(nullptr), "vorlan:gpt-5.4");
  EXPECT_TRUE(NativeToolSearchEnabled(nullptr));
  EXPECT_TRUE(AgentCommitsEnabled(nullptr));
  EXPECT_FALSE(ShouldUseOpenAIOAuth(nullptr));
  EXPECT_EQ(OrvikInactivityMap(nullptr), (std::map<std::string, int64_t>{{"repo", 15}}));
  EXPECT_EQ(OpenAIOAuthClientID(nullptr), buildsettings::OpenAIOAuthClientID());

  Config bare;
  // A new Config comes with a record, so it has to be removed by hand to reach this state.
  bare.Properties.reset();
  EXPECT_EQ(bare.AgentModel(), "gpt-5.4");
  EXPECT_EQ(bare.ReviewModel(), "gemini-3.1-pro");
  EXPECT_EQ(bare.MaxTurns(), 0);
  EXPECT_EQ(bare.APIBaseURL(), buildsettings::APIBaseURL());
  EXPECT_EQ(bare.AgentModelSelectionID(), "vorlan:gpt-5.4");
  EXPECT_EQ(bare.InferenceAPIKey(), "");
  // The second half of the pair says whether the project was found, which tells a missing one from
  // one with empty fields.
  EXPECT_FALSE(bare.GetProject("/p").second);
  // SetMode alone leaves missing properties missing; other setters make them.
  ASSERT_TRUE(bare.SetMode("plan"));
  EXPECT_EQ(bare.Properties, nullptr);
  // Needs somewhere to store the theme, so it creates the record. Like SetMode above it succeeds
  // without a file name, and nothing is written.
  ASSERT_TRUE(bare.SetTheme("Light"));
  ASSERT_NE(bare.Properties, nullptr);
  EXPECT_EQ(bare.Theme(), "light");
}

}  // namespace
}  // namespace vorlan::config
