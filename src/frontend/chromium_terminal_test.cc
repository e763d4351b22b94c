// The terminal panel in Debian's chromium (testdata/scenarios_page_terminal.mjs)
// against the real application and a real bash: the thread's shell through
// the terminal routes, the terminal the agent started in the run, the
// toggles, and "Force compaction" answered by the scripted gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent_testing.h"
#include "base/clock.h"
#include "base/json.h"
#include "frontend/chromium_fixture_test_support.h"

namespace vorlan::frontend::terminaltest {
namespace {

// One run that starts a terminal which prints a mark, then answers one
// line typed into it and waits for another. The agent's terminals are on a
// held clock: a session quiet at a prompt would otherwise nudge the run
// about it 2 s later (10 s for a stall), and on a slow machine the nudge
// lands before the run ends and asks the model a turn the script lacks.
constexpr const char* kScript = R"({"settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_term", "name": "start_terminal",
                 "arguments": {"command": "printf 'agent-%s\\n' up; read -r x; printf 'got-%s\\n' \"$x\"; read -r y",
                               "run_in_background": true}}]},
    {"output": [{"type": "message", "text": "The server runs in a terminal."}]}
  ]})";

class TerminalChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Save("SHELL", "/bin/bash");  // the panel's shell and the agent's terminals
    StartGateway(kScript);
    // The user's browser, which only notes what it was asked to open.
    prepare_ = [opened = opened_, clock = terminalClock_](desktop::app::App& app) {
      app.openBrowser = [opened](const std::string& url) -> base::Result<void> {
        std::lock_guard lock(opened->mu);
        opened->urls.push_back(url);
        return base::Ok();
      };
      app.Runtimes().localAgentOptions.push_back(agent::AgentTestPeer::TerminalClock(clock));
    };
    StartProgram();
  }
  // Every run asked the model only what its script holds.
  void TearDown() override {
    if (gateway_) EXPECT_EQ(gateway_->Problems(), std::vector<std::string>{});
    FrontendChromium::TearDown();
  }
  // The bodies the page sent to one terminal route.
  std::vector<base::Json> Sent(const std::string& route) { return Bodies("/api/" + route); }

  struct Opened {
    std::mutex mu;
    std::vector<std::string> urls;  // guarded by mu
  };
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  // Held from the start (a session's output at the epoch would read as none).
  std::shared_ptr<base::Clock> terminalClock_ = std::make_shared<base::FakeClock>(base::RealClock()->Now());
};

TEST_F(TerminalChromium, TheThreadsShellTheAgentsTerminalTheTogglesAndCompaction) {
  base::Json r = Drive("terminalPanel");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_TRUE(r.value("focusedOnOpen", false)) << r.dump(2);
  // The emulator is fetched when the panel first opens, not before: not by
  // the window's start, nor by a run that started a terminal.
  EXPECT_EQ(r["emulatorBeforeOpen"], false) << r.dump(2);
  EXPECT_EQ(r["emulatorAfterOpen"], true) << r.dump(2);
  const std::string stream = r.value("stream", "");
  ASSERT_FALSE(stream.empty()) << r.dump(2);
  EXPECT_EQ(r["echo"], "hi");
  EXPECT_EQ(r["copied"], "hi") << r.dump(2);
  EXPECT_EQ(r["pasted"], "pasted-5");

  // The two links of the shell's output: the javascript: one opened
  // nothing, the https one went to the user's browser through the
  // application; the emulator asked nothing and opened no window.
  EXPECT_EQ(OpenedURLs(1), std::vector<std::string>{"https://example.invalid/docs"});
  {
    std::lock_guard lock(opened_->mu);
    EXPECT_EQ(opened_->urls, std::vector<std::string>{"https://example.invalid/docs"});
  }
  EXPECT_EQ(r["linkDialogs"], base::Json::array()) << r.dump(2);
  EXPECT_EQ(r["linkWindowOpens"], base::Json::array()) << r.dump(2);

  // The red of the shell's output is drawn in the theme's red.
  ASSERT_TRUE(r["red"].is_object()) << r.dump(2);
  EXPECT_NE(r["red"].value("className", "").find("xterm-fg-1"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["red"]["color"], r["red"]["themeRed"]) << r.dump(2);

  // The shell has the size the panel shows: stty says the rows the
  // emulator draws, and the columns of the last size the page sent.
  EXPECT_GT(r.value("rowsAfter", 0), r.value("rowsBefore", 0));
  std::smatch m;
  const std::string stty = r.value("stty", "");
  ASSERT_TRUE(std::regex_match(stty, m, std::regex(R"((\d+) (\d+))"))) << stty;
  EXPECT_EQ(std::stoi(m[1]), r.value("rowsAfter", 0)) << r.dump(2);
  const base::Json shown = {{"streamID", stream}, {"cols", std::stoi(m[2])}, {"rows", std::stoi(m[1])}};
  const auto sizes = Sent("ResizeTerminal");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), shown), sizes.end()) << shown.dump();
  // Shown again, the panel keeps the height it was given, and the shell
  // its size.
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), shown) << sizes.back().dump();
  EXPECT_EQ(r["rowsAfterToggle"], r["rowsAfter"]);

  // Key strokes went through the route unchanged, Enter included.
  bool enter = false;
  for (const auto& b : Sent("WriteToTerminal")) enter = enter || (b.value("streamID", "") == stream && b.value("data", "") == "\r");
  EXPECT_TRUE(enter);

  EXPECT_TRUE(r.value("scrolledBack", false)) << r.dump(2);
  EXPECT_EQ(r["back"], "back");

  // The agent's terminal is listed by its command and driven in place.
  EXPECT_NE(r.value("agentLabel", "").find("printf 'agent-%s"), std::string::npos) << r.dump(2);
  EXPECT_NE(r.value("agentStream", ""), stream);
  EXPECT_EQ(r["agentAnswer"], "got-go");

  // Hidden by Ctrl+`, the focus back in the prompt; the application's
  // toggle opens the same shell with its output.
  EXPECT_EQ(r["focusAfterHide"], "prompt");
  EXPECT_EQ(r["toggled"], base::Json::parse(R"({"open": true, "sameStream": true, "hasOutput": true})")) << r.dump(2);
  EXPECT_EQ(r["streamAfterToggle"], stream);
  EXPECT_EQ(r["outputKept"], "back");

  // The button's compaction asked the model for the summary (the last
  // request it got); a local thread's runner answers without counts.
  const auto requests = gateway_->Log();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().answer, "compaction call");
  EXPECT_EQ(r["compaction"], base::Json::parse(R"({"text": "Context compacted.", "error": false})")) << r.dump(2);
  EXPECT_EQ(Sent("ForceCompaction").size(), 1u);

  EXPECT_EQ(r["endedNote"], "The shell ended (exit 3); typing starts a new one.");
  EXPECT_EQ(r["revived"], "again-42");
  EXPECT_EQ(r["noteAfterTyping"], 0);
}

