// The settings page, driven as a user would: opened by the app menu's
// script, the palette and Ctrl+,; its sections and its search; the model
// catalogue with the team's restrictions, the wheel over it scrolling the
// page; the save refused on bad input (the files on disk are read before
// and after, from the fixture's home, which this process shares), then
// saved; a linked folder; the open thread's tools searched; usage and
// version; a pass with the keyboard alone; and a file kept by hand changed
// by a save and by the prompt box's model list. chromium_settings_test.cc
// checks the report, the routes' bodies and the files afterwards.
import fs from "node:fs";

export default function settingsScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished } = h;
  const configFile = () => `${process.env.HOME}/.vorlan/config.toml`;
  const settingsFile = () => `${process.env.VORLAN_DESKTOP_DATA_DIR}/settings.json`;
  const read = (p) => (fs.existsSync(p) ? fs.readFileSync(p, "utf8") : "");
  const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
  const waitText = (page, sel, want) =>
    settle(page, ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  const waitNonEmpty = (page, sel) => settle(page, (s) => (document.querySelector(s)?.textContent ?? "") !== "", sel);
  // The page's body scrolls on its own: a section is brought to the top
  // before its picture is taken.
  const shotOf = async (page, sel, name) => {
    await page.$eval(sel, (n) => n.scrollIntoView({ block: "start" }));
    await shot(page, name);
  };
  const fieldErrors = (page) =>
    page.$$eval(".settings-form .field-error", (ns) => Object.fromEntries(ns.filter((n) => n.textContent !== "").map((n) => [n.id, n.textContent])));
  const invalid = (page) => page.$$eval(".settings-form [aria-invalid=true]", (ns) => ns.map((n) => n.id));
  const pageLoaded = async (page) => {
    await settle(page, "#page-settings");
    await settle(page, "#model-list tbody tr");
    await waitNonEmpty(page, "#app-version");
    await settle(page, "#billing li, #billing-error");
    await settle(page, "#tool-list li, #tools-empty");
  };

  return {
    // Signed in to a team the account service gave no figures for: the
    // usage says so and names the team the account pane shows.
    async settingsTeamUsage(page) {
      await page.click("#page-nav button[data-page='settings']");
      await settle(page, "#billing li, #billing-error");
      out.team = await page.$eval("#auth-team", (n) => n.textContent).catch(() => "");
      out.billing = await page.$$eval("#billing li", (ns) => ns.map((n) => n.textContent));
      await shotOf(page, "#settings-account", "team-usage");
    },

    async settingsPage(page) {
      await openFolder(page);
      // A run first, so the open thread has an agent whose tools are listed.
      await typePrompt(page, "say hello");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);

      // The script the app menu's "Settings…" runs in the page.
      const menuScript = process.env.VORLAN_TEST_OPEN_SETTINGS;
      if (!menuScript) throw new Error("VORLAN_TEST_OPEN_SETTINGS is not set");
      await page.evaluate(menuScript);
      await pageLoaded(page);
      await settle(page, () => document.activeElement?.id === "page-title");
      out.openedByMenu = await text(page, "#page-title");
      out.sidebarStillThere = await page.$$eval("#sidebar #page-nav", (ns) => ns.length);
      await shot(page, "top");

      // Models: each entry once, badges, the team's restrictions as such.
      out.models = await page.$$eval("#model-list tbody tr", (rows) =>
        rows.map((r) => ({
          id: r.dataset.model,
          restricted: r.classList.contains("restricted"),
          provider: r.children[2].textContent,
          badges: [...r.querySelectorAll(".badge")].map((b) => b.textContent),
        })),
      );
      out.inUse = await page.$$eval("#model-list tbody tr:has(.badge.current)", (rows) => rows.map((r) => r.dataset.model));
      out.modelInForce = await page.$eval("#model", (n) => n.value);
      out.restrictionNote = await page.$eval("#model-restrictions", (n) => n.textContent).catch(() => "");
      out.pickerDisabled = await page.$$eval("#model option:disabled", (ns) => ns.map((n) => n.value));
      await shotOf(page, "#settings-model", "models");
      out.sections = await page.$$eval("#settings-sections > section h2", (ns) => ns.map((n) => n.textContent));

      // The wheel over the model table scrolls the page, not the table.
      await page.$eval(".page-body", (n) => n.scrollTo(0, 0));
      const table = await page.$("#model-list tbody tr:nth-child(2)");
      const box = await table.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 300);
      await settle(page, () => document.querySelector(".page-body").scrollTop > 0);
      out.wheel = await page.evaluate(() => {
        const c = document.querySelector(".catalogue");
        return { page: document.querySelector(".page-body").scrollTop, tableScrolls: c.scrollHeight > c.clientHeight + 1 };
      });

      // Every field has a line of help and says where its value comes from.
      out.fieldsWithoutHelp = await page.$$eval("#page-settings .field[data-key]", (ns) =>
        ns.filter((n) => !n.querySelector("small.muted")?.textContent || !n.querySelector("small.source")?.textContent).map((n) => n.dataset.key),
      );

      // The search: by a word of a field's name, of its key, of a section.
      const search = async (q) => {
        await page.fill("#settings-search", q);
        await settle(page, (q) => document.getElementById("settings-sections").dataset.query === q, q);
        return page.evaluate(() => ({
          sections: [...document.querySelectorAll("#settings-sections > section h2")].map((n) => n.textContent),
          fields: [...document.querySelectorAll("#settings-sections .field[data-key]")].map((n) => n.dataset.key),
          none: document.getElementById("settings-none")?.textContent ?? "",
        }));
      };
      out.searchTerminal = await search("terminal");
      await shot(page, "search-terminal");
      out.searchKey = await search("lsp_diagnostics");
      out.searchSection = (await search("advanced")).fields.length;
      out.searchNothing = await search("no setting has this");
      await shot(page, "search-nothing");
      await page.focus("#settings-search");
      await page.keyboard.press("Escape");
      await settle(page, () => document.getElementById("settings-sections").dataset.query === "");
      out.afterEscape = await page.$$eval("#settings-sections > section", (ns) => ns.length);
      await shotOf(page, "#settings-tools", "tools-section");
      await shotOf(page, "#settings-advanced", "advanced-section");

      // The agent's configuration: values in force and their sources.
      out.sources = await page.$$eval("#page-settings .source", (ns) => Object.fromEntries(ns.map((n) => [n.id, n.textContent])));
      out.values = await page.evaluate(() => ({
        inference: document.getElementById("inference-base-url").value,
        api: document.getElementById("api-base-url").value,
        shell: document.getElementById("shell").value,
        checkpointing: document.getElementById("checkpointing").checked,
        backend: document.getElementById("browser-tool-backend").value,
      }));
      out.alwaysOn = await page.$$eval("#always-on li", (ns) => ns.map((n) => n.textContent));

      // Bad input: refused with a sentence per field, the file untouched.
      const tomlBefore = read(configFile());
      await page.fill("#inference-base-url", "example.com");
      await page.fill("#max-turns", "lots");
      await page.fill("#browser-cdp-url", "localhost:9222");
      await page.click("#save-settings");
      await settle(page, () => document.getElementById("settings-state").textContent.startsWith("Not saved"));
      await settle(page, () => document.activeElement?.getAttribute("aria-invalid") === "true");
      out.badConfig = { state: await text(page, "#settings-state"), errors: await fieldErrors(page), invalid: await invalid(page) };
      out.badConfigFocus = await page.evaluate(() => document.activeElement?.id);
      out.badConfigKeptText = await page.$eval("#inference-base-url", (n) => n.value);
      out.tomlUnchangedByBadInput = read(configFile()) === tomlBefore;
      await shotOf(page, "#settings-tools", "bad-config");

      // Then good values: only the changed ones are sent and saved.
      await page.fill("#inference-base-url", "http://127.0.0.1:9/from-the-page");
      await page.fill("#max-turns", "40");
      await page.fill("#browser-cdp-url", "ws://127.0.0.1:9222/devtools/browser");
      await page.fill("#shell", "/bin/sh");
      await page.uncheck("#checkpointing");
      await page.selectOption("#browser-tool-backend", "browseruse");
      await page.check("#tmux-interactive-terminal");
      await page.uncheck("#lsp-diagnostics-on-read");
      await page.click("#save-settings");
      await waitText(page, "#settings-state", "Saved.");
      out.configSaved = await page.$$eval("#settings-saved li", (ns) => ns.map((n) => n.textContent));
      out.errorsAfterSave = await fieldErrors(page);
      out.sourcesAfter = await page.$$eval("#page-settings .source", (ns) => Object.fromEntries(ns.map((n) => [n.id, n.textContent])));
      out.shellAfter = await page.$eval("#shell", (n) => n.value);
      out.switchesAfter = await page.evaluate(() => ({
        tmux: document.getElementById("tmux-interactive-terminal").checked,
        lspRead: document.getElementById("lsp-diagnostics-on-read").checked,
        lspWrite: document.getElementById("lsp-diagnostics-on-write").checked,
      }));
      await page.$eval("#settings-saved", (n) => n.scrollIntoView({ block: "start" }));
      await shot(page, "saved-config");

      // The theme applies at once; the run defaults' save keeps it.
      await page.selectOption("#theme", "dark");
      await settle(page, () => document.documentElement.classList.contains("dark"));

      // Run defaults: bad input refused, settings.json untouched; then saved.
      const settingsBefore = read(settingsFile());
      await page.fill("#ds-font-size", "40");
      await page.click("#save-settings");
      await settle(page, () => document.getElementById("settings-state").textContent.startsWith("Not saved"));
      out.badDesktop = { state: await text(page, "#settings-state"), errors: await fieldErrors(page), invalid: await invalid(page) };
      out.settingsUnchangedByBadInput = read(settingsFile()) === settingsBefore;
      await shotOf(page, "#settings-appearance", "bad-desktop-dark");
      await page.fill("#ds-font-size", "14");
      await page.selectOption("#ds-mode", "plan");
      await page.click("#save-settings");
      await waitText(page, "#settings-state", "Saved.");
      out.desktopSaved = await page.$$eval("#settings-saved li", (ns) => ns.map((n) => n.textContent));
      out.themeAfterDesktopSave = JSON.parse(read(settingsFile())).settings.theme_mode;
      await page.click("#save-settings");
      await waitText(page, "#settings-state", "Nothing changed.");
      out.desktopSecondSave = await text(page, "#settings-state");

      // The model for new runs.
      await page.selectOption("#model", "kimi-k2.6");
      await waitNonEmpty(page, "#model-state");
      out.modelState = await text(page, "#model-state");

      // Linked projects: nothing chosen is refused; the picker fills the
      // field; a relative path joins the project's folder.
      await page.click("#link-project-button");
      await waitNonEmpty(page, "#link-error");
      out.emptyLink = await text(page, "#link-error");
      await page.click("#pick-link-folder");
      await settle(page, () => document.getElementById("link-path").value !== "");
      out.picked = await page.$eval("#link-path", (n) => n.value);
      await page.fill("#link-path", "../linked-lib");
      await page.click("#link-project-button");
      await waitNonEmpty(page, "#link-state");
      out.linkState = await text(page, "#link-state");
      await page.fill("#link-path", "../only-this-run");
      await page.uncheck("#link-permanent");
      await page.click("#link-project-button");
      await settle(page, () => document.querySelectorAll("#linked li").length === 2);
      out.linked = await page.$$eval("#linked li", (ns) => ns.map((n) => n.textContent));
      out.linkStateOnce = await text(page, "#link-state");

      // The thread's tools, searched.
      out.tools = await page.$$eval("#tool-list li", (ns) => ns.map((n) => n.dataset.tool));
      out.deferredTools = await page.$$eval("#tool-list li:has(.badge)", (ns) => ns.length);
      await shotOf(page, "#settings-tools", "tools-all-dark");
      await page.fill("#tool-search", "FILE");
      await settle(page, () => /of/.test(document.getElementById("tool-count").textContent));
      out.fileTools = await page.$$eval("#tool-list li", (ns) => ns.map((n) => n.dataset.tool));
      out.toolCount = await text(page, "#tool-count");
      await shotOf(page, "#settings-tools", "tools-dark");
      await page.fill("#tool-search", "no-tool-has-this");
      await settle(page, "#tools-none");
      out.noTool = await text(page, "#tools-none");
      await page.focus("#tool-search");
      await page.keyboard.press("Escape");
      await settle(page, () => document.getElementById("tool-search").value === "");
      out.stillOnPage = await page.$$eval("#page-settings", (ns) => ns.length);

      out.billing = await page.$$eval("#billing li", (ns) => ns.map((n) => n.textContent));
      out.version = await text(page, "#app-version");
      await shotOf(page, "#settings-account", "about-dark");

      // Back to the thread: the composer shows the saved mode.
      await page.selectOption("#theme", "light");
      await settle(page, () => !document.documentElement.classList.contains("dark"));
      await page.click("#page-back");
      await settle(page, "#run-mode");
      out.composerMode = await page.$eval("#run-mode", (n) => n.value);
    },

    // The keyboard alone: Ctrl+, opens the page at its heading; Tab walks
    // every control with a visible ring; a value typed and saved with
    // Enter; Escape goes back; the palette's Link Project opens the page
    // at the folder picker.
    async settingsKeys(page) {
      await openFolder(page);
      await page.focus("#prompt");
      await page.keyboard.press("Control+,");
      await pageLoaded(page);
      await settle(page, () => document.activeElement?.id === "page-title");
      const seen = [];
      const ringless = [];
      for (let i = 0; i < 200; i++) {
        await page.keyboard.press("Tab");
        await settle(page);
        const f = await page.evaluate(() => {
          const a = document.activeElement;
          if (!a || !a.closest("#page-settings")) return null;
          const cs = getComputedStyle(a);
          return { id: a.id || a.className || a.tagName, ring: cs.outlineStyle !== "none" && cs.outlineWidth !== "0px" };
        });
        if (!f) break; // past the page's last control
        seen.push(f.id);
        if (!f.ring) ringless.push(f.id);
      }
      out.tabbed = seen;
      out.ringless = ringless;

      // Back to the font size by Shift+Tab, a new value, Enter saves.
      for (let i = 0; i < 200; i++) {
        if ((await page.evaluate(() => document.activeElement?.id)) === "ds-font-size") break;
        await page.keyboard.press("Shift+Tab");
        await settle(page);
      }
      out.reachedFontSize = await page.evaluate(() => document.activeElement?.id);
      await page.keyboard.press("Control+a");
      await page.keyboard.type("15");
      await page.keyboard.press("Enter");
      await waitText(page, "#settings-state", "Saved.");
      out.keyboardSaved = await page.$$eval("#settings-saved li", (ns) => ns.map((n) => n.textContent));
      await shotOf(page, "#settings-appearance", "keyboard-saved");

      await page.keyboard.press("Escape");
      await settle(page, "#prompt");
      out.focusAfterEscape = await page.evaluate(() => document.activeElement?.id);

      await page.keyboard.press("Control+k");
      await settle(page, "#palette-list li[role=option]");
      await page.keyboard.type("link project");
      await settle(page, () => document.querySelector("#palette-list li[role=option]")?.dataset.command === "tools-link-project");
      await page.keyboard.press("Enter");
      await settle(page, () => document.activeElement?.id === "pick-link-folder");
      out.focusFromPalette = await page.evaluate(() => document.activeElement.id);
      await shot(page, "link-from-palette");
      await page.keyboard.press("Escape");
      await settle(page, "#prompt");
      out.backFromPalettePage = true;
    },
  };
}
