// The language-server page, for drive.mjs: the servers of a thread that
// opened a C file (clangd), the package installer against a loopback
// registry and release host, the project configuration's entries with bad
// input on every field, and one pass by keyboard only. The C++ side is
// chromium_lsp_test.cc; it reads the configuration file back.
export default function lspScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished } = h;

  const openLspPage = async (page) => {
    await page.click("#page-nav button[data-page=lsp]");
    await settle(page, "#page-lsp");
    await settle(page, () => document.activeElement?.id === "page-title");
  };
  const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
  const waitText = (page, sel, want) =>
    settle(page, ([s, w]) => (document.querySelector(s)?.textContent ?? "").includes(w), [sel, want]);
  const serverRows = (page) =>
    page.$$eval("#lsp-servers li[data-server]", (ns) =>
      ns.map((n) => ({
        name: n.dataset.server,
        state: n.dataset.state,
        label: n.querySelector(".lsp-state").textContent,
        command: n.querySelector(".lsp-command")?.textContent ?? "",
        error: n.querySelector(".lsp-error")?.textContent ?? "",
        action: n.querySelector("button")?.textContent ?? "",
        about: n.querySelector(".lsp-for")?.textContent ?? "",
      })),
    );
  const packageRow = (page, name) =>
    page.$eval(`#lsp-packages li[data-package="${name}"]`, (n) => ({
      installed: n.dataset.installed === "true",
      version: n.querySelector(".lsp-pkg-version")?.textContent ?? "",
      button: n.querySelector("button").textContent,
      description: n.querySelector(".lsp-pkg-description")?.textContent ?? "",
    }));
  const tasks = (page) =>
    page.$$eval("#lsp-tasks li[data-task]", (ns) =>
      ns.map((n) => ({
        state: n.dataset.state,
        title: n.querySelector(".lsp-task-title").textContent,
        output: n.querySelector(".lsp-task-output")?.textContent ?? "",
        progress: !!n.querySelector("progress"),
      })),
    );
  // Clicks what starts an installer action, then waits for its task (the
  // newest, at the top) to reach state. An action's call is answered when it
  // ends: while it runs (held at the release host's gate) the page goes on
  // with the call held.
  const runTask = async (page, sel, state) => {
    const before = (await tasks(page)).length;
    await page.click(sel);
    await waitTask(page, before + 1, state);
    return (await tasks(page))[0];
  };
  const waitTask = (page, count, state) =>
    settle(
      page,
      ([n, s]) => {
        const ts = document.querySelectorAll("#lsp-tasks li[data-task]");
        return ts.length === n && ts[0].dataset.state === s;
      },
      [count, state],
      { heldCalls: state === "running" },
    );
  const entries = (page) =>
    page.$$eval("#lsp-entries li[data-entry]", (ns) => ns.map((n) => ({ name: n.dataset.entry, summary: n.querySelector(".lsp-entry-summary").textContent })));
  const formError = (page) => text(page, "#lsp-entry-error");
  // A save the form refuses: its message, the field marked, and the form
  // still open, as drawn for this save (the fill before it took the last
  // refusal away in the form's state, not yet on the page).
  const refused = async (page) => {
    await page.click("#lsp-entry-save");
    await settle(page, () => document.getElementById("lsp-entry-error")?.textContent !== "");
    return {
      message: await formError(page),
      invalid: await page.$$eval("#lsp-entry-form [aria-invalid=true]", (ns) => ns.map((n) => n.id)),
    };
  };
  const saveAndWait = async (page, name) => {
    await page.click("#lsp-entry-save");
    await settle(page, (s) => !document.querySelector(s), "#lsp-entry-form");
    await waitText(page, "#lsp-config-note", "Saved " + name);
  };
  // Tab (or Shift+Tab) until the focus is on what sel names.
  const tabTo = async (page, sel, back = false) => {
    for (let i = 0; i < 80; i++) {
      if (await page.evaluate((s) => !!document.activeElement?.matches(s), sel)) return;
      await page.keyboard.press(back ? "Shift+Tab" : "Tab");
      await settle(page);
    }
    throw new Error("the focus never reached " + sel);
  };

  return {
    // A thread whose tool run opened main.c: clangd ready with its command;
    // stopped and started through its entry; all restarted.
    async lspServers(page) {
      await openFolder(page);
      await openLspPage(page);
      out.beforeThread = await text(page, "#lsp-no-servers");
      await page.click("#page-back");
      await typePrompt(page, "list the symbols of main.c");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);
      await openLspPage(page);
      await settle(page, "#lsp-servers li[data-server=clangd][data-state=ready]");
      out.ready = await serverRows(page);
      out.shownFirst = await page.$$eval("#lsp-servers > ul > li[data-server]", (ns) => ns.map((n) => n.dataset.server));
      await shot(page, "ready");
      // The servers of C files whose programs are missing, folded until asked for.
      if (await page.$("#lsp-missing-servers")) {
        await page.click("#lsp-missing-servers > summary");
        await settle(page, () => document.querySelector("#lsp-missing-servers")?.open === true);
        await shot(page, "missing");
        await page.click("#lsp-missing-servers > summary");
      }

      await page.click("#lsp-servers li[data-server=clangd] .lsp-stop");
      await settle(page, "#lsp-servers li[data-server=clangd][data-state=disabled]");
      out.stopNote = await text(page, "#lsp-server-note");
      out.stopped = await serverRows(page);
      out.entriesAfterStop = await entries(page);
      await shot(page, "stopped");

      await page.click("#lsp-servers li[data-server=clangd] .lsp-start");
      await waitText(page, "#lsp-server-note", "Started clangd");
      await settle(page, () => document.querySelector("#lsp-servers li[data-server=clangd]")?.dataset.state !== "disabled");
      out.started = await serverRows(page);

      await page.click("#lsp-restart");
      await waitText(page, "#lsp-server-note", "Restarted");
      out.restartNote = await text(page, "#lsp-server-note");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await shot(page, "restarted-dark");
    },

    // The installer with no thread open (a stand-alone installer): the
    // built-in list, the registry downloaded, a search, an install held at
    // its download so its progress shows, its version, a failing install
    // with the installer's words, both updates, and an uninstall.
    async lspInstaller(page) {
      await openLspPage(page);
      await settle(page, "#lsp-registry-install");
      out.builtin = await text(page, "#lsp-registry");
      out.builtinCount = await text(page, "#lsp-package-count");

      out.registryTask = await runTask(page, "#lsp-registry-install", "done");
      await settle(page, "#lsp-registry-update");
      out.registry = await text(page, "#lsp-registry");

      await page.fill("#lsp-package-search", "fake language");
      await waitText(page, "#lsp-package-count", "match");
      out.searchCount = await text(page, "#lsp-package-count");
      out.searchNames = await page.$$eval("#lsp-packages li[data-package]", (ns) => ns.map((n) => n.dataset.package));
      await shot(page, "search");

      out.running = await runTask(page, '#lsp-packages li[data-package="fake-ls"] .lsp-install', "running");
      out.buttonsWhileRunning = await page.$$eval("#lsp-packages button", (ns) => ns.map((n) => n.disabled));
      await shot(page, "installing");
      // The release host holds the download until asked to let it go.
      const opened = await fetch(process.env.VORLAN_TEST_LSP_GATE);
      out.gateOpened = opened.status;
      await waitTask(page, 2, "done");
      await settle(page, '#lsp-packages li[data-package="fake-ls"][data-installed=true]');
      out.installed = (await tasks(page))[0];
      out.installedRow = await packageRow(page, "fake-ls");

      await page.fill("#lsp-package-search", "");
      await waitText(page, "#lsp-package-count", "2 packages");
      out.failed = await runTask(page, '#lsp-packages li[data-package="broken-ls"] .lsp-install', "failed");
      out.brokenRow = await packageRow(page, "broken-ls");
      await shot(page, "failed");

      // The clone brought up to date, and the installed package reinstalled.
      out.registryUpdated = await runTask(page, "#lsp-registry-update", "done");
      out.allUpdated = await runTask(page, "#lsp-update-all", "done");

      out.uninstalled = await runTask(page, '#lsp-packages li[data-package="fake-ls"] .lsp-uninstall', "done");
      await settle(page, '#lsp-packages li[data-package="fake-ls"][data-installed=false]');
      out.uninstalledRow = await packageRow(page, "fake-ls");
      out.taskCount = (await tasks(page)).length;
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await shot(page, "done-dark");
    },

    // The project configuration's entries: every kind of bad input refused
    // with its message and nothing sent; defaults filled in; two entries
    // saved, one edited, one deleted after a confirmation.
    async lspEntries(page) {
      await openFolder(page);
      await openLspPage(page);
      out.empty = await text(page, "#lsp-no-entries");
      await page.click("#lsp-add-entry");
      await settle(page, () => document.activeElement?.id === "lsp-entry-name");
      const bad = {};
      bad.noName = await refused(page);
      await page.fill("#lsp-entry-name", "my server");
      bad.blankInName = await refused(page);
      await page.fill("#lsp-entry-name", "<b>x</b>");
      bad.markupName = await refused(page);
      await shot(page, "bad-name");

      await page.fill("#lsp-entry-name", "clangd");
      await page.click("#lsp-entry-defaults");
      await settle(page, "#lsp-entry-note");
      out.noDefaults = await text(page, "#lsp-entry-note");
      await page.fill("#lsp-entry-name", "Golang");
      await page.click("#lsp-entry-defaults");
      await waitText(page, "#lsp-entry-note", "Filled in");
      out.defaults = await page.$eval("#lsp-entry-form", (f) => ({
        command: f.querySelector("#lsp-entry-command").value,
        args: f.querySelector("#lsp-entry-args").value,
        fileTypes: f.querySelector("#lsp-entry-filetypes").value,
        rootMarkers: f.querySelector("#lsp-entry-rootmarkers").value,
      }));
      await page.fill("#lsp-entry-name", "gopls");
      await page.fill("#lsp-entry-env", "GOFLAGS=-mod=mod\nBROKEN");
      bad.envLine = await refused(page);
      await page.fill("#lsp-entry-env", "GOFLAGS=-mod=mod\nGOFLAGS=x");
      bad.envTwice = await refused(page);
      await shot(page, "bad-env");
      await page.fill("#lsp-entry-env", " GOFLAGS = -mod=mod ");
      await saveAndWait(page, "gopls");

      await page.click("#lsp-add-entry");
      await page.fill("#lsp-entry-name", "gopls");
      bad.taken = await refused(page);
      await page.fill("#lsp-entry-name", "clangd");
      await page.fill("#lsp-entry-filetypes", "c, .h");
      bad.dottedType = await refused(page);
      await page.fill("#lsp-entry-filetypes", "c h");
      await page.fill("#lsp-entry-args", "--background-index");
      bad.argsWithoutCommand = await refused(page);
      await page.fill("#lsp-entry-command", "clangd");
      await saveAndWait(page, "clangd");
      out.twoEntries = await entries(page);

      await page.click('#lsp-entries li[data-entry="gopls"] .lsp-edit');
      await settle(page, () => document.activeElement?.id === "lsp-entry-command");
      out.editNameReadOnly = await page.$eval("#lsp-entry-name", (n) => n.readOnly);
      await page.check("#lsp-entry-disabled");
      await page.fill("#lsp-entry-env", "=x");
      bad.emptyEnvName = await refused(page);
      await page.fill("#lsp-entry-env", "GOFLAGS=-mod=mod");
      await saveAndWait(page, "gopls");

      await page.click('#lsp-entries li[data-entry="clangd"] .lsp-delete');
      await settle(page, '#lsp-entries li[data-entry="clangd"] .lsp-delete-confirm');
      await shot(page, "confirm-delete");
      await page.click('#lsp-entries li[data-entry="clangd"] .lsp-delete-cancel');
      await settle(page);
      out.keptAfterCancel = (await entries(page)).map((e) => e.name);
      await page.click('#lsp-entries li[data-entry="clangd"] .lsp-delete');
      await page.click('#lsp-entries li[data-entry="clangd"] .lsp-delete-confirm');
      await waitText(page, "#lsp-config-note", "Deleted clangd");
      await settle(page, (s) => !document.querySelector(s), '#lsp-entries li[data-entry="clangd"]');
      out.finalEntries = await entries(page);
      out.bad = bad;
      await shot(page, "entries");
    },

    // A project configuration file that does not parse: the list says so,
    // and a save is refused by the application with its reason.
    async lspBrokenConfig(page) {
      await openFolder(page);
      await openLspPage(page);
      await settle(page, "#lsp-entries-error");
      out.listError = await text(page, "#lsp-entries-error");
      await page.click("#lsp-add-entry");
      await page.fill("#lsp-entry-name", "clangd");
      await page.fill("#lsp-entry-command", "clangd");
      await settle(page);
      out.saveError = (await refused(page)).message;
      out.formStillOpen = !!(await page.$("#lsp-entry-form"));
      await shot(page, "refused");
    },

    // By keyboard only: from the sidebar to the page, an entry added (one
    // refusal on the way), the form left with Escape, then the page too.
    async lspKeyboard(page) {
      await openFolder(page);
      await page.focus("#workspaces button[aria-current=true]");
      await tabTo(page, "#page-nav button[data-page=lsp]");
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.id === "page-title");
      await tabTo(page, "#lsp-add-entry");
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.id === "lsp-entry-name");
      await page.keyboard.type("bad name");
      await page.keyboard.press("Enter");
      await waitText(page, "#lsp-entry-error", "letters, digits");
      out.keyRefusal = await formError(page);
      out.focusAfterRefusal = await page.evaluate(() => document.activeElement?.id);
      for (let i = 0; i < 8; i++) await page.keyboard.press("Backspace");
      await page.keyboard.type("pyright");
      await tabTo(page, "#lsp-entry-defaults");
      await page.keyboard.press("Enter");
      await waitText(page, "#lsp-entry-note", "Filled in");
      await tabTo(page, "#lsp-entry-filetypes");
      await page.keyboard.press("End");
      await page.keyboard.type(", pyi");
      await page.keyboard.press("Enter");
      await waitText(page, "#lsp-config-note", "Saved pyright");
      out.focusAfterSave = await page.evaluate(() => document.activeElement?.id);
      out.keyEntries = await entries(page);
      await shot(page, "saved");
      // Escape closes an open form and keeps the page; the next leaves it.
      await page.keyboard.press("Enter");
      await settle(page, "#lsp-entry-form");
      await page.keyboard.press("Escape");
      await settle(page, (s) => !document.querySelector(s), "#lsp-entry-form");
      out.pageAfterFormEscape = !!(await page.$("#page-lsp"));
      out.focusAfterFormEscape = await page.evaluate(() => document.activeElement?.id);
      // A delete asked and declined: the question starts on keeping it, and
      // the focus goes back to the entry's Delete.
      await tabTo(page, '#lsp-entries li[data-entry="pyright"] .lsp-delete');
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.classList.contains("lsp-delete-cancel"));
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.classList.contains("lsp-delete"));
      out.keptByKeyboard = (await entries(page)).map((e) => e.name);
      await page.keyboard.press("Escape");
      await settle(page, (s) => !document.querySelector(s), "#page-lsp");
      out.focusAfterLeaving = await page.evaluate(() => {
        const a = document.activeElement;
        return a?.id || (a?.dataset.page ? "page-nav " + a.dataset.page : "");
      });
    },
  };
}
