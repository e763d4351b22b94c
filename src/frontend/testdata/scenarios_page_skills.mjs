// The skills page and the suggested tasks of an empty thread
// (chromium_skills_test.cc sets up the skills on disk, the served
// repository and the stored tasks, and names them in the environment).
import fs from "node:fs";

export default function ({ out, settle, shot, openFolder }) {
  const env = process.env;

  const focused = (page) => page.evaluate(() => (document.activeElement && document.activeElement.id) || "");
  const listed = (page) =>
    page.$$eval("#page-skills .skill", (ns) =>
      ns.map((n) => ({
        name: n.dataset.skill,
        scope: n.closest(".skill-group").dataset.scope,
        badge: n.querySelector(".scope-badge").textContent,
        desc: n.querySelector(".skill-desc") ? n.querySelector(".skill-desc").textContent : "",
        dir: n.querySelector(".skill-dir").textContent,
        fresh: !!n.querySelector(".new-badge"),
      })),
    );
  const attempts = (page) =>
    page.$$eval("#skill-installs .install-attempt", (ns) =>
      ns.map((n) => ({
        state: ["running", "done", "failed"].find((s) => n.classList.contains(s)) || "",
        command: n.querySelector(".attempt-command").textContent,
        error: n.querySelector(".attempt-error") ? n.querySelector(".attempt-error").textContent : "",
        result: n.querySelector(".attempt-result") ? n.querySelector(".attempt-result").textContent : "",
        installed: [...n.querySelectorAll(".attempt-installed li")].map((l) => l.textContent),
        lines: [...n.querySelectorAll(".status-lines li")].map((l) => l.textContent),
      })),
    );
  // The form's message, and where the focus went for it, once the page has
  // drawn the refusal of the step before.
  const formError = async (page) => {
    await settle(page, () => document.getElementById("skill-form-error").textContent !== "");
    return { error: await page.$eval("#skill-form-error", (n) => n.textContent), focused: await focused(page) };
  };
  // Waits until the installs list holds count settled attempts.
  const settled = (page, count) =>
    settle(page, (n) => document.querySelectorAll("#skill-installs .install-attempt").length === n && !document.querySelector("#skill-installs .install-attempt.running"), count);
  const openSkills = async (page) => {
    await page.click("#page-nav button[data-page=skills]");
    await settle(page, "#page-skills .skill[data-skill=notes]");
  };
  const taskTexts = (page) =>
    page.$$eval("#suggested-tasks .suggested-task", (ns) =>
      ns.map((n) => ({ title: n.querySelector(".task-title").textContent, prompt: (n.querySelector(".task-prompt") || n.querySelector(".task-title")).textContent })),
    );
  const dark = (page, on) => page.evaluate((v) => document.documentElement.classList.toggle("dark", v), on);

  return {
    // The list, the form's refusals, the installer's errors, an install
    // from the served repository, and the installs kept across a visit.
    async skillsInstall(page) {
      await openFolder(page);
      await openSkills(page);
      out.focusOnOpen = await focused(page);
      out.listed = await listed(page);
      out.images = await page.$$eval("#page-skills img", (ns) => ns.length);
      await shot(page, "list");

      await page.click("#skill-install-button");
      out.empty = { ...(await formError(page)), invalid: await page.getAttribute("#skill-command", "aria-invalid") };
      await page.fill("#skill-command", env.VORLAN_TEST_SKILLS_SOURCE);
      await page.selectOption("#skill-scope", "custom");
      // The folder field appears above the button: click once it is drawn, or
      // a busy page moves the button from under the click.
      await settle(page, "#skill-folder");
      await page.click("#skill-install-button");
      out.noFolder = await formError(page);
      await page.fill("#skill-folder", "relative/dir");
      await page.click("#skill-install-button");
      out.relativeFolder = await formError(page);
      await shot(page, "form-error");
      out.attemptsAfterForm = await page.$$eval("#skill-installs .install-attempt", (ns) => ns.length);

      await page.selectOption("#skill-scope", "project");
      let n = 0;
      for (const command of ["two words", "/no/such/skills", env.VORLAN_TEST_SKILLS_MISSING]) {
        await page.fill("#skill-command", command);
        await page.click("#skill-install-button");
        await settled(page, ++n);
      }
      out.failed = await attempts(page);
      // What the application finds after them: nothing new.
      out.afterFailures = await page.evaluate(() =>
        fetch("/api/ListSkills", { method: "POST", body: "{}" })
          .then((r) => r.json())
          .then((list) => list.map((s) => s.name)),
      );
      out.keptCommand = await page.inputValue("#skill-command");
      await shot(page, "errors");

      await page.fill("#skill-command", env.VORLAN_TEST_SKILLS_SOURCE);
      await page.click("#skill-install-button");
      await settled(page, ++n);
      await settle(page, "#page-skills .skill[data-skill=review]");
      out.installed = { attempts: await attempts(page), listed: await listed(page), command: await page.inputValue("#skill-command") };
      await shot(page, "installed");
      await dark(page, true);
      await shot(page, "installed-dark");
      await dark(page, false);

      await page.click("#page-back");
      await settle(page, "#prompt");
      await openSkills(page);
      await settle(page, "#skill-installs");
      out.reopened = await attempts(page);
    },

    // The stored tasks, then the refreshed ones; a click fills the box and
    // Enter sends it.
    async skillsSuggested(page) {
      await openFolder(page);
      await settle(page, () => document.querySelectorAll("#suggested-tasks .suggested-task").length === 3);
      const stored = await taskTexts(page);
      out.stored = {
        titles: stored.map((t) => t.title),
        prompts: stored.map((t) => t.prompt),
        column: await page.$$eval("#run .column > *", (ns) => ns.length),
        images: await page.$$eval("#suggested-tasks img, #suggested-tasks script", (ns) => ns.length),
      };
      await shot(page, "stored");

      fs.writeFileSync(env.VORLAN_TEST_SUGGEST_RELEASE, "");
      await settle(page, () => {
        const t = document.querySelector("#suggested-tasks .suggested-task .task-title");
        return t && t.textContent === "Document the parser";
      });
      out.refreshed = { titles: (await taskTexts(page)).map((t) => t.title) };
      await shot(page, "refreshed");
      await dark(page, true);
      await shot(page, "refreshed-dark");
      await dark(page, false);

      await page.click("#suggested-tasks .suggested-task[data-task='0']");
      await settle(page);
      out.filled = { value: await page.inputValue("#prompt"), focused: await focused(page) };
      await shot(page, "filled");
      await page.keyboard.press("Enter");
      await settle(page, () => document.querySelectorAll("#run .finished, #run .finished-error").length >= 1);
      out.afterSend = { tasks: await page.$$eval(".suggested-task", (ns) => ns.length) };
    },

    // Keys only once the project is open: the palette to the page, Tab
    // through the form, an install, Escape back, a task taken by Enter.
    async skillsKeyboard(page) {
      await openFolder(page);
      await settle(page, "#suggested-tasks .suggested-task");
      // From the prompt box, where the page gives the focus back.
      await page.focus("#prompt");
      await page.keyboard.press("Control+k");
      await settle(page, "#palette-input");
      await page.keyboard.type("Go to Skills");
      await page.keyboard.press("Enter");
      await settle(page, "#page-skills .skill[data-skill=notes]");
      await settle(page, () => document.activeElement && document.activeElement.id === "page-title");
      out.opened = await focused(page);
      out.path = [];
      await page.keyboard.press("Tab");
      await settle(page);
      out.path.push(await focused(page));
      await page.keyboard.press("Tab");
      await settle(page);
      out.path.push(await focused(page));
      await page.keyboard.type(env.VORLAN_TEST_SKILLS_SOURCE);
      await page.keyboard.press("Tab");
      await settle(page);
      out.path.push(await focused(page));
      await page.keyboard.press("ArrowDown"); // "Every project" to "This project"
      await page.keyboard.press("Tab");
      await settle(page);
      out.path.push(await focused(page));
      await page.keyboard.press("Enter");
      await settled(page, 1);
      out.installed = await page.$eval("#skill-installs .attempt-result", (n) => n.textContent);
      out.focusAfterInstall = await focused(page);
      await shot(page, "installed");
      await page.keyboard.press("Escape");
      await settle(page, "#prompt");
      await settle(page, () => document.activeElement && document.activeElement.id === "prompt");
      out.back = { page: await page.$$eval("#page-skills", (ns) => ns.length), focused: await focused(page) };
      // Back past the conversation (a scrolling region of its own) to the
      // last task.
      await page.keyboard.press("Shift+Tab");
      await settle(page);
      const before = await focused(page);
      await page.keyboard.press("Shift+Tab");
      await settle(page);
      out.backwards = [before, await page.evaluate(() => (document.activeElement && document.activeElement.dataset.task) || "")];
      await page.keyboard.press("Enter");
      await settle(page);
      out.taken = { value: await page.inputValue("#prompt"), focused: await focused(page) };
      await shot(page, "taken");
    },
  };
}
