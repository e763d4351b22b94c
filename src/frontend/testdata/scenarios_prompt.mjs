// The prompt box, the queue of a running thread and the answer cards, for
// drive.mjs: promptScenarios(h) gives its table entries, h being the
// driver's helpers and its report object (h.out).
// The value typed into the secret form (the C++ test looks for it in every
// event, log line and file).
export const secretValue = "sk_test_51Hq-secret-VALUE-9f3c";

export function promptScenarios(h) {
  const { out, limit, settle, openFolder, typePrompt, shot, emitter } = h;
  // The threads the application lists for the open project, as the page
  // asks for them.
  const listedThreads = (page) =>
    page.evaluate(async () => {
      const state = await fetch("/api/State", { method: "POST", body: "{}" }).then((r) => r.json());
      const listed = await fetch("/api/ListThreads", {
        method: "POST",
        body: JSON.stringify({ workspaceID: state.active_workspace_id, limit: 50, offset: 0 }),
      }).then((r) => r.json());
      return Array.isArray(listed) ? listed : listed.threads || [];
    });

  const value = (page) => page.$eval("#prompt", (t) => t.value);
  const chips = (page) =>
    page.$$eval("#attachments li", (ns) =>
      ns.map((n) => ({
        name: n.querySelector(".att-name").textContent,
        state: n.className.replace(/^chip attachment /, ""),
        error: n.querySelector(".att-error") ? n.querySelector(".att-error").textContent.trim() : "",
        thumb: n.querySelector("img.thumb") ? n.querySelector("img.thumb").complete && n.querySelector("img.thumb").naturalWidth > 0 : false,
      })),
    );
  // The page's bound calls (the bridge's /__vorlan/call), by name, as sent.
  const boundCalls = [];
  const watchBound = (page) =>
    page.on("request", (r) => {
      if (!r.url().endsWith("/__vorlan/call")) return;
      try {
        boundCalls.push(JSON.parse(r.postData() || "{}"));
      } catch {}
    });

  return {
    // Mentions, attachments (picker, drop, paste, and each one too large),
    // then the send carrying them; keyboard only where a user would be.
    async composer(page) {
      watchBound(page);
      await openFolder(page);
      // A mention: the popup follows the typing, arrows choose, Enter takes.
      await typePrompt(page, "compare @no");
      await settle(page, "#mentions .mention");
      await page.keyboard.type("t");
      await settle(page, () => document.querySelector("#mentions .mention")?.textContent === "notes.txt");
      out.mentionResults = await page.$$eval("#mentions .mention", (ns) => ns.map((n) => n.textContent));
      out.mentionActive = await page.$eval("#mentions .mention.active", (n) => n.textContent);
      await shot(page, "mention-popup");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("mentions"));
      out.afterMention = await value(page);
      out.mentionChips = await page.$$eval(".box-mirror .mention-chip", (ns) => ns.map((n) => n.textContent));
      // A search that never answers: the popup says so and the box goes on.
      let released = null;
      await page.route("**/__vorlan/call", async (r) => {
        const body = JSON.parse(r.request().postData() || "{}");
        if (body.name === "SearchMentionFiles" && body.args && body.args[0] === "slow") {
          await new Promise((ok) => (released = ok));
          return r.abort().catch(() => {});
        }
        return r.continue();
      });
      // The search is held here until the box has gone on without it.
      await page.keyboard.type("and @slow");
      await settle(page, "#mentions .mention-state.failed", undefined, { heldCalls: true });
      out.mentionTimeout = await page.$eval("#mentions .mention-state.failed", (n) => n.textContent);
      await shot(page, "mention-timeout");
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("mentions"), undefined, { heldCalls: true });
      if (released) released();
      await page.unroute("**/__vorlan/call");
      // Back to the mention alone.
      await page.fill("#prompt", "");
      await typePrompt(page, "compare @notes.txt with the picture");
      // Attachments: the picker (by keyboard), a drop on the box, a drop on
      // another drop zone (not taken), a pasted image; one too large of each
      // road (the drop lands on the conversation, which is the prompt's too).
      await page.focus("#attach");
      await page.keyboard.press("Enter");
      await settle(page, () => document.querySelectorAll("#attachments li.ready").length >= 2);
      const emit = emitter(page);
      const ws = await page.$eval("#workspaces button[aria-current=true]", (b) => b.title);
      await emit("desktop:file-drop", { items: [{ name: "pic.gif", path: ws + "/pic.gif", isDir: false }], targetAttrs: { id: "prompt", "data-drop": "prompt" } });
      await emit("desktop:file-drop", { items: [{ name: "evil.txt", path: ws + "/evil.txt", isDir: false }], targetAttrs: { id: "zone", "data-drop": "elsewhere" } });
      await emit("desktop:file-drop", { items: [{ name: "huge.png", path: ws + "/huge.png", isDir: false }], targetAttrs: { id: "run", role: "log" } });
      await settle(page, () => document.querySelectorAll("#attachments li").length >= 4 && !document.querySelector("#attachments li.loading"));
      await page.evaluate(async () => {
        const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
        const paste = (file) => {
          const dt = new DataTransfer();
          dt.items.add(file);
          document.getElementById("prompt").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
        };
        paste(new File([png], "pasted.png", { type: "image/png" }));
        paste(new File([new Uint8Array(21 * 1024 * 1024)], "big-paste.png", { type: "image/png" }));
      });
      await settle(page, () => document.querySelectorAll("#attachments li").length >= 6 && !document.querySelector("#attachments li.loading"));
      out.chips = await chips(page);
      await page.evaluate(() => document.getElementById("prompt").blur());
      await shot(page, "attachments");
      // The failed ones are removed; the rest go with the prompt.
      for (const name of ["huge.png", "big-paste.png"]) {
        await page.click(`#attachments li[data-attachment="${name}"] .att-remove`);
        await settle(page, (n) => !document.querySelector(`#attachments li[data-attachment="${n}"]`), name);
      }
      out.chipsLeft = (await chips(page)).map((c) => c.name);
      const sent = page.waitForRequest((r) => r.url().endsWith("/api/SendPrompt"), { timeout: limit });
      await page.focus("#prompt");
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      const body = JSON.parse((await sent).postData());
      out.sent = { prompt: body.prompt, images: body.images.map((u) => u.slice(0, 22)), filePaths: body.filePaths, launch: body.launchSettings };
      await h.waitFinished(page, 1);
      out.afterSend = { prompt: await value(page), chips: await page.$$eval("#attachments li", (ns) => ns.length) };
      out.bound = boundCalls.map((c) => c.name);
    },

    // Ghost text: asked once typing pauses, one request at a time, greyed
    // after the text; Tab takes it, typing on dismisses it.
    async ghost(page) {
      await openFolder(page);
      let inFlight = 0;
      out.maxInFlight = 0;
      out.predictions = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/GetTextPrediction")) {
          inFlight++;
          out.maxInFlight = Math.max(out.maxInFlight, inFlight);
        }
      });
      const answered = (r) => {
        if (r.url().endsWith("/api/GetTextPrediction")) inFlight--;
      };
      page.on("requestfinished", answered);
      page.on("requestfailed", answered);
      page.on("request", (r) => {
        const name = r.url().split("/api/")[1];
        if (name === "ShowTextPrediction" || name === "ResolveTextPrediction") out.predictions.push([name, JSON.parse(r.postData() || "{}")]);
      });
      // Typed quickly: the requests never overlap. (The scripted gateway's
      // fixed side reply continues a draft that ends in "/" or "(".)
      await page.focus("#prompt");
      for (const ch of "summarise the notes in docs/") await page.keyboard.type(ch);
      await settle(page, ".box-mirror .ghost");
      out.ghost = await page.$eval(".box-mirror .ghost", (n) => n.textContent);
      out.ghostColour = await page.$eval(".box-mirror .ghost", (n) => getComputedStyle(n).color);
      out.textColour = await page.$eval("#prompt", (n) => getComputedStyle(n).color);
      await shot(page, "ghost");
      await page.keyboard.press("Tab");
      await settle(page, () => !document.querySelector(".box-mirror .ghost"));
      out.afterTab = await value(page);
      out.focusAfterTab = await page.evaluate(() => document.activeElement.id);
      // Typing on to a new suggestion; typing on again dismisses that one.
      for (const ch of " and (") await page.keyboard.type(ch);
      await settle(page, ".box-mirror .ghost");
      await page.keyboard.type("x");
      await settle(page, () => !document.querySelector(".box-mirror .ghost"));
      out.finalText = await value(page);
    },

    // The queue of a running thread: Send becomes Queue, each queued message
    // a chip that can be edited or removed; Stop gives the rest back to the
    // box and is not drawn as an error.
    async queue(page) {
      watchBound(page);
      await openFolder(page);
      await typePrompt(page, "work slowly");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("stop").disabled);
      out.sendLabel = await page.$eval("#send", (b) => b.textContent);
      await typePrompt(page, "also run the tests");
      await page.keyboard.press("Enter");
      await settle(page, "#queued li");
      await typePrompt(page, "and a message to drop");
      await page.keyboard.press("Enter");
      await settle(page, () => document.querySelectorAll("#queued li").length === 2);
      out.queued = await page.$$eval("#queued li", (ns) => ns.map((n) => n.textContent));
      await shot(page, "queued");
      // Edit the first by keyboard: its edit button, the new text, Enter.
      await page.focus("#queued li:first-child .queued-edit-button");
      await page.keyboard.press("Enter");
      await settle(page, "#queued .queued-edit");
      await page.keyboard.press("Control+a");
      await page.keyboard.type("also run the unit tests");
      await shot(page, "editing");
      await page.keyboard.press("Enter");
      await settle(page, () => [...document.querySelectorAll("#queued li")].some((n) => n.textContent === "also run the unit tests"));
      await page.click("#queued li:nth-child(2) .queued-remove");
      await settle(page, () => document.querySelectorAll("#queued li").length === 1);
      out.queuedAfterEdit = await page.$$eval("#queued li", (ns) => ns.map((n) => n.textContent));
      await typePrompt(page, "typed meanwhile");
      await page.click("#stop");
      await settle(page, "#run .finished.cancelled");
      await settle(page, () => document.getElementById("prompt").value.startsWith("also run the unit tests"));
      out.afterStop = {
        prompt: await value(page),
        queued: await page.$$eval("#queued li", (ns) => ns.length),
        errors: await page.$$eval("#run .error", (ns) => ns.map((n) => n.textContent)),
        finished: await page.$eval("#run .finished.cancelled", (n) => ({ text: n.textContent, colour: getComputedStyle(n).color })),
        danger: await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--danger").trim()),
        send: await page.$eval("#send", (b) => b.textContent),
      };
      await shot(page, "after-stop");
      out.bound = boundCalls.filter((c) => c.name.startsWith("SetQueuedUserNudges"));
    },

    // A second thread started in the folder while the first one's run is
    // held: its conversation says so and offers the worktree launch, which
    // opens the launch chooser on Worktree.
    async sharedFolder(page) {
      await openFolder(page);
      await typePrompt(page, "work slowly");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("stop").disabled);
      out.firstHasNotice = await page.$$eval("#run .shared-folder", (ns) => ns.length);
      await page.click("#new-thread");
      await settle(page, () => document.querySelectorAll("#run .column > *").length === 0);
      await typePrompt(page, "a second job in the same folder");
      await page.keyboard.press("Enter");
      await settle(page, "#run .shared-folder");
      out.notice = await page.$eval("#run .shared-folder", (n) => ({
        text: n.querySelector("p").textContent.replace(/\s+/g, " ").trim(),
        button: n.querySelector("button").textContent,
        after: n.previousElementSibling ? n.previousElementSibling.className : "",
      }));
      out.notices = await page.$$eval("#run .shared-folder", (ns) => ns.length);
      await shot(page, "shared-folder");
      await page.click("#run .shared-folder .shared-folder-worktree");
      await settle(page, "#launch-chooser");
      await settle(page, () => !document.querySelector("#launch-chooser .muted")?.textContent.startsWith("Reading"));
      out.chooser = await page.evaluate(() => ({
        worktree: document.getElementById("launch-worktree").checked,
        branchField: !!document.getElementById("launch-branch"),
      }));
      await shot(page, "shared-folder-chooser");
      // The second run ends while the chooser is open, as a slow engine's
      // does: the chooser keeps the keyboard.
      const second = ((await listedThreads(page)).find((t) => t.is_active) || {}).session_id || "";
      out.secondThread = second;
      await emitter(page)("agent:finished", { thread_id: second });
      await settle(page);
      out.focusAfterEnd = await page.evaluate(() => !!document.activeElement?.closest("#launch-chooser"));
      await page.keyboard.press("Escape");
      await settle(page, () => !document.getElementById("launch-chooser"));
    },

    // The answer to a first prompt comes after a new thread was opened and
    // a prompt typed in it (a loaded machine): the new thread's box keeps
    // its text, and that prompt is sent and drawn.
    async lateFirstAnswer(page) {
      let release = null;
      let arrived = null;
      const answered = new Promise((ok) => (arrived = ok));
      await page.route("**/api/SendPrompt", async (r) => {
        const response = await r.fetch();
        if (release) return r.fulfill({ response });
        release = () => r.fulfill({ response });
        arrived();
      });
      await openFolder(page);
      await typePrompt(page, "work slowly");
      await page.keyboard.press("Enter");
      await answered;
      await settle(page, () => !document.getElementById("stop").disabled, undefined, { heldCalls: true });
      const first = ((await listedThreads(page)).find((t) => t.session_id) || {}).session_id || "";
      await page.click("#new-thread");
      await settle(page, () => document.querySelectorAll("#run .column > *").length === 0, undefined, { heldCalls: true });
      // The first run goes on telling its progress, as a slow engine's does
      // after the new thread was opened: the view stays on the new thread.
      out.firstThread = first;
      await emitter(page)("agent:event", { type: "api_request_started", thread_id: first, event_seq: 1000 });
      await settle(page, null, undefined, { heldCalls: true });
      out.afterFirstsEvent = await page.$$eval("#run .column > *", (ns) => ns.length);
      await typePrompt(page, "a second job");
      await release();
      await settle(page);
      out.box = await page.$eval("#prompt", (n) => n.value);
      if (out.box === "") return;
      await page.keyboard.press("Enter");
      await settle(page, () => document.getElementById("run").textContent.includes("second done"));
      out.run = await h.runText(page);
    },

    // A real secret request: the form from the run's event, typed by
    // keyboard only, sent; the value leaves no trace in the page.
    async secretRun(page) {
      watchBound(page);
      await openFolder(page);
      await typePrompt(page, "run the checkout tests");
      await page.keyboard.press("Enter");
      await settle(page, ".question[data-question^='secret:'] input.secret");
      out.card = await page.$eval(".question", (n) => ({
        title: n.querySelector(".q-title").textContent,
        message: n.querySelector(".q-secret-message").textContent,
        fields: [...n.querySelectorAll("input.secret")].map((i) => [i.dataset.secret, i.type]),
        focused: document.activeElement.dataset.secret || document.activeElement.className,
      }));
      await page.keyboard.type(secretValue);
      await shot(page, "secret-form");
      out.shownWhileTyping = await page.evaluate((v) => document.body.innerText.includes(v), secretValue);
      await page.keyboard.press("Enter");
      await h.waitFinished(page, 1);
      out.trace = await page.evaluate((v) => {
        const inputs = [...document.querySelectorAll("input")].some((i) => i.value.includes(v));
        return { html: document.documentElement.outerHTML.includes(v), inputs, storage: JSON.stringify(localStorage).includes(v) };
      }, secretValue);
      out.run = await h.runText(page);
      // The named form carries the thread first.
      out.bound = boundCalls
        .filter((c) => c.name.startsWith("SendSecret"))
        .map((c) => {
          const [thread, id, values, cancelled] = c.name.endsWith("ForThread") ? c.args : ["", ...c.args];
          return { name: c.name, thread, id, keys: Object.keys(values || {}), cancelled };
        });
    },

    // Each card shows what will happen; Enter and Escape answer; another
    // thread's question is answered for that thread; a declined secret form.
    async answers(page) {
      watchBound(page);
      const emit = emitter(page);
      let seq = 0;
      const ev = (type, extra, thread = "t_a") => Object.assign({ type, thread_id: thread, event_seq: thread === "t_a" ? ++seq : undefined }, extra || {});
      const gone = (key) => settle(page, (k) => !document.querySelector(`.question[data-question='${k}']`), key);
      const seen = {};
      const patch = "*** Begin Patch\n*** Update File: notes.txt\n@@\n-alpha\n+beta\n*** Add File: docs/new.md\n+# New\n+text <b>x</b>\n*** End Patch\n";
      await emit("agent:event", ev("tool_call_start", { tool_call_id: "p1", tool_name: "apply_patch" }));
      await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "p1", tool_name: "apply_patch", tool_args: { input: patch } }));
      await settle(page, ".question[data-question='tool:p1'] .file-diff");
      seen.patch = await page.$eval(".question", (n) => ({
        files: [...n.querySelectorAll(".file-diff")].map((f) => f.querySelector(".path").textContent + " " + f.querySelector(".counts").textContent),
        added: [...n.querySelectorAll(".diff .add")].map((l) => l.textContent),
        removed: [...n.querySelectorAll(".diff .del")].map((l) => l.textContent),
        json: n.textContent.includes("\\n") || n.textContent.includes("*** Begin Patch"),
        markup: n.querySelectorAll(".diff b").length,
        focused: document.activeElement.className,
      }));
      await shot(page, "patch");
      await page.keyboard.press("Enter");
      await gone("tool:p1");

      await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "s1", tool_name: "shell", tool_args: { command: "make test && ./run <x>" } }));
      await settle(page, ".question[data-question='tool:s1'] .q-command");
      seen.shell = await page.$eval(".question", (n) => [n.querySelector(".q-command").textContent, n.querySelector(".q-folder").textContent]);
      await shot(page, "shell");
      await page.keyboard.press("Escape");
      await gone("tool:s1");

      await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "m1", tool_name: "move_file", tool_args: { from_path: "a.txt", to_path: "new/b.txt" } }));
      await settle(page, ".question[data-question='tool:m1'] .q-move");
      seen.move = await page.$eval(".question .q-move", (n) => [n.querySelector(".from").textContent, n.querySelector(".to").textContent, n.textContent]);
      await shot(page, "move");
      await page.keyboard.press("Enter");
      await gone("tool:m1");

      // Outside the folder: the path and the call that needs it.
      await emit("agent:event", ev("tool_call_start", { tool_call_id: "r1", tool_name: "read_file" }));
      await emit("agent:event", ev("tool_call_complete", { tool_call_id: "r1", tool_name: "read_file", tool_args: { file_path: "/etc/hosts" } }));
      await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "r1", tool_name: "read_file", tool_args: { external_access: true, external_paths: ["/etc/hosts"] } }));
      await settle(page, ".question[data-question='tool:r1'] .q-reason");
      seen.access = await page.$eval(".question", (n) => [n.querySelector(".q-paths").textContent, n.querySelector(".q-reason").textContent]);
      await shot(page, "access");
      await page.keyboard.press("Escape");
      await gone("tool:r1");

      // The plan as Markdown.
      await emit("agent:event", ev("plan_mode_exit_requested", { plan_content: "# Plan\n\n1. Read **notes.txt**\n2. Change it <script>window.__pwned=1</script>" }));
      await settle(page, ".question .q-plan h1");
      seen.plan = await page.$eval(".question .q-plan", (n) => ({
        heading: n.querySelector("h1").textContent,
        items: [...n.querySelectorAll("ol li")].map((l) => l.textContent),
        bold: [...n.querySelectorAll("strong")].map((b) => b.textContent),
        scripts: n.querySelectorAll("script").length,
        focused: document.activeElement.className,
      }));
      await shot(page, "plan");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.querySelector(".question"));

      // A questionnaire: one single choice, one several, one free text.
      await emit("agent:event", ev("questionnaire_needed", {
        tool_call_id: "q1",
        questionnaire_questions: [
          { text: "Which language?", options: [{ label: "C++", description: "" }, { label: "Go", description: "" }] },
          { header: "Checks", text: "Which checks?", options: [{ label: "unit", description: "" }, { label: "lint", description: "" }, { label: "e2e", description: "" }], multi_select: true },
          { text: "Anything else?", options: null },
        ],
      }));
      await settle(page, ".question[data-question='questionnaire:q1']");
      seen.questionnaire = await page.$eval(".question", (n) => [...n.querySelectorAll("fieldset")].map((f) => [...f.querySelectorAll("input")].map((i) => i.type)));
      // By keyboard: Tab through the choices, Space ticks, then Enter.
      await page.keyboard.press("Space"); // the first radio (C++) has the focus
      await page.keyboard.press("Tab"); // "Other answer" of the first
      await page.keyboard.press("Tab"); // unit
      await page.keyboard.press("Tab"); // lint
      await page.keyboard.press("Space");
      await page.keyboard.press("Tab"); // e2e
      await page.keyboard.press("Space");
      await page.keyboard.press("Tab"); // "Other answer" of the second
      await page.keyboard.press("Tab"); // the free text
      await page.keyboard.type("keep it small");
      await shot(page, "questionnaire");
      await page.keyboard.press("Enter");
      await gone("questionnaire:q1");

      // Another thread asks while this one is open: the card says which,
      // and its answer names that thread.
      await emit("agent:event", ev("tool_confirmation_needed", { tool_call_id: "o1", tool_name: "shell", tool_args: { command: "ls" } }, "t_other"));
      await settle(page, ".question.other-thread");
      seen.other = await page.$eval(".question.other-thread", (n) => n.querySelector(".q-thread").textContent);
      await shot(page, "other-thread");
      await page.keyboard.press("Enter");
      await gone("tool:o1");

      // A secret form dismissed: declined, nothing sent.
      await emit("agent:event", ev("secret_request_needed", {
        tool_call_id: "sec1",
        secret_message: "Two keys:\nA_KEY: for a\nB_KEY: for b",
        secret_fields: [{ name: "A_KEY", description: "for a" }, { name: "B_KEY", description: "for b", env_file: ".env" }],
      }));
      await settle(page, ".question[data-question='secret:sec1'] input.secret");
      seen.secretFields = await page.$$eval(".question input.secret", (ns) => ns.map((i) => [i.dataset.secret, i.type, i.autocomplete]));
      await page.keyboard.type("typed then dismissed");
      await page.keyboard.press("Escape");
      await gone("secret:sec1");
      seen.secretLeft = await page.evaluate(() => document.documentElement.outerHTML.includes("typed then dismissed"));
      seen.focusAfter = await page.evaluate(() => document.activeElement.id);
      out.seen = seen;
      out.bound = boundCalls.filter((c) => c.name.startsWith("Send")).map((c) => [c.name, ...c.args]);
      await page.evaluate(() => {
        if (window.__pwned) throw new Error("a plan's script ran");
      });
    },
  };
}

