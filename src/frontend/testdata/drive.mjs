// Drives the embedded front end in Debian's chromium through playwright-core
// (no browser download: the system chromium, which the C++ test started once
// for its suite and names by its DevTools address). Usage:
//   node drive.mjs PLAYWRIGHT_DIR HOST_URL SHIM_FILE SCENARIO CDP_URL
// Prints one JSON object: what the scenario saw. The C++ test checks it, the
// files on disk and the gateway's requests.
import { createRequire } from "node:module";
import fs from "node:fs";

const [pwDir, hostURL, shimFile, scenario, cdpURL] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);

const out = { scenario, dialogs: [], violations: [], pageErrors: [] };
const limit = 60000;

// Recorded before any page script: CSP violations and the page's errors.
const watch = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
`;

async function ready(page) {
  await page.goto(hostURL + "/");
  await page.waitForSelector("body[data-ready=true]", { timeout: limit });
}

async function openFolder(page) {
  await page.click("#open-folder");
  await page.waitForSelector("#workspaces button[aria-current=true][title$='/fixture']", { timeout: limit });
}

async function typePrompt(page, text) {
  await page.focus("#prompt");
  await page.keyboard.type(text);
}

async function runText(page) {
  return page.$eval("#run", (n) => n.textContent);
}

async function waitFinished(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll("#run .finished, #run .finished-error").length >= n, count, {
    timeout: limit,
  });
}

const scenarios = {
  // Open the fixture, send by Enter, approve the edit; then deny one in a
  // second thread.
  async main(page) {
    await openFolder(page);
    out.workspaceButton = await page.$eval("#workspaces button[aria-current=true]", (b) => b.textContent);
    await typePrompt(page, "change alpha to beta in notes.txt");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".question", { timeout: limit });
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
    await page.waitForSelector("#run .checkpoint .diff span", { timeout: 20000 });
    out.checkpoint = await page.$eval("#run .checkpoint", (n) => ({
      id: n.dataset.checkpoint,
      text: n.querySelector(".cp-id").textContent,
      files: n.querySelector(".cp-files").textContent,
      lines: n.querySelector(".cp-lines").textContent,
      diff: n.querySelector(".diff").textContent,
    }));
    out.questionsLeft = await page.$$eval(".question", (ns) => ns.length);
    out.focusAfterRun = await page.evaluate(() => document.activeElement && document.activeElement.id);
    out.run1 = await runText(page);
    // The block's label arrives after the run, from a side call.
    await page
      .waitForFunction(() => {
        const l = document.querySelector("#run .tool-block .block-label");
        return l && !l.hidden && l.textContent !== "";
      }, null, { timeout: 20000 })
      .catch(() => {});
    out.blockLabel = await page.$eval("#run .tool-block .block-label", (n) => (n.hidden ? "" : n.textContent));

    await page.click("#new-thread");
    await page.waitForFunction(() => document.querySelectorAll("#run > *").length === 0, null, { timeout: limit });
    await typePrompt(page, "change beta to gamma in notes.txt");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".question", { timeout: limit });
    await page.click(".question .deny");
    await waitFinished(page, 1);
    out.run2 = await runText(page);
    out.threads = await page.$$eval("#threads button", (ns) => ns.map((n) => n.textContent));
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
    await page.waitForFunction(() => document.getElementById("prompt-error").textContent !== "", null, { timeout: limit });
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
    await page.waitForFunction(() => !document.getElementById("stop").disabled, null, { timeout: limit });
    // The gateway holds the model's answer; the run is going.
    await page.waitForTimeout(500);
    await page.focus("#prompt");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#run .finished.cancelled", { timeout: limit });
    out.cancelled = await page.$eval("#run .finished.cancelled", (n) => n.textContent);
    out.stopDisabled = await page.$eval("#stop", (b) => b.disabled);
  },

  // Model and tool text holding markup stays text.
  async untrusted(page) {
    await openFolder(page);
    await page.click("#settings summary");
    await page.selectOption("#mode", "auto");
    await typePrompt(page, "show me evil.txt");
    await page.keyboard.press("Enter");
    await waitFinished(page, 1);
    await page.waitForTimeout(300);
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
    await page.waitForSelector(".question[data-question='tool:call_a']");
    seen.toolText = await page.$eval(".question .q-tool", (n) => n.textContent);
    seen.focusInCard = await page.evaluate(() => !!document.activeElement.closest(".question"));
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector(".question"));
    seen.focusAfterAnswer = await page.evaluate(() => document.activeElement.id);

    // Access outside the project, allowed for the session.
    await emit("agent:event", ev("tool_confirmation_needed", {
      tool_call_id: "call_b", tool_name: "read_file", tool_args: { external_access: true, external_paths: ["/etc/hosts", "/opt/x"] },
    }));
    await page.waitForSelector(".question[data-question='tool:call_b']");
    seen.paths = await page.$$eval(".question li", (ns) => ns.map((n) => n.textContent));
    await page.check(".question .q-session");
    await page.click(".question .approve");

    // Entering plan mode, by Enter on the card itself.
    await emit("agent:event", ev("plan_mode_enter_requested"));
    await page.waitForSelector(".question[data-question='plan-enter:t_q']");
    await page.focus(".question");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.querySelector(".question"));

    // Accepting a plan with feedback.
    await emit("agent:event", ev("plan_mode_exit_requested", { plan_content: "1. Do <b>it</b>" }));
    await page.waitForSelector(".question[data-question='plan-accept:t_q']");
    seen.plan = await page.$eval(".question .q-plan", (n) => n.textContent);
    await page.fill(".question .q-feedback", "also run the tests");
    await page.click(".question .approve");

    // A questionnaire.
    await emit("agent:event", ev("questionnaire_needed", {
      tool_call_id: "call_q",
      questionnaire_questions: [{ header: "Lang", text: "Which language?", options: [{ label: "C++" }, { label: "Go" }] }],
    }));
    await page.waitForSelector(".question[data-question='questionnaire:call_q']");
    await page.check(".question input[value='Go']");
    await page.click(".question .approve");

    // Answered elsewhere: the call goes on, the card goes.
    await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "call_c", tool_name: "edit", tool_args: {} }));
    await page.waitForSelector(".question[data-question='tool:call_c']");
    await emit("agent:event", ev("tool_execution_start", { tool_call_id: "call_c", tool_name: "edit" }));
    await page.waitForFunction(() => !document.querySelector(".question"));
    // Ended by the run: every card of the thread goes.
    await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "call_d", tool_name: "edit", tool_args: {} }));
    await emit("agent:event", ev("plan_mode_enter_requested"));
    await page.waitForFunction(() => document.querySelectorAll(".question").length === 2);
    await emit("agent:finished", { thread_id: "t_q" });
    await page.waitForFunction(() => !document.querySelector(".question"));
    seen.left = await cards();
    seen.focusAfterRun = await page.evaluate(() => document.activeElement.id);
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
    await emit("agent:event", ev(8, "error", { error: "turn 2: model service unavailable" }));
    await emit("agent:finished", { thread_id: "t_s", error: "turn 2: model service unavailable" });
    await emit("agent:event", { type: "tool_block_summary", thread_id: "t_s", tool_block_id: "c1", tool_block_summary: "Read and searched the notes" });
    await page.waitForFunction(() => {
      const l = document.querySelector("#run .tool-block .block-label");
      return l && !l.hidden;
    });
    out.assistant = await page.$$eval("#run .assistant", (ns) => ns.map((n) => n.textContent));
    out.blocks = await page.$$eval("#run .tool-block", (ns) =>
      ns.map((b) => ({ label: b.querySelector(".block-label").textContent, tools: [...b.querySelectorAll(".tool-name")].map((t) => t.textContent) })),
    );
    out.errors = await page.$$eval("#run .error", (ns) => ns.map((n) => n.textContent));
  },

  // After a restart: the stored thread, and the settings pane's save.
  async reopen(page) {
    await page.waitForSelector("#threads button", { timeout: limit });
    out.threads = await page.$$eval("#threads button", (ns) => ns.map((n) => n.textContent));
    await page.click("#threads button");
    await page.waitForSelector("#run .turn-user", { timeout: limit });
    out.user = await page.$$eval("#run .turn-user", (ns) => ns.map((n) => n.textContent));
    out.assistant = await page.$$eval("#run .assistant", (ns) => ns.map((n) => n.textContent));
    out.tools = await page.$$eval("#run .tool", (ns) =>
      ns.map((n) => ({ name: n.querySelector(".tool-name").textContent, result: n.querySelector(".tool-result").textContent })),
    );
    out.blockLabels = await page.$$eval("#run .tool-block .block-label", (ns) => ns.filter((n) => !n.hidden).map((n) => n.textContent));
    await page.click("#settings summary");
    await page.fill("#inference-base-url", "http://127.0.0.1:9/saved-by-the-pane");
    await page.click("#agent-config button[type=submit]");
    await page.waitForFunction(() => document.getElementById("config-state").textContent !== "", null, { timeout: limit });
    out.configState = await page.$eval("#config-state", (n) => n.textContent);
  },
};

// Each scenario has a browser context of its own (its own storage), closed
// at the end; the browser stays for the next scenario.
const browser = await chromium.connectOverCDP(cdpURL, { timeout: limit });
const context = await browser.newContext();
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
  await page.addInitScript(watch + "\n" + fs.readFileSync(shimFile, "utf8"));
  await ready(page);
  await scenarios[scenario](page);
  out.violations = await page.evaluate(() => window.__violations);
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.error = String(e && e.stack ? e.stack : e);
} finally {
  await context.close();
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
