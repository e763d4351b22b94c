// The embedded front end in a real WebKitGTK window with the application in
// this process and the scripted gateway as the model: a run's cards as the
// window draws them, the context meter against the model's window, the
// finished block folded to one line, hostile text kept as text, and the
// theme following the application's "theme:changed". Shots go under the
// build folder, each state checked for layout problems beside its shot.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/gostr.h"
#include "base/json.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/display_test_support.h"
#include "desktop/window_fixture_test_support.h"
#include "frontend/frontend.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
namespace {

namespace fs = std::filesystem;
using testsupport::EvalAsync;
using testsupport::Loaded;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

constexpr const char* kUntil = testsupport::kPageUntil;


TEST_F(WindowFixture, TheFrontEndDrawsARunsCardsAndFollowsTheTheme) {
  auto script = scripted::ParseScript(R"JSON({"settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
    "turns": [
      {"output": [
        {"type": "message", "text": "## Plan\n\nRun the tests, then **fix** it:\n\n```python\ndef add(a, b):\n    return a + b\n```\n"},
        {"type": "function_call", "call_id": "w_sh", "name": "shell", "arguments": {"command": "echo ran; exit 2"}}]},
      {"output": [{"type": "function_call", "call_id": "w_read", "name": "read_file", "arguments": {"query": "add.py"}}]},
      {"output": [{"type": "custom_tool_call", "call_id": "w_patch", "name": "apply_patch",
                   "input": "*** Begin Patch\n*** Update File: add.py\n@@ def add(a, b):\n-    return a - b\n+    return a + b\n*** End Patch\n"}]},
      {"output": [{"type": "message", "text": "Done <script>window.__pwned = 1</script> <img src=x onerror=\"window.__pwned = 2\"> [x](javascript:window.__pwned=3)"}]}
    ]})JSON");
  ASSERT_TRUE(script.has_value()) << script.error().Message();
  scripted::Gateway gateway(*script);
  ASSERT_TRUE(gateway.Start().has_value());
  ::setenv("VORLAN_DESKTOP_INFERENCE", gateway.BaseURL().c_str(), 1);
  const fs::path repo = SignedInRepo("tok-cards", "add.py", "def add(a, b):\n    return a - b\n");
  ASSERT_FALSE(repo.empty());

  ::setenv("SHELL", "/bin/sh", 1);  // the shell tool runs its commands with it
  Start({}, shell::AssetServer(FrontendBundle()));
  auto ready = [&] { return Loaded(View()) && EvalAsync(View(), "return document.body.dataset.ready || null;") == "\"true\""; };
  ASSERT_TRUE(SpinUntil(ready, std::chrono::seconds(60)));
  // The terminal emulator is a chunk of its own, which the page imports when
  // its terminal panel first opens: the asset server hands it over and the
  // window's policy lets the import run. (That nothing fetches it before,
  // the chromium scenarios show: this view lists no timings of its scheme.)
  std::string emulator;
  for (const auto& f : frontend::Files()) {
    if (f.path.starts_with("chunks/TerminalScreen-")) emulator = "/" + std::string(f.path);
  }
  ASSERT_FALSE(emulator.empty());
  EXPECT_EQ(EvalAsync(View(), "const m = await import(" + base::GoQuote(emulator) + "); return typeof m.TerminalScreen;"),
            "\"function\"");
  // The page loaded afresh, as after a restart: the old page's mark is gone
  // and the new one says it is ready.
  auto reloaded = [&] {
    EXPECT_EQ(EvalAsync(View(), "window.__before = true; setTimeout(() => location.reload(), 0); return 1;"), "1");
    return SpinUntil(
        [&] {
          return Loaded(View()) &&
                 EvalAsync(View(), "return (window.__before === undefined && document.body.dataset.ready) || null;") == "\"true\"";
        },
        std::chrono::seconds(60));
  };
  // The project, chosen as the picker would, and auto mode; then the page
  // starts again over that state.
  EXPECT_EQ(EvalAsync(View(), R"(
      const post = (name, body) => fetch("/api/" + name, {method: "POST", body: JSON.stringify(body || {})}).then((r) => r.json());
      const ws = await post("AddWorkspace", {path: )" + base::GoQuote(repo.string()) + R"(});
      await post("SetActiveWorkspace", {workspaceID: ws.id});
      await post("SetMode", {mode: "auto"});
      return "set";)"),
            "\"set\"");
  ASSERT_TRUE(reloaded());

