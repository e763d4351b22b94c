// The cloud environments page and the new thread's launch choice, against
// the real application with the account-service fake and the builder's log
// stream (chromium_env_test.cc sets both up and checks the files, git and
// the requests afterwards).
import fs from "node:fs";

export default function envScenarios({ out, settle, shot, openFolder, typePrompt, waitFinished }) {
  const text = (page, sel) => page.$eval(sel, (n) => n.textContent.trim());
  const waitText = (page, sel, part) =>
    settle(page, ([s, p]) => (document.querySelector(s)?.textContent ?? "").includes(p), [sel, part]);

  async function openEnvironments(page) {
    await openFolder(page);
    await page.click("#page-nav button[data-page=environments]");
    await settle(page, "#env-list button[data-env]");
  }

  async function choose(page, tag) {
    await page.click(`#env-list button[data-env="${tag}"]`);
    await settle(page, (t) => document.querySelector("#env-details-title")?.firstChild?.textContent === t, tag);
  }

  const logLines = (page) =>
    page.$$eval("#env-log .env-log-line", (ns) =>
      ns.map((n) => ({
        kind: n.classList.contains("status") ? "status" : "output",
        text: n.textContent,
        spans: [...n.querySelectorAll("span")].map((s) => s.className),
      })),
    );

  return {
    // The catalogue, the details, a bad size and a good one, the default,
    // a build whose log streams in and ends, a followed log cancelled, and
    // a deletion after its question.
    async envCatalogue(page) {
      await openEnvironments(page);
      out.rows = await page.$$eval("#env-list button[data-env]", (ns) =>
        ns.map((n) => ({ tag: n.dataset.env, default: !!n.querySelector(".env-default-badge"), meta: [...n.querySelectorAll(".env-row-meta > span")].map((s) => s.textContent).join(" | ") })),
      );
      await shot(page, "catalogue");
      await choose(page, "api");
      out.details = {
        base: await text(page, "#env-base-image"),
        remote: await text(page, "#env-remote"),
        size: await page.$eval("#env-size", (n) => n.value),
        hint: await text(page, "#env-size-hint"),
        dockerfile: await text(page, ".env-dockerfile"),
        builds: await page.$$eval(".env-builds tbody tr", (ns) => ns.length),
      };

      // Sizes the application does not take never leave the page.
      out.badSizes = [];
      for (const bad of ["xxl", ""]) {
        await page.fill("#env-size", bad);
        await page.click("#env-size-save");
        await settle(page, () => document.getElementById("env-size-error").textContent !== "");
        out.badSizes.push({
          error: await text(page, "#env-size-error"),
          invalid: await page.$eval("#env-size", (n) => n.getAttribute("aria-invalid")),
        });
      }
      await shot(page, "bad-size");
      await page.fill("#env-size", "l");
      await page.click("#env-size-save");
      await waitText(page, "#env-notice", "set to l");
      out.sizeNotice = await text(page, "#env-notice");

      await page.click("#env-make-default");
      await settle(page, '#env-list button[data-env="api"] .env-default-badge');
      out.defaultNotice = await text(page, "#env-notice");
      out.makeDefaultGone = (await page.$("#env-make-default")) === null;

      // The secrets that go with the build: one removed, one added, its
      // value masked; a row without a value is refused first.
      out.secretNames = await page.$$eval("#env-secrets [data-secret]", (ns) => ns.map((n) => n.dataset.secret));
      await page.check('#env-secrets [data-secret="API_TOKEN"]');
      await page.click("#env-secret-add");
      await settle(page, "#env-secrets .env-secret-name");
      await page.fill("#env-secrets .env-secret-name", "NEW_KEY");
      await page.click("#env-build");
      await settle(page, () => document.getElementById("env-secrets-error").textContent !== "");
      out.secretError = await text(page, "#env-secrets-error");
      out.buildLogBeforeValue = (await page.$("#env-log")) !== null;
      await page.fill("#env-secrets .env-secret-value", "s3cret-value");
      await settle(page);
      out.valueField = await page.$eval("#env-secrets .env-secret-value", (n) => ({ type: n.type, attr: n.getAttribute("value") }));
      await shot(page, "secrets");

      // A build: the first lines come while the builder still works.
      await page.click("#env-build");
      await settle(page, () => document.querySelectorAll("#env-log .env-log-line").length >= 3);
      out.liveLines = await logLines(page);
      out.liveState = await text(page, ".env-log-state");
      out.liveOutcome = (await page.$("#env-log-outcome")) !== null;
      out.colour = await page.$eval("#env-log .env-log-line .ansi-fg2", (s) => ({
        span: getComputedStyle(s).color,
        line: getComputedStyle(s.parentElement).color,
      }));
      await shot(page, "log-live");
      fs.writeFileSync(process.env.VORLAN_ENV_SIGNAL, "lines seen\n");
      await settle(page, "#env-log[data-outcome=end]");
      out.lines = await logLines(page);
      out.outcome = await text(page, "#env-log-outcome");
      out.buildNotice = await text(page, "#env-notice");
      out.imagesInLog = await page.$$eval("#env-log img, #env-log script", (ns) => ns.length);
      out.valueLeft = await page.evaluate(() => document.body.innerText.includes("s3cret-value") || [...document.querySelectorAll("input")].some((i) => i.value.includes("s3cret-value")));
      await shot(page, "log-end");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await shot(page, "log-end-dark");
      await page.evaluate(() => document.documentElement.classList.remove("dark"));

      // Following the log again, then cancelling it.
      await page.click("#env-follow");
      await settle(page, () => document.querySelectorAll("#env-log .env-log-line").length >= 1 && document.getElementById("env-log-stop"));
      await page.click("#env-log-stop");
      await settle(page, "#env-log[data-outcome=cancelled]");
      out.cancelled = await text(page, "#env-log-outcome");
      await page.click("#env-log-close");

      // The deletion question names what goes; nothing chosen is refused.
      await page.click("#env-delete");
      await settle(page, "#env-delete-question");
      out.deleteFocus = await page.evaluate(() => document.activeElement.id);
      out.deleteLines = await page.$$eval("#env-delete-lines li", (ns) => ns.map((n) => n.textContent));
      await shot(page, "delete-question");
      await page.uncheck("#env-delete-local");
      await page.uncheck("#env-delete-remote");
      await settle(page, () => document.querySelectorAll("#env-delete-lines li").length === 0);
      await page.click("#env-delete-confirm");
      await settle(page, "#env-delete-error");
      out.deleteNothing = await text(page, "#env-delete-error");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("env-delete-question"));
      out.afterEscapeFocus = await page.evaluate(() => document.activeElement.id);
      await page.click("#env-delete");
      await page.click("#env-delete-confirm");
      await waitText(page, "#env-notice", "Deleted");
      out.deleteNotice = await text(page, "#env-notice");
      await settle(page, () => !document.querySelector('#env-list button[data-env="api"]'));
      out.rowsAfterDelete = await page.$$eval("#env-list button[data-env]", (ns) => ns.map((n) => n.dataset.env));
    },

    // The commit-and-build form refuses bad input, then commits and builds;
    // an environment whose image the service fails to read says so; the
    // agent's generation starts its thread.
    async envForms(page) {
      await openEnvironments(page);
      await page.click("#env-new");
      await settle(page, "#env-form");
      out.formFocus = await page.evaluate(() => document.activeElement.id);
      out.formErrors = [];
      for (const [tag, size] of [
        ["", "m"],
        ["../up", "m"],
        ["web", "huge"],
      ]) {
        await page.fill("#env-form-tag", tag);
        await page.fill("#env-form-size", size);
        await page.click("#env-form-submit");
        await settle(page, () => document.getElementById("env-form-error").textContent !== "");
        out.formErrors.push({
          error: await text(page, "#env-form-error"),
          invalid: await page.$$eval("#env-form [aria-invalid=true]", (ns) => ns.map((n) => n.id)),
        });
      }
      await page.fill("#env-form-size", "s");
      await page.selectOption("#env-form-base", "slim");
      await page.fill("#env-form-dockerfile", "RUN make web");
      await page.check("#env-form-default");
      await shot(page, "commit-form");
      await page.click("#env-form-submit");
      await settle(page, "#env-log[data-outcome=end]");
      out.commitNotice = await text(page, "#env-notice");
      out.commitLines = await logLines(page);
      await settle(page, '#env-list button[data-env="web"] .env-default-badge');
      out.rows = await page.$$eval("#env-list button[data-env]", (ns) => ns.map((n) => n.dataset.env));

      await choose(page, "broken");
      await settle(page, "#env-details-remote-error");
      out.remoteError = await text(page, "#env-details-remote-error");
      await shot(page, "remote-error");

      await page.click("#env-generate-open");
      await settle(page, "#env-generate");
      await page.fill("#env-generate-tag", "has space");
      await page.click("#env-generate-start");
      await settle(page, () => document.getElementById("env-generate-error").textContent !== "");
      out.generateError = await text(page, "#env-generate-error");
      await page.fill("#env-generate-tag", "");
      await page.fill("#env-generate-instructions", "Only Go.");
      await page.click("#env-generate-start");
      await settle(page, () => !document.getElementById("page-environments") && (document.getElementById("run")?.textContent ?? "").includes("I will look at the project first."));
      out.generateRun = await page.$eval("#run", (n) => n.textContent);
    },

    // The launch chooser: its checks, a suggested branch, a worktree thread
    // that runs on it, a remote launch, and the plain new thread.
    async envLaunch(page) {
      await openFolder(page);
      await page.click("#new-thread-options");
      await settle(page, "#launch-chooser");
      out.chooserFocus = await page.evaluate(() => document.activeElement.id);
      await settle(page, () => !document.getElementById("launch-start").disabled);
      await page.check("#launch-worktree");
      await settle(page, "#launch-base");
      out.baseOptions = await page.$$eval("#launch-base option", (ns) => ns.map((n) => n.value));
      out.baseChosen = await page.$eval("#launch-base", (n) => n.value);
      out.branchErrors = [];
      let shown = "";
      for (const bad of ["", "bad..name", "has space"]) {
        await page.fill("#launch-branch", bad);
        await page.click("#launch-start");
        await settle(page, (prev) => !["", prev].includes(document.getElementById("launch-error").textContent), shown);
        shown = await text(page, "#launch-error");
        out.branchErrors.push({
          error: await text(page, "#launch-error"),
          invalid: await page.$eval("#launch-branch", (n) => n.getAttribute("aria-invalid")),
          focus: await page.evaluate(() => document.activeElement.id),
        });
      }
      await page.fill("#launch-task", "Fix the login redirect");
      await page.click("#launch-suggest");
      await settle(page, () => {
        const b = document.getElementById("launch-branch");
        return b && b.value !== "" && b.value !== "has space";
      });
      out.suggested = await page.$eval("#launch-branch", (n) => n.value);
      await shot(page, "chooser-worktree");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await shot(page, "chooser-worktree-dark");
      await page.evaluate(() => document.documentElement.classList.remove("dark"));
      await page.click("#launch-start");
      await settle(page, () => !document.getElementById("launch-chooser"));
      await settle(page, "#thread-where");
      out.draftWhere = await text(page, "#thread-where");
      await typePrompt(page, "say hi");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);
      await settle(page, "#threads .where-label.worktree");
      out.rowWhere = await text(page, "#threads .where-label.worktree");
      out.headWhere = await text(page, "#thread-where");
      await shot(page, "worktree-thread");

      // Remote: the environments offered, the default preselected.
      await page.click("#new-thread-options");
      await settle(page, () => document.getElementById("launch-start")?.disabled === false);
      await page.check("#launch-remote");
      await settle(page, "#launch-environment");
      out.envOptions = await page.$$eval("#launch-environment option", (ns) => ns.map((n) => ({ value: n.value, label: n.textContent })));
      out.envChosen = await page.$eval("#launch-environment", (n) => n.value);
      await shot(page, "chooser-remote");
      await page.selectOption("#launch-environment", "api");
      await page.click("#launch-start");
      await settle(page, () => (document.getElementById("thread-where")?.textContent ?? "").startsWith("remote"));
      out.remoteWhere = await text(page, "#thread-where");

      // The plain button still makes a local thread at once.
      await page.click("#new-thread");
      await settle(page, () => !document.getElementById("thread-where"));
      out.localAgain = true;
    },

    // The chooser by keyboard alone: open, pick a worktree, name it, start;
    // Escape closes it and gives the focus back.
    async envKeyboard(page) {
      await openFolder(page);
      await page.focus("#new-thread");
      await page.keyboard.press("Tab");
      await settle(page);
      out.tabbedTo = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("Enter");
      await settle(page, "#launch-chooser");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("launch-chooser"));
      out.escapeFocus = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("Enter");
      await settle(page, () => document.getElementById("launch-start")?.disabled === false);
      out.reopenFocus = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.press("ArrowDown");
      // The worktree's fields come with the next render.
      await settle(page, "#launch-branch");
      out.radio = await page.evaluate(() => document.activeElement.id);
      // Base branch, task, suggest, then the branch field.
      out.tabs = [];
      for (let i = 0; i < 6 && (await page.evaluate(() => document.activeElement.id)) !== "launch-branch"; i++) {
        await page.keyboard.press("Tab");
        await settle(page);
        out.tabs.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
      }
      out.reachedBranch = await page.evaluate(() => document.activeElement.id);
      await page.keyboard.type("vorlan/keyboard");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("launch-chooser"));
      await settle(page, "#thread-where");
      out.keyboardWhere = await text(page, "#thread-where");

      // The environments page: Tab to an environment, Enter shows it, the
      // deletion question starts on Cancel, Escape closes it, then the page.
      await page.focus("#page-nav button[data-page=environments]");
      await page.keyboard.press("Enter");
      await settle(page, "#env-list button[data-env]");
      await settle(page, () => document.activeElement?.id === "page-title");
      const tabUntil = async (want) => {
        for (let i = 0; i < 40; i++) {
          if (await page.evaluate(want)) return true;
          await page.keyboard.press("Tab");
          await settle(page);
        }
        return false;
      };
      out.pageKeys = {};
      out.pageKeys.toApi = await tabUntil(() => document.activeElement?.dataset?.env === "api");
      await page.keyboard.press("Enter");
      await settle(page, () => document.querySelector("#env-details-title")?.firstChild?.textContent === "api");
      out.pageKeys.toDelete = await tabUntil(() => document.activeElement?.id === "env-delete");
      await page.keyboard.press("Enter");
      await settle(page, "#env-delete-question");
      await settle(page, () => document.activeElement?.id === "env-delete-cancel");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("env-delete-question") && document.activeElement?.id === "env-delete");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("page-environments"));
      out.pageKeys.back = await page.evaluate(() => document.activeElement?.dataset?.page ?? document.activeElement?.id);
    },
  };
}
