// The thread list, a thread's window of its own, the changes view and the
// command palette, driven as a user would. drive.mjs merges these into its
// table; `h` carries its helpers and the report `out`. The C++ side
// (chromium_threads_test.cc) seeds the saved threads with these ids.
export const seeded = {
  older: "desktop_fixbuild0001", // "Fix the build", ran 3 h ago
  newer: "desktop_fixbuild0002", // "Fix the build", ran 2 h ago; its text holds "xylophone"
  docs: "desktop_writedocs003", // "Write docs", ran 1 h ago
};

export function threadScenarios(h) {
  const { out, limit, settle, shot, openFolder, emitter, hostURL, emulatorFetched } = h;
  const row = (id) => `#threads button[data-thread="${id}"]`;
  const rowAction = (id, action) => `#threads li:has(> button[data-thread="${id}"]) .${action}`;
  const rows = (page) =>
    page.$$eval("#threads button[data-thread]", (ns) =>
      ns.map((n) => ({ id: n.dataset.thread, title: n.querySelector(".thread-title").textContent, meta: n.querySelector(".thread-meta")?.textContent ?? "" })),
    );
  const title = (page) => page.$eval("#thread-title", (n) => n.textContent);
  const waitTitle = (page, want) =>
    settle(page, (w) => document.getElementById("thread-title").textContent === w, want);
  const userTexts = (page) => page.$$eval("#run .turn-user", (ns) => ns.map((n) => n.textContent));
  const results = (page) =>
    page.$$eval("#search-results button[data-result]", (ns) =>
      ns.map((n) => ({
        id: n.dataset.result,
        title: n.querySelector(".thread-title").textContent,
        snippet: n.querySelector(".snippet")?.textContent ?? "",
        marks: [...n.querySelectorAll("mark")].map((m) => m.textContent),
      })),
    );
  const search = async (page, q) => {
    await page.fill("#thread-search", q);
    await settle(page, (q) => {
      const box = document.getElementById("search-results");
      return !!box && box.dataset.query === q;
    }, q);
  };
  const openPaletteBy = async (page, keys) => {
    await page.keyboard.press(keys);
    await settle(page, "#palette-list li[role=option]");
    await settle(page, () => document.activeElement?.id === "palette-input");
  };
  const paletteIDs = (page) => page.$$eval("#palette-list li[role=option]", (ns) => ns.map((n) => n.dataset.command));

  return {
    // The list sorted by last activity, same titles told apart, search,
    // rename, delete, a run's dot, a notice opening a thread, detaching.
    async threads(page) {
      const emit = emitter(page);
      await openFolder(page);
      await settle(page, row(seeded.older));
      out.rows = await rows(page);
      await shot(page, "list");

      // Search: a word only in a message, then titles, then nothing.
      await search(page, "xylophone");
      out.messageHit = await results(page);
      await shot(page, "search-message");
      await search(page, "fix the");
      out.titleHits = await results(page);
      await search(page, "nothing-has-this");
      out.noMatch = await page.$eval("#search-empty", (n) => n.textContent);
      await shot(page, "search-none");
      await page.focus("#thread-search");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("search-results"));

      // A notice's click opens its thread.
      await emit("attention:open-thread", { thread_id: seeded.docs });
      await waitTitle(page, "Write docs");
      await settle(page, "#run .turn-user");
      out.afterNotice = { title: await title(page), user: await userTexts(page), current: await page.$eval(row(seeded.docs), (b) => b.getAttribute("aria-current")) };

      // Rename: an empty name is refused and said; Escape keeps the old
      // one; a new name is stored and shown.
      await page.focus(row(seeded.docs));
      await page.keyboard.press("F2");
      await settle(page, "#rename-input");
      await page.fill("#rename-input", "   ");
      await page.keyboard.press("Enter");
      await settle(page, () => document.querySelector(".rename-error").textContent !== "");
      out.emptyRename = await page.$eval(".rename-error", (n) => n.textContent);
      await shot(page, "rename-empty");
      await page.keyboard.press("Escape");
      await settle(page, row(seeded.docs));
      out.afterEscape = { title: await page.$eval(row(seeded.docs) + " .thread-title", (n) => n.textContent), focused: await page.evaluate(() => document.activeElement.dataset.thread) };
      await page.hover(row(seeded.docs));
      await page.click(rowAction(seeded.docs, "rename-thread"));
      await page.fill("#rename-input", "  Write the docs  ");
      await page.keyboard.press("Enter");
      await settle(page, (s) => document.querySelector(s + " .thread-title")?.textContent === "Write the docs", row(seeded.docs));
      out.renamed = { row: await page.$eval(row(seeded.docs) + " .thread-title", (n) => n.textContent), head: await title(page) };

      // Delete: the question names the thread; Cancel keeps it; Delete
      // removes it.
      await page.focus(row(seeded.older));
      await page.keyboard.press("Delete");
      await settle(page, ".confirm-delete");
      out.deleteQuestion = await page.$eval("#confirm-delete-text", (n) => n.textContent);
      out.deleteFocus = await page.evaluate(() => document.activeElement.id);
      await shot(page, "delete-question");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.querySelector(".confirm-delete"));
      out.afterCancel = (await rows(page)).map((r) => r.id);
      // The row's buttons show under the pointer.
      await page.hover(row(seeded.newer));
      await page.click(rowAction(seeded.newer, "delete-thread"));
      await page.click("#confirm-delete");
      await settle(page, (s) => !document.querySelector(s) || document.querySelector(".confirm-delete .error"), row(seeded.newer));
      out.deleteError = await page.$$eval(".confirm-delete .error", (ns) => ns.map((n) => n.textContent));
      out.afterDelete = (await rows(page)).map((r) => r.id);

      // A notice for the thread just deleted: the application's refusal
      // is said in the conversation.
      await emit("attention:open-thread", { thread_id: seeded.newer });
      await settle(page, "#run .error");
      out.staleNotice = await page.$$eval("#run .error", (ns) => ns.map((n) => n.textContent));

      // A run going in a thread shows on its row, and goes when it ends.
      await emit("agent:event", { type: "text_delta", text_delta: "…", thread_id: seeded.older, event_seq: 1 });
      await settle(page, row(seeded.older) + " .run-dot");
      out.runningRow = await page.$eval(row(seeded.older), (b) => ({ cls: b.className, desc: b.getAttribute("aria-description") }));
      await shot(page, "running");
      await emit("agent:finished", { thread_id: seeded.older });
      await settle(page, (s) => !document.querySelector(s + " .run-dot"), row(seeded.older));

      // Its own window: the test host has no window shell, so the
      // application's refusal is shown; then the window's events as the
      // shell would send them.
      await page.click(row(seeded.older));
      await waitTitle(page, "Fix the build");
      await page.click("#detach-thread");
      await settle(page, "#detach-error");
      out.detachError = await page.$eval("#detach-error", (n) => n.textContent);
      await emit("thread:detached", { session_id: seeded.older });
      await settle(page, "#detached-here");
      out.detached = {
        prompt: await page.$$eval("#prompt", (ns) => ns.length),
        run: await page.$$eval("#run", (ns) => ns.length),
        meta: await page.$eval(row(seeded.older) + " .thread-meta", (n) => n.textContent),
      };
      await shot(page, "detached-main");
      await emit("thread:reattached", { session_id: seeded.older });
      await settle(page, "#prompt");
      await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      out.reattached = { user: await userTexts(page), here: await page.$$eval("#detached-here", (ns) => ns.length) };

      // The main window goes on with another thread meanwhile.
      await page.click(row(seeded.docs));
      await settle(page, (sel) => document.querySelector(sel)?.getAttribute("aria-current") === "true", row(seeded.docs));

      // The page a thread's window opens: that thread alone.
      const own = await page.context().newPage();
      own.on("pageerror", (e) => out.pageErrors.push("own window: " + String(e)));
      await own.addInitScript(h.init());
      await own.goto(`${hostURL}/?detached=true&thread=${seeded.older}&theme=dark`);
      await settle(own, "body[data-ready=true]");
      out.ownWindow = await own.evaluate(() => ({
        title: document.getElementById("thread-title").textContent,
        user: [...document.querySelectorAll("#run .turn-user")].map((n) => n.textContent),
        sidebar: document.querySelectorAll("#sidebar, #workspaces, #thread-search").length,
        statusBar: document.querySelectorAll("#status-bar").length,
        prompt: document.querySelectorAll("#prompt").length,
        focused: document.activeElement.id,
        dark: document.documentElement.classList.contains("dark"),
      }));
      await shot(own, "own-window");
      // Everything it does names its thread: a checkpoint's diff and Undo,
      // the run settings, the plan switches it shows.
      await emitter(own)("agent:event", {
        type: "checkpoint_created",
        checkpoint_id: "cp_own",
        checkpoint_files: ["a.txt"],
        checkpoint_lines_added: 1,
        thread_id: seeded.older,
        event_seq: 1,
      });
      await settle(own, "#run .checkpoint[data-checkpoint=cp_own] .diff.error");
      await own.click("#run .checkpoint[data-checkpoint=cp_own] button.undo");
      await settle(own, () => document.querySelector("#run .checkpoint .cp-state").textContent !== "");
      // Its run settings are the thread's own, and changing them names it.
      out.ownSettings = await own.evaluate(() => ({
        model: document.getElementById("run-model").dataset.value,
        mode: document.getElementById("run-mode").value,
        effort: document.getElementById("run-effort").dataset.value,
      }));
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }), own.selectOption("#run-mode", "plan")]);
      await own.click("#run-effort");
      await settle(own, "#run-effort-list");
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }), own.click("#run-effort-list [data-value=low]")]);
      await own.click("#run-model");
      await settle(own, "#run-model-list");
      out.ownModelPicked = await own.$eval("#run-model-list [role=option]:not([aria-selected=true]):not([aria-disabled=true])", (n) => n.dataset.value);
      await Promise.all([
        own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }),
        own.click(`#run-model-list [data-value="${out.ownModelPicked}"]`),
      ]);
      // Stop stops this window's thread by name.
      await emitter(own)("agent:event", { type: "text_delta", text_delta: "Working…", thread_id: seeded.older, event_seq: 2 });
      await settle(own, () => !document.getElementById("stop").disabled);
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }), own.click("#stop")]);
      // Back: the application answers; it has no such window here, which
      // is no error.
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }), own.click("#reattach-thread")]);
      await settle(own);
      out.ownError = await own.$$eval("#detach-error", (ns) => ns.map((n) => n.textContent));
      out.ownViolations = await own.evaluate(() => window.__violations || []);
      out.ownEmulatorFetched = await emulatorFetched(own);
      await own.close();
    },

    // A thread owns its state: its run settings read the same in both
    // windows and a change in one is the other's; a thread's own window
    // answers and sends for its thread while the main window has another
    // open; each thread keeps its draft; the palette's plan switches are
    // the prompt box's.
    async threadState(page) {
      await openFolder(page);
      await settle(page, row(seeded.older));
      const settings = (p) =>
        p.evaluate(() => ({
          model: document.getElementById("run-model").dataset.value,
          mode: document.getElementById("run-mode").value,
          effort: document.getElementById("run-effort").dataset.value,
        }));
      const openRow = async (id) => {
        await page.click(row(id));
        await settle(page, (sel) => document.querySelector(sel)?.getAttribute("aria-current") === "true", row(id));
        await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      };
      await openRow(seeded.older);
      out.mainSettings = await settings(page);
      await shot(page, "state-main-settings");

      const own = await page.context().newPage();
      own.on("pageerror", (e) => out.pageErrors.push("own window: " + String(e)));
      await own.addInitScript(h.init());
      await own.goto(`${hostURL}/?detached=true&thread=${seeded.older}&theme=system`);
      await settle(own, "body[data-ready=true]");
      out.ownSettings = await settings(own);

      // The main window goes on with another thread.
      await openRow(seeded.docs);
      // A change made in the thread's window is the thread's: the main
      // window shows it when it opens the thread again.
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/__vorlan/call"), { timeout: limit }), own.selectOption("#run-mode", "plan")]);
      await settle(own);

      // A question of its run, answered in its window while the main
      // window shows another thread: the answer names the thread.
      await emitter(own)("agent:event", {
        type: "tool_confirmation_needed",
        tool_call_id: "own_q1",
        tool_name: "shell",
        tool_args: { command: "make" },
        thread_id: seeded.older,
        event_seq: 1,
      });
      await settle(own, ".question[data-question='tool:own_q1'] .approve");
      await own.click(".question[data-question='tool:own_q1'] .approve");
      await settle(own, () => !document.querySelector(".question"));
      await emitter(own)("agent:finished", { thread_id: seeded.older });
      await settle(own, () => document.getElementById("stop").disabled);
      // A prompt sent from its window goes to its thread; the main window
      // keeps its own (the test reads the application's open thread).
      await own.focus("#prompt");
      await own.keyboard.type("sent from its own window");
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/api/SendPrompt"), { timeout: limit }), own.keyboard.press("Enter")]);
      await settle(own);
      await shot(own, "state-own-window");
      out.afterOwnSend = {
        active: await page.evaluate(() => fetch("/api/State", { method: "POST", body: "{}" }).then((r) => r.json()).then((s) => s.active_thread_id)),
        mainTitle: await title(page),
        mainUser: await userTexts(page),
      };
      await own.close();

      await openRow(seeded.older);
      out.mainAfterOwn = await settings(page);

      // Drafts: each thread's box holds its own text.
      await page.focus("#prompt");
      await page.keyboard.type("half a thought for the build");
      await openRow(seeded.docs);
      out.drafts = { docsOnOpen: await page.$eval("#prompt", (n) => n.value) };
      await page.focus("#prompt");
      await page.keyboard.type("notes for the docs");
      await openRow(seeded.older);
      out.drafts.olderBack = await page.$eval("#prompt", (n) => n.value);
      await shot(page, "state-draft");
      await openRow(seeded.docs);
      out.drafts.docsBack = await page.$eval("#prompt", (n) => n.value);
      await page.fill("#prompt", "");
      await openRow(seeded.older);
      await page.fill("#prompt", "");

      // The palette's plan switches turn the prompt box's.
      const paletteRun = async (words, id) => {
        await page.focus("#prompt");
        await openPaletteBy(page, "Control+k");
        await page.keyboard.type(words);
        await settle(page, (want) => document.querySelector("#palette-list li[aria-selected=true]")?.dataset.command === want, id);
        await page.keyboard.press("Enter");
        await settle(page, () => !document.getElementById("palette"));
      };
      await paletteRun("multiplan", "tools-multiplan");
      await settle(page, () => document.getElementById("multi-plan").checked);
      await paletteRun("auto approve plan", "tools-auto-approve-plan");
      await settle(page, () => document.getElementById("auto-accept-plans").checked);
      out.switches = {
        multiPlan: await page.$eval("#multi-plan", (n) => n.checked),
        autoAccept: await page.$eval("#auto-accept-plans", (n) => n.checked),
        status: await page.$eval("#status", (n) => n.textContent),
      };
      await shot(page, "state-switches");
      await page.focus("#prompt");
      await page.keyboard.type("plan it with both switches");
      await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/SendPrompt"), { timeout: limit }), page.keyboard.press("Enter")]);
      await settle(page);
      out.switchesAfterSend = {
        multiPlan: await page.$eval("#multi-plan", (n) => n.checked),
        autoAccept: await page.$eval("#auto-accept-plans", (n) => n.checked),
      };
    },

    // A thread that names no model: its own window shows, and sends, what
    // the main window shows for it, the model it runs with included.
    async unnamedModel(page) {
      await openFolder(page);
      await settle(page, row(seeded.newer));
      const settings = (p) =>
        p.evaluate(() => {
          const model = document.getElementById("run-model");
          return { shown: model.textContent, model: model.dataset.value, mode: document.getElementById("run-mode").value, effort: document.getElementById("run-effort").dataset.value };
        });
      await page.click(row(seeded.newer));
      await settle(page, (sel) => document.querySelector(sel)?.getAttribute("aria-current") === "true", row(seeded.newer));
      await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      out.main = await settings(page);

      const own = await page.context().newPage();
      own.on("pageerror", (e) => out.pageErrors.push("own window: " + String(e)));
      await own.addInitScript(h.init());
      await own.goto(`${hostURL}/?detached=true&thread=${seeded.newer}&theme=system`);
      await settle(own, "body[data-ready=true]");
      out.own = await settings(own);
      await shot(own, "unnamed-model-own-window");
      await own.focus("#prompt");
      await own.keyboard.type("sent with the model it runs with");
      await Promise.all([own.waitForResponse((r) => r.url().endsWith("/api/SendPrompt"), { timeout: limit }), own.keyboard.press("Enter")]);
      await settle(own);
      await own.close();
    },

    // A new thread's prompt box and status bar name the model, mode and
    // effort its first prompt will run with, also after a thread of other
    // settings was open.
    async newThreadSettings(page) {
      await openFolder(page);
      await settle(page, row(seeded.older));
      const shown = (p) =>
        p.evaluate(() => {
          const fact = (t) => document.querySelector(`#status-bar .fact[title="${t}"]`)?.textContent ?? "";
          const model = document.getElementById("run-model");
          return {
            picker: { model: model.textContent, value: model.dataset.value, mode: document.getElementById("run-mode").value, effort: document.getElementById("run-effort").dataset.value },
            bar: { model: fact("Model"), mode: fact("Mode"), effort: fact("Reasoning effort") },
          };
        });
      out.boot = await shown(page);
      const fresh = async () => {
        await page.click("#new-thread");
        await settle(page, () => !document.querySelector("#threads button[aria-current=true]") && !document.querySelector("#run .turn-user"));
      };
      await fresh();
      out.fresh = await shown(page);
      await shot(page, "new-thread-settings");
      await page.click(row(seeded.older));
      await settle(page, (sel) => document.querySelector(sel)?.getAttribute("aria-current") === "true", row(seeded.older));
      await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      out.older = await shown(page);
      await fresh();
      out.freshAfterOlder = await shown(page);
      await shot(page, "new-thread-after-older");
      await page.focus("#prompt");
      await page.keyboard.type("first words of a new thread");
      await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/SendPrompt"), { timeout: limit }), page.keyboard.press("Enter")]);
      await settle(page);
    },

    // The palette: Ctrl+K and Ctrl+Shift+P, fuzzy filtering, Enter runs;
    // a command that fails says so and stays; recent threads and models.
    async palette(page) {
      await openFolder(page);
      await settle(page, row(seeded.older));
      await page.focus("#prompt");
      await openPaletteBy(page, "Control+k");
      out.opened = {
        focused: await page.evaluate(() => document.activeElement.id),
        headings: await page.$$eval("#palette-list .command-heading", (ns) => ns.map((n) => n.textContent)),
        ids: await paletteIDs(page),
        recent: await page.$$eval("#palette-list li[data-command^='thread-'] .command-label", (ns) => ns.map((n) => n.textContent)),
        active: await page.$$eval("#palette-list li[role=option]:has(.command-active)", (ns) => ns.map((n) => n.dataset.command)),
      };
      await shot(page, "palette-open");
      await page.keyboard.type("effhi");
      await settle(page, () => document.querySelector("#palette-list li[aria-selected=true]")?.dataset.command === "reasoning-high");
      out.filtered = await paletteIDs(page);
      out.activeDescendant = await page.$eval("#palette-input", (n) => n.getAttribute("aria-activedescendant"));
      await shot(page, "palette-filtered");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("palette"));
      await settle(page, () => document.querySelector(".fact[title='Reasoning effort']").textContent === "effort: high");
      out.afterEffort = {
        status: await page.$eval("#status", (n) => n.textContent),
        focused: await page.evaluate(() => document.activeElement.id),
      };

      // A recent thread by a word of its title.
      await openPaletteBy(page, "Control+Shift+P");
      await page.keyboard.type("docs");
      await settle(page, (id) => document.querySelector("#palette-list li[role=option]")?.dataset.command === id, "thread-" + seeded.docs);
      await page.keyboard.press("Enter");
      await waitTitle(page, "Write docs");
      // The title is the list's; the conversation comes with the timeline.
      await settle(page, () => [...document.querySelectorAll("#run .turn-user")].some((n) => n.textContent === "explain the parser"));
      out.openedThread = { title: await title(page), user: await userTexts(page), status: await page.$eval("#status", (n) => n.textContent) };

      // A front-end action: the dark theme.
      await openPaletteBy(page, "Control+k");
      await page.keyboard.type("theme dark");
      await page.keyboard.press("Enter");
      await settle(page, () => document.documentElement.classList.contains("dark") && !document.getElementById("palette"));
      out.dark = true;
      await openPaletteBy(page, "Control+k");
      await page.keyboard.type("nothing is called this");
      await settle(page, () => document.getElementById("palette-empty")?.textContent.includes("this"));
      out.noMatch = await page.$eval("#palette-empty", (n) => n.textContent);
      await shot(page, "palette-none");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("palette"));

      // A command that cannot act: Compact without any project or thread.
      await page.evaluate(async () => {
        const post = (name, body) => fetch("/api/" + name, { method: "POST", body: JSON.stringify(body || {}) }).then((r) => r.json());
        for (const w of await post("ListWorkspaces")) await post("RemoveWorkspace", { workspaceID: w.id });
      });
      await openPaletteBy(page, "Control+k");
      await page.keyboard.type("compact");
      await page.keyboard.press("Enter");
      await settle(page, () => document.getElementById("palette-error")?.textContent !== "");
      out.failed = {
        error: await page.$eval("#palette-error", (n) => n.textContent),
        stillOpen: await page.$$eval("#palette", (ns) => ns.length),
        focused: await page.evaluate(() => document.activeElement.id),
      };
      await shot(page, "palette-failed");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("palette"));
    },

    // The changes view from the status bar: the files, their counts and
    // each file's diff; Escape closes it.
    async taskDiff(page) {
      await openFolder(page);
      await page.click("#open-task-diff");
      await settle(page, "#task-diff .task-diff-file, #task-diff-error, #task-diff-empty");
      await settle(page, () => !!document.activeElement.closest("#task-diff"));
      out.files = await page.$$eval("#task-diff .task-diff-file", (ns) =>
        ns.map((n) => ({
          change: n.querySelector(".change").textContent,
          path: n.querySelector(".task-diff-row .path").textContent,
          counts: n.querySelector(".task-diff-row .counts").textContent,
          lines: [...n.querySelectorAll(".diff > span:not(.hunk)")].map((s) => s.className + " " + s.textContent.replace(/\n$/, "")),
        })),
      );
      out.totals = await page.$eval("#task-diff-totals", (n) => n.textContent).catch(() => "");
      out.markup = await page.$$eval("#task-diff b, #task-diff img, #task-diff script", (ns) => ns.length);
      await shot(page, "changes");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("task-diff"));
      out.focusAfter = await page.evaluate(() => document.activeElement.id);
    },

    // The same view over a folder that is not a git repository.
    async taskDiffError(page) {
      await openFolder(page);
      await page.click("#open-task-diff");
      await settle(page, "#task-diff-error, #task-diff .task-diff-file, #task-diff-empty");
      out.error = await page.$eval("#task-diff-error", (n) => n.textContent).catch(() => "");
      await shot(page, "changes-error");
      await page.click("#task-diff-close");
      await settle(page, () => !document.getElementById("task-diff"));
    },

    // Switching threads by keyboard alone: Tab to the list, Down, Enter;
    // then Ctrl+K, a title, Enter.
    async threadKeys(page) {
      await openFolder(page);
      await settle(page, row(seeded.older));
      await page.focus("#new-thread");
      const path = [];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press("Tab");
        await settle(page);
        const at = await page.evaluate(() => document.activeElement.dataset.thread || document.activeElement.id || document.activeElement.className);
        path.push(at);
        if (at === seeded.docs) break;
      }
      out.tabPath = path;
      await page.keyboard.press("ArrowDown");
      await settle(page);
      out.afterDown = await page.evaluate(() => document.activeElement.dataset.thread);
      await page.keyboard.press("Enter");
      await waitTitle(page, "Fix the build");
      await settle(page, "#run .turn-user");
      out.first = { title: await title(page), current: await page.$eval("#threads button[aria-current=true]", (b) => b.dataset.thread), user: await userTexts(page) };
      await page.keyboard.press("ArrowUp");
      await settle(page);
      out.afterUp = await page.evaluate(() => document.activeElement.dataset.thread);
      await openPaletteBy(page, "Control+k");
      await page.keyboard.type("write docs");
      await page.keyboard.press("Enter");
      await waitTitle(page, "Write docs");
      out.second = { title: await title(page), current: await page.$eval("#threads button[aria-current=true]", (b) => b.dataset.thread), focused: await page.evaluate(() => document.activeElement.id) };
      await shot(page, "switched");
    },
  };
}
