// One item of the conversation, by kind. Given the item, it renders; the
// only calls it makes go through actions (checkpoint diff and undo).
import { memo } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import type { Item as ItemT, MultiPlanAgent } from "../state/conversation";
import { loadCheckpointDiff, undoCheckpoint, retryTurn } from "../state/actions";
import { plainError } from "../state/errorWords";
import { parseUnifiedDiff } from "../tools/diff";
import { blockLine, wasDeclined } from "../tools/blockLine";
import { Markdown } from "./Markdown";
import { DiffList } from "./DiffView";
import { ToolCard, SubagentView } from "./cards/ToolCard";
import { ErrorText } from "./ErrorText";
import { app } from "../state/store";
import { openLaunchChooser, setLaunchForm } from "../state/launch";

type Of<K extends ItemT["kind"]> = Extract<ItemT, { kind: K }>;

function Reasoning({ it }: { it: Of<"reasoning"> }) {
  const body = it.text || it.updates.join("\n");
  return (
    <details class="reasoning">
      <summary>{it.headline || "Reasoning"}</summary>
      <pre>{body}</pre>
    </details>
  );
}

function ToolBlock({ it }: { it: Of<"tools"> }) {
  // A finished block folds to one line that says what was done: the
  // summary when one came, else built from its calls. Until every call has
  // its result (one may wait for the user's answer) it stays open. The calls
  // stay in the page.
  const [open, setOpen] = useState<boolean | null>(null);
  const finished = it.closed && it.calls.length > 0 && it.calls.every((c) => c.result !== null);
  const folded = open === null ? finished : !open;
  // A summary is written by a model from the calls and may tell a declined
  // call as done; the line built from the calls says what was declined.
  const declined = it.calls.some(wasDeclined);
  const line = (declined ? "" : it.summary) || (finished ? blockLine(it.calls) : "");
  const count = it.calls.length === 1 ? "1 tool call" : it.calls.length + " tool calls";
  return (
    <div class={"tool-block" + (folded ? " folded-block" : "")} data-block={it.blockID}>
      <button type="button" class="block-head" aria-expanded={!folded} onClick={() => setOpen(folded)}>
        <span class="block-label" hidden={!line} title={line}>
          {line}
        </span>
        <span class="block-count">{count}</span>
      </button>
      <div class="block-calls" hidden={folded}>
        {it.calls.map((c) => (
          <ToolCard call={c} key={c.id || c.callID} />
        ))}
      </div>
    </div>
  );
}

function Checkpoint({ it }: { it: Of<"checkpoint"> }) {
  // Asked for each item that lacks the diff: a thread opened again gives
  // items of the same keys, so this card can stay mounted while its item
  // starts over without the diff, even between two renders (an earlier
  // answer filled the old item, the new timeline replaced it).
  const lacking = !it.diff && !it.diffError;
  useEffect(() => {
    if (lacking) void loadCheckpointDiff(it.id);
  }, [it.id, lacking ? it : null]);
  const files = it.diff ? parseUnifiedDiff(it.diff.patch) : [];
  return (
    <div class="checkpoint" data-checkpoint={it.id}>
      <div class="cp-head">
        <CheckpointTitle it={it} />{" "}
        <button type="button" class={it.undone ? "redo" : "undo"} disabled={it.undo === "busy"} onClick={() => void undoCheckpoint(it.id)}>
          {it.undone ? "Redo" : "Undo"}
        </button>{" "}
        <span class={"cp-state" + (it.undo === "failed" ? " error" : "")} role="status">
          {it.undoMessage}
        </span>
      </div>
      <CheckpointNotes it={it} />
      {it.diffError ? <div class="diff error">{it.diffError}</div> : files.length > 0 ? <DiffList files={files} /> : <div class="diff" />}
      <div class="cp-id" title="The checkpoint's id">{"Checkpoint " + it.id}</div>
    </div>
  );
}

// What the card must say beside the diff: a checkpoint kept off the
// branch and why, ignored files it kept outside git, and what undo cannot
// bring back.
function CheckpointNotes({ it }: { it: Of<"checkpoint"> }) {
  if (!it.keptAside && !it.ignored.length && !it.notKept.length) return null;
  return (
    <ul class="cp-notes">
      {it.keptAside && <li class="cp-aside">{"Kept aside, not committed on your branch: " + it.keptAside + "."}</li>}
      {it.ignored.length > 0 && (
        <li class="cp-ignored">{"Ignored " + (it.ignored.length > 1 ? "files" : "file") + " changed, kept outside git: " + it.ignored.join(", ")}</li>
      )}
      {it.notKept.length > 0 && (
        <li class="cp-not-kept">{"Could not be kept, Undo leaves " + (it.notKept.length > 1 ? "them" : "it") + " as the run left " + (it.notKept.length > 1 ? "them" : "it") + ": " + it.notKept.join(", ")}</li>
      )}
    </ul>
  );
}

// A checkpoint's title names what it changed: up to three files by name,
// more by their number.
export function changedFiles(files: string[]): string {
  return files.length > 3 ? `${files.length} files` : files.join(", ");
}

// The title a checkpoint goes by wherever it is listed (its card, the side
// panel): what it changed and the lines; its id is shown below it.
export function CheckpointTitle({ it }: { it: Of<"checkpoint"> }) {
  return (
    <>
      <span class="cp-title">
        {it.files.length ? "Changed " : "Checkpoint"}
        <span class="cp-files">{changedFiles(it.files)}</span>
      </span>
      {" · "}
      <span class="cp-lines">{"+" + it.added + " −" + it.removed}</span>
    </>
  );
}

