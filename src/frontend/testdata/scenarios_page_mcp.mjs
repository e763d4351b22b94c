// The MCP servers page, driven as a user would (chromium_mcp_test.cc checks
// the report, mcp.json and the routes called). The C++ side names the real
// servers through the environment: server-everything's script and the
// address of its streamable HTTP instance.
export default function mcpScenarios(h) {
  const { out, limit, settle, shot, darkShot, openFolder, typePrompt, waitFinished, hostURL } = h;
  const everything = process.env.VORLAN_TEST_MCP_EVERYTHING ?? "";
  const httpURL = process.env.VORLAN_TEST_MCP_HTTP_URL ?? "";
  const row = (name) => `li.mcp-server[data-name="${name}"]`;

  // A thread with a runner: the servers' live state comes from it.
  async function withThread(page) {
    await openFolder(page);
    await typePrompt(page, "hello");
    await page.keyboard.press("Enter");
    await waitFinished(page, 1);
  }
  async function openMcp(page) {
    await page.click('#page-nav button[data-page="mcp"]');
    await settle(page, "#page-mcp #mcp-list, #page-mcp #mcp-empty");
  }
  const rows = (page) =>
    page.$$eval("li.mcp-server", (ns) =>
      ns.map((n) => ({
        name: n.dataset.name,
        heading: n.querySelector(".mcp-name").textContent,
        state: n.querySelector(".mcp-state").textContent,
        transport: n.querySelector(".mcp-transport").textContent,
        count: n.querySelector(".mcp-tools-count").textContent,
        target: n.querySelector(".mcp-target").textContent,
        secrets: n.querySelector(".mcp-secrets")?.textContent ?? "",
        tools: [...n.querySelectorAll(".mcp-tools li")].map((l) => l.textContent),
        error: n.querySelector(".mcp-error")?.textContent ?? "",
        oauth: n.querySelector(".mcp-oauth-status")?.textContent ?? "",
        done: n.querySelector(".mcp-oauth-done")?.textContent ?? "",
      })),
    );
  const rowOf = async (page, name) => (await rows(page)).find((r) => r.name === name) ?? null;
  const names = async (page) => (await rows(page)).map((r) => r.name);
  const waitNotice = (page, text) =>
    settle(page, (t) => document.getElementById("mcp-notice")?.textContent === t, text);
  const waitState = (page, name, state) =>
    settle(page, ([n, s]) => document.querySelector(`li.mcp-server[data-name="${n}"] .mcp-state`)?.textContent === s, [name, state]);
  async function addPair(page, which, key, value) {
    await page.click(`#mcp-${which}-add`);
    await settle(page);
    await page.fill(`#mcp-${which} .mcp-pair:last-of-type input.key`, key);
    await page.fill(`#mcp-${which} .mcp-pair:last-of-type input.value`, value);
  }
  // Any secret in the page's text or in a field's value.
  const secretSeen = (page) =>
    page.evaluate(() => document.body.innerText.includes("s3cret") || [...document.querySelectorAll("input, textarea")].some((i) => i.value.includes("s3cret")));

  // What has the focus: its id, its first class and its server, or the page it opens.
  const focused = (page) =>
    page.evaluate(() => {
      const a = document.activeElement;
      if (!a) return "";
      if (a.id) return a.id;
      const server = a.closest("li.mcp-server")?.dataset.name;
      if (server) return a.classList[0] + " " + server;
      if (a.dataset.page) return "page " + a.dataset.page;
      return a.tagName;
    });
  const waitFocus = async (page, want) => {
    await settle(
      page,
      (w) => {
        const a = document.activeElement;
        if (!a) return false;
        const server = a.closest("li.mcp-server")?.dataset.name;
        const name = a.id || (server ? a.classList[0] + " " + server : a.dataset.page ? "page " + a.dataset.page : a.tagName);
        return name === w;
      },
      want,
    ).catch(async () => {
        const seen = await page.evaluate(() => ({
          rows: [...document.querySelectorAll("li.mcp-server")].map((n) => n.dataset.name),
          form: !!document.getElementById("mcp-form"),
          notice: document.getElementById("mcp-notice")?.textContent ?? "",
          errors: [...document.querySelectorAll("#page-mcp .error, #page-mcp .field-error")].map((n) => n.textContent),
        }));
        throw new Error(`focus is on ${await focused(page)}, not ${want}; the page: ${JSON.stringify(seen)}`);
      });
  };

  return {
    async mcpServers(page) {
      await withThread(page);
      await openMcp(page);
      out.empty = await page.$eval("#mcp-empty", (n) => n.textContent);
      await shot(page, "empty");

      // A local command: server-everything over its standard streams.
      await page.click("#mcp-add");
      await page.fill("#mcp-name", "everything");
      await page.fill("#mcp-command", "node");
      await page.fill("#mcp-args", `${everything}\nstdio`);
      await addPair(page, "env", "EVERYTHING_TOKEN", "env-s3cret");
      await shot(page, "form-stdio");
      await page.click("#mcp-save");
      await waitNotice(page, "Added “everything”.");

      // An address: the streamable HTTP instance, with a header.
      await page.click("#mcp-add");
      await page.fill("#mcp-name", "everything-http");
      await page.check('input[name="mcp-transport"][value="streamable"]');
      await page.fill("#mcp-url", httpURL);
      await addPair(page, "headers", "X-Test-Key", "hdr-s3cret");
      await shot(page, "form-http");
      await page.click("#mcp-save");
      await waitNotice(page, "Added “everything-http”.");
      out.bothAdded = await rows(page);
      await page.click(`${row("everything-http")} .mcp-tools summary`);
      await shot(page, "listed");
      await darkShot(page, "listed-dark");
      out.secretSeen = await secretSeen(page);

      // Editing shows the stored secret masked; saving it unchanged keeps it.
      await page.click(`${row("everything")} .mcp-edit`);
      await settle(page, "#mcp-form");
      out.editValues = {
        env: await page.$$eval("#mcp-env .mcp-pair input", (ns) => ns.map((n) => n.value)),
      };
      out.secretSeen = out.secretSeen || (await secretSeen(page));
      await shot(page, "edit");
      await page.click("#mcp-save");
      await waitNotice(page, "Saved “everything”.");

      await page.click(`${row("everything")} .mcp-toggle`);
      await waitState(page, "everything", "Off");
      out.afterOff = await rowOf(page, "everything");
      await shot(page, "off");

      // Delete: the question first, Cancel keeps the server.
      await page.click(`${row("everything-http")} .mcp-delete`);
      await settle(page, ".mcp-confirm");
      out.question = await page.$eval(".mcp-confirm p", (n) => n.textContent);
      await settle(page, () => document.activeElement?.classList.contains("mcp-cancel-delete"));
      out.questionFocus = await page.evaluate(() => document.activeElement.classList[0]);
      await shot(page, "confirm");
      await page.keyboard.press("Escape");
      await settle(page, (s) => !document.querySelector(s), ".mcp-confirm");
      out.afterCancel = await names(page);
      await page.click(`${row("everything-http")} .mcp-delete`);
      await page.click(".mcp-confirm-delete");
      await settle(page, (s) => !document.querySelector(s), row("everything-http"));
      out.afterDelete = await names(page);

      await page.click("#mcp-reload");
      await waitNotice(page, "Reloaded the servers.");
      out.reloaded = await page.$eval("#mcp-notice", (n) => n.textContent);
      await shot(page, "reloaded");

      // A server that exits at once: listed as failed with the client's
      // error; its name, markup in looks, is only text.
      const hostile = "<img src=x onerror=alert(1)>";
      await page.click("#mcp-add");
      await page.fill("#mcp-name", hostile);
      await page.fill("#mcp-command", "node");
      await page.fill("#mcp-args", "-e\nprocess.exit(3)");
      await page.click("#mcp-save");
      await waitNotice(page, `Added “${hostile}”.`);
      out.broken = await rowOf(page, hostile);
      out.images = await page.$$eval("#page-mcp img", (ns) => ns.length);
      await shot(page, "failed");
    },

    async mcpBadInput(page) {
      await openMcp(page);
      const errorsShown = () =>
        page.evaluate(() => {
          const got = {};
          for (const f of ["name", "command", "url", "env", "headers"]) {
            const n = document.getElementById(`mcp-${f}-error`);
            if (n) got[f] = n.textContent;
          }
          return got;
        });
      const cases = [
        ["empty name", null, async () => await page.fill("#mcp-command", "node"), "mcp-name"],
        ["slash in the name", "a/b", async () => await page.fill("#mcp-command", "node"), "mcp-name"],
        ["duplicate name", "files", async () => await page.fill("#mcp-command", "node"), "mcp-name"],
        ["empty command", "new", async () => {}, "mcp-command"],
        [
          "address without scheme",
          "web",
          async () => {
            await page.check('input[name="mcp-transport"][value="streamable"]');
            await page.fill("#mcp-url", "example.com/mcp");
          },
          "mcp-url",
        ],
        ["empty address", "web", async () => await page.check('input[name="mcp-transport"][value="streamable"]'), "mcp-url"],
        [
          "header without a name",
          "web",
          async () => {
            await page.check('input[name="mcp-transport"][value="streamable"]');
            await page.fill("#mcp-url", "https://example.com/mcp");
            await addPair(page, "headers", "", "v");
          },
          "mcp-headers",
        ],
        [
          "variable with =",
          "new",
          async () => {
            await page.fill("#mcp-command", "node");
            await addPair(page, "env", "A=B", "1");
          },
          "mcp-env",
        ],
      ];
      out.refused = {};
      out.focus = {};
      // The refusal, the fields marked and the focus, once the page has drawn
      // the field's own error and moved the focus for it.
      const focusIn = (f) => {
        const a = document.activeElement;
        return !!a && (a.id === f || !!a.closest("#" + f));
      };
      const check = async (label, field) => {
        await page.click("#mcp-save");
        await settle(page, `#${field}-error`);
        out.refused[label] = await errorsShown();
        out.focus[label] = await page.evaluate(focusIn, field);
        if (label === "duplicate name") await shot(page, "refused");
      };
      for (const [label, name, fill, field] of cases) {
        await page.click("#mcp-add");
        await settle(page, "#mcp-form");
        if (name !== null) await page.fill("#mcp-name", name);
        await fill();
        await check(label, field);
        await page.click("#mcp-cancel");
        await settle(page, (s) => !document.querySelector(s), "#mcp-form");
      }
      // The edit form: the command cleared; a masked value under a new name.
      await page.click(`${row("files")} .mcp-edit`);
      await page.fill("#mcp-command", "");
      await check("edit: command cleared", "mcp-command");
      await page.fill("#mcp-command", "node");
      await page.fill("#mcp-env .mcp-pair input.key", "KEY2");
      await check("edit: masked value moved", "mcp-env");
      await darkShot(page, "refused-dark");
      await page.focus("#mcp-command");
      await page.keyboard.press("Escape");
      await settle(page, (s) => !document.querySelector(s), "#mcp-form");
      out.cancelled = (await page.$("#page-mcp")) !== null;
    },

    async mcpKeyboard(page) {
      await settle(page, "#page-nav");
      out.steps = [];
      out.ringless = [];
      const step = async (name, want) => {
        await waitFocus(page, want);
        out.steps.push([name, await focused(page)]);
        const ring = await page.evaluate(() => {
          const cs = getComputedStyle(document.activeElement);
          return cs.outlineStyle !== "none" && cs.outlineWidth !== "0px";
        });
        if (!ring && want !== "page-title") out.ringless.push(want);
      };
      const press = async (key, want) => {
        await page.keyboard.press(key);
        await waitFocus(page, want);
      };
      // The keyboard from here on: the focus starts on the sidebar's entry.
      await page.focus('#page-nav button[data-page="mcp"]');
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await step("opened", "page-title");
      await press("Tab", "mcp-add");
      await page.keyboard.press("Enter");
      await step("add", "mcp-name");
      await page.keyboard.type("everything");
      await page.keyboard.press("Tab"); // the transport, a local command already
      await press("Tab", "mcp-command");
      await page.keyboard.type("node");
      await press("Tab", "mcp-args");
      await page.keyboard.type(`${everything}\nstdio`);
      await press("Tab", "mcp-env-add");
      await shot(page, "form");
      await press("Tab", "mcp-save");
      await page.keyboard.press("Enter");
      await step("saved", "mcp-edit everything");
      await press("Tab", "mcp-toggle everything");
      await page.keyboard.press("Enter");
      await waitState(page, "everything", "Off");
      await step("off", "mcp-toggle everything");
      await press("Tab", "mcp-delete everything");
      await page.keyboard.press("Enter");
      await step("asked", "mcp-cancel-delete everything");
      await shot(page, "confirm");
      await page.keyboard.press("Escape");
      await step("kept", "mcp-delete everything");
      await page.keyboard.press("Enter");
      await waitFocus(page, "mcp-cancel-delete everything");
      await press("Shift+Tab", "mcp-confirm-delete everything");
      await page.keyboard.press("Enter");
      await step("deleted", "mcp-add");
      await page.keyboard.press("Escape");
      await step("closed", "page mcp");
    },

    async mcpOAuth(page) {
      await withThread(page);
      await openMcp(page);
      await settle(page, row("guarded"));
      out.before = await rowOf(page, "guarded");
      await shot(page, "before");
      await page.click(`${row("guarded")} .mcp-probe`);
      await settle(page, `${row("guarded")} .mcp-probe-result`);
      out.probe = await page.$eval(`${row("guarded")} .mcp-probe-result`, (n) => n.textContent);

      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: hostURL });
      // The application's sign-in call is answered once the browser step is
      // done: until then the page goes on with it held.
      const held = { heldCalls: true };
      await page.click(`${row("guarded")} .mcp-signin`);
      await settle(page, (sel) => (document.querySelector(sel)?.value ?? "") !== "", `${row("guarded")} .mcp-oauth-url`, held);
      out.shownURL = await page.$eval(`${row("guarded")} .mcp-oauth-url`, (n) => n.value);
      await page.click(`${row("guarded")} .mcp-oauth-copy`);
      await settle(page, (sel) => document.querySelector(sel)?.textContent === "Copied", `${row("guarded")} .mcp-oauth-copy`, held);
      out.copied = await page.$eval(`${row("guarded")} .mcp-oauth-copy`, (n) => n.textContent);
      await shot(page, "waiting");

      // The browser step: the address, the authorization server's redirect,
      // the sign-in's own page on the loopback.
      const tab = await page.context().newPage();
      await tab.goto(out.shownURL, { timeout: limit });
      out.browserTitle = await tab.title();
      await tab.close();

      await settle(page, `${row("guarded")} .mcp-oauth-done`);

      // A sign-in the application cannot start: its reason, in the row.
      await page.click(`${row("misconfigured")} .mcp-signin`);
      await settle(page, `${row("misconfigured")} .mcp-oauth-error`);
      out.failedSignIn = {
        error: await page.$eval(`${row("misconfigured")} .mcp-oauth-error`, (n) => n.textContent),
        button: await page.$eval(`${row("misconfigured")} .mcp-signin`, (n) => n.textContent),
      };
      out.after = await rowOf(page, "guarded");
      await page.click(`${row("guarded")} .mcp-tools summary`);
      await shot(page, "signed-in");
      out.pageText = await page.evaluate(() => document.body.innerText + [...document.querySelectorAll("input")].map((i) => i.value).join(" "));
    },
  };
}
