// The orchestration page, driven as a user would: agents and workflows made
// (after every form refused its bad input), a run started by hand, by the
// webhook and by the schedule, the runs' steps, the audit log, the
// dashboard, and a thread started with a saved agent from the model picker.
// The C++ side (chromium_orch_test.cc) moves the application's clock once
// the schedule is saved, and checks the files on disk and the model's
// requests.
export default function orchScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished, runText } = h;
  const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
  const value = (page, sel) => page.$eval(sel, (n) => n.value);
  const waitText = (page, sel, want) =>
    settle(page, ([s, w]) => document.querySelector(s)?.textContent.includes(w), [sel, want]);
  const tab = async (page, name) => {
    await page.click(`#orch-tab-${name}`);
    await settle(page, `#orch-panel[data-tab=${name}]`);
  };
  const openOrch = async (page) => {
    await page.click("#page-nav button[data-page=orchestration]");
    await settle(page, "#page-orchestration #orch-panel");
  };
  const post = (page, name, body) =>
    page.evaluate(
      ([n, b]) => fetch("/api/" + n, { method: "POST", body: JSON.stringify(b || {}) }).then((r) => r.json()),
      [name, body],
    );
  const runRows = (page) =>
    page.$$eval("#run-list tbody tr", (rs) => rs.map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((td) => td.textContent)));
  // The runs listed, once `count` of them are there and none is going.
  const settledRuns = (page, count) =>
    settle(page, (n) => document.querySelectorAll("#run-list tbody tr").length === n && !document.querySelector("#run-list .state-running, #run-list .state-pending"), count);
  const steps = (page) =>
    page.$$eval("#run-detail .orch-run-steps > li", (ls) =>
      ls.map((l) => ({ node: l.dataset.node, status: l.dataset.status, output: l.querySelector(".orch-output")?.textContent ?? "" })),
    );

  return {
    async orchMain(page) {
      await openFolder(page);
      await openOrch(page);
      await settle(page, "#agents-empty");
      await shot(page, "agents-empty");

      // ---- agents: what the form refuses, then one made, one deleted ----
      await page.click("#agent-new");
      await page.click("#agent-save");
      await settle(page, "#agent-name-problem");
      out.agentEmptyName = await text(page, "#agent-name-problem");
      out.agentFocusAfterRefusal = await page.evaluate(() => document.activeElement.id);
      await page.fill("#agent-name", "Reviewer");
      await page.fill("#agent-id", "team/reviewer");
      await page.fill("#agent-maxTurns", "ten");
      await page.click("#agent-save");
      await settle(page, "#agent-id-problem");
      out.agentBadID = await text(page, "#agent-id-problem");
      out.agentBadTurns = await text(page, "#agent-maxTurns-problem");
      await shot(page, "agent-refused");
      out.agentsAfterRefusals = await post(page, "OrchListAgents");

      await page.fill("#agent-id", "");
      await page.fill("#agent-maxTurns", "12");
      await page.fill("#agent-description", "Reads the build's output");
      await page.fill("#agent-prompt", "You review code.");
      await page.selectOption("#agent-effort", "high");
      await page.selectOption("#agent-status", "active");
      await page.selectOption("#agent-tool-mode", "denylist");
      await page.fill("#agent-denied", "shell, delete_file");
      await page.check("#agent-read-only");
      await page.click("#agent-save");
      await waitText(page, "#agent-note", "Agent created.");
      out.agentID = await value(page, "#agent-id");
      await settle(page, `#agent-list button[data-agent="${out.agentID}"]`);
      out.agentList = await page.$$eval("#agent-list button[data-agent]", (bs) => bs.map((b) => b.querySelector(".orch-name").textContent));
      await shot(page, "agent-saved");

      // Opened again and changed: the other fields stay as saved.
      await page.click("#agent-close");
      await page.click(`#agent-list button[data-agent="${out.agentID}"]`);
      await settle(page, () => document.getElementById("agent-prompt")?.value === "You review code.");
      out.agentReopened = {
        turns: await value(page, "#agent-maxTurns"),
        denied: await value(page, "#agent-denied"),
        effort: await value(page, "#agent-effort"),
        readOnly: await page.$eval("#agent-read-only", (c) => c.checked),
      };
      await page.fill("#agent-maxTurns", "20");
      await page.click("#agent-save");
      await waitText(page, "#agent-note", "Saved.");

      await page.click("#agent-new");
      await page.fill("#agent-name", "Scratch");
      await page.click("#agent-save");
      await waitText(page, "#agent-note", "Agent created.");
      const scratch = await value(page, "#agent-id");
      await settle(page, `#agent-list button[data-agent="${scratch}"]`);
      await page.click("#agent-delete");
      await settle(page, "#agent-delete-confirm");
      out.deleteAsks = await text(page, "#agent-delete-confirm");
      await page.click("#agent-delete-confirm");
      await settle(page, (id) => !document.querySelector(`#agent-list button[data-agent="${id}"]`), scratch);
      out.agentsAfterDelete = await page.$$eval("#agent-list button[data-agent]", (bs) => bs.map((b) => b.dataset.agent));

      // ---- workflows: refusals, the schedule read back, a webhook ----
      await tab(page, "workflows");
      await page.click("#workflow-new");
      await page.click("#workflow-save");
      await settle(page, "#workflow-name-problem");
      out.workflowEmpty = { name: await text(page, "#workflow-name-problem"), step: await text(page, "#workflow-step-0-problem") };
      await page.fill("#workflow-name", "Nightly check");
      await page.fill("#workflow-id", "a/b");
      await page.selectOption("#step-agent-0", out.agentID);
      await page.fill("#workflow-step-0", "Check the build");
      await page.click("#workflow-add-trigger");
      await page.fill("#workflow-trigger-1", "0 25 * * *");
      await page.selectOption("#trigger-type-0", "webhook");
      await page.fill("#workflow-trigger-0", "de ploy");
      await page.click("#workflow-save");
      await settle(page, "#workflow-id-problem");
      out.workflowRefused = {
        id: await text(page, "#workflow-id-problem"),
        cron: await text(page, "#workflow-trigger-1-problem"),
        hook: await text(page, "#workflow-trigger-0-problem"),
        cronWords: await page.$$eval(".orch-cron-words", (ns) => ns.length),
      };
      await shot(page, "workflow-refused");
      out.workflowsAfterRefusals = await post(page, "OrchListWorkflows");

      await page.fill("#workflow-id", "");
      await page.fill("#workflow-trigger-1", "0 9 * * 1-5");
      await settle(page, ".orch-cron-words");
      out.cronWords = await text(page, ".orch-cron-words");
      out.cronNext = await text(page, ".orch-cron-next");
      await shot(page, "workflow-cron");
      await page.click('button[aria-label="Remove trigger 2"]');
      await page.fill("#workflow-trigger-0", "deploy");
      await settle(page);
      out.secret = await text(page, "#webhook-secret-0 .orch-secret-value");
      await waitText(page, ".orch-hook-url", "/deploy");
      out.hookURL = await text(page, ".orch-hook-url");
      await page.click("#webhook-copy-0");
      await settle(page, "#webhook-secret-0 [role=status]");
      await page.click("#workflow-add-step");
      await page.selectOption("#step-type-1", "output");
      await page.click("#workflow-save");
      await waitText(page, "#workflow-note", "Workflow created.");
      out.workflowID = await value(page, "#workflow-id");
      out.secretAfterSave = await page.$$eval("#webhook-secret-0 .orch-secret-value", (ns) => ns.map((n) => n.textContent));
      await shot(page, "workflow-saved");
      // Opened again, the secret is not drawn.
      await page.click("#workflow-close");
      await page.click(`#workflow-list button[data-workflow="${out.workflowID}"]`);
      await settle(page, "#webhook-secret-masked-0");
      out.secretReopened = {
        masked: await text(page, "#webhook-secret-masked-0"),
        shown: await page.$$eval(".orch-secret-value", (ns) => ns.length),
        inPage: await page.evaluate((s) => document.body.innerText.includes(s), out.secret),
      };

      // A second workflow, made and deleted.
      await page.click("#workflow-new");
      await page.fill("#workflow-name", "Scratch flow");
      await page.fill("#workflow-step-0", "nothing");
      await page.click("#workflow-save");
      await waitText(page, "#workflow-note", "Workflow created.");
      const scratchFlow = await value(page, "#workflow-id");
      await settle(page, `#workflow-list button[data-workflow="${scratchFlow}"]`);
      await page.click("#workflow-delete");
      await page.click("#workflow-delete-confirm");
      await settle(page, (id) => !document.querySelector(`#workflow-list button[data-workflow="${id}"]`), scratchFlow);
      out.workflowsAfterDelete = await page.$$eval("#workflow-list button[data-workflow]", (bs) => bs.map((b) => b.dataset.workflow));
      await page.click(`#workflow-list button[data-workflow="${out.workflowID}"]`);
      await settle(page, "#workflow-run:not([disabled])");

      // ---- a run by hand: its steps, live until it ends ----
      await page.click("#workflow-run");
      await settle(page, "#orch-panel[data-tab=runs] #run-detail");
      await settle(page, "#run-detail[data-status=completed]");
      out.manualSteps = await steps(page);
      await settledRuns(page, 1);
      out.runsAfterManual = await runRows(page);
      await shot(page, "runs");

      // ---- the webhook: refused without its secret, run with it ----
      out.hookRefused = await page.evaluate(async () => {
        const a = await fetch("/api/OrchWebhook/deploy", { method: "POST", body: "{}" });
        const b = await fetch("/api/OrchWebhook/deploy", { method: "POST", body: "{}", headers: { "X-Vorlan-Webhook-Secret": "wrong" } });
        return [a.status, await a.text(), b.status];
      });
      out.runsAfterRefusedHook = (await post(page, "OrchListRuns")).length;
      out.hookAccepted = await page.evaluate(async (secret) => {
        const r = await fetch("/api/OrchWebhook/deploy", { method: "POST", body: "{}", headers: { "X-Vorlan-Webhook-Secret": secret } });
        const run = await r.json();
        return [r.status, run.status, run.triggerContext.eventType];
      }, out.secret);
      await settledRuns(page, 2);
      out.runsAfterHook = await runRows(page);

      // ---- the schedule: the test moves the clock once it is saved ----
      await tab(page, "workflows");
      await page.click(`#workflow-list button[data-workflow="${out.workflowID}"]`);
      await settle(page, "#workflow-add-trigger");
      await page.click("#workflow-add-trigger");
      await page.fill("#workflow-trigger-1", "*/5 * * * *");
      await settle(page, ".orch-cron-words");
      out.everyFive = await text(page, ".orch-cron-words");
      await page.click("#workflow-save");
      await waitText(page, "#workflow-note", "Saved.");
      await tab(page, "runs");
      await settledRuns(page, 3);
      out.runsAfterCron = await runRows(page);
      const newest = await page.$eval("#run-list tbody tr:first-child", (r) => r.dataset.run);
      await page.click("#run-list tbody tr:first-child button[data-open-run]");
      await settle(page, `#run-detail[data-run="${newest}"][data-status=completed]`);
      out.cronSteps = await steps(page);

      // ---- the audit log, whole and filtered ----
      await tab(page, "audit");
      await settle(page, "#audit-table tbody tr");
      out.audit = await page.$$eval("#audit-table tbody tr", (rs) => rs.map((r) => r.dataset.event));
      await shot(page, "audit");
      await page.fill("#audit-filter", "run.");
      await settle(page, '#audit-table[data-filter="run."]');
      out.auditRuns = await page.$$eval("#audit-table tbody tr", (rs) => rs.map((r) => r.dataset.event));
      await page.fill("#audit-filter", "nothing.like.this");
      await settle(page, '#audit-empty[data-filter="nothing.like.this"]');
      out.auditNone = await text(page, "#audit-empty");
      await page.fill("#audit-filter", "");
      await settle(page, '#audit-table[data-filter=""]');

      // ---- the dashboard ----
      await tab(page, "dashboard");
      await settle(page, "#dashboard-figures");
      out.figures = await page.$$eval("#dashboard-figures .orch-figure", (fs) => fs.map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent]));
      out.chartTotal = await page.$eval("#runs-chart", (s) => s.dataset.total);
      out.chartBars = await page.$$eval("#runs-chart rect", (rs) => rs.map((r) => r.getAttribute("class")));
      out.topAgents = await page.$$eval("#top-agents tbody tr", (rs) => rs.map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent)));
      await shot(page, "dashboard");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await shot(page, "dashboard-dark");
      await tab(page, "workflows");
      await page.click(`#workflow-list button[data-workflow="${out.workflowID}"]`);
      await settle(page, "#workflow-form");
      await shot(page, "workflow-dark");
      await page.evaluate(() => document.documentElement.classList.remove("dark"));

      // ---- a thread with the saved agent, from the model picker ----
      await page.click("#page-back");
      await settle(page, "#prompt");
      await page.click("#run-model");
      await settle(page, "#run-model-list");
      out.pickerAgents = await page.$$eval("#run-model-list [role=option][data-group=Agents]", (os) => os.map((o) => [o.dataset.value, o.textContent]));
      await page.click(`#run-model-list [data-value="orch:${out.agentID}"]`);
      await settle(page, (v) => document.getElementById("run-model").dataset.value === v, "orch:" + out.agentID);
      await typePrompt(page, "look over the build");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);
      out.threadRun = await runText(page);
      out.pickerAfter = await page.$eval("#run-model", (n) => n.dataset.value);
      await shot(page, "thread-with-agent");
    },

    // A run's steps as they start and end: the agent's step shows running
    // while the model holds its answer (the test lets it go once the page
    // said so), then the run completes in place.
    async orchLive(page) {
      await openFolder(page);
      const saved = await post(page, "OrchSaveWorkflow", {
        workflow: {
          name: "Slow one",
          nodes: [
            { id: "wait", type: "agent", position: { x: 0, y: 0 }, data: { label: "Wait for it" } },
            { id: "out", type: "output", position: { x: 0, y: 100 }, data: {} },
          ],
          edges: [{ id: "e", source: "wait", target: "out" }],
          triggers: [{ type: "manual", config: {} }],
        },
      });
      await openOrch(page);
      await tab(page, "workflows");
      await page.click(`#workflow-list button[data-workflow="${saved.id}"]`);
      await settle(page, "#workflow-run:not([disabled])");
      await page.click("#workflow-run");
      await settle(page, "#run-detail li[data-node=wait][data-status=running]");
      out.whileRunning = {
        run: await page.$eval("#run-detail", (n) => n.dataset.status),
        steps: await page.$$eval("#run-detail .orch-run-steps > li", (ls) => ls.map((l) => [l.dataset.node, l.dataset.status])),
        listed: await runRows(page),
      };
      await shot(page, "running");
      await post(page, "LogFromFrontend", { level: "info", message: "orch test: the step shows running" });
      await settle(page, "#run-detail[data-status=completed]");
      out.afterRun = await steps(page);
      await settledRuns(page, 1);
      out.listedAfter = await runRows(page);
    },

    // Through the page with the keyboard only: the tabs by arrows, a
    // workflow made with Enter, the way back by Escape.
    async orchKeys(page) {
      await page.focus("#page-nav button[data-page=orchestration]");
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.id === "page-title");
      await page.keyboard.press("Tab");
      await settle(page);
      out.firstStop = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("ArrowRight");
      await settle(page, "#orch-panel[data-tab=workflows]");
      out.afterArrow = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("Tab");
      await settle(page);
      out.intoPanel = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.id === "workflow-name");
      await page.keyboard.type("Keyed flow");
      await page.keyboard.press("Enter");
      // The step has no task yet: the refusal takes the focus there.
      await settle(page, () => document.activeElement?.id === "workflow-step-0");
      await settle(page, "#workflow-step-0-problem");
      out.keyedProblem = await text(page, "#workflow-step-0-problem");
      await page.keyboard.type("Say hello");
      await page.keyboard.press("Enter");
      await waitText(page, "#workflow-note", "Workflow created.");
      await settle(page, "#workflow-list button[data-workflow]");
      out.keyedList = await page.$$eval("#workflow-list button[data-workflow] .orch-name", (ns) => ns.map((n) => n.textContent));
      await shot(page, "keyboard");
      await page.keyboard.press("Escape");
      await settle(page, "#prompt");
      out.afterEscape = await page.evaluate(() => document.activeElement.dataset.page || document.activeElement.id);
    },
  };
}