TEST_F(TerminalChromium, ItSaysWhatItCannotDoAndShowsAnUnreadableTerminalReadOnly) {
  base::Json r = Drive("terminalNoThread");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["panelMessage"], "No thread is open: start a thread with a prompt, then open its terminal.") << r.dump(2);
  EXPECT_EQ(r["duringRun"], "Compaction failed: cannot compact while a run is in progress") << r.dump(2);
  EXPECT_FALSE(r.value("shellAfterPrompt", "").empty()) << r.dump(2);
  EXPECT_EQ(r["agentLabels"], base::Json::array({R"(printf 'agent-%s\n' up; read -r x; printf 'got-%s\n' "$x"; read -r y)"}))
      << r.dump(2);
  EXPECT_EQ(r["afterRun"], "Context compacted.");
  EXPECT_EQ(r["readOnlyNote"], "Read-only here: session not found: tmux-watch") << r.dump(2);
  EXPECT_EQ(r["readOnlyLabel"], "tail -f &lt;b&gt;log&lt;/b&gt;") << "a label is text, never markup";
  EXPECT_EQ(r["followed"], "line two");
  EXPECT_EQ(r["readOnlyRows"], base::Json::parse(R"(["line one", "line two"])")) << "keys typed into it go nowhere";
  const auto writes = Sent("WriteToTerminal");
  EXPECT_TRUE(std::none_of(writes.begin(), writes.end(), [](const base::Json& b) { return b.value("streamID", "") == "tmux-watch"; }));
}

TEST_F(TerminalChromium, TheKeyboardAloneReachesEveryPartOfThePanel) {
  base::Json r = Drive("terminalKeyboard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_TRUE(r.value("focusedOnOpen", false));
  EXPECT_EQ(r["typed"], "kb-2");
  EXPECT_TRUE(r.value("recalled", false));
  EXPECT_EQ(r["focusAfterHide"], "prompt");
  EXPECT_TRUE(r.value("focusedOnReopen", false));
  EXPECT_EQ(r["listFocus"]["ring"], true) << r.dump(2);
  EXPECT_NE(r["listFocus"].value("label", "").find("agent-"), std::string::npos) << r.dump(2);
  EXPECT_TRUE(r.value("agentFocused", false));
  EXPECT_EQ(r["agentAnswer"], "got-go");
  EXPECT_EQ(r["shellTabFocus"], base::Json::parse(R"({"label": "Shell", "ring": true})")) << r.dump(2);
  EXPECT_TRUE(r.value("backInShell", false));
  EXPECT_EQ(r["focusAtEnd"], "prompt");
}

}  // namespace
}  // namespace vorlan::frontend::terminaltest