  const std::string got = EvalAsync(View(), std::string(kUntil) + R"(
      const summaries = {};
      vorlan.on("agent:event", (p) => { if (p.type === "tool_block_summary") summaries[p.tool_block_id] = p.tool_block_summary; });
      const box = document.getElementById("prompt");
      box.value = "fix add.py";
      document.getElementById("prompt-form").requestSubmit();
      await until(() => document.querySelector("#run .finished, #run .finished-error"), "the run's end");
      await until(() => document.querySelector("#run .checkpoint .file-diff"), "the checkpoint's diff");
      await until(() => document.querySelector("#run .tool-block.folded-block"), "the folded block");
      const q = (sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent);
      const block = document.querySelector("#run .tool-block");
      const label = block.querySelector(".block-label");
      return {
        meter: document.querySelector(".fact[title^='Context window']")?.textContent ?? "",
        folded: {
          line: label.hidden ? "" : label.textContent,
          summary: summaries[block.dataset.block] ?? null,
          callsHidden: block.querySelector(".block-calls").hidden,
          expanded: block.querySelector(".block-head").getAttribute("aria-expanded"),
          lines: label.getClientRects().length,
          lineHeight: parseFloat(getComputedStyle(label).lineHeight),
          height: label.getBoundingClientRect().height,
          cut: label.scrollWidth > label.clientWidth,
        },
        first: document.querySelector("#run .column > *").className,
        h2: q("#run .assistant h2"),
        keywords: q("#run .assistant .hljs-keyword"),
        command: q("#run .tool-shell .shell-cmd"),
        output: q("#run .tool-shell .shell-out"),
        exit: q("#run .tool-shell .exit"),
        wrapper: document.getElementById("run").textContent.includes("terminal_started"),
        patch: q("#run .tool-edit .tool-result"),
        patchDiff: q("#run .tool-edit .file-diff .path"),
        checkpoint: q("#run .checkpoint .file-diff .path"),
        pwned: window.__pwned === undefined ? null : window.__pwned,
        markup: document.querySelectorAll("#run script, #run img, #run a[href]").length,
        hostileText: document.getElementById("run").textContent.includes("<script>window.__pwned = 1</script>"),
      };)",
                                    std::chrono::seconds(150));
  auto r = base::ParseJSON(got);
  ASSERT_TRUE(r && r->is_object()) << got;
  const base::Json& out = *r;
  EXPECT_EQ(out["first"], "turn-user") << got;
  EXPECT_EQ(out["h2"], base::Json::array({"Plan"})) << got;
  EXPECT_EQ(out["keywords"], base::Json::array({"def", "return"})) << got;
  EXPECT_EQ(out["command"], base::Json::array({"$ echo ran; exit 2"})) << got;
  EXPECT_EQ(out["output"], base::Json::array({"ran"})) << got;
  EXPECT_EQ(out["exit"], base::Json::array({"exit 2"})) << got;
  EXPECT_EQ(out["wrapper"], false);
  // Without a question (auto mode) the patch reaches its card as it runs:
  // the diff and the result; the checkpoint has the diff too.
  EXPECT_NE(out["patch"].dump().find("M add.py"), std::string::npos) << got;
  EXPECT_EQ(out["patchDiff"], base::Json::array({"add.py"})) << got;
  EXPECT_EQ(out["checkpoint"], base::Json::array({"add.py"})) << got;
  // The meter reads the conversation's tokens against the window of the
  // model the run used.
  std::string model;
  for (const auto& req : gateway.Log())
    if (model.empty() && req.answer.starts_with("turn ") && req.body.is_object()) model = req.body.value("model", "");
  ASSERT_FALSE(model.empty());
  std::string meter = out.value("meter", "");
  std::erase(meter, ',');
  long long used = 0, window = 0;
  ASSERT_EQ(std::sscanf(meter.c_str(), "%lld / %lld tokens", &used, &window), 2) << got;
  EXPECT_EQ(window, static_cast<long long>(tokenizer::GetContextWindowSize(model))) << meter << " " << model;
  EXPECT_GT(used, 0) << meter;
  EXPECT_LT(used * 2, window) << meter;
  // The finished block folds to one line saying what was done: the summary
  // when one came, else built from its calls.
  const base::Json& folded = out["folded"];
  const std::string built = "Ran echo ran; exit 2 \u00b7 read add.py \u00b7 edited add.py";
  EXPECT_EQ(folded["line"], folded["summary"].is_string() ? folded["summary"].get<std::string>() : built) << got;
  EXPECT_EQ(folded["callsHidden"], true) << got;
  EXPECT_EQ(folded["expanded"], "false") << got;
  EXPECT_EQ(folded["lines"], 1) << got;
  EXPECT_LT(folded.value("height", 0.0), 1.5 * folded.value("lineHeight", 0.0)) << got;
  EXPECT_EQ(folded["cut"], false) << got;
  EXPECT_EQ(out["pwned"], nullptr);
  EXPECT_EQ(out["markup"], 0);
  EXPECT_EQ(out["hostileText"], true);
  testsupport::CheckedShot(Window(), View(), "frontend-window-cards.png");

  // The theme follows the application's event, not the page's own choice.
  EXPECT_EQ(EvalAsync(View(), std::string(kUntil) + R"(
      await fetch("/api/SetThemeMode", {method: "POST", body: JSON.stringify({mode: "dark"})});
      await until(() => document.documentElement.classList.contains("dark"), "the dark theme");
      return getComputedStyle(document.body).backgroundColor;)"),
            "\"rgb(28, 30, 33)\"");
  testsupport::CheckedShot(Window(), View(), "frontend-window-dark.png");

  EXPECT_TRUE(gateway.Problems().empty()) << gateway.Problems().front();
  ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

