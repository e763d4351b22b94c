// A reopened thread reads as it did live: one thread with a run of tools
// and an approved edit, a declined command, an undo and a redo of the
// edit's checkpoint, a failed run tried again, and a run in plan mode
// stopped by the user; a plan accepted and carried out; a message queued
// into a running run; an undo that merged a later change, then a run that
// failed at the same point; the
// conversation as drawn live, item by item, against the same thread read
// back after the page starts again.
// The saved thread chromium_conversation_test.cc seeds for the plan's case.
export const plannedThread = "desktop_planreopen01";

import { appendFileSync } from "node:fs";

export default function reopenScenarios(h) {
  const { out, settle, shot, openFolder, typePrompt, waitFinished } = h;
  // Each item of the conversation as a person reads it: its kind (the
  // element's classes) and its words, blanks folded.
  const items = (page) =>
    page.$$eval("#run .column > *", (ns) =>
      ns.map((n) => ({
        kind: [...n.classList].filter((c) => !/^(open|closed|active|focused|new)$/.test(c)).sort().join(" "),
        text: n.textContent.replace(/\s+/g, " ").trim(),
      })),
    );
  const send = async (page, text) => {
    await typePrompt(page, text);
    await page.keyboard.press("Enter");
  };
  const idle = (page) => settle(page, () => document.getElementById("stop").disabled);
  // Every card's diff drawn, so both readings hold the same text.
  const diffsDrawn = (page) =>
    settle(page, () => [...document.querySelectorAll("#run .checkpoint")].every((c) => c.querySelector("pre.diff .add, .diff.error")));
  // The conversation as drawn live, then as read back after the page
  // starts again.
  const readLive = async (page, name) => {
    await diffsDrawn(page);
    out.live = await items(page);
    await shot(page, name);
  };
  const readBack = async (page, name) => {
    await page.reload();
    await settle(page, "body[data-ready=true]");
    await settle(page, (n) => document.querySelectorAll("#run .column > *").length >= n, Math.min(out.live.length, 3));
    await diffsDrawn(page);
    out.reopened = await items(page);
    await shot(page, name);
  };

  return {
    async reopenAsLive(page) {
      await openFolder(page);
      // Tools and an approved edit.
      await send(page, "change alpha to beta in notes.txt");
      await settle(page, ".question .approve");
      await page.click(".question .approve");
      await waitFinished(page, 1);
      await idle(page);
      // A declined command.
      await send(page, "remove the readme");
      await settle(page, ".question .deny");
      await page.click(".question .deny");
      await waitFinished(page, 2);
      await idle(page);
      // Undo and redo of the edit's checkpoint.
      await settle(page, "#run .checkpoint button.undo");
      await page.click("#run .checkpoint button.undo");
      await settle(page, () => [...document.querySelectorAll("#run .line")].some((n) => n.textContent.endsWith(" undone.")));
      await settle(page, "#run .checkpoint button.redo");
      await page.click("#run .checkpoint button.redo");
      await settle(page, () => [...document.querySelectorAll("#run .line")].some((n) => n.textContent.endsWith(" applied again.")));
      // A run the gateway refuses, then Retry.
      await send(page, "summarise the notes");
      await waitFinished(page, 3);
      await settle(page, "#run button.retry");
      await page.click("#run button.retry");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("The notes say beta.")));
      await idle(page);
      // A run in plan mode.
      await page.selectOption("#run-mode", "plan");
      await settle(page);
      await send(page, "plan the next step");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("First read, then change.")));
      // The model is asked for the plan itself and does not answer: Stop.
      await settle(page, () => !document.getElementById("stop").disabled);
      await page.click("#stop");
      await settle(page, "#run .finished.cancelled");
      await idle(page);
      // A second prompt in plan mode, stopped the same way.
      await send(page, "plan it once more");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("Read it again first.")));
      await settle(page, () => !document.getElementById("stop").disabled);
      await page.click("#stop");
      await settle(page, () => document.querySelectorAll("#run .finished.cancelled").length === 2);
      await idle(page);
      await readLive(page, "reopen-live");

      // The page starts again and reads the thread back.
      await readBack(page, "reopen-reopened");
    },

    // A saved thread (plannedThread) asked in plan mode: the plan is
    // written, accepted (plan mode goes off) and carried out; then the
    // thread is read back.
    async reopenAcceptedPlan(page) {
      await openFolder(page);
      const row = `#threads button[data-thread="${plannedThread}"]`;
      await settle(page, row);
      await page.click(row);
      await settle(page, (sel) => document.querySelector(sel)?.getAttribute("aria-current") === "true", row);
      await settle(page, () => document.querySelectorAll("#run .turn-user").length > 0);
      await page.selectOption("#run-mode", "plan");
      await settle(page);
      await send(page, "plan the notes");
      await settle(page, ".question .approve");
      await page.click(".question .approve");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("Done as planned.")));
      await idle(page);
      await readLive(page, "reopen-plan-live");

      await readBack(page, "reopen-plan-reopened");
    },

    // A message queued while the run waits for an answer joins that run;
    // then the thread is read back.
    async reopenQueued(page) {
      await openFolder(page);
      await send(page, "change alpha to beta in notes.txt");
      await settle(page, ".question .approve");
      await send(page, "and count their lines");
      await settle(page, "#queued li");
      await page.click(".question .approve");
      await settle(page, () => [...document.querySelectorAll("#run .assistant")].some((n) => n.textContent.includes("One line.")));
      await idle(page);
      await settle(page, "#run .checkpoint");
      await readLive(page, "reopen-queued-live");

      await readBack(page, "reopen-queued-reopened");
    },

    // An edit's checkpoint undone after the file changed again (the undo
    // merges), then a prompt the model service refuses; then the thread is
    // read back.
    async reopenUndoThenFailure(page) {
      await openFolder(page);
      await send(page, "change alpha to beta in notes.txt");
      await settle(page, ".question .approve");
      await page.click(".question .approve");
      await waitFinished(page, 1);
      await idle(page);
      await settle(page, "#run .checkpoint button.undo");
      const dir = await page.evaluate(() => fetch("/api/State", { method: "POST", body: "{}" }).then((r) => r.json()).then((s) => s.active_workspace_dir));
      appendFileSync(`${dir}/notes.txt`, "gamma\n");
      await page.click("#run .checkpoint button.undo");
      await settle(page, () => [...document.querySelectorAll("#run .line")].some((n) => n.textContent.endsWith(" undone.")));
      await settle(page, () => document.querySelector("#run .checkpoint")?.textContent.includes("merged"));
      await send(page, "summarise the notes");
      await waitFinished(page, 2);
      await idle(page);
      await readLive(page, "reopen-undo-failure-live");

      await readBack(page, "reopen-undo-failure-reopened");
    },
  };
}
