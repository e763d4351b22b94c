/*
 * Pins down how the desktop's records are read, repaired and written, using literal inputs and
 * exact expected results. Stored settings go through two stages, a decode that leaves unusable
 * fields at zero and then a normalisation that supplies defaults, and separate tests cover each
 * stage. The parsers, launch configuration, ids, paths, workspace list and MCP conversion are
 * called directly. The path and workspace tests create entries under the system's temporary
 * directory and remove them at their end, so they need it to be writable. Error texts are compared
 * word for word, so rewording a message breaks a test.
 */
#include "desktop/records/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

namespace vorlan::desktop::app {
namespace {

// One row of the table below. settings_json is just the inner settings object, since the loop
// wraps it in a versioned store file, and name identifies the failing row through SCOPED_TRACE.
struct SettingsCase {
  const char* name;
  const char* settings_json;
  // Receives the settings after normalisation, not as decoded. The generic lambdas take auto&,
  // which binds to the const reference passed here.
  std::function<void(const DesktopSettings&)> check;
};

// Limits are tried from both sides. A font size out of range falls back to 12 instead of moving to
// the nearest limit: 7 does not become 8, nor 17 become 16. A sidebar of 179 likewise becomes 280,
// while 420 is kept.
TEST(DesktopSettingsRead, StoredValuesAreNormalised) {
  const std::vector<SettingsCase> cases = {
      {"font 7", R"({"terminal_font_size": 7})", [](auto& s) { EXPECT_EQ(s.TerminalFontSize, 12); }},
      {"font 17", R"({"terminal_font_size": 17})", [](auto& s) { EXPECT_EQ(s.TerminalFontSize, 12); }},
      {"font 8", R"({"terminal_font_size": 8})", [](auto& s) { EXPECT_EQ(s.TerminalFontSize, 8); }},
      {"font 16", R"({"terminal_font_size": 16})", [](auto& s) { EXPECT_EQ(s.TerminalFontSize, 16); }},
      {"mixed-case key", R"({"Terminal_Font_Size": 9})", [](auto& s) { EXPECT_EQ(s.TerminalFontSize, 9); }},
      {"exact key wins", R"({"MODE": "auto", "mode": "plan"})", [](auto& s) { EXPECT_EQ(s.Mode, "plan"); }},
      {"unknown key", R"({"no_such_key": 1, "model": " m1 "})", [](auto& s) { EXPECT_EQ(s.Model, "m1"); }},
      {"sidebar 179", R"({"layout": {"left_sidebar_width": 179}})",
       [](auto& s) { EXPECT_EQ(s.Layout.LeftSidebarWidth, 280); }},
      {"sidebar 420", R"({"layout": {"left_sidebar_width": 420}})",
       [](auto& s) { EXPECT_EQ(s.Layout.LeftSidebarWidth, 420); }},
      {"bounds grow", R"({"main_window_state": {"normal_bounds": {"x": 5, "y": 6, "width": 800, "height": 600}}})",
       [](auto& s) {
         // A failed ASSERT returns from this lambda alone, which is enough to protect the
         // dereference below and lets the remaining rows run.
         ASSERT_TRUE(s.MainWindowState.NormalBounds);
         // Bounds that are too small are raised to the minimum instead of being dropped: 800 by
         // 600 becomes 1024 by 720, and the position 5, 6 stays.
         EXPECT_EQ(*s.MainWindowState.NormalBounds, (DesktopWindowBounds{5, 6, 1024, 720}));
       }},
      {"bounds height 0", R"({"main_window_state": {"normal_bounds": {"width": 1200, "height": 0}, "maximised": true}})",
       [](auto& s) {
         // One zero dimension discards the bounds as a whole, even with a usable width of 1200,
         // but the maximised flag is kept on its own.
         EXPECT_FALSE(s.MainWindowState.NormalBounds);
         EXPECT_TRUE(s.MainWindowState.Maximised);
       }},
      {"effort HIGH", R"({"reasoning_effort": "HIGH"})", [](auto& s) { EXPECT_EQ(s.ReasoningEffort, "high"); }},
      {"effort extreme", R"({"reasoning_effort": "extreme"})",
       [](auto& s) { EXPECT_EQ(s.ReasoningEffort, "medium"); }},
      {"effort empty", R"({"reasoning_effort": ""})", [](auto& s) { EXPECT_EQ(s.ReasoningEffort, ""); }},
      {"mode Plan blank", R"({"mode": "Plan "})", [](auto& s) { EXPECT_EQ(s.Mode, "plan"); }},
      {"mode empty", R"({"mode": ""})", [](auto& s) { EXPECT_EQ(s.Mode, "manual"); }},
      {"mode unknown", R"({"mode": "turbo"})", [](auto& s) { EXPECT_EQ(s.Mode, "manual"); }},
      {"backend alias", R"({"browser_tool_backend": " Browser-Agent "})",
       [](auto& s) { EXPECT_EQ(s.BrowserToolBackend, "browseruse"); }},
      {"backend other", R"({"browser_tool_backend": "chrome"})",
       [](auto& s) { EXPECT_EQ(s.BrowserToolBackend, "browser"); }},
      {"shortcut one part", R"({"quick_prompt_shortcut": "Ctrl+ +"})",
       [](auto& s) { EXPECT_EQ(s.QuickPromptShortcut, "Ctrl+Shift+["); }},
      {"shortcut kept as written", R"({"quick_prompt_shortcut": " Ctrl + K "})",
       [](auto& s) { EXPECT_EQ(s.QuickPromptShortcut, "Ctrl + K"); }},
      {"theme bad", R"({"theme_mode": "neon"})", [](auto& s) { EXPECT_EQ(s.ThemeMode, "system"); }},
      {"experience Workflow", R"({"experience_mode": "Workflow"})",
       [](auto& s) { EXPECT_EQ(s.ExperienceMode, "workflow"); }},
      {"missing keys", R"({})", [](auto& s) {
         // The decode leaves these fields at zero or empty, so the values expected here come from
         // normalisation.
         EXPECT_EQ(s.Mode, "manual");
         EXPECT_EQ(s.TerminalFontSize, 12);
         EXPECT_EQ(s.SystemPromptID, "vexil");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, so that a value left by an earlier row cannot satisfy this one.
    settingsStoreFile f;
    auto dec = DecodeRecord(std::string(R"({"version": 1, "settings": )") + c.settings_json + "}", f);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    c.check(normalizeDesktopSettings(f.Settings));
  }
}

// A value of the wrong type is reported but does not stop the decode: the model, which comes after
// the bad font size in the text, is still filled in.
TEST(RecordCodec, WrongTypedValueLeavesItsFieldZeroAndIsReported) {
  settingsStoreFile f;
  auto dec = DecodeRecord(R"({"settings": {"terminal_font_size": "big", "model": "m"}})", f);
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(f.Settings.TerminalFontSize, 0);
  EXPECT_EQ(f.Settings.Model, "m");
  // The wording follows Go's encoding/json, and names the innermost record and its key, not the
  // path from the top.
  EXPECT_EQ(dec.error().Message(),
            "json: cannot unmarshal string into Go struct field DesktopSettings.terminal_font_size of type int");
  settingsStoreFile g;
  // With no field to name, the message gives the type of the whole record, here with the "main."
  // prefix.
  auto top = DecodeRecord("[1]", g);
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().Message(), "json: cannot unmarshal array into Go value of type main.settingsStoreFile");
  // Numbers must fit the field exactly. 12.5 is refused, not rounded, and 4294967308 is 2 to the
  // power 32 plus 12, which would pass as a plausible 12 if it were cut to 32 bits.
  for (const char* text : {R"({"settings": {"terminal_font_size": 12.5}})",
                           R"({"settings": {"terminal_font_size": 4294967308}})", R"({"version": "1"})",
                           R"({"settings": {"layout": []}})"}) {
    SCOPED_TRACE(text);
    settingsStoreFile h;
    EXPECT_FALSE(DecodeRecord(text, h).has_value());
    EXPECT_EQ(h.Settings.TerminalFontSize, 0);
  }
}

TEST(RecordCodec, WritesFieldOrderIndentAndGoEscaping) {
  workspaceStoreFile f;
  f.Version = 1;
  f.PendingLaunchConfig.Location = "local";
  // The exact text shows the three treatments of emptiness together: the active ids and branches
  // are left out, the location is kept and the empty workspace list is null. Indentation is two
  // spaces.
  EXPECT_EQ(*EncodeRecord(f), "{\n  \"version\": 1,\n  \"pending_launch_config\": {\n    \"location\": \"local\"\n  },\n  \"workspaces\": null\n}");
  // Positional values follow the member order of WorkspaceEntry, so reordering the struct would
  // shift them. Here the last use is 0, which the check for an absent key relies on, and the final
  // true is Unavailable.
  f.Workspaces.push_back({"ws_1", "a<b", "/a", 3, 0, false, true});
  auto text = *EncodeRecord(f);
  // Go's JSON encoder writes < as a unicode escape, and the codec does the same.
  EXPECT_NE(text.find("\"a\\u003cb\""), std::string::npos);
  EXPECT_NE(text.find("\"unavailable\": true"), std::string::npos);
  EXPECT_EQ(text.find("last_used_unix"), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  DesktopSettings s = defaultDesktopSettings();
  auto st = *EncodeRecord(settingsStoreFile{1, s});
  EXPECT_NE(st.find("\"main_window_state\": {}"), std::string::npos);
}

// Parsers report a bad word, where normalisation silently replaces it. Input is trimmed and
// matched without regard to case, but errors repeat the caller's spelling, such as "Fast". An
// empty string is an error for the mode and a default for the others.
TEST(SettingParsers, AcceptCanonicalWordsAndQuoteTheInputInErrors) {
  EXPECT_EQ(*parseMode(" SWARM "), "swarm");
  EXPECT_EQ(parseMode("").error().Message(), "unknown mode: ");
  EXPECT_EQ(parseMode("Fast").error().Message(), "unknown mode: Fast");
  EXPECT_EQ(*parseReasoningEffort(""), "medium");
  EXPECT_EQ(parseReasoningEffort("Huge").error().Message(), "unknown reasoning effort: Huge");
  EXPECT_EQ(*parseThemeMode(""), "system");
  EXPECT_EQ(parseThemeMode("x").error().Message(), "unknown theme mode: x");
  EXPECT_EQ(*parseExperienceMode(" "), "developer");
  EXPECT_EQ(parseExperienceMode("x").error().Message(), "unknown experience mode: x");
  EXPECT_EQ(parseInstallScope("").value().scope, "local");
  // Only the keyword ignores case; the path after the colon is trimmed but keeps its capitals.
  auto custom = parseInstallScope(" CUSTOM: /Opt/Skills ");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->scope, "custom");
  EXPECT_EQ(custom->path, "/Opt/Skills");
  EXPECT_EQ(parseInstallScope("custom:  ").error().Message(), "custom scope requires a path");
  EXPECT_EQ(parseInstallScope("Team").error().Message(), "unknown install scope: Team");
}

TEST(LaunchConfig, NormalFormByLocation) {
  // A null pointer stands for no configuration and gives the plain local form.
  EXPECT_EQ(normalizeLaunchConfig(nullptr), (DesktopLaunchConfig{"local", "", "", ""}));
  EXPECT_EQ(normalizeLaunchConfig(DesktopLaunchConfig{" Remote ", " main ", " b ", " @e "}),
            (DesktopLaunchConfig{"remote", "main", "b", "@e"}));
  // A worktree keeps both branches but loses its environment, which only "remote" retains.
  EXPECT_EQ(normalizeLaunchConfig(DesktopLaunchConfig{"worktree", "main", "b", "@e"}),
            (DesktopLaunchConfig{"worktree", "main", "b", ""}));
  // An unknown location becomes "local", and the other fields are then cleared as for any local
  // configuration.
  EXPECT_EQ(normalizeLaunchConfig(DesktopLaunchConfig{"moon", "main", "b", "@e"}),
            (DesktopLaunchConfig{"local", "", "", ""}));
  // The location matches in any case and a branch of blanks counts as none, so a caller need not
  // normalise first.
  EXPECT_TRUE(needsGeneratedBranch({"WORKTREE", "", "  ", ""}));
  EXPECT_FALSE(needsGeneratedBranch({"remote", "", "b", ""}));
  EXPECT_FALSE(needsGeneratedBranch({"local", "", "", ""}));
}

TEST(Ids, PrefixLengthAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = newSessionID();
    auto w = newWorkspaceID();
    ASSERT_TRUE(s && w);
    // The prefix "desktop_" has 8 characters and "ws_" has 3; the rest is the random part.
    ASSERT_EQ(s->size(), 8u + 12u);
    ASSERT_EQ(w->size(), 3u + 10u);
    EXPECT_TRUE(s->starts_with("desktop_"));
    EXPECT_TRUE(w->starts_with("ws_"));
    EXPECT_EQ(s->substr(8).find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    seen.insert(*s);
  }
  // Twelve characters from an alphabet of 36 give about 4.7e18 values, so a repeat among 50 ids
  // points to a broken random source, not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PathFunctions, WithinRootSameNameAndWorkspacePath) {
  EXPECT_TRUE(isPathWithinRoot("/a/b", "/a"));
  EXPECT_TRUE(isPathWithinRoot("/a", "/a"));
  // Containment goes by whole path components: "/ab" begins with the text "/a" but is not inside
  // it.
  EXPECT_FALSE(isPathWithinRoot("/ab", "/a"));
  // The path is cleaned before the comparison, so this one counts as "/c" and lies outside the
  // root.
  EXPECT_FALSE(isPathWithinRoot("/a/../c", "/a"));
  EXPECT_FALSE(isPathWithinRoot("", "/a"));
  EXPECT_FALSE(isPathWithinRoot("a/b", "/a"));
  EXPECT_TRUE(samePath(" /a/b/ ", "/a/./b"));
  EXPECT_FALSE(samePath("/A", "/a"));
  EXPECT_EQ(workspaceName("/"), "/");
  EXPECT_EQ(workspaceName("/home/me/proj"), "proj");
  EXPECT_EQ(normalizeWorkspacePath("  ").error().Message(), "workspace path is required");
  // A regular file has to exist at this path, so that the call gets as far as the directory check
  // instead of failing on a missing path.
  auto tmp = std::filesystem::temp_directory_path() / "vorlan_ws_path_test_file";
  { FILE* f = std::fopen(tmp.c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(normalizeWorkspacePath(tmp.string()).error().Message(),
            "workspace path must be a directory: " + tmp.string());
  std::filesystem::remove(tmp);
  EXPECT_EQ(*normalizeWorkspacePath("/tmp/./"), "/tmp");
}

TEST(Workspaces, DuplicatesDroppedMissingKeptUnavailableAndSorted) {
  auto dir = std::filesystem::temp_directory_path() / "vorlan_ws_norm_test";
  std::filesystem::create_directories(dir / "b");
  std::string a = dir.string(), b = (dir / "b").string();
  // Five entries go in and three come out. The second is the first one's folder with a trailing
  // slash, so the earlier entry wins and the times of 50 are lost with the duplicate; the third
  // has a blank path. The missing folder is kept and only marked.
  std::vector<WorkspaceEntry> in = {
      {"ws_a", "", a, 10, 0, false, false},
      {"ws_dup", "dup", a + "/", 50, 50, false, false},
      {"", "", "   ", 1, 1, false, false},
      {"ws_gone", "Gone", a + "/missing", 5, 20, false, false},
      {"", "", b, 0, 10, true, false},
  };
  auto out = normalizeWorkspaces(in, 1000);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "ws_gone");
  EXPECT_TRUE(out[0].Unavailable);
  // Equal last use (10): names compared in lower case.
  EXPECT_EQ(out[1].Name, "b");
  // The entry for b came without id, name or creation time: the id is generated, the name comes
  // from the path and the time is the 1000 passed in.
  EXPECT_TRUE(out[1].ID.starts_with("ws_"));
  EXPECT_EQ(out[1].CreatedUnix, 1000);
  EXPECT_TRUE(out[1].Stateless);
  EXPECT_EQ(out[2].ID, "ws_a");
  // Last use was 0 and is filled from the creation time of 10. That ties it with b, and "b" sorts
  // before "vorlan_ws_norm_test".
  EXPECT_EQ(out[2].LastUsedUnix, 10);
  EXPECT_EQ(out[2].Name, "vorlan_ws_norm_test");
  std::filesystem::remove_all(dir);
}

TEST(MCPConversion, TransportDecidesWhichFieldsStay) {
  // "SSE" is taken as the streamable transport, so the command, args and env are dropped although
  // they are filled in. A header whose name is blank goes too, and the others are trimmed.
  DesktopMCPServerConfig sse{"SSE", false, "cmd", {"a"}, {{"K", "V"}}, " http://x ", {{" H ", " v "}, {" ", "x"}}, {}};
  auto n = normalizeDesktopMCPServerConfig(sse);
  EXPECT_EQ(n.Transport, "streamable");
  EXPECT_EQ(n.URL, "http://x");
  EXPECT_TRUE(n.Command.empty() && n.Args.empty() && n.Env.empty());
  EXPECT_EQ(n.Headers, (std::map<std::string, std::string>{{"H", "v"}}));
  // With no transport given and both a command and a URL present, the command wins and the server
  // becomes "stdio".
  DesktopMCPServerConfig both{"", true, " run ", {" a ", " "}, {}, "http://x", {{"H", "v"}}, DesktopMCPOAuthConfig{}};
  auto s = normalizeDesktopMCPServerConfig(both);
  EXPECT_EQ(s.Transport, "stdio");
  EXPECT_TRUE(s.URL.empty() && s.Headers.empty());
  EXPECT_EQ(s.Args, std::vector<std::string>{"a"});
  EXPECT_TRUE(s.Disabled);
  EXPECT_FALSE(s.OAuth);  // every field empty
  DesktopMCPServerConfig oauth{"http", false, "", {}, {}, "u", {}, DesktopMCPOAuthConfig{" id ", "", "", "", {" s ", ""}, ""}};
  auto engine = configMCPServerFromDesktop(oauth);
  ASSERT_TRUE(engine.OAuth);
  EXPECT_EQ(engine.OAuth->ClientID, "id");
  EXPECT_EQ(engine.OAuth->Scopes, std::vector<std::string>{"s"});
  // Going to the engine's form and back gives the normalised record, not the original with its
  // blanks, so the conversion normalises on the way.
  EXPECT_EQ(desktopMCPConfigFromConfig(engine), normalizeDesktopMCPServerConfig(oauth));
}

}  // namespace
}  // namespace vorlan::desktop::app