// The prompt box's model and effort lists in WebKitGTK, where a native list
// would open as the toolkit places it: here each opens upward from its
// button and fits the window; the model's scrolls, and the keys pick a
// model, written into config.toml.
TEST_F(WindowFixture, ThePromptBoxsListsFitTheRealWindowAndTheKeysPickAModel) {
  const fs::path repo = SignedInRepo("tok-models", "a.txt", "a\n");
  ASSERT_FALSE(repo.empty());
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(ReadyAt(1024, 720));
  const std::string got = EvalAsync(View(), std::string(kUntil) + R"JS(
      const button = await until(() => document.getElementById("run-model"), "the model button");
      const before = button.dataset.value;
      button.click();
      const list = await until(() => document.getElementById("run-model-list"), "the list");
      await until(() => document.activeElement === list, "the list's focus");
      const l = list.getBoundingClientRect(), b = button.getBoundingClientRect();
      const seen = {up: l.bottom <= b.top + 1, inWindow: l.top >= 0 && l.bottom <= window.innerHeight && l.right <= window.innerWidth,
                    scrolls: list.scrollHeight > list.clientHeight, options: list.querySelectorAll("[role=option]").length};
      const key = (k) => list.dispatchEvent(new KeyboardEvent("keydown", {key: k, bubbles: true}));
      const options = [...list.querySelectorAll("[role=option]:not([aria-disabled=true])")];
      const next = options[options.findIndex((o) => o.getAttribute("aria-selected") === "true") + 1].dataset.value;
      key("ArrowDown");
      key("Enter");
      await until(() => button.dataset.value === next && !document.getElementById("run-model-list"), "the model taken");
      return {...seen, before, next, focus: document.activeElement.id};)JS");
  auto r = base::ParseJSON(got);
  ASSERT_TRUE(r && r->is_object()) << got;
  EXPECT_EQ((*r)["up"], true) << got;
  EXPECT_EQ((*r)["inWindow"], true) << got;
  EXPECT_EQ((*r)["scrolls"], true) << got;
  EXPECT_GT((*r)["options"].get<int>(), 10) << got;
  EXPECT_EQ((*r)["focus"], "run-model");
  std::ifstream in(base_ / "home/.vorlan/config.toml");
  const std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(toml.find("model = \"" + (*r)["next"].get<std::string>() + "\""), std::string::npos) << toml;
  testsupport::ScreenShot("frontend-window-model-list.png");

  // The effort's list is one of the page's own too (a native one opened as
  // the toolkit placed it, past the window's bottom): upward, inside the
  // window, every effort.
  const std::string effort = EvalAsync(View(), std::string(kUntil) + R"JS(
      const button = await until(() => document.getElementById("run-effort"), "the effort button");
      button.click();
      const list = await until(() => document.getElementById("run-effort-list"), "the list");
      const l = list.getBoundingClientRect(), b = button.getBoundingClientRect();
      return {up: l.bottom <= b.top + 1, inWindow: l.top >= 0 && l.bottom <= window.innerHeight && l.right <= window.innerWidth,
              options: [...list.querySelectorAll("[role=option]")].map((o) => o.dataset.value)};)JS");
  auto e = base::ParseJSON(effort);
  ASSERT_TRUE(e && e->is_object()) << effort;
  EXPECT_EQ((*e)["up"], true) << effort;
  EXPECT_EQ((*e)["inWindow"], true) << effort;
  EXPECT_EQ((*e)["options"], base::Json::parse(R"(["none", "low", "medium", "high", "xhigh", "max"])")) << effort;
  testsupport::CheckedShot(Window(), View(), "frontend-window-effort-list.png");
}

