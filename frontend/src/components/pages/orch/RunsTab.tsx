// The runs, newest first, with their state and times; the open run's steps
// with what each gave back. While a run is going both are read again every
// second, and the list every few seconds otherwise. A run cannot be
// stopped once started, so there is no Cancel.
import { useEffect } from "preact/hooks";
import { filterRuns, loadRuns, runs, selectRun, stopWatchingRuns, watchRuns, workflows } from "../../../state/orch";
import { durationText } from "../../../state/orchForms";
import type { OrchRunRecord } from "../../../api/pages/orchestration";

export const stamp = (s: string | undefined) => (s ? s.replace("T", " ").replace(/Z$/, " UTC") : "—");

export function RunsTab() {
  const v = runs.value;
  useEffect(() => {
    watchRuns();
    return stopWatchingRuns;
  }, []);
  return (
    <div class="orch-runs">
      <div class="orch-toolbar">
        <label for="runs-workflow">Workflow</label>
        <select id="runs-workflow" value={v.workflowId} onChange={(e) => filterRuns(e.currentTarget.value)}>
          <option value="">all workflows</option>
          {workflows.value.list.map((w) => (
            <option key={w.id} value={w.id}>
              {w.name}
            </option>
          ))}
        </select>
        <button type="button" id="runs-refresh" onClick={() => void loadRuns()}>
          Refresh
        </button>
      </div>
      {v.error && (
        <p class="error" role="alert" id="runs-error">
          {v.error}
        </p>
      )}
      {v.loaded && v.list.length === 0 && <p class="muted" id="runs-empty">No runs yet.</p>}
      {v.list.length > 0 && (
        <table class="orch-table" id="run-list">
          <thead>
            <tr>
              <th scope="col">Workflow</th>
              <th scope="col">State</th>
              <th scope="col">Started by</th>
              <th scope="col">Started</th>
              <th scope="col">Took</th>
              <th scope="col">Tokens</th>
            </tr>
          </thead>
          <tbody>
            {v.list.map((r) => (
              <tr key={r.id} data-run={r.id} aria-selected={v.selected?.id === r.id}>
                <td>
                  <button type="button" class="link" data-open-run={r.id} onClick={() => void selectRun(r.id)}>
                    {r.workflowName || r.workflowId}
                  </button>
                </td>
                <td>
                  <State s={r.status} />
                </td>
                <td>{r.triggerContext?.eventType || "—"}</td>
                <td>{stamp(r.triggeredAt)}</td>
                <td>{r.status === "running" ? "…" : durationText(r.durationMs)}</td>
                <td>{r.totalTokens || "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {v.note && (
        <p class="error" role="alert">
          {v.note}
        </p>
      )}
      {v.selected && <RunDetail r={v.selected} />}
    </div>
  );
}

export function State({ s }: { s: string }) {
  return <span class={"orch-state state-" + s}>{s}</span>;
}

function RunDetail({ r }: { r: OrchRunRecord }) {
  return (
    <section class="orch-run-detail" id="run-detail" data-run={r.id} data-status={r.status} aria-label={"Run of " + r.workflowName} aria-live="polite">
      <h2>
        {r.workflowName || r.workflowId} <State s={r.status} />
      </h2>
      <div class="muted">
        Run {r.id} · started {stamp(r.startedAt)}
        {r.completedAt ? " · ended " + stamp(r.completedAt) + " · took " + durationText(r.durationMs) : ""}
      </div>
      {r.status === "running" && <p class="muted orch-hint">A run goes on to its end once started; it cannot be stopped from here.</p>}
      {r.error && (
        <p class="error" id="run-error">
          {r.error}
        </p>
      )}
      <ol class="orch-run-steps">
        {(r.nodeExecutions ?? []).map((n, i) => (
          <li key={n.nodeId + i} data-node={n.nodeId} data-status={n.status}>
            <div class="orch-step-head">
              <span class="orch-node">{n.nodeId}</span> <State s={n.status} />
              {n.tokensUsed ? <span class="muted"> · {n.tokensUsed} tokens</span> : null}
              {n.completedAt ? <span class="muted"> · {stamp(n.completedAt)}</span> : null}
            </div>
            {n.outputSummary && <pre class="orch-output">{n.outputSummary}</pre>}
            {n.error && <div class="error orch-step-error">{n.error}</div>}
          </li>
        ))}
      </ol>
      {(r.nodeExecutions ?? []).length === 0 && <p class="muted">This workflow has no steps.</p>}
    </section>
  );
}
