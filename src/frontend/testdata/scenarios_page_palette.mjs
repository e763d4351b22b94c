// Every entry of the command palette run from the thread's view and from
// each management page, each checked for doing what its label says: a
// page's entry shows that page, Home and a thread show the conversation, a
// setting shows in the status bar, the terminal and the attach commands
// bring the thread's view back with what they opened, and an entry that
// cannot act says why and stays. paletteSetup makes the thread the entries
// act on; each paletteFrom<Page> scenario starts on its page.
export default function paletteScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished } = h;

  const pages = ["settings", "mcp", "skills", "lsp", "orchestration", "environments"];

  // Page-side helpers the checks use, defined once in the page.
  const helpers = () => {
    window.__pal = {
      closed: () => !document.getElementById("palette"),
      thread: () => !document.getElementById("page-title") && !!document.getElementById("thread-title") && !!document.getElementById("prompt"),
      page: (n) => document.getElementById("page-" + n) !== null,
      fact: (t) => document.querySelector(`#status-bar .fact[title='${t}']`)?.textContent ?? "",
      attached: () => document.querySelectorAll("#attachments li").length,
      users: () => document.querySelectorAll("#run .turn-user").length,
    };
  };
  // A check: the body of a page function of arg, with the palette closed
  // unless said otherwise.
  const check = (body, { open = false } = {}) => new Function("arg", `const p = window.__pal; return ${open ? "" : "p.closed() && "}(${body});`);

  // Opens the palette and runs the entry by its id, as a click on its row.
  const run = async (page, id) => {
    await page.keyboard.press("Control+k");
    await settle(page, (i) => !!document.querySelector(`#palette-list li[data-command="${i}"]`), id);
    // A disabled row is clicked too: it says why it cannot act.
    await page.click(`#palette-list li[data-command="${id}"]`, { force: true });
  };

  // Where each entry starts from.
  const goTo = async (page, from) => {
    if (from === "thread") {
      if (await page.$("#page-back")) await page.click("#page-back");
      await settle(page, check("p.thread()", { open: true }));
      return;
    }
    if (!(await page.$(`#page-${from}`))) await page.click(`#page-nav button[data-page="${from}"]`);
    await settle(page, (n) => document.getElementById("page-" + n) !== null, from);
  };

  // Each entry: what must hold once it ran, the argument of that check
  // (taken just before the entry runs), and what puts the window back.
  const table = (ctx) => [
    { id: "nav-home", ok: check("p.thread()") },
    { id: "nav-settings", ok: check("p.page('settings')") },
    { id: "nav-skills", ok: check("p.page('skills')") },
    { id: "nav-orchestration", ok: check("p.page('orchestration') && document.getElementById('page-title').textContent === 'Workflows'") },
    {
      id: "nav-toggle-sidebar",
      ok: check("document.getElementById('sidebar').hidden"),
      undo: async (page) => {
        await page.keyboard.press("Control+b");
        await settle(page, () => !document.getElementById("sidebar").hidden);
      },
    },
    ...["auto", "plan", "swarm", "manual"].map((m) => ({ id: "mode-" + m, ok: check(`p.fact('Mode') === '${m}'`) })),
    // Swarm mode on, then off again.
    { id: "tools-orvik", ok: check("p.fact('Mode') === 'swarm'") },
    { id: "tools-orvik", ok: check("p.fact('Mode') === 'manual'") },
    ...["none", "low", "high", "xhigh", "max", "medium"].map((e) => ({ id: "reasoning-" + e, ok: check(`p.fact('Reasoning effort') === 'effort: ${e}'`) })),
    {
      id: "tools-terminal",
      ok: check("p.thread() && !!document.getElementById('terminal-panel')"),
      undo: async (page) => {
        await page.click("#terminal-hide");
        await settle(page, () => !document.getElementById("terminal-panel"));
      },
    },
    { id: "tools-compact", ok: check("document.getElementById('status').textContent === 'Context compacted'") },
    { id: "tools-link-project", ok: check("p.page('settings') && document.activeElement?.id === 'pick-link-folder'") },
    {
      id: "tools-remove-project",
      ok: check("!!document.getElementById('confirm-remove-project')"),
      undo: async (page) => {
        await page.click("#cancel-remove-project");
        await settle(page, () => !document.getElementById("confirm-remove-project"));
      },
    },
    // Nothing runs: the entry cannot act, says why and stays open.
    {
      id: "tools-cancel",
      ok: check("document.getElementById('palette-error')?.textContent === 'Nothing is running in the open thread'", { open: true }),
      undo: async (page) => {
        await page.keyboard.press("Escape");
        await settle(page, () => !document.getElementById("palette"));
      },
    },
    { id: "tools-mcp", ok: check("p.page('mcp')") },
    { id: "theme-dark", ok: check("document.documentElement.classList.contains('dark')") },
    { id: "theme-light", ok: check("!document.documentElement.classList.contains('dark')") },
    { id: "theme-system", ok: check("!document.documentElement.classList.contains('dark')") },
    // The picker's files join the prompt box, which is in view again.
    ...["composer-add-file", "composer-upload-image"].map((id) => ({
      id,
      ok: check("p.thread() && p.attached() > 0 && !document.querySelector('#attachments li.loading')"),
      undo: async (page) => {
        while (await page.$("#attachments .att-remove")) {
          await page.click("#attachments .att-remove");
          await settle(page);
        }
      },
    })),
    {
      id: ctx.model.id,
      ok: check("p.fact('Model') === arg"),
      arg: () => ctx.model.label,
      undo: async (page) => {
        await run(page, ctx.back.id);
        await settle(page, check("p.fact('Model') === arg"), ctx.back.label);
      },
    },
    { id: ctx.thread.id, ok: check("p.thread() && document.getElementById('thread-title').textContent === arg && p.users() > 0"), arg: () => ctx.thread.label },
    {
      id: "nav-new-thread",
      ok: check("p.thread() && p.users() === 0"),
      undo: async (page) => {
        await goTo(page, "thread");
        await page.click(`#threads button[data-thread="${ctx.thread.id.slice("thread-".length)}"]`);
        await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      },
    },
  ];

  const paletteFrom = (from) => async (page) => {
    await page.evaluate(helpers);
    await settle(page, "#threads button[data-thread]");
    if (!(await page.$("#run .turn-user"))) {
      await page.click("#threads button[data-thread]");
      await settle(page, "#run .turn-user");
    }
    // From the palette's own list: a model to choose and the one to go
    // back to, and the thread's entry.
    await page.keyboard.press("Control+k");
    await settle(page, "#palette-list li[data-command^='thread-']");
    const listed = await page.$$eval("#palette-list li[role=option]", (ns) =>
      ns.map((n) => ({ id: n.dataset.command, label: n.querySelector(".command-label")?.textContent ?? "", active: !!n.querySelector(".command-active"), disabled: n.classList.contains("disabled") })),
    );
    await page.keyboard.press("Escape");
    await settle(page, () => !document.getElementById("palette"));
    const models = listed.filter((c) => c.id.startsWith("model-") && !c.disabled);
    const back = models.find((c) => c.active);
    const model = models.find((c) => !c.active && !c.id.startsWith("model-orch:"));
    const thread = listed.find((c) => c.id.startsWith("thread-"));
    const shownModel = await page.evaluate(() => window.__pal.fact("Model"));
    const ctx = { model: { id: model.id, label: model.label.replace(/^Model: /, "") }, back: { id: back.id, label: shownModel }, thread: { id: thread.id, label: thread.label } };
    const rows = table(ctx);
    // What the list holds that no row of the table runs.
    out.uncovered = [...new Set(listed.map((c) => c.id).filter((id) => !rows.some((r) => r.id === id) && !id.startsWith("model-") && !id.startsWith("thread-")))];
    out.results = [];
    for (const row of rows) {
      await goTo(page, from);
      const arg = row.arg ? await row.arg(page) : undefined;
      await run(page, row.id);
      try {
        await settle(page, row.ok, arg);
      } catch (e) {
        out.results.push({
          id: row.id,
          ok: false,
          seen: await page.evaluate(() => ({
            page: document.getElementById("page-title")?.textContent ?? "the thread",
            status: document.getElementById("status")?.textContent ?? "",
            error: document.getElementById("palette-error")?.textContent ?? "",
            palette: !!document.getElementById("palette"),
            model: window.__pal.fact("Model"),
          })),
        });
        if (await page.$("#palette")) {
          await page.keyboard.press("Escape");
          await settle(page, () => !document.getElementById("palette"));
        }
        continue;
      }
      out.results.push({ id: row.id, ok: true });
      if (row.undo) await row.undo(page);
    }
    await goTo(page, from);
    await shot(page, "palette-from-" + from);
  };

  const send = async (page, text) => {
    await page.fill("#prompt", text);
    await page.focus("#prompt");
    await page.keyboard.press("Enter");
  };
  const finishedOnce = (page) => settle(page, () => document.querySelectorAll("#run .finished").length === 1 && document.getElementById("stop").disabled);

  const scenarios = {
    // The sidebar and the status bar around the open thread: Jump to
    // latest over a short thread, the status line after a run, a thread row
    // clicked while a page is open, Ctrl+` on a page, a row's first click
    // at its end, the open project's look.
    async sidebarAndStatus(page) {
      await openFolder(page);
      const long = Array.from({ length: 150 }, (_, i) => "line " + (i + 1) + " of a long question").join("\n");
      await send(page, long);
      await finishedOnce(page);
      // Scrolled up to the start of the long thread: the view stops
      // following the newest item.
      await page.$eval("#run", (n) => n.scrollTo(0, 0));
      await settle(page, () => document.getElementById("run").scrollTop === 0);
      await settle(page);
      await page.click("#new-thread");
      await settle(page, () => document.querySelectorAll("#run .turn-user").length === 0);
      await send(page, "a short question");
      await finishedOnce(page);
      out.jumpOverShort = await page.$$eval(".jump", (ns) => ns.length);
      await shot(page, "short-thread");

      // The status line: the palette's compaction, then a run.
      await page.keyboard.press("Control+k");
      await settle(page, "#palette-list li[data-command='tools-compact']");
      await page.click("#palette-list li[data-command='tools-compact']");
      await settle(page, () => document.getElementById("status").textContent === "Context compacted");
      await send(page, "and one more");
      await settle(page, () => document.querySelectorAll("#run .finished").length === 2 && document.getElementById("stop").disabled);
      out.statusAfterRun = await page.$eval("#status", (n) => n.textContent);

      // A thread row clicked while a page is open shows the thread.
      const rows = await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => ({ id: n.dataset.thread, current: n.getAttribute("aria-current") === "true" })));
      const other = rows.find((r) => !r.current).id;
      const open = rows.find((r) => r.current).id;
      await page.click("#page-nav button[data-page='settings']");
      await settle(page, "#page-settings");
      await page.click(`#threads button[data-thread="${other}"]`);
      await settle(page, (id) => document.querySelector(`#threads button[data-thread="${id}"]`)?.getAttribute("aria-current") === "true", other);
      await settle(page);
      out.rowFromPage = await page.evaluate(() => ({ page: document.getElementById("page-title")?.textContent ?? "", users: document.querySelectorAll("#run .turn-user").length }));

      // Ctrl+` on a page: the thread's view with its terminal.
      await page.click("#page-nav button[data-page='skills']");
      await settle(page, "#page-skills");
      await page.keyboard.press("Control+Backquote");
      await settle(page, () => !document.getElementById("page-title") && !!document.getElementById("terminal-panel"));
      out.terminalFromPage = true;
      await shot(page, "terminal-from-page");
      await page.click("#terminal-hide");
      await settle(page, () => !document.getElementById("terminal-panel"));

      // A first click near a row's end, where its buttons show once the
      // pointer is over it, opens the thread.
      await page.mouse.move(5, 700);
      await settle(page);
      const box = await (await page.$(`#threads button[data-thread="${open}"]`)).boundingBox();
      await page.mouse.click(box.x + box.width - 6, box.y + box.height / 2);
      await settle(page);
      out.rowEndClick = await page.evaluate((id) => ({
        opened: document.querySelector(`#threads button[data-thread="${id}"]`)?.getAttribute("aria-current") === "true",
        renaming: !!document.getElementById("rename-input"),
        deleting: !!document.getElementById("confirm-delete"),
      }), open);

      // The open project reads as a heading of its threads, not as a field.
      out.project = await page.$eval("#workspaces button[aria-current=true]", (n) => {
        const st = getComputedStyle(n);
        return { border: st.borderTopColor, background: st.backgroundColor, weight: st.fontWeight };
      });
      await shot(page, "sidebar-rows");
    },

    // A thread of one run for the entries to act on.
    async paletteSetup(page) {
      await openFolder(page);
      await typePrompt(page, "first thread");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);
      await settle(page, () => document.getElementById("stop").disabled);
      out.ready = true;
    },
    paletteFromThread: paletteFrom("thread"),
  };
  for (const p of pages) scenarios["paletteFrom" + p[0].toUpperCase() + p.slice(1)] = paletteFrom(p);
  return scenarios;
}
