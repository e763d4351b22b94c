// The conversation as a person reads it after real runs: a failed turn said
// once and tried again in its place, an answer regenerated, the failure and
// its prompt still there after a restart, the cards of auto and plan mode
// (the command, its folder, the diff once, waiting apart from running), the
// files attached to a prompt, the side panel's checkpoint titles, and a
// streamed message drawn as markdown-it draws its whole text.
import fs from "node:fs";
import { createRequire } from "node:module";

// The constructs of markdown_cases.json, one message, apart by thematic
// breaks (the C++ test streams the same text).
export const markdownCases = JSON.parse(fs.readFileSync(new URL("./markdown_cases.json", import.meta.url), "utf8"));
export const markdownSeparator = "\n\n* * *\n\n";

// What a person sees of rendered Markdown, as one string per top-level
// node: elements by tag (a list's start, a cell's alignment, a link's
// address), code by its text, words with their spaces collapsed. The
// window's own wrappers (a block's div, the code box with its language and
// Copy button) and its highlighting are not what is compared.
function markdownShape(root) {
  const shape = (n) => {
    if (n.nodeType === 3) {
      const t = n.textContent.replace(/\s+/g, " ").trim();
      return t ? [JSON.stringify(t)] : [];
    }
    if (n.nodeType !== 1) return [];
    const tag = n.localName;
    if ((tag === "div" && (n.classList.contains("md-block") || n.classList.contains("code-block"))) || tag === "template") {
      return [...n.childNodes].flatMap(shape);
    }
    if (tag === "button" || (tag === "span" && n.classList.contains("code-lang"))) return [];
    if (tag === "pre") return [`pre{${JSON.stringify(n.textContent)}}`];
    let head = tag;
    if (tag === "ol" && n.getAttribute("start")) head += `[start=${n.getAttribute("start")}]`;
    if (tag === "a") head += `[href=${n.getAttribute("href")}]`;
    const align = /align-(\w+)/.exec(n.className || "") || /text-align:\s*(\w+)/.exec(n.getAttribute("style") || "");
    if ((tag === "th" || tag === "td") && align) head += `[${align[1]}]`;
    return [`${head}(${[...n.childNodes].flatMap(shape).join(" ")})`];
  };
  return [...root.childNodes].flatMap(shape);
}

