// Scenarios of the first start, the account and the update-check window,
// merged into drive.mjs's table. Each gets the page after it is ready and
// fills `out` with what it saw; the C++ side (chromium_start_test.cc) checks
// it with the files, the calls and the log.
export function startScenarios({ out, shot, settle, limit, hostURL, emulatorFetched }) {
  const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
  const waitText = (page, sel, want) =>
    settle(page, ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  // Every text and field value of the page, to look for a secret in.
  const pageText = (page) =>
    page.evaluate(() => document.documentElement.outerHTML + "\n" + [...document.querySelectorAll("input, textarea")].map((i) => i.value).join("\n"));
  // Plays the account service's page: the browser is sent back to the
  // callback address with these keys.
  const callback = async (url, query) => {
    const redirect = new URL(url).searchParams.get("redirect_uri");
    const r = await fetch(redirect + "&" + query);
    return r.status;
  };
  // The callback address stops answering once its sign-in ended.
  const refused = async (url) => {
    const redirect = new URL(url).searchParams.get("redirect_uri");
    const end = Date.now() + limit;
    while (Date.now() < end) {
      try {
        await fetch(redirect + "&token=late&user_id=late");
      } catch {
        return true;
      }
      await new Promise((ok) => setTimeout(ok, 100));
    }
    return false;
  };
  const waitingURL = async (page) => {
    await settle(page, "#sign-in-url");
    return page.$eval("#sign-in-url", (i) => i.value);
  };

  return {
    // A first start: the welcome, a key typed in (masked, never shown), a
    // project chosen through the picker, then the main window.
    async welcome(page) {
      await settle(page, "#welcome");
      out.mainBefore = await page.$$eval("#prompt, #sidebar", (ns) => ns.length);
      out.projectBefore = await text(page, "#welcome-project-name");
      out.status = await text(page, "#status");
      out.account = await text(page, "#auth-state");
      await page.click("#welcome-own summary");
      await settle(page, () => document.getElementById("welcome-inference-url-source").textContent !== "");
      out.address = await page.$eval("#welcome-inference-url", (i) => i.value);
      out.addressSource = await text(page, "#welcome-inference-url-source");
      out.keyType = await page.$eval("#welcome-key", (i) => i.type);
      out.keySource = await text(page, "#welcome-key-source");
      await shot(page, "welcome");
      const secret = "sk-vorlan-typed-SECRET-4711";
      await page.fill("#welcome-key", secret);
      await shot(page, "welcome-key-typed");
      await page.click("#welcome-save");
      await waitText(page, "#welcome-key-state", "Key saved.");
      await waitText(page, "#auth-state", "Connected with a key");
      out.keyAfter = await page.$eval("#welcome-key", (i) => i.value);
      out.keySourceAfter = await text(page, "#welcome-key-source");
      out.secretShown = (await pageText(page)).includes(secret);
      await page.click("#welcome-open-folder");
      await waitText(page, "#welcome-project-name", "Project: fixture");
      await shot(page, "welcome-ready");
      await page.click("#get-started");
      await settle(page, "#prompt");
      out.welcomeAfter = await page.$$eval("#welcome", (ns) => ns.length);
      out.projects = await page.$$eval("#workspaces [data-workspace]", (ns) => ns.map((n) => n.textContent));
      out.statusAfter = await text(page, "#status");
      out.secretShownAfter = (await pageText(page)).includes(secret);
      await shot(page, "after-welcome");
      // A restart of the page: the welcome does not come back.
      await page.reload();
      await settle(page, "body[data-ready=true]");
      out.welcomeOnReload = await page.$$eval("#welcome", (ns) => ns.length);
    },

    // Sign-in with a browser that shows nothing: the address to copy and
    // Cancel; a callback without the user's id; a good one, the team shown,
    // then Sign out; a browser that cannot be opened at all; then a key
    // typed on the settings page.
    async signIn(page) {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: hostURL });
      await settle(page, "#sign-in");
      out.before = await text(page, "#auth-state");

      await page.click("#sign-in");
      const first = await waitingURL(page);
      out.waiting = await text(page, "#auth-state");
      await page.click("#copy-sign-in-url");
      await waitText(page, "#copy-state", "Copied.");
      out.copied = (await page.evaluate(() => navigator.clipboard.readText())) === first;
      out.firstURL = first;
      await shot(page, "waiting");
      await page.click("#cancel-sign-in");
      await settle(page, "#sign-in");
      out.afterCancel = { state: await text(page, "#auth-state"), errors: await page.$$eval("#auth-error", (ns) => ns.length) };
      out.cancelledRefused = await refused(first);

      await page.click("#sign-in");
      const second = await waitingURL(page);
      out.missingUserStatus = await callback(second, "token=tok-no-user");
      await settle(page, "#auth-error");
      out.missingUserError = await text(page, "#auth-error");
      await shot(page, "failed");

      await page.click("#sign-in");
      const third = await waitingURL(page);
      out.goodStatus = await callback(third, "token=tok-signed-SECRET&user_id=u-9&team_id=t-9&team_name=Team%20Nine&refresh_token=r-SECRET");
      await waitText(page, "#auth-state", "Signed in as u-9");
      out.team = await text(page, "#auth-team");
      out.tokenShown = /tok-signed-SECRET|r-SECRET/.test(await pageText(page));
      await shot(page, "signed-in");
      await page.click("#sign-out");
      await waitText(page, "#auth-state", "Not signed in");
      out.afterSignOut = { errors: await page.$$eval("#auth-error", (ns) => ns.length), signIn: await page.$$eval("#sign-in", (ns) => ns.length) };

      // The fourth browser cannot be opened (the test's launcher fails).
      await page.click("#sign-in");
      await settle(page, "#auth-error");
      out.noBrowserError = await text(page, "#auth-error");
      out.noBrowserButton = await page.$$eval("#sign-in", (ns) => ns.length);
      await shot(page, "no-browser");

      // A key typed on the settings page instead: masked, saved, emptied.
      const secret = "sk-settings-SECRET-0815";
      await page.click("[data-page=settings]");
      await page.fill("#inference-key", secret);
      await settle(page);
      out.settingsKeyType = await page.$eval("#inference-key", (i) => i.type);
      await page.click("#save-settings");
      await waitText(page, "#key-state", "Key saved.");
      await waitText(page, "#auth-state", "Connected with a key");
      out.settingsKeyAfter = await page.$eval("#inference-key", (i) => i.value);
      out.settingsKeyShown = (await pageText(page)).includes(secret);
      await shot(page, "settings-key");
    },

    // The update-check window: a check that fails, Check again finds an
    // update, its download fails, Try again stages it.
    async updateCheck(page) {
      await page.goto(hostURL + "/?update-check=true");
      await settle(page, "#update-check[data-state=failed]");
      out.mainParts = await page.$$eval("#sidebar, #prompt, #status-bar, #welcome", (ns) => ns.length);
      out.failed = await text(page, "#update-status");
      await shot(page, "failed");
      await page.click("#check-again");
      await settle(page, "#update-check[data-state=available]");
      out.available = await text(page, "#update-status");
      await shot(page, "available");
      await page.click("#perform-update");
      await settle(page, "#update-check[data-state=install-failed]");
      out.installError = await text(page, "#update-error");
      await shot(page, "install-failed");
      // What the page saw of the second install: the progress bar while the
      // download is held, then the application's progress events.
      await page.evaluate(() => {
        window.__phases = [];
        window.vorlan.on("app:update-progress", (p) => window.__phases.push(p.phase));
      });
      await page.click("#perform-update");
      await settle(page, "#update-check[data-state=installing]", undefined, { heldCalls: true });
      out.barShown = await page.evaluate(() => document.getElementById("update-progress") !== null);
      out.progressWhileHeld = await text(page, "#update-progress-text");
      await shot(page, "installing");
      out.gateOpened = (await fetch(process.env.VORLAN_TEST_UPDATE_GATE)).status;
      // The progress events come by themselves and may trail the answer.
      await settle(page, () => document.querySelector("#update-check[data-state=installed]") !== null && window.__phases.at(-1) === "complete");
      out.installed = await text(page, "#update-status");
      out.installedMessage = await text(page, "#update-message");
      out.phases = await page.evaluate(() => window.__phases);
      out.emulatorFetched = await emulatorFetched(page);
      await shot(page, "installed");
    },
  };
}
