// The terminal panel driven as a user would: the thread's real shell in the
// emulator (typing, colours, a resize, copy and paste, scrollback), the
// terminal the agent started beside it, hiding and showing by key and by
// the application's toggle, and "Force compaction" in the status bar.
// chromium_terminal_test.cc starts the program with a real shell and a
// script whose run starts one terminal.
export default function terminalScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished, hostURL, emitter, emulatorFetched } = h;

  // The emulator's visible lines, as text.
  const rows = (page) =>
    page.$$eval("#terminal-panel .xterm-rows > div", (ns) => ns.map((n) => n.textContent.replace(/\u00a0/g, " ").trimEnd()));
  // Waits for a visible line that matches the pattern in full; answers it.
  const waitRow = async (page, pattern) => {
    const h = await settle(page, (src) => {
      const re = new RegExp("^" + src + "$");
      for (const n of document.querySelectorAll("#terminal-panel .xterm-rows > div")) {
        const t = n.textContent.replace(/\u00a0/g, " ").trimEnd();
        if (re.test(t)) return t;
      }
      return false;
    }, pattern);
    return h;
  };
  // The shell is ready once its prompt line shows.
  const waitPrompt = (page) =>
    settle(page, () => [...document.querySelectorAll("#terminal-panel .xterm-rows > div")].some((n) => /[$#] *$/.test(n.textContent.replace(/\u00a0/g, " ").trimEnd())));
  const command = async (page, text) => {
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  };
  const inTerminal = (page) => page.evaluate(() => !!document.activeElement?.closest("#terminal-panel .xterm"));
  const streamInView = (page) => page.$eval("#terminal-panel .terminal-screen", (n) => n.dataset.stream);
  const startThread = async (page) => {
    await openFolder(page);
    await typePrompt(page, "start the dev server");
    await page.keyboard.press("Enter");
    // The agent's command waits for the user's yes.
    await settle(page, ".question .approve");
    await page.click(".question .approve");
    await waitFinished(page, 1);
  };

  return {
    async terminalPanel(page) {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: hostURL });
      await startThread(page);
      // A run that started a terminal has not made the window fetch the
      // emulator; opening the panel does.
      out.emulatorBeforeOpen = await emulatorFetched(page);
      await page.focus("#prompt");
      await page.keyboard.press("Control+Backquote");
      await settle(page, "#terminal-panel .xterm-rows");
      out.emulatorAfterOpen = await emulatorFetched(page);
      await waitPrompt(page);
      out.focusedOnOpen = await inTerminal(page);
      const stream = await streamInView(page);
      out.stream = stream;

      await command(page, "echo hi");
      out.echo = await waitRow(page, "hi");

      // Copy a word of the screen, paste a command line.
      const hiRow = await page.evaluateHandle(() =>
        [...document.querySelectorAll("#terminal-panel .xterm-rows > div")].find((n) => n.textContent.replace(/\u00a0/g, " ").trimEnd() === "hi"),
      );
      const box = await hiRow.asElement().boundingBox();
      await page.mouse.dblclick(box.x + 4, box.y + box.height / 2);
      await page.keyboard.press("Control+Shift+C");
      await settle(page);
      out.copied = await page.evaluate(() => navigator.clipboard.readText());
      await page.evaluate(() => navigator.clipboard.writeText("echo pasted-$((2+3))"));
      await page.keyboard.press("Control+Shift+V");
      await waitRow(page, ".*[$#] echo pasted-\\$\\(\\(2\\+3\\)\\)");
      await page.keyboard.press("Enter");
      await settle(page);
      out.pasted = await waitRow(page, "pasted-5");

      // Colours: the shell's red is the theme's red.
      await command(page, "printf '\\e[31mred\\e[0m plain\\n'");
      await waitRow(page, "red plain");
      out.red = await page.evaluate(() => {
        const span = [...document.querySelectorAll("#terminal-panel .xterm-rows span")].find((s) => s.textContent === "red");
        const probe = document.createElement("span");
        probe.style.color = "var(--ansi-1)";
        document.body.appendChild(probe);
        const want = getComputedStyle(probe).color;
        probe.remove();
        return span ? { className: span.className, color: getComputedStyle(span).color, themeRed: want } : null;
      });
      await shot(page, "shell");

      // Links in the shell's output (OSC 8) open through the application,
      // which opens http, https and mailto only; the emulator's own
      // confirm() and window.open never run.
      const dialogs = [];
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        void d.dismiss();
      });
      await page.evaluate(() => {
        window.__opened = [];
        window.open = (u) => {
          window.__opened.push(String(u));
          return null;
        };
      });
      await command(
        page,
        "printf '\\e]8;;javascript:alert(1)\\e\\\\js-link\\e]8;;\\e\\\\ \\e]8;;https://example.invalid/docs\\e\\\\web-link\\e]8;;\\e\\\\\\n'",
      );
      await waitRow(page, "js-link web-link");
      const cell = await page.evaluate(() => {
        const row = [...document.querySelectorAll("#terminal-panel .xterm-rows > div")].find(
          (n) => n.textContent.replace(/\u00a0/g, " ").trimEnd() === "js-link web-link",
        );
        const span = [...row.querySelectorAll("span")].find((s) => s.textContent.includes("js-link"));
        const r = span.getBoundingClientRect();
        const at = span.textContent.indexOf("js-link");
        const w = r.width / span.textContent.length;
        return { x: r.x + w * at, y: r.y + r.height / 2, w };
      });
      for (const offset of [2, 10]) {
        await page.mouse.move(cell.x + cell.w * (offset + 0.5), cell.y);
        await page.mouse.click(cell.x + cell.w * (offset + 0.5), cell.y);
      }
      await shot(page, "links");
      out.linkDialogs = dialogs;
      out.linkWindowOpens = await page.evaluate(() => window.__opened);

      // A taller panel: more lines, and the shell is told.
      const before = (await rows(page)).length;
      await page.evaluate(() => (document.getElementById("terminal-panel").style.height = "440px"));
      await settle(page, (n) => document.querySelectorAll("#terminal-panel .xterm-rows > div").length > n, before);
      out.rowsBefore = before;
      out.rowsAfter = (await rows(page)).length;
      await command(page, "stty size");
      out.stty = await waitRow(page, "\\d+ \\d+");

      // Scrollback: the first lines of a long output come back with
      // Shift+PageUp.
      await command(page, "seq 1 300");
      await waitRow(page, "300");
      let presses = 0;
      while (!(await rows(page)).includes("1") && presses < 60) {
        await page.keyboard.press("Shift+PageUp");
        presses++;
      }
      out.scrolledBack = (await rows(page)).includes("1");
      await shot(page, "scrollback");
      // Typing brings the view back to the prompt.
      await command(page, "echo back");
      out.back = await waitRow(page, "back");

      // The terminal the agent started, beside the shell: its output, and
      // what is typed into it.
      await page.click("#terminal-panel .agent-terminal");
      await settle(page);
      out.agentLabel = await page.$eval("#terminal-panel .agent-terminal .terminal-tab-label", (n) => n.textContent);
      await waitRow(page, "agent-up");
      out.agentStream = await streamInView(page);
      await page.click("#terminal-panel .terminal-screen");
      await command(page, "go");
      out.agentAnswer = await waitRow(page, "got-go");
      await shot(page, "agent");
      await page.click("#terminal-panel .terminal-tab:not(.agent-terminal)");
      await waitRow(page, "back");

      // Hidden by its key; the application's toggle brings the same shell back.
      await page.keyboard.press("Control+Backquote");
      await settle(page, () => !document.getElementById("terminal-panel"));
      out.focusAfterHide = await page.evaluate(() => document.activeElement?.id);
      const toggled = await page.evaluate(() => window.vorlan.call("ToggleInteractiveTerminal"));
      out.toggled = { open: toggled.open, sameStream: toggled.stream_id === stream, hasOutput: toggled.snapshot.output.includes("pasted-5") };
      await settle(page, "#terminal-panel .xterm-rows");
      out.streamAfterToggle = await streamInView(page);
      out.outputKept = await waitRow(page, "back");
      out.rowsAfterToggle = (await rows(page)).length;

      // Dark theme.
      await page.evaluate(() => {
        document.documentElement.classList.add("dark");
        document.documentElement.classList.remove("light");
      });
      await settle(page, () => getComputedStyle(document.querySelector("#terminal-panel .xterm-rows")).color !== "" &&
          getComputedStyle(document.querySelector("#terminal-panel .xterm-screen")).backgroundColor !== "");
      await shot(page, "dark");

      // Compaction from the status bar.
      await page.click("#force-compaction");
      await settle(page, "#compaction-result");
      await settle(page, () => !document.getElementById("force-compaction").disabled);
      out.compaction = await page.$eval("#compaction-result", (n) => ({ text: n.textContent, error: n.classList.contains("compaction-error") }));
      await shot(page, "compaction");

      // A shell that ended says so; typing starts a new one in its place.
      await page.click("#terminal-panel .terminal-screen");
      await command(page, "exit 3");
      await settle(page, "#terminal-panel .terminal-note");
      out.endedNote = await page.$eval("#terminal-panel .terminal-note", (n) => n.textContent);
      await shot(page, "ended");
      await command(page, "echo again-$((40+2))");
      out.revived = await waitRow(page, "again-42");
      out.noteAfterTyping = await page.$$eval("#terminal-panel .terminal-note", (ns) => ns.length);
    },

    // Before any thread the panel says why it has no shell, and takes the
    // thread's shell once a prompt made one; a compaction asked for during
    // the run is refused in words, after it it runs.
    async terminalNoThread(page) {
      await openFolder(page);
      await page.focus("#prompt");
      await page.keyboard.press("Control+Backquote");
      await settle(page, "#terminal-panel .terminal-message.error");
      out.panelMessage = await page.$eval("#terminal-panel .terminal-message", (n) => n.textContent);
      await shot(page, "no-thread");
      await typePrompt(page, "start the dev server");
      await page.keyboard.press("Enter");
      await settle(page, ".question .approve");
      await page.click("#force-compaction");
      await settle(page, "#compaction-result.compaction-error");
      out.duringRun = await page.$eval("#compaction-result", (n) => n.textContent);
      await shot(page, "compaction-refused");
      await page.click(".question .approve");
      await waitFinished(page, 1);
      await settle(page, "#terminal-panel .xterm-rows");
      await waitPrompt(page);
      out.shellAfterPrompt = await streamInView(page);
      // The panel's own shell is not among the agent's terminals.
      await settle(page, "#terminal-panel .agent-terminal");
      out.agentLabels = await page.$$eval("#terminal-panel .agent-terminal .terminal-tab-label", (ns) => ns.map((n) => n.textContent));
      await page.click("#force-compaction");
      await settle(page, "#compaction-result:not(.compaction-error)");
      out.afterRun = await page.$eval("#compaction-result", (n) => n.textContent);

      // A terminal the routes cannot read (the engine's other terminal
      // kinds) is shown read-only from its events, and follows them.
      const emit = emitter(page);
      const thread = await page.$eval("#threads button[aria-current=true]", (b) => b.dataset.thread);
      const ev = (extra) => Object.assign({ thread_id: thread, terminal_stream_id: "tmux-watch" }, extra);
      await emit("agent:event", ev({ type: "terminal_label", terminal_label: "tail -f <b>log</b>" }));
      await emit("agent:event", ev({ type: "terminal_append", terminal_output: "line one\r\n" }));
      await page.click("#terminal-panel .agent-terminal[data-stream='tmux-watch']");
      await waitRow(page, "line one");
      await settle(page, "#terminal-panel .terminal-note.read-only");
      out.readOnlyNote = await page.$eval("#terminal-panel .terminal-note", (n) => n.textContent);
      out.readOnlyLabel = await page.$eval("#terminal-panel .agent-terminal[data-stream='tmux-watch'] .terminal-tab-label", (n) => n.innerHTML);
      await emit("agent:event", ev({ type: "terminal_append", terminal_output: "line two\r\n" }));
      out.followed = await waitRow(page, "line two");
      await page.keyboard.type("ignored");
      await settle(page);
      out.readOnlyRows = (await rows(page)).filter((r) => r !== "");
      await shot(page, "read-only");
      await emit("agent:event", ev({ type: "terminal_summary", terminal_exit_code: 0 }));
      await settle(page, () => document.querySelector("#terminal-panel .agent-terminal[data-stream='tmux-watch'] .terminal-tab-state").textContent === "exit 0");
      await emit("agent:finished", { thread_id: thread });
    },

    // Through the panel with the keyboard only.
    async terminalKeyboard(page) {
      await startThread(page);
      await page.focus("#prompt");
      await page.keyboard.press("Control+Backquote");
      await settle(page, "#terminal-panel .xterm-rows");
      await waitPrompt(page);
      out.focusedOnOpen = await inTerminal(page);
      await command(page, "echo kb-$((1+1))");
      out.typed = await waitRow(page, "kb-2");
      // Up arrow recalls the line; the shell runs it again.
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await settle(page, () => [...document.querySelectorAll("#terminal-panel .xterm-rows > div")].filter((n) => n.textContent.trim() === "kb-2").length >= 2);
      out.recalled = true;
      // Ctrl+` leaves for the prompt and comes back to the same shell.
      await page.keyboard.press("Control+Backquote");
      await settle(page, () => !document.getElementById("terminal-panel"));
      out.focusAfterHide = await page.evaluate(() => document.activeElement?.id);
      await page.keyboard.press("Control+Backquote");
      await settle(page, "#terminal-panel .xterm-rows");
      await waitRow(page, "kb-2");
      out.focusedOnReopen = await inTerminal(page);
      // Back out of the emulator to the list of terminals before it.
      await page.keyboard.press("Shift+Tab");
      const ring = () =>
        page.evaluate(() => {
          const a = document.activeElement;
          const cs = getComputedStyle(a);
          return { label: a.querySelector(".terminal-tab-label")?.textContent ?? a.id + a.className, ring: cs.outlineStyle !== "none" && cs.outlineWidth !== "0px" };
        });
      out.listFocus = await ring();
      await shot(page, "list-focus");
      await page.keyboard.press("Enter");
      await waitRow(page, "agent-up");
      out.agentFocused = await inTerminal(page);
      await command(page, "go");
      out.agentAnswer = await waitRow(page, "got-go");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      await settle(page);
      out.shellTabFocus = await ring();
      await page.keyboard.press("Enter");
      await waitRow(page, "kb-2");
      out.backInShell = await inTerminal(page);
      await page.keyboard.press("Control+Backquote");
      await settle(page, () => !document.getElementById("terminal-panel"));
      out.focusAtEnd = await page.evaluate(() => document.activeElement?.id);
    },
  };
}