export default function conversationScenarios(h) {
  const { out, settle, shot, darkShot, openFolder, typePrompt, waitFinished, emitter } = h;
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

  // markdown-it as it comes, with the window's options: no raw HTML, web
  // addresses as links, no images.
  const markdownIt = () => {
    const MarkdownIt = createRequire(new URL("../../../frontend/package.json", import.meta.url))("markdown-it");
    return new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false }).disable(["image"]);
  };

  return {
    // One message streamed in small deltas, then finished: each construct
    // as the window drew it beside markdown-it's render of the whole text.
    async markdownDiff(page) {
      await openFolder(page);
      await send(page, "show the constructs");
      await waitFinished(page, 1);
      await idle(page);
      const text = markdownCases.map((c) => c.text).join(markdownSeparator);
      const whole = markdownIt().render(text);
      const seen = await page.evaluate(
        ([shapeSrc, html]) => {
          const shape = eval(`(${shapeSrc})`);
          const msg = document.querySelectorAll("#run .assistant");
          const view = msg[msg.length - 1];
          const tpl = document.createElement("template");
          tpl.innerHTML = html;
          return { view: shape(view), whole: shape(tpl.content), blocks: view.querySelectorAll(".md-block").length };
        },
        [markdownShape.toString(), whole],
      );
      // Apart at the thematic breaks, one part a construct.
      const parts = (nodes) => {
        const out = [[]];
        for (const n of nodes) n === "hr()" ? out.push([]) : out[out.length - 1].push(n);
        return out;
      };
      const view = parts(seen.view);
      const ref = parts(seen.whole);
      out.blocks = seen.blocks;
      out.markdown = markdownCases.map((c, i) => ({
        name: c.name,
        same: JSON.stringify(view[i]) === JSON.stringify(ref[i]),
        view: view[i] ?? null,
        whole: ref[i] ?? null,
      }));
      out.parts = [view.length, ref.length];
      await shot(page, "markdown-constructs");
    },

    // A command the user declines: asked, the command is on the page once;
    // denied, the folded block and the card say it was declined, and every
    // card is titled in words.
    async declinedCommand(page) {
      await openFolder(page);
      await send(page, "remove the readme");
      await settle(page, ".question .deny");
      out.asked = await page.evaluate(() => ({
        commandsShown: document.body.innerText.split("rm -f README.md").length - 1,
        tool: document.querySelector(".question .q-tool").textContent,
        card: document.querySelector("#run .tool.asking .tool-name").textContent,
      }));
      await shot(page, "declined-asked");
      await page.click(".question .deny");
      await waitFinished(page, 1);
      await idle(page);
      await settle(page, () => !document.querySelector("#run .tool-block .block-label")?.hidden);
      out.folded = await page.$$eval("#run .tool-block .block-label", (ns) => ns.map((n) => n.textContent));
      await shot(page, "declined-folded");
      for (const head of await page.$$("#run .tool-block .block-head")) await head.click();
      await settle(page);
      out.cards = await page.$$eval("#run .tool", (ns) =>
        ns.map((n) => ({ title: n.querySelector(".tool-name").textContent, result: n.querySelector(".tool-result")?.textContent ?? "" })),
      );
      await shot(page, "declined-open");
    },

    // A file read while its language server failed to start: the file's
    // problems are its own, the server's failure is a note beside them.
    async readWithFailedServer(page) {
      const emit = emitter(page);
      const ev = (seq, type, extra) => Object.assign({ type, thread_id: "t_r", event_seq: seq }, extra || {});
      const quoted = (diags) => "```calc.py:1-2/2\ndef add(a, b):\n    return a - b\n```\n\n<diagnostics>\n" + diags + "\n</diagnostics>";
      await emit("agent:event", ev(1, "tool_call_start", { tool_call_id: "fc_r1", tool_call_call_id: "r1", tool_name: "read_file", tool_args: { query: "calc.py" } }));
      await emit("agent:event", ev(2, "tool_result", { tool_call_id: "fc_r1", tool_name: "read_file", tool_result: quoted("error: start pyright-langserver: executable file not found in $PATH") }));
      await emit("agent:event", ev(3, "tool_call_start", { tool_call_id: "fc_r2", tool_call_call_id: "r2", tool_name: "read_file", tool_args: { query: "calc.py" } }));
      await emit("agent:event", ev(4, "tool_result", { tool_call_id: "fc_r2", tool_name: "read_file", tool_result: quoted("version: 3\n1. [error] line 2:12: \"c\" is not defined\n2. [warning] line 1:9: unused b") }));
      await emit("agent:event", ev(5, "tool_call_start", { tool_call_id: "fc_e1", tool_call_call_id: "e1", tool_name: "edit", tool_args: { filePath: "calc.py", oldString: "a - b", newString: "a + b" } }));
      await emit("agent:event", ev(6, "tool_result", { tool_call_id: "fc_e1", tool_name: "edit", tool_result: "Edited calc.py\n\n<diagnostics>\nfile: /w/calc.py\nerror: start pyright-langserver: executable file not found in $PATH\n</diagnostics>" }));
      await emit("agent:event", ev(7, "text_delta", { text_delta: "Read it." }));
      await emit("agent:finished", { thread_id: "t_r" });
      await settle(page, () => document.querySelectorAll("#run .tool-block").length > 0 && document.querySelector("#run .finished"));
      for (const head of await page.$$("#run .tool-block .block-head[aria-expanded=false]")) await head.click();
      await settle(page, () => document.querySelectorAll("#run .tool-read .read-range").length === 2);
      out.reads = await page.$$eval("#run .tool-read", (ns) =>
        ns.map((n) => ({
          title: n.querySelector(".tool-name").textContent,
          problems: [...n.querySelectorAll(".diagnostics li")].map((li) => ({ text: li.textContent, error: li.classList.contains("error") })),
          check: n.querySelector(".lsp-check")?.textContent ?? "",
          checkColor: n.querySelector(".lsp-check") ? getComputedStyle(n.querySelector(".lsp-check")).color : "",
          errorColor: n.querySelector(".diagnostics li.error") ? getComputedStyle(n.querySelector(".diagnostics li.error")).color : "",
        })),
      );
      out.edit = await page.$eval("#run .tool-edit", (n) => ({
        title: n.querySelector(".tool-name").textContent,
        result: n.querySelector(".edit-result")?.textContent ?? "",
        problems: n.querySelectorAll(".diagnostics li").length,
        check: n.querySelector(".lsp-check")?.textContent ?? "",
      }));
      await shot(page, "read-failed-server");
    },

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
            commandsShown: card.dataset.family === "shell" ? document.body.innerText.split("printf 'ran").length - 1 : 0,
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
