// The settings pane sends only what the user changed: a value that came from
// the environment or a default and was left alone must not reach the file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { changedConfig, sourceText } from "../src/state/settings";

const inForce = {
  inference_base_url: "http://env.example/v1",
  api_base_url: "https://api.example",
  sources: { inference_base_url: "environment", api_base_url: "default" },
};

test("a save carries only the fields whose typed value differs from the one in force", () => {
  const cases: [string, Record<string, string>, Record<string, string>][] = [
    ["nothing touched", { inference_base_url: "http://env.example/v1", api_base_url: "https://api.example" }, {}],
    ["surrounding blanks are not a change", { inference_base_url: "  http://env.example/v1 ", api_base_url: "https://api.example" }, {}],
    ["one field changed", { inference_base_url: "http://env.example/v1", api_base_url: " https://other.example " }, { api_base_url: "https://other.example" }],
    ["a field cleared", { inference_base_url: "", api_base_url: "https://api.example" }, { inference_base_url: "" }],
  ];
  for (const [name, typed, want] of cases) assert.deepEqual(changedConfig(inForce, typed), want, name);
  assert.deepEqual(changedConfig(null, { api_base_url: "x" }), { api_base_url: "x" }, "before the configuration loaded");
});

test("each field names where its value comes from, and nothing for a source it does not know", () => {
  assert.equal(sourceText(inForce, "inference_base_url"), "from the environment");
  assert.equal(sourceText(inForce, "api_base_url"), "default");
  assert.equal(sourceText({ sources: { api_base_url: "file" } }, "api_base_url"), "from config.toml");
  assert.equal(sourceText({ sources: { api_base_url: "<b>x</b>" } }, "api_base_url"), "");
  assert.equal(sourceText(null, "api_base_url"), "");
  // The browser's settings are the desktop's own file's.
  assert.equal(sourceText({ sources: { browser_cdp_url: "file" } }, "browser_cdp_url"), "from settings.json");
});

import {
  addressProblem,
  billingLines,
  entryInUse,
  catalogue,
  checkConfig,
  checkDesktop,
  choicesWith,
  configFields,
  contextText,
  desktopChanges,
  filterTools,
  mergeDesktop,
  pickable,
  savedLines,
} from "../src/state/settings";
import type { DesktopModelOption, DesktopSettings } from "../src/api/records";

