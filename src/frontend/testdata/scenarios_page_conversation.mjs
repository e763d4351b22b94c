// The conversation as a person reads it after real runs: a failed turn said
// once and tried again in its place, an answer regenerated, the failure and
// its prompt still there after a restart, the cards of auto and plan mode
// (the command, its folder, the diff once, waiting apart from running), the
// files attached to a prompt, and the side panel's checkpoint titles.
export default function conversationScenarios(h) {
  const { out, settle, shot, darkShot, openFolder, typePrompt, waitFinished } = h;
  const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent));
  // What the conversation shows of its turns, as a person reads them.
  const turns = (page) =>
    page.evaluate(() => ({
      users: [...document.querySelectorAll("#run .turn-user")].map((n) => n.firstChild?.textContent ?? ""),
      answers: [...document.querySelectorAll("#run .assistant")].map((n) => n.textContent.trim()),
      errors: [...document.querySelectorAll("#run .error-item .error")].map((n) => n.textContent),
      details: [...document.querySelectorAll("#run .error-item .error-detail pre")].map((n) => n.textContent),
      retry: [...document.querySelectorAll("#run button.retry")].map((n) => n.textContent),
      regenerate: [...document.querySelectorAll("#run button.regenerate")].map((n) => n.textContent),
      ends: [...document.querySelectorAll("#run .run-end")].map((n) => n.className.replace("run-end ", "")),
    }));
  const send = async (page, text) => {
    await typePrompt(page, text);
    await page.keyboard.press("Enter");
  };
  // The thread's run has ended and the window says so (Stop is off again).
  const idle = (page) => settle(page, () => document.getElementById("stop").disabled);
  // The thread the application had open comes back with the window; one
  // clicked while it is shown would be read again under what is typed next.
  const openFirstThread = async (page) => {
    await settle(page, "#threads button[data-thread]");
    if (await page.$("#run .turn-user")) return;
    await page.click("#threads button[data-thread]");
    await settle(page, "#run .turn-user");
  };

  return {
    // A first answer; a second prompt the gateway refuses; Retry on it; then
    // Regenerate on the answer Retry brought.
    async retry(page) {
      await openFolder(page);
      await send(page, "first question");
      await waitFinished(page, 1);
      await send(page, "second question");
      await settle(page, "#run .finished-error");
      await idle(page);
      out.failed = await turns(page);
      await shot(page, "failed-turn");
      await darkShot(page, "failed-turn-dark");
      await page.click("#run button.retry");
      await settle(page, () => !document.querySelector("#run .finished-error") && document.querySelectorAll("#run .finished").length === 2);
      await idle(page);
      out.retried = await turns(page);
      await page.click("#run button.regenerate");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("again")));
      await settle(page, () => document.querySelectorAll("#run .finished").length === 2);
      await idle(page);
      out.regenerated = await turns(page);
      await shot(page, "regenerated");
      await darkShot(page, "regenerated-dark");
    },

    // A first prompt the gateway answers; the second one after the gateway
    // went away (the test stops it between the two scenarios).
    async failedFirst(page) {
      await openFolder(page);
      await send(page, "list the notes");
      await waitFinished(page, 1);
      out.first = await turns(page);
    },
    async failedSecond(page) {
      await openFirstThread(page);
      await send(page, "and summarise them");
      await settle(page, "#run .finished-error");
      await idle(page);
      out.live = await turns(page);
    },
    // After the restart: the thread as it was left, then Retry.
    async failedReopen(page) {
      await openFirstThread(page);
      await settle(page, "#run .finished-error");
      out.reopened = await turns(page);
      await page.click("#run .error-detail summary");
      await settle(page);
      out.detailOpen = await page.$eval("#run .error-detail", (n) => n.open);
      await shot(page, "failed-reopened");
      await darkShot(page, "failed-reopened-dark");
      // In a conversation as narrow as a docked panel leaves it, the
      // error's words and its address still wrap inside their boxes.
      out.narrowOverflow = await page.evaluate(() => {
        const wide = [];
        for (const n of document.querySelectorAll("#run .error, #run .error-detail pre, #run .finished")) {
          const was = n.style.maxWidth;
          n.style.maxWidth = "180px";
          if (n.scrollWidth > n.clientWidth + 1) wide.push(n.className || n.tagName);
          n.style.maxWidth = was;
        }
        return wide;
      });
      await page.click("#run button.retry");
      await settle(page, () => !document.querySelector("#run .finished-error") && document.querySelector("#run .finished"));
      await idle(page);
      out.retried = await turns(page);
    },

    // Auto mode: nothing is asked; the shell card shows the command and its
    // folder, the patch card the diff; the side panel titles the checkpoint
    // as its card does.
    async autoCards(page) {
      await openFolder(page);
      await page.selectOption("#run-mode", "auto");
      await send(page, "fix add.py");
      await waitFinished(page, 1);
      await settle(page, "#run .checkpoint .file-diff");
      // The finished block folds; opened, its cards are read.
      await page.click("#run .tool-block .block-head");
      await settle(page);
      out.questions = await page.$$eval(".question", (ns) => ns.length);
      out.shell = await page.$eval("#run .tool-shell", (n) => ({
        command: n.querySelector(".shell-cmd").textContent,
        folder: n.querySelector(".shell-folder")?.textContent ?? "",
        output: n.querySelector(".shell-out").textContent,
      }));
      out.patch = await page.$eval("#run .tool-edit", (n) => ({
        files: [...n.querySelectorAll(".file-diff .path")].map((x) => x.textContent),
        added: [...n.querySelectorAll(".diff .add")].map((x) => x.textContent),
        removed: [...n.querySelectorAll(".diff .del")].map((x) => x.textContent),
        diffs: n.querySelectorAll(".file-diff").length,
      }));
      out.card = await page.$eval("#run .checkpoint", (n) => ({
        title: n.querySelector(".cp-title").textContent,
        lines: n.querySelector(".cp-lines").textContent,
        id: n.querySelector(".cp-id").textContent,
      }));
      await shot(page, "auto-cards");
      await darkShot(page, "auto-cards-dark");
      await page.click("#toggle-panel");
      await settle(page, "#side-panel .panel-checkpoint .file-diff");
      out.panel = await page.$$eval("#side-panel .panel-checkpoint", (ns) =>
        ns.map((n) => ({
          title: n.querySelector(".cp-title").textContent,
          lines: n.querySelector(".cp-lines").textContent,
          id: n.querySelector(".cp-id").textContent,
        })),
      );
      await shot(page, "side-panel-checkpoint");
      await darkShot(page, "side-panel-checkpoint-dark");
    },

    // A run whose command deleted an ignored .env: the card says the
    // ignored file changed and was kept outside git, and Undo brings it back.
    async ignoredCard(page) {
      await openFolder(page);
      await page.selectOption("#run-mode", "auto");
      await send(page, "tidy the folder");
      await waitFinished(page, 1);
      await settle(page, "#run .checkpoint .cp-notes");
      out.notes = await page.$$eval("#run .checkpoint .cp-notes li", (ns) => ns.map((n) => ({ cls: n.className, text: n.textContent })));
      out.title = await page.$eval("#run .checkpoint .cp-title", (n) => n.textContent);
      await shot(page, "ignored-card");
      await page.click("#run .checkpoint button.undo");
      await settle(page, "#run .checkpoint button.redo");
      out.afterUndo = await page.$eval("#run .checkpoint .cp-state", (n) => n.textContent);
    },

    // Plan mode asks before the command and the patch: while it asks, the
    // card waits (not "Running…") and the diff is drawn once, in the
    // question; answered, the card shows it.
    async planCards(page) {
      await openFolder(page);
      await page.selectOption("#run-mode", "plan");
      await send(page, "fix add.py");
      const asked = async () => {
        await settle(page, "#run .tool.asking");
        return page.evaluate(() => {
          const card = document.querySelector("#run .tool.asking");
          return {
            family: card.dataset.family,
            waiting: card.querySelector(".waiting")?.textContent ?? "",
            running: card.textContent.includes("Running…"),
            command: card.querySelector(".shell-cmd")?.textContent ?? "",
            folder: card.querySelector(".shell-folder")?.textContent ?? "",
            cardDiffs: card.querySelectorAll(".file-diff").length,
            questionCommand: document.querySelector(".question .q-command")?.textContent ?? "",
            questionFolder: document.querySelector(".question .q-folder")?.textContent ?? "",
            questionDiffs: document.querySelectorAll(".question .file-diff").length,
            pageDiffs: document.querySelectorAll(".file-diff").length,
          };
        });
      };
      const answered = (id) => settle(page, (i) => !document.querySelector(`#run .tool.asking[data-tool-call="${i}"]`), id);
      out.shellAsked = await asked();
      await shot(page, "plan-shell-asked");
      await darkShot(page, "plan-shell-asked-dark");
      const shellID = await page.$eval("#run .tool.asking", (n) => n.dataset.toolCall);
      await page.click(".question .approve");
      await answered(shellID);
      out.patchAsked = await asked();
      await shot(page, "plan-patch-asked");
      await darkShot(page, "plan-patch-asked-dark");
      const patchID = await page.$eval("#run .tool.asking", (n) => n.dataset.toolCall);
      await page.click(".question .approve");
      await answered(patchID);
      await waitFinished(page, 1);
      await idle(page);
      await page.click("#run .tool-block .block-head");
      await settle(page);
      out.after = await page.evaluate(() => ({
        shell: document.querySelector("#run .tool-shell .shell-cmd")?.textContent ?? "",
        folder: document.querySelector("#run .tool-shell .shell-folder")?.textContent ?? "",
        patchFiles: [...document.querySelectorAll("#run .tool-edit .file-diff .path")].map((x) => x.textContent),
        pageDiffs: document.querySelectorAll(".file-diff").length,
        questions: document.querySelectorAll(".question").length,
      }));
      await shot(page, "plan-answered");
    },

    // A file attached by the picker goes with the prompt: the bubble shows
    // it as a chip beside the words, the thread's title has only the words.
    async attach(page) {
      await openFolder(page);
      await typePrompt(page, "summarise this");
      await page.click("#attach");
      await settle(page, "#attachments li.ready");
      await page.focus("#prompt");
      await page.keyboard.press("Enter");
      await waitFinished(page, 1);
      await idle(page);
      out.bubble = await page.$eval("#run .turn-user", (n) => ({
        text: n.firstChild?.textContent ?? "",
        chips: [...n.querySelectorAll(".file-chip")].map((c) => ({ name: c.textContent, title: c.title })),
      }));
      await settle(page, () => document.querySelectorAll("#threads button[data-thread]").length >= 1);
      out.titles = await texts(page, "#threads button[data-thread]");
      await shot(page, "attached");
      await darkShot(page, "attached-dark");
    },
    async attachReopen(page) {
      await openFirstThread(page);
      out.bubble = await page.$eval("#run .turn-user", (n) => ({
        text: n.firstChild?.textContent ?? "",
        chips: [...n.querySelectorAll(".file-chip")].map((c) => ({ name: c.textContent, title: c.title })),
      }));
      out.titles = await texts(page, "#threads button[data-thread]");
      await shot(page, "attached-reopened");
    },
  };
}
