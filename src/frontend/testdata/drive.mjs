// Drives the embedded front end in Debian's chromium through playwright-core
// (no browser download: the system chromium, which the C++ test started once
// for its suite and names by its DevTools address). Usage:
//   node drive.mjs PLAYWRIGHT_DIR HOST_URL SHIM_FILE SCENARIO CDP_URL SHOTS_DIR
// Prints one JSON object: what the scenario saw. The C++ test checks it, the
// files on disk and the gateway's requests. Screenshots of the main states
// go to SHOTS_DIR (under the build folder) for a reviewer to look at.
import { createRequire } from "node:module";
import fs from "node:fs";
import { startScenarios } from "./scenarios_start.mjs";
import { promptScenarios } from "./scenarios_prompt.mjs";
import { threadScenarios } from "./scenarios_threads.mjs";

const [pwDir, hostURL, shimFile, scenario, cdpURL, shotsDir] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);

const out = { scenario, dialogs: [], violations: [], pageErrors: [] };
const limit = 60000;

// Recorded before any page script: CSP violations and the page's errors.
const watch = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  // Every fetch stays listed (the default keeps 250), so what a page never
  // loaded can be told.
  performance.setResourceTimingBufferSize(1e6);
`;

// Whether the page has fetched the terminal emulator's chunk: a window only
// does once its terminal panel opens.
const emulatorFetched = (page) =>
  page.evaluate(() => performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname.startsWith("/chunks/TerminalScreen-")));

async function ready(page) {
  await page.goto(hostURL + "/");
  await settle(page, "body[data-ready=true]");
}

async function openFolder(page) {
  await page.click("#open-folder");
  await settle(page, "#workspaces button[aria-current=true][title$='/fixture']");
}

async function typePrompt(page, text) {
  await page.focus("#prompt");
  await page.keyboard.type(text);
}

async function runText(page) {
  return page.$eval("#run", (n) => n.textContent);
}

// What a person would find wrong with a state as drawn (layout_check.js,
// shared with the real window's tests).
const layoutCheck = fs.readFileSync(new URL("./layout_check.js", import.meta.url), "utf8");
async function layoutProblems(page, within = null) {
  return page.evaluate(`(${layoutCheck})(${JSON.stringify({ within })})`);
}

// Waits, with the hang limit only, until the page has drawn all that the
// steps so far caused: nothing is left outstanding on its root (a render
// not yet drawn, a render's effects, a focus still to move, a call to the
// application not yet answered: data-pending, frontend/src/state/pending.ts).
// A step whose outcome the host sends by itself (a window event, a run's
// progress) also names what it waits for: until, a selector that must match
// or a function of the page (given arg) that must answer true, at the same
// moment as nothing is outstanding. While the host holds a call on purpose
// (a download held at a gate, a model that never answers), { heldCalls: true }
// leaves the calls out. Answers until's last answer.
async function settle(page, until = null, arg = undefined, { heldCalls = false } = {}) {
  const deadline = Date.now() + limit;
  const left = () => Math.max(1, deadline - Date.now());
  const check = typeof until === "string" ? (sel) => document.querySelector(sel) !== null : until;
  const args = typeof until === "string" ? until : arg;
  const quiet = (held) => {
    const p = document.documentElement.dataset.pending;
    return !p || (held && p.split(" ").every((k) => k.startsWith("call:")));
  };
  try {
    for (;;) {
      if (check) await page.waitForFunction(check, args, { timeout: left() });
      await page.waitForFunction(quiet, heldCalls, { timeout: left() });
      if (!check) return true;
      const now = await page.evaluate(check, args);
      if (now) return now;
    }
  } catch (e) {
    const pending = await page.evaluate(() => document.documentElement.dataset.pending || "nothing").catch(() => "?");
    throw new Error(`the page did not settle${until ? " on " + String(until).slice(0, 200) : ""} (outstanding: ${pending}): ${e.message}`);
  }
}

// A test may draw as late as a loaded machine would (VORLAN_TEST_RENDER_GAP,
// in ms between renders), to show that the scenarios wait for what they read.
const renderGap = Number(process.env.VORLAN_TEST_RENDER_GAP || 0);
const slowRendering = renderGap > 0 ? `window.__renderGap = ${renderGap};\n` : "";

// Every saved state is drawn at both sizes a window is used at; each is
// checked for what a person would find wrong with it (out.layout, by shot).
const sizes = [
  { width: 1024, height: 720, suffix: "" },
  { width: 1600, height: 1000, suffix: "@1600x1000" },
];

// Runs save(suffix, size) at each size, then gives the page its size back.
async function atEachSize(page, save) {
  const quiet = () => settle(page, null, undefined, { heldCalls: true });
  await quiet();
  const was = page.viewportSize();
  const same = (a, b) => a && b && a.width === b.width && a.height === b.height;
  for (const size of sizes) {
    if (!same(size, page.viewportSize())) {
      await page.setViewportSize({ width: size.width, height: size.height });
      await quiet();
    }
    await save(size.suffix, size);
  }
  if (was && !same(was, page.viewportSize())) {
    await page.setViewportSize(was);
    await quiet();
  }
}

async function shot(page, name) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await atEachSize(page, async (suffix, size) => {
    const file = suffix ? `${name}-${size.width}x${size.height}` : name;
    await page.screenshot({ path: `${shotsDir}/${scenario}-${file}.png` });
    (out.layout ??= {})[name + suffix] = await layoutProblems(page);
  });
}

// One element of the page on its own (a card), and what is wrong inside it.
async function elementShot(page, selector, name) {
  if (!(await page.$(selector))) return false;
  if (!shotsDir) return true;
  fs.mkdirSync(shotsDir, { recursive: true });
  await atEachSize(page, async (suffix, size) => {
    const n = await page.$(selector);
    await n.scrollIntoViewIfNeeded();
    await settle(page, null, undefined, { heldCalls: true });
    const file = suffix ? `${name}-${size.width}x${size.height}` : name;
    await n.screenshot({ path: `${shotsDir}/${scenario}-${file}.png` });
    (out.layout ??= {})[name + suffix] = await layoutProblems(page, selector);
  });
  return true;
}

function emitter(page) {
  return (name, payload) =>
    page.evaluate(([n, p]) => fetch("/__test/emit", { method: "POST", body: JSON.stringify({ name: n, payload: p }) }), [name, payload]);
}

// The status bar's context meter, as a person reads it.
async function meter(page) {
  return page.$eval(".fact[title^='Context window']", (n) => n.textContent).catch(() => "");
}

// The same state in the dark theme, for a reviewer; the page goes back to
// the theme it had.
async function darkShot(page, name) {
  const was = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  await shot(page, name);
  if (!was) await page.evaluate(() => document.documentElement.classList.remove("dark"));
}

async function waitFinished(page, count) {
  await settle(page, (n) => document.querySelectorAll("#run .finished, #run .finished-error").length >= n, count);
}

// A checkpoint card as the user reads it.
// A prompt whose one call is approved, then Undo on the run's checkpoint
// card, until the card offers Redo.
async function approveRunAndUndo(page, prompt) {
  await openFolder(page);
  await typePrompt(page, prompt);
  await page.keyboard.press("Enter");
  await settle(page, ".question");
  await page.click(".question .approve");
  await waitFinished(page, 1);
  await settle(page, "#run .checkpoint button.undo");
  await page.click("#run .checkpoint button.undo");
  await settle(page, "#run .checkpoint button.redo");
}

function checkpointCard(page) {
  return page.$eval("#run .checkpoint", (n) => ({
    button: n.querySelector(".cp-head button").textContent,
    buttonClass: n.querySelector(".cp-head button").className,
    disabled: n.querySelector(".cp-head button").disabled,
    state: n.querySelector(".cp-state").textContent,
  }));
}

// Whether the window shows the thread as running anywhere.
function idleState(page) {
  return page.evaluate(() => ({
    stopDisabled: document.getElementById("stop").disabled,
    status: document.getElementById("status").textContent,
    runState: document.querySelector("#status-bar .run-state").textContent,
    dots: document.querySelectorAll("#threads .run-dot").length,
  }));
}

const scenarios = {
  // Open the fixture, send by Enter, approve the edit; then deny one in a
  // second thread.
  async main(page) {
    await openFolder(page);
    out.workspaceButton = await page.$eval("#workspaces button[aria-current=true]", (b) => b.textContent);
    await typePrompt(page, "change alpha to beta in notes.txt");
    await page.keyboard.press("Enter");
    await settle(page, ".question");
    out.promptAfterSend = await page.$eval("#prompt", (t) => t.value);
    out.beforeFinish = {
      assistant: await page.$$eval("#run .assistant", (ns) => ns.map((n) => n.textContent)),
      finished: await page.$$eval("#run .finished", (ns) => ns.length),
      user: await page.$$eval("#run .turn-user", (ns) => ns.map((n) => n.textContent)),
    };
    out.question = {
      title: await page.$eval(".question .q-title", (n) => n.textContent),
      tool: await page.$eval(".question .q-tool", (n) => n.textContent),
      focused: await page.evaluate(() => document.activeElement && document.activeElement.className),
    };
    await page.click(".question .approve");
    await waitFinished(page, 1);
    out.run1 = await runText(page);
    out.meter = await meter(page);
    out.effort = {
      picker: await page.$eval("#run-effort .model-list-label", (n) => n.textContent),
      status: await page.$eval(".fact[title='Reasoning effort']", (n) => n.textContent),
    };
    await settle(page, "#run .checkpoint .diff span");
    out.checkpoint = await page.$eval("#run .checkpoint", (n) => ({
      id: n.dataset.checkpoint,
      title: n.querySelector(".cp-title").textContent,
      text: n.querySelector(".cp-id").textContent,
      files: n.querySelector(".cp-files").textContent,
      lines: n.querySelector(".cp-lines").textContent,
      diff: n.querySelector(".diff").textContent,
    }));
    out.questionsLeft = await page.$$eval(".question", (ns) => ns.length);
    out.focusAfterRun = await page.evaluate(() => document.activeElement && document.activeElement.id);
    out.run1 = await runText(page);
    // The block's label arrives after the run, from a side call.
    await settle(page, () => {
      const l = document.querySelector("#run .tool-block .block-label");
      return l && !l.hidden && l.textContent !== "";
    });
    out.blockLabel = await page.$eval("#run .tool-block .block-label", (n) => (n.hidden ? "" : n.textContent));

    await shot(page, "after-run");
    await darkShot(page, "after-run-dark");
    await page.click("#new-thread");
    await settle(page, () => document.querySelectorAll("#run .column > *").length === 0);
    await typePrompt(page, "change beta to gamma in notes.txt");
    await page.keyboard.press("Enter");
    await settle(page, ".question");
    await page.click(".question .deny");
    await waitFinished(page, 1);
    out.run2 = await runText(page);
    // The list is read again once the run ends; the second thread is in it
    // when that answer is drawn.
    await settle(page, () => document.querySelectorAll("#threads button[data-thread]").length >= 2).catch(() => {});
    out.threads = await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => n.textContent));
  },

  // Keys: a failed send keeps its text; Shift+Enter makes two lines; Escape
  // stops a held run.
  async keys(page) {
    // No workspace: the one the application made from its folder is removed.
    out.removed = await page.evaluate(async () => {
      const post = (name, body) => fetch("/api/" + name, { method: "POST", body: JSON.stringify(body || {}) }).then((r) => r.json());
      const list = await post("ListWorkspaces");
      const answers = [];
      for (const w of list) answers.push(await post("RemoveWorkspace", { workspaceID: w.id }));
      return { count: list.length, answers, left: await post("ListWorkspaces") };
    });
    await typePrompt(page, "first line");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("second line");
    await page.keyboard.press("Enter");
    await settle(page, () => document.getElementById("prompt-error").textContent !== "");
    out.failedError = await page.$eval("#prompt-error", (n) => n.textContent);
    out.failedRunError = await page.$$eval("#run .error", (ns) => ns.map((n) => n.textContent));
    out.keptPrompt = await page.$eval("#prompt", (t) => t.value);
    await openFolder(page);
    await page.focus("#prompt");
    await page.keyboard.press("Enter");
    await waitFinished(page, 1);
    out.sentPrompt = await page.$eval("#prompt", (t) => t.value);
    out.afterTwoLines = await runText(page);
    await typePrompt(page, "hold on");
    await page.keyboard.press("Enter");
    // The application took the prompt and the run goes on (the gateway
    // holds the model's answer).
    await settle(page, () => !document.getElementById("stop").disabled);
    await page.focus("#prompt");
    await page.keyboard.press("Escape");
    await settle(page, "#run .finished.cancelled");
    out.cancelled = await page.$eval("#run .finished.cancelled", (n) => n.textContent);
    out.stopDisabled = await page.$eval("#stop", (b) => b.disabled);
  },

  // Model and tool text holding markup stays text.
  async untrusted(page) {
    await openFolder(page);
    await page.selectOption("#run-mode", "auto");
    await typePrompt(page, "show me evil.txt");
    await page.keyboard.press("Enter");
    await waitFinished(page, 1);
    out.runText = await runText(page);
    out.images = await page.$$eval("#run img, #questions img", (ns) => ns.length);
    out.scripts = await page.$$eval("#run script", (ns) => ns.length);
    out.links = await page.$$eval("#run a", (ns) => ns.map((a) => ({ text: a.textContent, href: a.getAttribute("href") })));
  },

  // Each kind of question, from events the host emits as the application
  // would: its card, its keys, its answer's route, and its going away.
  async questions(page) {
    const emit = (name, payload) =>
      page.evaluate(([n, p]) => fetch("/__test/emit", { method: "POST", body: JSON.stringify({ name: n, payload: p }) }), [name, payload]);
    let seq = 0;
    const ev = (type, extra) => Object.assign({ type, thread_id: "t_q", event_seq: ++seq }, extra || {});
    const cards = () => page.$$eval(".question", (ns) => ns.map((n) => n.dataset.question));
    const seen = {};

    // A tool call: Escape on the focused card denies it.
    await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "call_a", tool_name: "shell", tool_args: { command: "make test" } }));
    await settle(page, ".question[data-question='tool:call_a']");
    seen.toolText = await page.$eval(".question .q-tool", (n) => n.textContent);
    seen.focusInCard = await page.evaluate(() => !!document.activeElement.closest(".question"));
    await page.keyboard.press("Escape");
    await settle(page, () => !document.querySelector(".question"));
    seen.focusAfterAnswer = await page.evaluate(() => document.activeElement.id);

    // Access outside the project, allowed for the session.
    await emit("agent:event", ev("tool_confirmation_needed", {
      tool_call_id: "call_b", tool_name: "read_file", tool_args: { external_access: true, external_paths: ["/etc/hosts", "/opt/x"] },
    }));
    await settle(page, ".question[data-question='tool:call_b']");
    seen.paths = await page.$$eval(".question li", (ns) => ns.map((n) => n.textContent));
    await page.check(".question .q-session");
    await page.click(".question .approve");

    // Entering plan mode, by Enter on the card itself.
    await emit("agent:event", ev("plan_mode_enter_requested"));
    await settle(page, ".question[data-question='plan-enter:t_q']");
    await page.focus(".question");
    await page.keyboard.press("Enter");
    await settle(page, () => !document.querySelector(".question"));

    // Accepting a plan with feedback.
    await emit("agent:event", ev("plan_mode_exit_requested", { plan_content: "1. Do <b>it</b>" }));
    await settle(page, ".question[data-question='plan-accept:t_q']");
    seen.plan = await page.$eval(".question .q-plan li", (n) => n.textContent);
    await page.fill(".question .q-feedback", "also run the tests");
    await page.click(".question .approve");

    // A questionnaire.
    await emit("agent:event", ev("questionnaire_needed", {
      tool_call_id: "call_q",
      questionnaire_questions: [{ header: "Lang", text: "Which language?", options: [{ label: "C++" }, { label: "Go" }] }],
    }));
    await settle(page, ".question[data-question='questionnaire:call_q']");
    await page.check(".question input[value='Go']");
    await page.click(".question .approve");

    // Answered elsewhere: the call goes on, the card goes.
    await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "call_c", tool_name: "edit", tool_args: {} }));
    await settle(page, ".question[data-question='tool:call_c']");
    await emit("agent:event", ev("tool_execution_start", { tool_call_id: "call_c", tool_name: "edit" }));
    await settle(page, () => !document.querySelector(".question"));
    // Ended by the run: every card of the thread goes.
    await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "call_d", tool_name: "edit", tool_args: {} }));
    await emit("agent:event", ev("plan_mode_enter_requested"));
    await settle(page, () => document.querySelectorAll(".question").length === 2);
    await emit("agent:finished", { thread_id: "t_q" });
    await settle(page, () => !document.querySelector(".question"));
    seen.left = await cards();
    seen.focusAfterRun = await page.evaluate(() => document.activeElement.id);
    out.seen = seen;
  },

  // A language server of the workspace's own asks first. Its card shows
  // the server, the command and the workspace as text; Enter (on the card
  // or its first focus) and Escape deny, only a click on Allow allows.
  async workspaceServer(page) {
    const emit = emitter(page);
    let seq = 0;
    const hostileCommand = '/w/fixture/node_modules/.bin/typescript-language-server --stdio <img src=x onerror=alert(1)><script>alert(2)</script>';
    const ask = async (id) => {
      await emit("agent:event", {
        type: "workspace_server_confirmation_needed", thread_id: "t_w", event_seq: ++seq,
        tool_call_id: id, tool_name: "typescript-language-server",
        tool_args: { server: "typescript-language-server", command: hostileCommand, workspace: "/w/fixture <b>x</b>" },
      });
      await settle(page, `.question[data-question='workspace-server:${id}']`);
    };
    const gone = () => settle(page, () => !document.querySelector(".question"));
    const seen = {};

    // Enter where the card puts the focus.
    await ask("workspace_server_1");
    seen.card = await page.$eval(".question", (n) => ({
      title: n.querySelector(".q-title").textContent,
      text: n.textContent,
      command: n.querySelector(".q-tool").textContent,
      workspace: n.querySelector(".q-workspace").textContent,
      markup: n.querySelectorAll("img, script, b").length,
      buttons: [...n.querySelectorAll("button")].map((b) => b.textContent),
    }));
    seen.focused = await page.evaluate(() => document.activeElement.className);
    await shot(page, "asked");
    await page.keyboard.press("Enter");
    await gone();
    seen.focusAfterAnswer = await page.evaluate(() => document.activeElement.id);

    // Enter on the card itself.
    await ask("workspace_server_2");
    await page.focus(".question");
    await page.keyboard.press("Enter");
    await gone();

    // Escape.
    await ask("workspace_server_3");
    await page.keyboard.press("Escape");
    await gone();

    // A click allows.
    await ask("workspace_server_4");
    await page.click(".question .approve");
    await gone();
    out.seen = seen;
  },

  // Events applied in sequence order whatever order they come in, a repeat
  // dropped; a block's label reaches the block its first call opened.
  async sequence(page) {
    const emit = (name, payload) =>
      page.evaluate(([n, p]) => fetch("/__test/emit", { method: "POST", body: JSON.stringify({ name: n, payload: p }) }), [name, payload]);
    const ev = (seq, type, extra) => Object.assign({ type, thread_id: "t_s", event_seq: seq }, extra || {});
    await emit("agent:event", ev(1, "text_delta", { text_delta: "one " }));
    await emit("agent:event", ev(3, "text_delta", { text_delta: "three" }));
    await emit("agent:event", ev(2, "text_delta", { text_delta: "two " }));
    await emit("agent:event", ev(2, "text_delta", { text_delta: "two " }));
    await emit("agent:event", ev(4, "tool_call_start", { tool_call_id: "fc_c1", tool_call_call_id: "c1", tool_name: "read_file" }));
    await emit("agent:event", ev(5, "tool_result", { tool_call_id: "fc_c1", tool_name: "read_file", tool_result: "alpha" }));
    await emit("agent:event", ev(6, "tool_call_start", { tool_call_id: "fc_c2", tool_call_call_id: "c2", tool_name: "grep" }));
    await emit("agent:event", ev(7, "text_delta", { text_delta: "Done." }));
    const refused = 'turn 2: model call failed after 5 attempts: Post "http://127.0.0.1:9/responses": dial tcp 127.0.0.1:9: connect: connection refused';
    await emit("agent:event", ev(8, "error", { error: refused }));
    await emit("agent:finished", { thread_id: "t_s", error: refused });
    await emit("agent:event", { type: "tool_block_summary", thread_id: "t_s", tool_block_id: "c1", tool_block_summary: "Read and searched the notes" });
    await settle(page, () => {
      const l = document.querySelector("#run .tool-block .block-label");
      return l && !l.hidden;
    });
    out.assistant = await page.$$eval("#run .assistant", (ns) => ns.map((n) => n.textContent));
    out.blocks = await page.$$eval("#run .tool-block", (ns) =>
      ns.map((b) => ({ label: b.querySelector(".block-label").textContent, tools: [...b.querySelectorAll(".tool-name")].map((t) => t.textContent) })),
    );
    out.errors = await page.$$eval("#run .error", (ns) => ns.map((n) => n.textContent));
    out.errorDetails = await page.$$eval("#run .error-detail pre", (ns) => ns.map((n) => n.textContent));
    await shot(page, "failed");
    await darkShot(page, "failed-dark");
  },

  // The engine's waits and the run's queue, as the window events carry
  // them: retrying, an outage, a tip, queued messages taken in one by one
  // and the rest given back to the prompt box; then the failed run's Retry.
  async waits(page) {
    const emit = emitter(page);
    const ev = (seq, type, extra) => Object.assign({ type, thread_id: "t_w", event_seq: seq }, extra || {});
    await page.fill("#prompt", "typed meanwhile");
    await emit("agent:event", ev(1, "text_delta", { text_delta: "Working." }));
    await emit("agent:event", ev(2, "rate_limit_retrying", { rate_limit_attempt: 2, rate_limit_max_retries: 5, rate_limit_delay: 4, rate_limit_error: "429 too many requests" }));
    await settle(page, "#run .retrying");
    out.retrying = await page.$eval("#run .retrying", (n) => n.textContent);
    await emit("agent:event", ev(3, "outage_waiting", { outage_wait_seconds: 30, outage_elapsed: 90 }));
    await settle(page, "#run .outage");
    out.outage = await page.$eval("#run .outage", (n) => n.textContent);
    await emit("agent:event", ev(4, "tip", { tip_text: "Press <b>Ctrl+B</b> to hide the sidebar" }));
    const n = (id, message) => ({ id, message });
    await emit("agent:event", ev(5, "queued_nudges_changed", { nudge_id: "n1", queued_nudges: [n("n1", "also run the tests"), n("n2", "and <i>lint</i>")] }));
    await settle(page, "#queued li:nth-child(2)");
    out.queued = await page.$$eval("#queued li", (ns) => ns.map((x) => x.textContent));
    out.tip = await page.$eval("#run .tip", (x) => x.innerHTML);
    await shot(page, "retrying-and-queued");
    await emit("agent:event", ev(6, "rate_limit_resolved"));
    await emit("agent:event", ev(7, "outage_recovered"));
    await emit("agent:event", ev(8, "nudge_inserted", { nudge_id: "n1", nudge_message: "also run the tests" }));
    await emit("agent:event", ev(9, "queued_nudges_returned", { queued_nudges: [n("n2", "and <i>lint</i>")] }));
    await settle(page, () => document.getElementById("prompt").value.startsWith("and <i>lint</i>"));
    out.promptAfterReturn = await page.$eval("#prompt", (x) => x.value);
    out.queuedAfter = await page.$$eval("#queued li", (ns) => ns.length);
    out.waitsAfter = await page.$$eval("#run .retrying", (ns) => ns.length);
    await emit("agent:event", ev(10, "error", { error: "model service unavailable" }));
    await emit("agent:finished", { thread_id: "t_w", error: "model service unavailable" });
    await settle(page, "#run .finished-error");
    out.retryButton = await page.$$eval("#run button.retry", (ns) => ns.map((x) => x.textContent));
    out.users = await page.$$eval("#run .turn-user", (ns) => ns.map((x) => x.textContent));
    await shot(page, "failed-with-retry");
  },

  // One approved edit, then Undo on its card: the card offers Redo.
  async undo(page) {
    await approveRunAndUndo(page, "change alpha to beta in notes.txt");
    out.afterUndo = await checkpointCard(page);
    await shot(page, "undone");
  },

  // One approved command that rewrote a large untracked file: the undo
  // says it left that file as the run made it.
  async undoLeaves(page) {
    await approveRunAndUndo(page, "change alpha to beta in the log");
    // The application's event for the undo has been drawn (its notice).
    await settle(page, () => [...document.querySelectorAll("#run .line")].some((n) => n.textContent.endsWith(" undone.")));
    out.afterUndo = await checkpointCard(page);
    await shot(page, "undone-but-one");
  },

  // After a restart: the undone card says so and offers Redo, which applies
  // the change again; no checkpoint event leaves the thread running.
  async redo(page) {
    await settle(page, "#threads button[data-thread]");
    await page.click("#threads button[data-thread]");
    await settle(page, "#run .checkpoint button");
    out.reopened = await checkpointCard(page);
    await shot(page, "reopened-undone");
    await page.click("#run .checkpoint button.redo");
    await settle(page, "#run .checkpoint button.undo");
    // The application's event for the redo has been drawn (its notice).
    await settle(page, () => [...document.querySelectorAll("#run .line")].some((n) => n.textContent.endsWith(" applied again.")));
    out.afterRedo = await checkpointCard(page);
    out.idle = await idleState(page);
    await shot(page, "redone");
  },

  // A thread whose command was cut off by a killed program: the card says
  // the command was interrupted, and the thread goes on with a new prompt.
  async interrupted(page) {
    await openFolder(page);
    await settle(page, "#threads button[data-thread]");
    await page.click("#threads button[data-thread]");
    // The reopened run is over, so its block is folded to one line: open it.
    await settle(page, "#run .tool-block .block-head");
    if ((await page.$eval("#run .tool-block .block-head", (h) => h.getAttribute("aria-expanded"))) === "false") {
      await page.click("#run .tool-block .block-head");
    }
    await settle(page, "#run .tool");
    out.card = await page.$eval("#run .tool", (n) => ({
      name: n.querySelector(".tool-name").textContent,
      command: n.querySelector(".shell-cmd")?.textContent ?? "",
      result: n.querySelector(".tool-result")?.textContent ?? "",
      running: n.querySelectorAll(".running").length,
      pending: n.classList.contains("pending"),
    }));
    out.idleBefore = await idleState(page);
    out.checkpointsOnOpen = await page.$$eval("#run .checkpoint", (ns) =>
      ns.map((n) => ({ files: n.querySelector(".cp-files").textContent, button: n.querySelector(".cp-head button").textContent })),
    );
    await shot(page, "interrupted");
    await typePrompt(page, "what happened to the cleanup?");
    await page.keyboard.press("Enter");
    // The stored run ends as it did live; this one's end is the second.
    await waitFinished(page, 2);
    out.runAfter = await runText(page);
    out.runningAfter = await page.$$eval("#run .tool .running", (ns) => ns.length);
  },

  // After a restart: the stored thread, and the settings pane's save.
  async reopen(page) {
    await settle(page, "#threads button[data-thread]");
    out.threads = await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => n.textContent));
    await page.click("#threads button[data-thread]");
    await settle(page, "#run .turn-user");
    out.user = await page.$$eval("#run .turn-user", (ns) => ns.map((n) => n.textContent));
    out.assistant = await page.$$eval("#run .assistant", (ns) => ns.map((n) => n.textContent));
    out.tools = await page.$$eval("#run .tool", (ns) =>
      ns.map((n) => ({ name: n.querySelector(".tool-name").textContent, result: n.querySelector(".tool-result").textContent })),
    );
    out.blockLabels = await page.$$eval("#run .tool-block .block-label", (ns) => ns.filter((n) => !n.hidden).map((n) => n.textContent));
    // Each stored thread in turn: the one whose run edited the file shows its
    // checkpoint card with the diff and Undo, as the live run did.
    out.checkpoints = [];
    const frames = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    // Opens a stored thread and waits until its timeline is drawn: the
    // answer to the request this click made, not to one still on its way
    // from an earlier open.
    const openStored = async (id) => {
      const asked = page.waitForRequest((r) => r.url().endsWith("/api/LoadThreadTimeline"), { timeout: limit });
      await page.click(`#threads button[data-thread="${id}"]`);
      await (await asked).response();
      await frames();
    };
    for (const id of await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => n.dataset.thread))) {
      await openStored(id);
      // Its own prompt on show: the stored thread has loaded.
      await settle(page, (t) => {
        const title = document.querySelector(`#threads button[data-thread="${t}"] .thread-title`)?.textContent;
        return [...document.querySelectorAll("#run .turn-user")].some((u) => u.textContent === title);
      }, id);
      out.meters = [...(out.meters || []), await meter(page)];
      const cards = await page.$$("#run .checkpoint");
      if (cards.length === 0) continue;
      // Read in one go once every card has its diff (or says why not).
      const drawn = await settle(page, () => {
        const ns = [...document.querySelectorAll("#run .checkpoint")];
        if (ns.length === 0 || !ns.every((c) => c.querySelector("pre.diff .add, .diff.error"))) return false;
        return ns.map((c) => ({ files: c.querySelector(".cp-files").textContent, lines: c.querySelector(".cp-lines").textContent, undo: !!c.querySelector("button.undo"), diff: c.querySelector(".diff").textContent }));
      });
      out.checkpoints = drawn;
      await shot(page, "reopened-checkpoint");
      // Opened again: the same items come back, and the card asks for its
      // diff again once they are there.
      let timelineSeen = false;
      const diffAfter = page.waitForResponse(
        (r) => {
          if (r.url().endsWith("/api/LoadThreadTimeline")) timelineSeen = true;
          return timelineSeen && r.url().endsWith("/api/GetCheckpointDiff");
        },
        { timeout: limit },
      );
      await page.click(`#threads button[data-thread="${id}"]`);
      await diffAfter;
      await frames();
      await settle(page, "#run .checkpoint pre.diff .add");
      out.diffAgain = await page.$eval("#run .checkpoint pre.diff", (n) => n.textContent);
      // The diff's answer and the next timeline come between two renders:
      // the card, whose item the timeline replaced, asks again. The page's
      // calls are held and let go in that order.
      const held = {};
      const arrived = {};
      const holding = new Set(["LoadThreadTimeline", "GetCheckpointDiff"]);
      const hold = (name) =>
        page.route("**/api/" + name, async (r) => {
          if (!holding.has(name)) return r.continue();
          const response = await r.fetch();
          held[name] = () => r.fulfill({ response });
          arrived[name]?.();
        });
      const heldNow = (name) => (held[name] ? Promise.resolve() : new Promise((ok) => (arrived[name] = ok)));
      await hold("LoadThreadTimeline");
      await hold("GetCheckpointDiff");
      await page.click(`#threads button[data-thread="${id}"]`);
      await heldNow("LoadThreadTimeline");
      const first = held["LoadThreadTimeline"];
      delete held["LoadThreadTimeline"];
      await first();
      await heldNow("GetCheckpointDiff");
      await page.click(`#threads button[data-thread="${id}"]`);
      await heldNow("LoadThreadTimeline");
      holding.clear();
      // Both answers wait in the page's queue while its main thread is busy,
      // so they are taken in together, with no render between them.
      const busy = page.evaluate(() => {
        const until = performance.now() + 400;
        while (performance.now() < until);
      });
      // The card asks again (a second answer after the held one), and draws
      // that answer; nothing after it takes the diff away.
      let diffAnswers = 0;
      const askedAgain = page.waitForResponse((r) => r.url().endsWith("/api/GetCheckpointDiff") && ++diffAnswers === 2, { timeout: limit });
      await Promise.all([held["GetCheckpointDiff"](), held["LoadThreadTimeline"]()]);
      await busy;
      await askedAgain;
      await settle(page, "#run .checkpoint pre.diff .add");
      out.diffAfterOverlap = await page.$eval("#run .checkpoint pre.diff", (n) => n.textContent);
      await page.unrouteAll();
      break;
    }
    out.threadMeta = await page.$$eval("#threads .thread-meta", (ns) => ns.map((n) => n.textContent));
    await shot(page, "sidebar");
    // Projects fold: the other one opens to show its own (empty) list, the
    // active one folds away its threads and opens again.
    const projects = () =>
      page.$$eval("#workspaces > li", (ns) =>
        ns.map((li) => ({
          name: li.querySelector("[data-workspace]").textContent,
          expanded: li.querySelector(".disclose").getAttribute("aria-expanded"),
          rows: [...li.querySelectorAll(".threads > li")].map((r) => (r.querySelector(".thread-title") || r).textContent),
        })),
      ).then((ps) => ps.sort((a, b) => a.name.localeCompare(b.name)));
    await page.click("#workspaces > li:not(.active) .disclose");
    await settle(page, "#workspaces > li:not(.active) .threads > li:not(.loading)");
    await page.click("#workspaces > li.active .disclose");
    await settle(page, () => !document.getElementById("threads"));
    out.projectsFolded = await projects();
    await shot(page, "sidebar-folded");
    await page.click("#workspaces > li.active .disclose");
    await settle(page, "#threads");
    out.projectsOpen = await projects();
    await page.click("[data-page=settings]");
    await settle(page, "#api-base-url-source");
    await settle(page, () => document.getElementById("api-base-url-source").textContent !== "");
    const sources = () => page.$$eval("#page-settings .source", (ns) => Object.fromEntries(ns.map((n) => [n.id, n.textContent])));
    out.sourcesBefore = await sources();
    await page.fill("#inference-base-url", "http://127.0.0.1:9/saved-by-the-pane");
    await page.click("#save-settings");
    await settle(page, () => document.getElementById("settings-state").textContent !== "");
    out.configState = await page.$eval("#settings-state", (n) => n.textContent);
    out.sourcesAfter = await sources();
  },
};