test("an address must be whole, with one of its field's schemes; an empty one means the default", () => {
  const web = ["http", "https"];
  const cases: [string, readonly string[], boolean][] = [
    ["", web, true],
    ["  https://api.example/v1 ", web, true],
    ["http://127.0.0.1:9/x", web, true],
    ["example.com", web, false],
    ["localhost:8080", web, false],
    ["http:example.com", web, false],
    ["ftp://example.com", web, false],
    ["http://", web, false],
    ["ws://127.0.0.1:9222/devtools", ["http", "https", "ws", "wss"], true],
    ["ws://127.0.0.1:9222/devtools", web, false],
  ];
  for (const [text, schemes, ok] of cases) assert.equal(addressProblem(text, schemes) === "", ok, text);
  assert.match(addressProblem("example.com", web), /must start with http:\/\/ or https:\/\//);
});

test("only changed fields are checked, and each refusal names its field", () => {
  const inForce = { api_base_url: "not-an-address", max_turns: 0, checkpointing: true, memory_recall_mode: "turbo" };
  // A bad value already in force is not the user's to fix before saving another.
  const untouched = changedConfig(inForce, { api_base_url: "not-an-address", max_turns: "0", checkpointing: true, memory_recall_mode: "turbo" });
  assert.deepEqual(untouched, {});
  const changes = changedConfig(inForce, {
    inference_base_url: "example.com",
    max_turns: "12x",
    max_context_tokens: "-5",
    inference_model: "gpt 5",
    checkpointing: false,
    memory_recall_mode: "first",
  });
  assert.deepEqual(changes, { inference_base_url: "example.com", max_turns: "12x", max_context_tokens: "-5", inference_model: "gpt 5", checkpointing: false, memory_recall_mode: "first" });
  const errors = checkConfig(changes);
  assert.deepEqual(Object.keys(errors).sort(), ["inference_base_url", "inference_model", "max_context_tokens", "max_turns"]);
  assert.match(errors.inference_base_url!, /^Model service address: /);
  assert.match(errors.max_turns!, /^Turn limit: “12x” is not a whole number/);
  assert.deepEqual(checkConfig({ memory_recall_mode: "turbo" }), { memory_recall_mode: "Recall memories: “turbo” is not one of the choices." });
  // Numbers travel as numbers.
  assert.deepEqual(changedConfig({ max_turns: 3 }, { max_turns: " 20 " }), { max_turns: 20 });
});

test("the saved lines say when the environment keeps its own value in force", () => {
  const after = { inference_base_url: "http://env.example", api_base_url: "https://new.example", sources: { inference_base_url: "environment", api_base_url: "file" } };
  assert.deepEqual(savedLines({ inference_base_url: "https://typed.example", api_base_url: "https://new.example", checkpointing: false }, after), [
    "Model service address: https://typed.example (saved; the environment's http://env.example stays in force)",
    "Account service address: https://new.example",
    "Checkpoints: a git commit after each change: off",
  ]);
  assert.deepEqual(savedLines({ inference_model: "" }, null), ["Model id: empty (the default)"]);
  assert.deepEqual(savedLines({ shell: "", browser_tool_backend: "safari" }, null), ["Shell: empty (the default)", "Browser tools: The window's own web view"]);
});

test("a value the file holds outside a field's choices stays choosable as it is", () => {
  const recall = configFields.find((f) => f.key === "memory_recall_mode")!;
  assert.deepEqual(choicesWith(recall, "turbo").at(-1), ["turbo", "turbo (not a known choice)"]);
  assert.equal(choicesWith(recall, "first").length, recall.choices!.length);
});

const desktop = {
  mode: "manual",
  reasoning_effort: "",
  system_prompt_id: "vexil",
  experience_mode: "developer",
  quick_prompt_shortcut: "Ctrl+Shift+[",
  auto_approve_tools: false,
  terminal_font_size: 12,
  layout: { left_sidebar_width: 280 },
  main_window_state: {},
  onboarding_completed: true,
  model: "gpt-5.4",
} as DesktopSettings;

test("the desktop settings: what changed, what is refused, what is sent", () => {
  const same = { mode: "manual", reasoning_effort: "", system_prompt_id: " vexil ", experience_mode: "developer", terminal_font_size: "12" };
  assert.deepEqual(desktopChanges(desktop, same), {});
  const changes = desktopChanges(desktop, { ...same, mode: "auto", terminal_font_size: "14" });
  assert.deepEqual(changes, { mode: "auto", terminal_font_size: 14 });
  assert.deepEqual(checkDesktop(changes), {});
  // The record sent keeps everything the form does not show.
  const sent = mergeDesktop(desktop, changes);
  assert.equal(sent.model, "gpt-5.4");
  assert.deepEqual(sent.layout, desktop.layout);
  assert.equal(sent.mode, "auto");
  assert.equal(sent.quick_prompt_shortcut, "Ctrl+Shift+[", "a stored value the page does not show is kept");

  const bad: [Record<string, string>, string, RegExp][] = [
    [{ terminal_font_size: "7" }, "terminal_font_size", /^Terminal font size: “7” is not a whole number from 8 to 16/],
    [{ terminal_font_size: "17" }, "terminal_font_size", /8 to 16/],
    [{ terminal_font_size: "big" }, "terminal_font_size", /“big”/],
    [{ system_prompt_id: "my prompt" }, "system_prompt_id", /blanks/],
    [{ mode: "chat" }, "mode", /not one of the choices/],
  ];
  for (const [typed, key, want] of bad) {
    const errors = checkDesktop(desktopChanges(desktop, { ...same, ...typed }));
    assert.deepEqual(Object.keys(errors), [key], JSON.stringify(typed));
    assert.match(Object.values(errors)[0]!, want);
  }
});

test("only the route runs use is in use, not another route to the same model", () => {
  const m = (id: string, value: string): DesktopModelOption => ({ id, label: id, provider: "p", value });
  const models = [m("vorlan:gpt-5.5", "gpt-5.5"), m("chatgpt:gpt-5.5", "gpt-5.5"), m("vorlan:kimi", "kimi")];
  assert.equal(entryInUse(models, "gpt-5.5", "chatgpt:gpt-5.5"), "chatgpt:gpt-5.5");
  assert.equal(entryInUse(models, "gpt-5.5", ""), "vorlan:gpt-5.5", "no route named: the model's first");
  assert.equal(entryInUse(models, "gpt-5.5", "vorlan:kimi"), "vorlan:gpt-5.5", "a route of another model does not count");
  assert.equal(entryInUse(models, "other", ""), "");
});

test("the catalogue lists each entry once by its id; the picker each model value once", () => {
  const m = (id: string, value: string, extra: Partial<DesktopModelOption> = {}): DesktopModelOption => ({ id, label: id, provider: "p", value, ...extra });
  const models = [m("vorlan:gpt-5.5", "gpt-5.5"), m("chatgpt:gpt-5.5", "gpt-5.5"), m("vorlan:gpt-5.5", "gpt-5.5"), m("vorlan:kimi", "kimi", { badge_label: "New" })];
  assert.deepEqual(catalogue(models).map((o) => o.id), ["vorlan:gpt-5.5", "chatgpt:gpt-5.5", "vorlan:kimi"]);
  assert.deepEqual(pickable(models).map((o) => o.id), ["vorlan:gpt-5.5", "vorlan:kimi"]);
  assert.deepEqual([contextText(200000), contextText(1048576), contextText(1500000), contextText(0)], ["200K", "1M", "1.5M", ""]);
});

test("tools filter by name, any case; billing reads as sentences", () => {
  const tools = [{ name: "read_file" }, { name: "Grep", deferred: true }, { name: "shell" }];
  assert.deepEqual(filterTools(tools, " RE ").map((t) => t.name), ["read_file", "Grep"]);
  assert.equal(filterTools(tools, "").length, 3);
  assert.deepEqual(billingLines(null, ""), ["No team usage to show: you are not signed in to a team."]);
  assert.deepEqual(billingLines(null, "t1"), ["No usage figures to show for the team t1."], "signed in to a team, never said otherwise");
  assert.deepEqual(
    billingLines({
      tokenBillingEnabled: true,
      standardTokens: 1000000,
      purchasedTokens: 500000,
      totalAvailableTokens: 1500000,
      usedTokens: 250000,
      billingPeriodStartsAt: "2026-12-01T00:00:00Z",
      billingPeriodResetsAt: "2027-01-01T00:00:00Z",
      canInference: false,
    }, "t1"),
    ["250,000 of 1,500,000 tokens used", "1,000,000 included and 500,000 purchased", "Billing period 2026-12-01 to 2027-01-01", "Runs are blocked until the usage resets or more tokens are bought."],
  );
});

import { desktopFields, fieldMatches, itemsFound, pageLayout, sections } from "../src/state/settings";

test("every field of both files has one place on the page, each with a line of help", () => {
  const placed = Object.values(pageLayout).flat();
  const count = (k: string) => placed.filter((it) => ("config" in it && "c:" + it.config === k) || ("desktop" in it && "d:" + it.desktop === k)).length;
  for (const f of configFields) assert.equal(count("c:" + f.key), 1, f.key);
  for (const f of desktopFields) assert.equal(count("d:" + f.key), 1, f.key);
  assert.deepEqual(Object.keys(pageLayout), sections.map((x) => x.id));
  assert.deepEqual(sections.map((x) => x.title), ["Model", "Appearance", "Runs", "Agent", "Tools", "Account", "Advanced"]);
  // The switches runs read from config.toml are all there.
  for (const key of ["tmux_interactive_terminal", "trajectory_mode", "lsp_diagnostics_on_read", "lsp_diagnostics_on_write", "duplicate_tool"]) {
    assert.equal(configFields.find((f) => f.key === key)?.kind, "bool", key);
  }
  // Help a person on this desktop reads: one line, no keys or words of another system.
  for (const f of [...configFields, ...desktopFields]) {
    assert.ok(f.help.length > 10 && !f.help.includes("\n"), f.key);
    assert.doesNotMatch(f.help + " " + f.label, /\bCmd\b|⌘|\bOption\b|Finder|\bDock\b|macOS/, f.key);
  }
  // The program's inner names stand under Advanced only.
  for (const key of ["inference_base_url", "api_base_url", "model_selection_id", "oauth_redirect_uri"]) {
    assert.ok(pageLayout.advanced.some((it) => "config" in it && it.config === key), key);
  }
  // One control per thing a person can change: no second "without asking",
  // effort or system prompt, nothing the desktop does not act on, and no
  // inner name in a label; where a help names one, it says what it is.
  const all = [...configFields, ...desktopFields];
  const keysOf = all.map((f) => f.key as string);
  for (const key of ["reasoning_level", "backend_host", "orvik_enabled", "auto_approve_tools", "quick_prompt_shortcut"]) assert.ok(!keysOf.includes(key), key);
  assert.equal(keysOf.filter((k) => k === "system_prompt_id").length, 1);
  assert.equal(all.filter((f) => /without asking|never ask/i.test(f.label)).length, 1);
  assert.equal(all.filter((f) => /effort|reasoning/i.test(f.label)).length, 1);
  for (const f of all) {
    assert.doesNotMatch(f.label, /orvik|vexil/i, f.key);
    assert.doesNotMatch(f.help, /does not use it|orvik/i, f.key);
  }
  assert.match(desktopFields.find((f) => f.key === "system_prompt_id")!.help, /the standard one is vexil/);
});

test("the search finds a field by its name, its help or its key; a section's name finds all of it", () => {
  const tmux = configFields.find((f) => f.key === "tmux_interactive_terminal")!;
  assert.ok(fieldMatches("Interactive", tmux));
  assert.ok(fieldMatches("TMUX session", tmux), "help, any case, every word");
  assert.ok(fieldMatches("tmux_interactive", tmux), "the key in the file");
  assert.ok(fieldMatches("interactive terminal", tmux), "the key's words");
  assert.ok(!fieldMatches("tmux browser", tmux));
  const keys = (section: Parameters<typeof itemsFound>[0], q: string) => itemsFound(section, q).map((it) => ("config" in it ? it.config : "desktop" in it ? it.desktop : it.block));
  assert.deepEqual(keys("tools", "diagnostics"), ["lsp_diagnostics_on_read", "lsp_diagnostics_on_write"], "by key");
  assert.deepEqual(keys("agent", "diagnostics"), []);
  assert.deepEqual(keys("tools", "language server"), ["lsp_diagnostics_on_read", "lsp_diagnostics_on_write"]);
  assert.deepEqual(keys("runs", "linked"), ["linked-projects"]);
  assert.equal(itemsFound("advanced", "advanced").length, pageLayout.advanced.length);
  assert.equal(itemsFound("model", "").length, pageLayout.model.length);
});

import { send, setRunSetting } from "../src/state/actions";
import { app, patchApp } from "../src/state/store";

// A mode chosen and a prompt sent at once: the application may take the
// change slowly, and the prompt must still run in the mode the window shows.
// Two changes made quickly reach the application in their own order.
test("a prompt sent while a run setting is on its way runs with that setting, and changes arrive in order", async () => {
  const calls: { name: string; body: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  const saved = globalThis.fetch;
  globalThis.fetch = (async (url: string, init?: { body?: string }) => {
    const name = String(url).replace("/api/", "");
    calls.push({ name, body: JSON.parse(init?.body ?? "{}") });
    if (name === "SetMode") await new Promise<void>((resolve) => held.push(resolve));
    return new Response(name === "ListThreads" ? "[]" : "null", { status: 200 });
  }) as typeof fetch;
  const before = app.value;
  try {
    patchApp({ activeWorkspace: "w1", settings: { ...app.value.settings, mode: "manual" } });
    const auto = setRunSetting("mode", "auto");
    const plan = setRunSetting("mode", "plan");
    const sent = send("fix add.py");
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(
      calls.map((c) => c.name),
      ["SetMode"],
      "the second change waits for the first, the prompt for both",
    );
    held.shift()!();
    await auto;
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls.map((c) => c.name), ["SetMode", "SetMode"]);
    held.shift()!();
    await plan;
    assert.equal(await sent, true);
    assert.deepEqual(
      calls.filter((c) => c.name === "SetMode").map((c) => c.body["mode"]),
      ["auto", "plan"],
    );
    const prompt = calls.find((c) => c.name === "SendPrompt");
    assert.equal((prompt?.body["launchSettings"] as { mode?: string })?.mode, "plan");
  } finally {
    globalThis.fetch = saved;
    app.value = before;
  }
});
