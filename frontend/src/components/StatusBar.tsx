// The status bar: the status line ("Running…" while the thread's run goes),
// the thread's model, mode and reasoning effort, the context window's use,
// the run state and the way to the changes in the thread's folder; the
// controls only while they can act (a thread to compact, a folder whose
// changes to show).
import type { AppModel } from "../state/store";
import type { Usage } from "../state/conversation";
import { openTaskDiff } from "../state/taskdiff";
import { compaction, forceCompaction } from "../state/terminal";
import { effortLabel } from "../state/settings";

export function contextUse(u: Usage): string {
  if (!u.used) return "";
  const used = u.used.toLocaleString("en");
  if (!u.contextWindow) return used + " tokens";
  const share = (u.used / u.contextWindow) * 100;
  const pct = share > 0 && share < 1 ? "<1" : String(Math.min(100, Math.round(share)));
  return `${used} / ${u.contextWindow.toLocaleString("en")} tokens (${pct}%)`;
}

export function StatusBar({ m, usage, running }: { m: AppModel; usage: Usage; running: boolean }) {
  const model = m.models.find((o) => (o.value || o.id) === m.settings.model);
  const window = usage.contextWindow || model?.context_window || 0;
  const use = contextUse({ ...usage, contextWindow: window });
  return (
    <footer id="status-bar">
      <span id="status" role="status" title={running ? "Running…" : m.status}>
        {running ? "Running…" : m.status}
      </span>
      <span class="facts">
        <span class="fact" title="Model">{model?.label || m.settings.model || "no model"}</span>
        <span class="fact" title="Mode">{m.settings.mode || "manual"}</span>
        <span class="fact" title="Reasoning effort">{effortLabel(m.settings.reasoning_effort)}</span>
        {use && <span class="fact" title="Context window: tokens the conversation takes of the model's window">{use}</span>}
        <span class={"fact run-state" + (running ? " on" : "")} aria-live="polite">
          {running ? "Running" : "Idle"}
        </span>
      </span>
      {m.activeThread && <CompactButton />}
      {(m.activeThread || m.activeWorkspace) && (
        <button type="button" id="open-task-diff" class="status-button" aria-label="Changes in the thread's folder" onClick={() => void openTaskDiff()}>
          Changes
        </button>
      )}
    </footer>
  );
}

// Compacts the active thread's conversation now, and says what came of it;
// shown only while a thread is open, the only time it can act.
function CompactButton() {
  const c = compaction.value;
  return (
    <>
      {(c.text || c.error) && (
        <span id="compaction-result" class={c.error ? "compaction-error" : ""} role="status" title={c.error || c.text}>
          {c.error || c.text}
        </span>
      )}
      <button type="button" id="force-compaction" class="status-button" disabled={c.busy} onClick={() => void forceCompaction()}>
        {c.busy ? "Compacting…" : "Force compaction"}
      </button>
    </>
  );
}