// With a page open in the real window, a thread row clicked once by the
// pointer near its end (where its buttons show once the pointer is over
// it) shows that thread, and Ctrl+` shows the thread's view with its
// terminal: the pointer and the keys come from xdotool, as a person's do.
TEST_F(WindowFixture, OnAPageARowsFirstClickAndCtrlBackquoteShowTheThreadInTheRealWindow) {
  auto script = scripted::ParseScript(R"JSON({"turns": [{"output": [{"type": "message", "text": "Done."}]},
    {"output": [{"type": "message", "text": "Done."}]}]})JSON");
  ASSERT_TRUE(script.has_value()) << script.error().Message();
  scripted::Gateway gateway(*script);
  ASSERT_TRUE(gateway.Start().has_value());
  ::setenv("VORLAN_DESKTOP_INFERENCE", gateway.BaseURL().c_str(), 1);
  const fs::path repo = SignedInRepo("tok-rows", "a.txt", "a\n");
  ASSERT_FALSE(repo.empty());
  ::setenv("SHELL", "/bin/sh", 1);
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(ReadyAt(1024, 720));
  ASSERT_TRUE(OpenProject(repo));
  // A thread of one run, then the settings page over it.
  const std::string at = EvalAsync(View(), std::string(kUntil) + R"(
      const box = await until(() => document.getElementById("prompt"), "the prompt box");
      box.value = "first thread";
      document.getElementById("prompt-form").requestSubmit();
      await until(() => document.querySelector("#run .finished") && document.getElementById("stop").disabled, "the run's end");
      const row = await until(() => document.querySelector("#threads button[data-thread]"), "the thread's row");
      document.querySelector("#page-nav button[data-page='settings']").click();
      await until(() => document.getElementById("page-settings"), "the settings page");
      const r = row.getBoundingClientRect();
      return {x: Math.round(r.right - 6), y: Math.round(r.top + r.height / 2)};)");
  auto point = base::ParseJSON(at);
  ASSERT_TRUE(point && point->is_object()) << at;
  const std::string wid = shell::displaytest::WindowID("Vorlan Test");
  ASSERT_FALSE(wid.empty());
  // xdotool waits for nothing of ours; the window's loop turns meanwhile.
  auto user = [&](const std::string& args) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      vorlan::testing::Sh("xdotool " + args);
      done = true;
    });
    SpinUntil([&] { return done.load(); }, std::chrono::seconds(30));
    t.join();
  };
  user("mousemove --window " + wid + " " + std::to_string((*point)["x"].get<int>()) + " " +
       std::to_string((*point)["y"].get<int>()) + " click 1");
  const std::string clicked = EvalAsync(View(), std::string(kUntil) + R"(
      await until(() => !document.getElementById("page-title") && document.querySelector("#run .turn-user"), "the thread shown");
      return {renaming: !!document.getElementById("rename-input"), deleting: !!document.getElementById("confirm-delete")};)");
  EXPECT_EQ(clicked, R"({"renaming":false,"deleting":false})");
  testsupport::CheckedShot(Window(), View(), "frontend-window-row-clicked.png");

  EXPECT_EQ(EvalAsync(View(), std::string(kUntil) + R"(
      document.querySelector("#page-nav button[data-page='skills']").click();
      await until(() => document.getElementById("page-skills"), "the skills page");
      document.getElementById("page-title").focus();
      return "on the page";)"),
            "\"on the page\"");
  user("windowfocus --sync " + wid + " key ctrl+grave");
  const std::string shown = EvalAsync(View(), std::string(kUntil) + R"(
      await until(() => !document.getElementById("page-title") && document.getElementById("terminal-panel"), "the terminal shown");
      return "shown";)");
  EXPECT_EQ(shown, "\"shown\"");
  testsupport::CheckedShot(Window(), View(), "frontend-window-terminal-from-page.png");
}

}  // namespace
}  // namespace vorlan::desktop
