// The window around the conversation: a project removed from its row's menu
// and from the palette (refused while a run goes on in it), the thread rows'
// buttons beside the title, and the palette's attachment commands.
// chromium_window_test.cc checks what these report.
export default function windowScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, emitter } = h;
  const activeProject = (page) => page.$eval("#workspaces button[aria-current=true]", (b) => b.dataset.workspace);
  const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || "");
  const openPaletteAndRun = async (page, words, id) => {
    await page.keyboard.press("Control+k");
    await settle(page, "#palette-list li[role=option]");
    await page.keyboard.type(words);
    await settle(page, (id) => document.querySelector("#palette-list li[aria-selected=true]")?.dataset.command === id, id);
    await page.keyboard.press("Enter");
  };

  return {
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