function Todo({ it }: { it: Of<"todo"> }) {
  return (
    <div class="todo-card">
      <div class="card-title">Todo list</div>
      <ul>
        {it.items.map((t) => (
          <li key={t.ID} class={"todo " + (t.State || "pending")}>
            <span class="todo-mark" aria-hidden="true">
              {t.State === "completed" ? "✓" : t.State === "in_progress" ? "▸" : "○"}
            </span>{" "}
            {t.State === "in_progress" && t.ActiveForm ? t.ActiveForm : t.Content || ""}
          </li>
        ))}
      </ul>
    </div>
  );
}

function Plan({ it }: { it: Of<"plan"> }) {
  return (
    <div class="plan-card">
      <div class="card-title">
        {it.title}
        {it.file && <span class="path"> · {it.file}</span>}
      </div>
      {it.content && <Markdown text={it.content} />}
    </div>
  );
}

function PlanAgent({ a }: { a: MultiPlanAgent }) {
  return (
    <div class={"plan-option" + (a.done ? (a.success ? " ok" : " bad") : " live")}>
      <div class="card-title">
        {a.label || a.model || a.id} <span class="status">{a.done ? (a.success ? "plan ready" : "failed") : "planning…"}</span>
      </div>
      {a.error && <div class="error">{a.error}</div>}
      {a.content && <Markdown text={a.content} />}
    </div>
  );
}

function MultiPlan({ it }: { it: Of<"multiplan"> }) {
  return (
    <div class="multiplan-card">
      <div class="card-title">
        Plans from {it.models.length || it.agents.length} models {it.phase === "integrating" ? "· combining" : it.phase === "done" ? "· done" : ""}
      </div>
      <div class="plan-options">
        {it.agents.map((a) => (
          <PlanAgent a={a} key={a.id} />
        ))}
      </div>
    </div>
  );
}

function Compaction({ it }: { it: Of<"compaction"> }) {
  return (
    <div class="line compaction" role="status">
      {it.done
        ? `Conversation compacted: ${it.before} → ${it.after} items` + (it.beforeTokens ? ` (${it.beforeTokens} → ${it.afterTokens} tokens).` : ".")
        : it.progress || "Compacting the conversation…"}
    </div>
  );
}

function Finished({ it }: { it: Of<"finished"> }) {
  // The user's own stop: the engine's "context canceled" says nothing more.
  if (it.outcome === "cancelled") {
    const why = it.error && !/context cancel+ed/i.test(it.error) ? " (" + it.error + ")" : "";
    return <div class="finished cancelled">{"Run cancelled." + why}</div>;
  }
  // Said once: in plain words, the engine's text under Details. Only the
  // thread's latest turn can be tried again; Retry and Regenerate replace it.
  if (it.outcome === "failed")
    return (
      <div class="run-end finished-error">
        {!it.said && <ErrorText text={plainError(it.error)} detail={it.error} />}
        {it.last && it.prompt && (
          <button type="button" class="retry" onClick={() => void retryTurn(it.prompt, it.files)}>
            Retry
          </button>
        )}
      </div>
    );
  return (
    <div class="run-end finished">
      <span>Run finished.</span>
      {it.last && it.prompt && (
        <button type="button" class="regenerate" onClick={() => void retryTurn(it.prompt, it.files)}>
          Regenerate
        </button>
      )}
    </div>
  );
}

// Other threads run in this thread's folder: both change the same files
// (each checkpoint keeps its own thread's changes), and a thread of its own
// in a worktree is offered through the launch chooser.
function SharedFolder({ it }: { it: Of<"shared_folder"> }) {
  const names = it.threads.map((id) => {
    const title = app.value.threads.find((t) => t.session_id === id)?.title?.trim();
    return title ? "“" + title + "”" : "another thread";
  });
  const who = names.length === 1 ? names[0]! : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
  const verb = names.length === 1 ? "is" : "are";
  return (
    <aside class="notice shared-folder" aria-label="Another thread runs in this folder">
      <p>
        {who.charAt(0).toUpperCase() + who.slice(1)} {verb} running in this folder too. Each thread's checkpoint keeps its
        own changes, but they edit the same files; a thread in a worktree works on a copy of its own.
      </p>
      <div class="notice-actions">
        <button
          type="button"
          class="shared-folder-worktree"
          onClick={() => {
            void openLaunchChooser();
            setLaunchForm({ location: "worktree" });
          }}
        >
          New thread in a worktree…
        </button>
      </div>
    </aside>
  );
}

export const Item = memo(function Item({ it }: { it: ItemT }) {
  switch (it.kind) {
    case "user":
      return (
        <div class="turn-user">
          {it.text}
          {it.files.length > 0 && (
            <ul class="chips turn-files" aria-label="Attached files">
              {it.files.map((f) => (
                <li key={f} class="chip file-chip" title={f}>
                  {f.replace(/\/+$/, "").split("/").pop() || f}
                </li>
              ))}
            </ul>
          )}
        </div>
      );
    case "assistant":
      return (
        <div class="assistant">
          <Markdown text={it.text} />
        </div>
      );
    case "reasoning":
      return <Reasoning it={it} />;
    case "tools":
      return <ToolBlock it={it} />;
    case "checkpoint":
      return <Checkpoint it={it} />;
    case "notice":
      return <div class="line">{it.text}</div>;
    case "shared_folder":
      return <SharedFolder it={it} />;
    case "tip":
      return (
        <aside class="tip" aria-label="Tip">
          {it.text}
        </aside>
      );
    case "error":
      return <ErrorText text={it.text} detail={it.detail} />;
    case "todo":
      return <Todo it={it} />;
    case "plan":
      return <Plan it={it} />;
    case "multiplan":
      return <MultiPlan it={it} />;
    case "subagent":
      return <SubagentView s={it.agent} />;
    case "compaction":
      return <Compaction it={it} />;
    case "finished":
      return <Finished it={it} />;
  }
});