// Runs until the run ends, approving whatever the run asks on the way.
async function finishApproving(page) {
  for (;;) {
    const state = await settle(page, () => (document.querySelector("#run .finished, #run .finished-error") ? "done" : document.querySelector(".question .approve") ? "ask" : false));
    if (state === "done") return;
    await page.click(".question .approve");
  }
}

const cardScenarios = {
  // A real run: Markdown with code, a shell call, a patch, a sub-agent and a
  // checkpoint, each in its own card.
  async cards(page) {
    await openFolder(page);
    await page.selectOption("#run-mode", "swarm");
    await typePrompt(page, "fix add.py");
    await page.keyboard.press("Enter");
    await finishApproving(page);
    await settle(page, "#run .checkpoint .file-diff");
    out.order = await page.$$eval("#run .column > *", (ns) => ns.map((n) => n.className.split(" ")[0]));
    out.markdown = await page.$eval("#run .assistant", (n) => ({
      h2: [...n.querySelectorAll("h2")].map((h) => h.textContent),
      strong: [...n.querySelectorAll("strong")].map((h) => h.textContent),
      keywords: [...n.querySelectorAll(".code-block .hljs-keyword")].map((h) => h.textContent),
      copy: n.querySelectorAll(".code-block button.copy").length,
      codes: [...n.querySelectorAll(".code-block code")].map((c) => c.textContent),
      align: [...n.querySelectorAll("td")].map((c) => getComputedStyle(c).textAlign),
      headingScale: parseFloat(getComputedStyle(n.querySelector("h2")).fontSize) / parseFloat(getComputedStyle(n.querySelector("p")).fontSize),
      raw: n.textContent.includes("**") || n.textContent.includes("```") || n.textContent.includes("[g]"),
    }));
    out.reasoningOpen = await page.$eval("#run details.reasoning", (n) => n.open);
    out.shell = await page.$eval("#run .tool-shell", (n) => ({
      command: n.querySelector(".shell-cmd").textContent,
      output: n.querySelector(".shell-out").textContent,
      green: [...n.querySelectorAll(".shell-out .ansi-fg2")].map((x) => x.textContent),
      exit: n.querySelector(".exit") ? n.querySelector(".exit").textContent : "",
      wrapper: n.textContent.includes("terminal_started"),
    }));
    out.patch = await page.$eval("#run .tool-edit", (n) => ({
      files: [...n.querySelectorAll(".file-diff .path")].map((x) => x.textContent),
      added: [...n.querySelectorAll(".diff .add")].map((x) => x.textContent),
      removed: [...n.querySelectorAll(".diff .del")].map((x) => x.textContent),
      rawPatch: n.textContent.includes("*** Begin Patch"),
      text: n.textContent,
    }));
    out.subagent = await page.$$eval("#run .subagent", (ns) => ns.map((n) => ({
      label: n.querySelector(".subagent-label").textContent,
      state: n.querySelector(".subagent-state").textContent,
      task: n.querySelector(".subagent-task").textContent,
    })));
    // The sub-agent's call shows its card alone, not the call's record.
    out.subagentCall = await page.$eval("#run .tool-subagent", (n) => ({
      cards: n.querySelectorAll(".subagent").length,
      records: [...n.querySelectorAll(".tool-result, .tool-args")].filter((x) => !x.closest(".subagent")).map((x) => x.textContent),
    }));
    out.checkpoint = await page.$eval("#run .checkpoint", (n) => ({
      files: n.querySelector(".cp-files").textContent,
      diffFiles: [...n.querySelectorAll(".file-diff .path")].map((x) => x.textContent),
      undo: !!n.querySelector("button.undo"),
    }));
    out.links = await page.$$eval("#run a", (ns) => ns.map((a) => ({ text: a.textContent, href: a.getAttribute("href"), data: a.dataset.href })));
    // Each font the page fetched, as often as it was fetched: a preload the
    // style sheet's face does not take is fetched a second time.
    out.fontFetches = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.startsWith("/fonts/")).sort());
    await shot(page, "run");
    await page.click("#toggle-panel");
    await settle(page, "#side-panel .file-diff");
    await shot(page, "side-panel");
    await darkShot(page, "side-panel-dark");
    await page.click("#toggle-panel");
    await page.click("[data-page=settings]");
    await page.selectOption("#theme", "dark");
    await settle(page, () => document.documentElement.classList.contains("dark"));
    out.darkBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.click("#page-back");
    await settle(page, "#run .checkpoint");
    await shot(page, "dark");
    await page.click("[data-page=settings]");
    await page.selectOption("#theme", "light");
    await settle(page, () => !document.documentElement.classList.contains("dark"));
    out.lightBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.click("#page-back");
    // Undo from the card.
    await page.click("#run .checkpoint button.undo");
    await settle(page, () => document.querySelector("#run .checkpoint .cp-state").textContent !== "");
    out.undone = await page.$eval("#run .checkpoint .cp-state", (n) => n.textContent);
  },

  // Hostile model and tool text: rendered as text or sanitised HTML, no
  // script runs, no link is followed, nothing loads.
  async hostile(page) {
    const emit = emitter(page);
    let seq = 0;
    const ev = (type, extra) => Object.assign({ type, thread_id: "t_h", event_seq: ++seq }, extra || {});
    const big = "x".repeat(1 << 20);
    const text = [
      "# Title <script>window.__pwned = 1</script>",
      "<img src=x onerror=\"window.__pwned = 2\"> and <iframe src=\"https://example.invalid\"></iframe>",
      "[click me](javascript:window.__pwned=3) [data](data:text/html,<script>window.__pwned=4</script>) [ok](https://example.invalid/ok)",
      "![remote](https://example.invalid/pixel.png)",
      big,
      "```html\n<script>window.__pwned = 5</script>\n",
    ].join("\n\n");
    await emit("agent:event", ev("text_delta", { text_delta: text.slice(0, 500) }));
    await emit("agent:event", ev("text_delta", { text_delta: text.slice(500) }));
    await emit("agent:event", ev("tool_call_start", { tool_call_id: "h1", tool_name: "shell" }));
    await emit("agent:event", ev("tool_call_complete", { tool_call_id: "h1", tool_name: "shell", tool_args: { command: "<img src=x onerror=alert(1)>" } }));
    await emit("agent:event", ev("tool_result", { tool_call_id: "h1", tool_name: "shell",
      tool_result: '<terminal_started exit_code="0" session_id="s" status="completed">\n<script>window.__pwned=6</script>\x1b[31m<b>red</b>\n</terminal_started>' }));
    await emit("agent:event", ev("tool_call_start", { tool_call_id: "h2", tool_name: "read_file" }));
    await emit("agent:event", ev("tool_result", { tool_call_id: "h2", tool_name: "read_file", tool_result: "```evil.html\n<svg onload=\"window.__pwned=7\"></svg>\n```" }));
    await emit("agent:event", ev("tool_call_start", { tool_call_id: "h3", tool_name: "mcp__x__<b>y</b>" }));
    await emit("agent:event", ev("tool_result", { tool_call_id: "h3", tool_name: "mcp__x__<b>y</b>", tool_result: "<img src=x onerror=\"window.__pwned=8\">" }));
    await emit("agent:finished", { thread_id: "t_h" });
    await settle(page, "#run .finished");
    await page.evaluate(() => {
      for (const a of document.querySelectorAll("#run a")) a.click();
    });
    out.pwned = await page.evaluate(() => window.__pwned === undefined ? null : window.__pwned);
    out.elements = await page.$$eval("#run script, #run img, #run iframe, #run svg, #run b, #run [onerror], #run [onload]", (ns) => ns.map((n) => n.outerHTML.slice(0, 80)));
    out.links = await page.$$eval("#run a", (ns) => ns.map((a) => ({ text: a.textContent, href: a.getAttribute("href"), data: a.dataset.href || null })));
    out.bigShown = await page.$eval("#run .assistant", (n, len) => n.textContent.includes("x".repeat(len)), 1 << 20);
    out.texts = await page.$eval("#run", (n) => [
      n.textContent.includes("<script>window.__pwned = 1</script>"),
      n.textContent.includes("<script>window.__pwned = 5</script>"),
      n.textContent.includes("<script>window.__pwned=6</script>"),
      n.textContent.includes("<svg onload=\"window.__pwned=7\"></svg>"),
      n.textContent.includes("<img src=x onerror=\"window.__pwned=8\">"),
    ]);
    await page.evaluate(() => { document.getElementById("run").scrollTop = 0; });
    await shot(page, "rendered");
  },

  // The notebook, PDF, diagnostics, MCP and web cards, from the results real
  // calls gave the window (frontend/test/fixtures), with the todo,
  // compaction, sub-agent and multi-plan cards beside them. Each card is
  // shot on its own for a reviewer.
  async toolcards(page) {
    const emit = emitter(page);
    const fixtures = JSON.parse(fs.readFileSync(new URL("../../../frontend/test/fixtures/tool-results.json", import.meta.url), "utf8"));
    let seq = 0;
    const ev = (type, extra) => Object.assign({ type, thread_id: "t_c", event_seq: ++seq }, extra || {});
    const png = "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGPQqLhDEmIY1TCqYfhqAABRG3wQbBdaDQAAAABJRU5ErkJggg==";
    const calls = [
      ["nb", "notebook_read", { notebook_path: "nb.ipynb" }, fixtures.notebook_read],
      ["ex", "jupyter_execute", { code: "import sys\nprint('hi <b>')\n40 + 2" }, fixtures.jupyter_execute],
      ["exe", "jupyter_execute", { code: "1/0" }, fixtures.jupyter_execute_error],
      ["exi", "jupyter_execute", { code: "plt.plot([0, 1, 2, 3], [2, 0, 3, 1])" }, fixtures.jupyter_execute_figure],
      ["pdf", "pdf_read", { path: "report.pdf", include_pages: true }, fixtures.pdf_read],
      ["lsp", "lsp_diagnostics", { path: "bad.c" }, fixtures.lsp_diagnostics],
      ["mcp", "mcp_github_list_issues", { repo: "o/r" }, (() => {
        const data = { content: [{ type: "text", text: "Two open issues: <script>window.__pwned = 1</script>" }, { type: "image", data: png, mimeType: "image/png" },
          { type: "image", data: "PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+", mimeType: "image/svg+xml" }], is_error: false, server: "github", tool: "list_issues" };
        return { text: JSON.stringify(data), data };
      })()],
      ["web", "search_web", { query: "vorlan <b>" }, { text: "1. [Vorlan <img src=x onerror=\"window.__pwned=2\">](https://example.invalid/a)\n    The first excerpt.\n\n2. [Evil](javascript:window.__pwned=3)\n    Not a link." }],
    ];
    for (const [id, name, args, r] of calls) {
      await emit("agent:event", ev("tool_call_start", { tool_call_id: id, tool_name: name }));
      await emit("agent:event", ev("tool_call_complete", { tool_call_id: id, tool_name: name, tool_args: args }));
      await emit("agent:event", ev("tool_result", Object.assign({ tool_call_id: id, tool_name: name, tool_result: r.text }, r.data === undefined ? {} : { tool_result_data: r.data })));
    }
    await emit("agent:event", ev("todo_list_created", { todo_items: [
      { ID: "1", Content: "Read the notebook", State: "completed", Order: 1 },
      { ID: "2", Content: "Fix the cell", ActiveForm: "Fixing the cell", State: "in_progress", Order: 2 },
      { ID: "3", Content: "Run the tests", State: "pending", Order: 3 }] }));
    await emit("agent:event", ev("compaction_started", {}));
    await emit("agent:event", ev("compaction_progress", { compaction_progress: "Summarising 40 messages…" }));
    await emit("agent:event", ev("compaction_complete", { compaction_before_messages: 40, compaction_after_messages: 6, compaction_before_tokens: 90000, compaction_after_tokens: 12000 }));
    await emit("agent:event", ev("subagent_started", { subagent_id: "sa1", subagent_task: "check the docs", subagent_type: "explore", subagent_short_label: "Docs check" }));
    await emit("agent:event", ev("subagent_progress", { subagent_id: "sa1", subagent_current_tool: "grep", subagent_tokens: 1200 }));
    await emit("agent:event", ev("multiplan_started", { multiplan_models: ["model-a", "model-b"] }));
    await emit("agent:event", ev("multiplan_agent_started", { multiplan_agent_id: "a", multiplan_model: "model-a", multiplan_label: "Alpha" }));
    await emit("agent:event", ev("multiplan_agent_completed", { multiplan_agent_id: "a", multiplan_success: true, multiplan_content: "1. Read\n2. **Fix**" }));
    await emit("agent:event", ev("multiplan_agent_started", { multiplan_agent_id: "b", multiplan_model: "model-b", multiplan_label: "Beta" }));
    // An MCP call still running shows the server's last progress, as text;
    // it opens a block of its own, which stays open while it runs.
    await emit("agent:event", ev("tool_call_start", { tool_call_id: "mcpw", tool_name: "mcp_github_search_code" }));
    await emit("agent:event", ev("tool_call_complete", { tool_call_id: "mcpw", tool_name: "mcp_github_search_code", tool_args: { q: "retry" } }));
    await emit("agent:event", ev("tool_progress", { tool_call_id: "mcpw", tool_progress: "Searched 2/5 <b>repositories</b>" }));
    await settle(page, "#run .plan-option.live");
    // The run went on past the calls: their block is folded to one line of
    // what was done, and opens by keyboard.
    out.folded = await page.$eval("#run .tool-block", (b) => ({
      line: b.querySelector(".block-label").textContent,
      hidden: b.querySelector(".block-calls").hidden,
      expanded: b.querySelector(".block-head").getAttribute("aria-expanded"),
    }));
    await shot(page, "folded-block");
    await page.focus("#run .tool-block .block-head");
    await page.keyboard.press("Enter");
    await settle(page, "#run .tool-block .block-calls:not([hidden])");
    await settle(page, () => [...document.querySelectorAll("#run .mcp-result img, #run .nb-image img")].every((i) => i.complete));
    out.shots = [];
    const cardShot = async (sel, name) => {
      if (await elementShot(page, sel, name)) out.shots.push(name);
    };
    for (const [id] of calls) await cardShot(`#run [data-tool-call="${id}"]`, id);
    await settle(page, () => /Working/.test((document.querySelector('#run [data-tool-call="mcpw"] .running') || {}).textContent || ""));
    await cardShot('#run [data-tool-call="mcpw"]', "mcp-progress");
    for (const [sel, name] of [["#run .todo-card", "todo"], ["#run .compaction", "compaction"], ["#run .subagent", "subagent"], ["#run .multiplan-card", "multiplan"]]) await cardShot(sel, name);
    const card = (id) => `#run [data-tool-call="${id}"]`;
    out.notebook = await page.$eval(card("nb"), (n) => ({
      cells: [...n.querySelectorAll(".nb-cell")].map((c) => c.querySelector(".nb-index").textContent),
      heading: n.querySelector(".nb-markdown h1") ? n.querySelector(".nb-markdown h1").textContent : "",
      outputs: [...n.querySelectorAll(".nb-output")].map((o) => o.dataset.output),
      rich: [...n.querySelectorAll(".nb-rich")].map((o) => o.textContent),
      folded: !!n.querySelector(".fold.folded"),
      error: n.querySelector(".nb-error .nb-ename") ? n.querySelector(".nb-error .nb-ename").textContent : "",
    }));
    out.execute = await page.$eval(card("ex"), (n) => [...n.querySelectorAll(".nb-output")].map((o) => [o.dataset.output, o.textContent]));
    out.executeError = await page.$eval(card("exe"), (n) => ({
      name: n.querySelector(".nb-ename").textContent,
      coloured: n.querySelectorAll(".nb-error [class^=ansi-]").length > 0,
      escapes: n.textContent.includes("\x1b"),
      meta: n.querySelector(".nb-meta").textContent,
    }));
    out.executeImage = await page.$eval(card("exi"), (n) => ({
      images: [...n.querySelectorAll(".nb-image img")].map((i) => [i.getAttribute("src").slice(0, 23), i.naturalWidth, i.alt]),
      rich: [...n.querySelectorAll(".nb-rich")].map((o) => o.textContent),
    }));
    out.pdf = await page.$eval(card("pdf"), (n) => ({
      head: n.querySelector(".pdf-head").textContent,
      pages: [...n.querySelectorAll(".pdf-page-no")].map((p) => p.textContent),
    }));
    out.lsp = await page.$eval(card("lsp"), (n) => ({
      head: n.querySelector(".lsp-head").textContent,
      rows: [...n.querySelectorAll(".diag")].map((d) => [d.className, d.textContent]),
    }));
    out.mcp = await page.$eval(card("mcp"), (n) => ({
      subject: n.querySelector(".tool-subject").textContent,
      text: n.querySelector(".mcp-text").textContent,
      images: [...n.querySelectorAll("img")].map((i) => i.getAttribute("src").slice(0, 22)),
      loaded: [...n.querySelectorAll("img")].map((i) => i.complete && i.naturalWidth),
    }));
    out.mcpProgress = await page.$eval(card("mcpw"), (n) => ({ pending: n.querySelector(".running").textContent, bold: n.querySelectorAll("b").length }));
    out.web = await page.$eval(card("web"), (n) => ({
      titles: [...n.querySelectorAll(".web-title")].map((t) => t.textContent),
      links: [...n.querySelectorAll(".web-title a")].map((a) => [a.getAttribute("href"), a.dataset.href]),
      snippets: [...n.querySelectorAll(".web-snippet")].map((t) => t.textContent),
    }));
    await page.click(card("web") + " .web-title a");
    await page.focus(card("web") + " .web-title a");
    await page.keyboard.press("Enter");
    await settle(page);
    out.others = await page.evaluate(() => ({
      todo: [...document.querySelectorAll("#run .todo")].map((t) => [t.className, t.textContent.trim()]),
      compaction: document.querySelector("#run .compaction").textContent,
      subagent: [...document.querySelectorAll("#run .subagent > *")].map((t) => t.textContent),
      plans: [...document.querySelectorAll("#run .plan-option .card-title")].map((t) => t.textContent),
    }));
    out.pwned = await page.evaluate(() => window.__pwned === undefined ? null : window.__pwned);
    out.elements = await page.$$eval("#run script, #run iframe, #run svg, #run b, #run [onerror], #run [onload], #run a[href]", (ns) => ns.map((n) => n.outerHTML.slice(0, 80)));
  },

  // The newest card is followed until the user scrolls up; then a button
  // jumps back, by keyboard.
  async follow(page) {
    const emit = emitter(page);
    let seq = 0;
    const ev = (type, extra) => Object.assign({ type, thread_id: "t_f", event_seq: ++seq }, extra || {});
    const atBottom = () => page.$eval("#run", (n) => n.scrollHeight - n.scrollTop - n.clientHeight < 48);
    const lines = Array.from({ length: 40 }, (_, i) => "line " + i).join("\n");
    // Each finished block folds to its line, so the height is the answers'.
    const tall = Array.from({ length: 8 }, (_, i) => "- point " + i).join("\n");
    for (let i = 0; i < 12; i++) {
      await emit("agent:event", ev("tool_call_start", { tool_call_id: "f" + i, tool_name: "shell" }));
      await emit("agent:event", ev("tool_result", { tool_call_id: "f" + i, tool_name: "shell", tool_result: lines }));
      await emit("agent:event", ev("text_delta", { text_delta: "Step " + i + " done.\n\n" + tall + "\n\n" }));
    }
    await settle(page, (n) => document.querySelectorAll("#run .assistant").length === n, 12);
    await settle(page, () => { const n = document.getElementById("run"); return n.scrollHeight - n.scrollTop - n.clientHeight < 48; });
    out.followed = await atBottom();
    out.overflowing = await page.$eval("#run", (n) => n.scrollHeight > n.clientHeight * 2);
    out.jumpBefore = await page.$$eval(".jump", (ns) => ns.length);
    await page.focus("#run");
    await page.keyboard.press("Home");
    await settle(page, () => document.getElementById("run").scrollTop === 0);
    await emit("agent:event", ev("text_delta", { text_delta: " More after scrolling up." }));
    await settle(page, ".jump");
    out.stayedUp = await page.$eval("#run", (n) => n.scrollTop === 0);
    await shot(page, "scrolled-up");
    await page.focus(".jump");
    await page.keyboard.press("Enter");
    await settle(page, () => !document.querySelector(".jump"));
    await settle(page, () => { const n = document.getElementById("run"); return n.scrollHeight - n.scrollTop - n.clientHeight < 48; });
    out.backAtBottom = await atBottom();
    await emit("agent:event", ev("text_delta", { text_delta: " And more." }));
    await settle(page, () => [...document.querySelectorAll("#run .assistant")].pop().textContent.endsWith("And more."));
    await settle(page, () => { const n = document.getElementById("run"); return n.scrollHeight - n.scrollTop - n.clientHeight < 48; });
    out.followsAgain = await atBottom();
  },

  // The layout check itself, over a page made to hold one of each fault it
  // reports and a near miss beside each.
  async layoutFixture(page) {
    const at = hostURL + "/__layout-fixture.html";
    await page.route(at, (r) => r.fulfill({ contentType: "text/html", body: fs.readFileSync(new URL("./layout_fixture.html", import.meta.url), "utf8") }));
    await page.goto(at);
    out.found = await layoutProblems(page);
    out.foundInside = await layoutProblems(page, "#overlap");
  },

  // Keyboard only: Tab reaches every control with a visible focus ring;
  // the landmarks are there; Ctrl+B folds the sidebar.
  async keyboard(page) {
    await openFolder(page);
    out.landmarks = await page.evaluate(() => ({
      nav: !!document.querySelector("nav#sidebar"),
      main: !!document.querySelector("main#main"),
      log: document.getElementById("run").getAttribute("role"),
      live: document.getElementById("run").getAttribute("aria-live"),
      status: document.getElementById("status").getAttribute("role"),
      footer: !!document.querySelector("footer#status-bar"),
    }));
    const seen = [];
    let ringless = [];
    // From the keyboard from here on: a focus the mouse gave shows no ring.
    await page.focus("#open-folder");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    await settle(page);
    for (let i = 0; i < 30; i++) {
      const f = await page.evaluate(() => {
        const a = document.activeElement;
        const cs = getComputedStyle(a);
        return { id: a.id || a.className || a.tagName, ring: cs.outlineStyle !== "none" && cs.outlineWidth !== "0px" };
      });
      seen.push(f.id);
      if (!f.ring && f.id !== "BODY") ringless.push(f.id);
      await page.keyboard.press("Tab");
      await settle(page);
    }
    out.tabbed = seen;
    out.ringless = ringless;
    await page.focus("#prompt");
    await shot(page, "focus-prompt");
    await page.keyboard.press("Control+b");
    await settle(page, () => document.getElementById("sidebar").hidden);
    await shot(page, "no-sidebar");
    await page.keyboard.press("Control+b");
    await settle(page, () => !document.getElementById("sidebar").hidden);
    out.sidebarBack = true;
  },
};
Object.assign(scenarios, cardScenarios);
const pageInit = () => watch + "\n" + slowRendering + fs.readFileSync(shimFile, "utf8");
Object.assign(scenarios, startScenarios({ out, shot, settle, limit, hostURL, emulatorFetched }));
Object.assign(scenarios, promptScenarios({ out, limit, settle, openFolder, typePrompt, shot, emitter, waitFinished, runText }));
Object.assign(scenarios, threadScenarios({ out, limit, settle, shot, openFolder, emitter, hostURL, emulatorFetched, init: pageInit }));
// The management pages' and panels' scenarios: each file beside this one
// named scenarios_page_<name>.mjs exports, as its default, a function of
// these helpers that answers its table.
{
  const helpers = { out, limit, settle, shot, darkShot, openFolder, typePrompt, emitter, waitFinished, runText, hostURL, emulatorFetched, init: pageInit };
  const here = new URL(".", import.meta.url);
  for (const name of fs.readdirSync(here).filter((n) => /^scenarios_page_[a-z0-9_]+\.mjs$/.test(n)).sort()) {
    const mod = await import(new URL(name, here).href);
    for (const [key, fn] of Object.entries(mod.default(helpers))) {
      if (key in scenarios) throw new Error(`scenario ${key} of ${name} is defined twice`);
      scenarios[key] = fn;
    }
  }
}

// Each scenario has a browser context of its own (its own storage), closed
// at the end; the browser stays for the next scenario.
const browser = await chromium.connectOverCDP(cdpURL, { timeout: limit });
const context = await browser.newContext({ viewport: { width: 1024, height: 720 } });
try {
  const page = await context.newPage();
  page.on("dialog", (d) => {
    out.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("pageerror", (e) => out.pageErrors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    // A route that answers an error is the page's to show (the tests check
    // it does); chromium logs the status too.
    const at = (m.location() && m.location().url) || "";
    if (m.text().startsWith("Failed to load resource") && new URL(at, hostURL).pathname.startsWith("/api/")) return;
    out.pageErrors.push(m.text() + " " + at);
  });
  await page.addInitScript(pageInit());
  await ready(page);
  await scenarios[scenario](page);
  out.violations = await page.evaluate(() => window.__violations);
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.runText = await context.pages()[0].$eval("#run", (n) => n.innerText.slice(0, 4000)).catch(() => "");
  out.error = String(e && e.stack ? e.stack : e);
} finally {
  await context.close();
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
