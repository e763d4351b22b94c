// The window around the conversation: a project removed from its row's menu
// and from the palette (refused while a run goes on in it), the thread rows'
// buttons beside the title, the palette's attachment commands, and a focus
// put where a view is drawn kept from the page's own later moves.
// chromium_window_test.cc checks what these report.
export default function windowScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, emitter } = h;
  const activeProject = (page) => page.$eval("#workspaces button[aria-current=true]", (b) => b.dataset.workspace);
  // The same state in the dark theme, for a reviewer; then light again.
  const darkToo = async (page, name) => {
    await emitter(page)("theme:changed", { mode: "dark", resolved: "dark" });
    await settle(page, () => document.documentElement.classList.contains("dark"));
    await shot(page, name);
    await emitter(page)("theme:changed", { mode: "light", resolved: "light" });
    await settle(page, () => !document.documentElement.classList.contains("dark"));
  };
  const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || "");
  const openPaletteAndRun = async (page, words, id) => {
    await page.keyboard.press("Control+k");
    await settle(page, "#palette-list li[role=option]");
    await page.keyboard.type(words);
    await settle(page, (id) => document.querySelector("#palette-list li[aria-selected=true]")?.dataset.command === id, id);
    await page.keyboard.press("Enter");
  };

  return {
    // The first start: no project yet. The empty pane says how to begin
    // and opens a folder; then it offers examples to start from; the
    // status bar's developer controls show only once they can act.
    async firstStart(page) {
      await settle(page, "#empty-start");
      out.before = await page.evaluate(() => ({
        text: document.getElementById("empty-start").textContent,
        changes: document.querySelectorAll("#open-task-diff").length,
        compact: document.querySelectorAll("#force-compaction").length,
      }));
      await shot(page, "no-project");
      await darkToo(page, "no-project-dark");
      await page.click("#empty-open-folder");
      await settle(page, "#suggested-tasks[data-source=examples]");
      out.after = await page.evaluate(() => ({
        tasks: [...document.querySelectorAll("#suggested-tasks .task-title")].map((n) => n.textContent),
        note: document.getElementById("suggested-note").textContent,
        changes: document.querySelectorAll("#open-task-diff").length,
        compact: document.querySelectorAll("#force-compaction").length,
      }));
      for (const [w, hgt] of [[1024, 720], [1600, 1000]]) {
        await page.setViewportSize({ width: w, height: hgt });
        await settle(page, (w) => document.documentElement.clientWidth === w, w);
        await shot(page, `examples-${w}`);
      }
      await page.setViewportSize({ width: 1024, height: 720 });
      await darkToo(page, "examples-dark");
      // An example goes into the prompt box.
      await page.click("#suggested-tasks .suggested-task[data-task='0']");
      out.prompt = await page.$eval("#prompt", (n) => n.value);
      out.focus = await page.evaluate(() => document.activeElement?.id);
    },

    // Two threads of the fixture, each with one finished run.
    async twoThreads(page) {
      await openFolder(page);
      for (const [i, prompt] of ["say one", "say two"].entries()) {
        if (i > 0) {
          await page.click("#new-thread");
          await settle(page, () => document.querySelectorAll("#run .column > *").length === 0);
        }
        await typePrompt(page, prompt);
        await page.keyboard.press("Enter");
        await h.waitFinished(page, 1);
      }
      await settle(page, () => document.querySelectorAll("#threads button[data-thread]").length === 2);
      out.threads = await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => n.textContent));
    },

    // A start: the window as it comes up with the last thread open.
    async quietStart(page) {
      await settle(page, "#threads button[data-thread]");
      out.threads = await page.$$eval("#threads button[data-thread]", (ns) => ns.map((n) => n.textContent));
      // An empty thread asks for the project's suggested tasks.
      await page.click("#new-thread");
      await settle(page, "#suggested-tasks");
      await shot(page, "quiet-start");
    },

    // The open thread goes on with one more run.
    async oneMoreRun(page) {
      await settle(page, "#threads button[data-thread]");
      await page.click("#threads button[data-thread]");
      await settle(page, "#run .turn-user");
      const before = await page.$$eval("#run .finished, #run .finished-error", (ns) => ns.length);
      await typePrompt(page, "say three");
      await page.keyboard.press("Enter");
      await h.waitFinished(page, before + 1);
    },

    // After a change: the empty thread's suggestions come from the model.
    async suggestedAfterAChange(page) {
      await settle(page, "#threads button[data-thread]");
      await page.click("#new-thread");
      // The tasks can be drawn while the refresh that brought them still
      // says it is asking; the note is read once the refresh has ended.
      await settle(page, () => {
        const note = document.getElementById("suggested-note");
        return document.querySelector("#suggested-tasks[data-source=project]") && note && !note.textContent.startsWith("Asking");
      });
      out.tasks = await page.$$eval("#suggested-tasks .task-title", (ns) => ns.map((n) => n.textContent));
      out.note = await page.$eval("#suggested-note", (n) => n.textContent);
      await shot(page, "suggested");
      await darkToo(page, "suggested-dark");
    },

    // The prompt box's model list: it opens upward from its button, fits
    // the window and scrolls; the keyboard picks a model, which goes to
    // config.toml. At 1024x720, then at 1600x1000.
    async modelList(page) {
      await openFolder(page);
      const seen = {};
      for (const [w, hgt] of [[1024, 720], [1600, 1000]]) {
        await page.setViewportSize({ width: w, height: hgt });
        await page.click("#run-model");
        await settle(page, "#run-model-list [role=option]");
        await settle(page, () => document.activeElement?.id === "run-model-list");
        seen[w] = await page.evaluate(() => {
          const list = document.getElementById("run-model-list").getBoundingClientRect();
          const button = document.getElementById("run-model").getBoundingClientRect();
          const box = document.getElementById("run-model-list");
          return {
            opensUp: list.bottom <= button.top + 1,
            inWindow: list.top >= 0 && list.bottom <= window.innerHeight && list.left >= 0 && list.right <= window.innerWidth,
            scrolls: box.scrollHeight > box.clientHeight,
            options: box.querySelectorAll("[role=option]").length,
            disabled: box.querySelectorAll("[role=option][aria-disabled=true]").length,
          };
        });
        await shot(page, `open-${w}`);
        await darkToo(page, `open-${w}-dark`);
        await page.focus("#run-model-list");
        await page.keyboard.press("Escape");
        await settle(page, () => !document.getElementById("run-model-list") && document.activeElement?.id === "run-model");
      }
      // The effort's list the same way: inside the window at each size.
      const efforts = {};
      for (const [w, hgt] of [[1024, 720], [1600, 1000]]) {
        await page.setViewportSize({ width: w, height: hgt });
        await page.click("#run-effort");
        await settle(page, "#run-effort-list [role=option]");
        efforts[w] = await page.evaluate(() => {
          const list = document.getElementById("run-effort-list").getBoundingClientRect();
          const button = document.getElementById("run-effort").getBoundingClientRect();
          return {
            opensUp: list.bottom <= button.top + 1,
            inWindow: list.top >= 0 && list.bottom <= window.innerHeight && list.left >= 0 && list.right <= window.innerWidth,
            options: [...document.querySelectorAll("#run-effort-list [role=option]")].map((o) => o.dataset.value),
          };
        });
        await shot(page, `effort-open-${w}`);
        await page.keyboard.press("Escape");
        await settle(page, () => !document.getElementById("run-effort-list"));
      }
      out.efforts = efforts;
      await page.setViewportSize({ width: 1024, height: 720 });
      out.lists = seen;
      // By keys alone: open, one down, take it.
      await page.focus("#run-model");
      await page.keyboard.press("Enter");
      await settle(page, "#run-model-list");
      out.before = await page.$eval("#run-model", (n) => n.dataset.value);
      const next = await page.evaluate(() => {
        const options = [...document.querySelectorAll("#run-model-list [role=option]:not([aria-disabled=true])")];
        const at = options.findIndex((o) => o.getAttribute("aria-selected") === "true");
        return options[at + 1].dataset.value;
      });
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await settle(page, (v) => document.getElementById("run-model").dataset.value === v, next);
      out.after = next;
      out.focusAfter = await page.evaluate(() => document.activeElement?.id);
    },

    // Pages that fit: the side panel beside the prompt box, never over it;
    // the sidebar's two buttons whole on one line; the environments page's
    // note true to the sign-in and its empty state as wide as the page.
    // At 1024x720, 1100x720 and 1600x1000, light and dark.
    async pagesFit(page) {
      await openFolder(page);
      await typePrompt(page, "say hello");
      await page.keyboard.press("Enter");
      await h.waitFinished(page, 1);
      await page.click("#toggle-panel");
      await settle(page, "#side-panel");
      const sizes = [[1024, 720], [1100, 720], [1600, 1000]];
      const rect = (sel) => page.$eval(sel, (n) => { const r = n.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; });
      const covers = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
      out.panel = {};
      out.buttons = {};
      for (const [w, hgt] of sizes) {
        await page.setViewportSize({ width: w, height: hgt });
        await settle(page, (w) => document.documentElement.clientWidth === w, w);
        const panel = await rect("#side-panel");
        const prompt = await rect("#prompt-form");
        out.panel[w] = { coversPrompt: covers(panel, prompt), promptWidth: Math.round(prompt.width), panelWidth: Math.round(panel.width) };
        out.buttons[w] = await page.$$eval("#open-folder, #new-thread", (ns) => ns.map((n) => ({ id: n.id, whole: n.scrollWidth <= n.clientWidth, lines: Math.round(n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)) })));
        await shot(page, `side-panel-${w}`);
        await darkToo(page, `side-panel-${w}-dark`);
      }
      await page.click("#toggle-panel");

      // The environments page: no cloud project is linked here.
      out.env = {};
      const envPage = async (key) => {
        await page.click("#page-nav button[data-page=environments]");
        await settle(page, "#env-empty");
        await settle(page, "#env-remote-note");
        const seen = { note: await page.$eval("#env-remote-note", (n) => n.textContent) };
        for (const [w, hgt] of [[1024, 720], [1600, 1000]]) {
          await page.setViewportSize({ width: w, height: hgt });
          await settle(page, (w) => document.documentElement.clientWidth === w, w);
          seen["emptyWidth" + w] = Math.round((await rect("#env-empty")).width);
          await shot(page, `env-${key}-${w}`);
          await darkToo(page, `env-${key}-${w}-dark`);
        }
        await page.setViewportSize({ width: 1024, height: 720 });
        await page.click("#page-back");
        await settle(page, "#prompt");
        out.env[key] = seen;
      };
      await envPage("signed-in");
      await page.click("#sign-out");
      await settle(page, () => !document.getElementById("sign-out"));
      await envPage("signed-out");
    },

    // F6 walks the window's parts; from the sidebar's thread list the
    // thread's header is one key away, each stop with its ring.
    async regions(page) {
      await openFolder(page);
      await typePrompt(page, "say hello");
      await page.keyboard.press("Enter");
      await h.waitFinished(page, 1);
      const where = () =>
        page.evaluate(() => {
          const a = document.activeElement;
          const part = a?.closest("#sidebar, #thread-head, #run, #prompt-form, #side-panel");
          const cs = getComputedStyle(a);
          return { part: part?.id ?? "", id: a?.id || a?.className || "", ring: cs.outlineStyle !== "none" && cs.outlineWidth !== "0px" };
        });
      // The keyboard from here on, so the focus shows as the keyboard's.
      await page.focus("#prompt");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      out.walk = [];
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press("F6");
        out.walk.push(await where());
      }
      await page.focus("#threads button[data-thread]");
      await page.keyboard.press("F6");
      out.fromThreadList = await where();
      await shot(page, "header-by-f6");
      await darkToo(page, "header-by-f6-dark");
      await page.focus("#toggle-sidebar");
      await page.keyboard.press("Shift+F6");
      out.back = await where();
    },

    // A focus the page means to move once the view is drawn (back to where
    // it was before a page opened; to a new form's first field) does not
    // take the focus from where a person put it meanwhile: here the moment
    // the view is drawn, before the next frame, as a quick hand or a loaded
    // machine does. Each case reports where the focus was once nothing was
    // left to do, and where what was typed then went.
    async focusPutFirst(page) {
      // Focuses sel from inside the page as soon as it is drawn; it must
      // not be there before the step.
      const focusOnArrival = (sel) =>
        page.evaluate((s) => {
          window.__arrived = document.querySelector(s) !== null;
          if (window.__arrived) return false;
          const seen = new MutationObserver(() => {
            const n = document.querySelector(s);
            if (!n) return;
            seen.disconnect();
            n.focus();
            window.__arrived = true;
          });
          seen.observe(document.body, { childList: true, subtree: true });
          return true;
        }, sel);
      const put = async (sel, step) => {
        const absent = await focusOnArrival(sel);
        await page.click(step);
        await settle(page, () => window.__arrived === true);
        return { absent, focused: await focused(page) };
      };
      const cases = [
        {
          name: "back",
          open: async () => {
            await page.click("#page-nav button[data-page=lsp]");
            await settle(page, () => document.activeElement?.id === "page-title");
          },
          sel: "#prompt",
          step: "#page-back",
          // Enter sends what was typed: the run starts and ends, or the key
          // went elsewhere (the sidebar's button opens its page again).
          then: async (seen) => {
            await page.keyboard.press("Enter");
            await settle(page, () => document.querySelector("#run .finished, #run .finished-error, #page-lsp") !== null);
            seen.ran = await page.$$eval("#run .finished", (ns) => ns.length);
            if (await page.$("#page-lsp")) await page.click("#page-back");
            await settle(page, "#prompt");
          },
        },
        {
          name: "newWorkflow",
          open: async () => {
            await page.click("#page-nav button[data-page=orchestration]");
            await settle(page, "#page-orchestration #orch-panel");
            await page.click("#orch-tab-workflows");
            await settle(page, "#orch-panel[data-tab=workflows] #workflow-new");
          },
          sel: "#workflow-step-0",
          step: "#workflow-new",
        },
      ];
      await openFolder(page);
      out.cases = {};
      for (const c of cases) {
        await c.open();
        const seen = await put(c.sel, c.step);
        await page.keyboard.type("say hello");
        seen.typed = await page.$eval(c.sel, (n) => n.value);
        out.cases[c.name] = seen;
        if (c.then) await c.then(seen);
      }
    },

    async removeProject(page) {
      await openFolder(page);
      const ws = await activeProject(page);
      const menuButton = `button.project-menu[data-menu-for="${ws}"]`;

      // The menu, by keyboard: it opens on its item and Escape gives the
      // focus back to its button.
      await page.focus(menuButton);
      await page.keyboard.press("Enter");
      await settle(page, `#project-menu-${ws} [role=menuitem]`);
      await settle(page, () => document.activeElement?.getAttribute("role") === "menuitem");
      out.compactWithoutThread = await page.$$eval("#force-compaction", (ns) => ns.length);
      out.menu = await page.$$eval(`#project-menu-${ws} [role=menuitem]`, (ns) => ns.map((n) => n.textContent));
      await shot(page, "project-menu");
      await page.keyboard.press("Escape");
      await settle(page, (s) => document.activeElement === document.querySelector(s), menuButton);
      out.menuClosed = await page.$$eval(`#project-menu-${ws}`, (ns) => ns.length);

      // A run goes on in the project (the model never answers): the
      // removal is refused in words that say what to do, nothing changes.
      await typePrompt(page, "take your time");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("stop").disabled);
      out.compactWithThread = await page.$$eval("#force-compaction", (ns) => ns.length);
      await page.click(menuButton);
      await page.click(`#project-menu-${ws} .remove-project`);
      await settle(page, "#confirm-remove-project");
      out.question = await page.$eval("#confirm-remove-text", (n) => n.textContent);
      out.questionFocus = await focused(page);
      await shot(page, "remove-question");
      await page.click("#confirm-remove-project");
      await settle(page, "#remove-project-error");
      out.refusal = await page.$eval("#remove-project-error", (n) => n.textContent);
      out.stillListed = await page.$$eval("#workspaces > li", (ns) => ns.length);
      await shot(page, "remove-refused");
      await emitter(page)("theme:changed", { mode: "dark", resolved: "dark" });
      await settle(page, () => document.documentElement.classList.contains("dark"));
      await shot(page, "remove-refused-dark");
      await emitter(page)("theme:changed", { mode: "light", resolved: "light" });
      // Escape in the question cancels it, not the run.
      await page.focus("#cancel-remove-project");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("confirm-remove-project"));
      out.runGoesOn = await page.$eval("#stop", (b) => !b.disabled);
      await page.click("#stop");
      await settle(page, () => document.getElementById("stop").disabled);
      // The row's own buttons beside its title, not over it.
      await settle(page, "#threads button[data-thread]");
      await page.hover("#threads button[data-thread]");
      await shot(page, "row-hover");

      // From the palette, once the run has stopped.
      await page.focus("#prompt");
      await openPaletteAndRun(page, "remove project", "tools-remove-project");
      await settle(page, "#confirm-remove-project");
      out.paletteFocus = await focused(page);
      await shot(page, "remove-from-palette");
      await page.click("#confirm-remove-project");
      await settle(page, () => document.getElementById("status").textContent.includes("was removed"));
      out.listed = await page.$$eval("#workspaces > li", (ns) => ns.length);
      out.status = await page.$eval("#status", (n) => n.textContent);
      out.title = await page.$eval("#thread-title", (n) => n.textContent);
      await shot(page, "removed");
    },

    // "Add File" and "Upload Image" open the prompt box's picker; what it
    // chose goes into the box.
    async paletteAttach(page) {
      await openFolder(page);
      await page.focus("#prompt");
      await openPaletteAndRun(page, "add file", "composer-add-file");
      await settle(page, () => document.querySelectorAll("#attachments li.ready").length === 2);
      out.afterAddFile = await page.$$eval("#attachments li", (ns) => ns.map((n) => n.dataset.attachment));
      out.focusAfter = await focused(page);
      await shot(page, "palette-attached");
      await emitter(page)("theme:changed", { mode: "dark", resolved: "dark" });
      await settle(page, () => document.documentElement.classList.contains("dark"));
      await page.hover("#workspaces button[data-workspace]");
      await shot(page, "palette-attached-dark");
      await emitter(page)("theme:changed", { mode: "light", resolved: "light" });
      await page.click(`#attachments li .att-remove`);
      await settle(page, () => document.querySelectorAll("#attachments li").length === 1);
      await openPaletteAndRun(page, "upload image", "composer-upload-image");
      await settle(page, () => document.querySelectorAll("#attachments li.ready").length === 2);
      out.afterUploadImage = await page.$$eval("#attachments li", (ns) => ns.map((n) => n.dataset.attachment));
      out.status = await page.$eval("#status", (n) => n.textContent);

      // Tab past the last control comes back to the first, and Shift+Tab
      // goes back: no stop without a visible focus in between.
      await page.focus("#open-task-diff");
      await page.keyboard.press("Tab");
      await settle(page);
      out.afterLast = await focused(page);
      await shot(page, "tab-wrapped");
      await page.keyboard.press("Shift+Tab");
      await settle(page);
      out.beforeFirst = await focused(page);
    },
  };
}
