// The audit log as a table, newest first, filtered by the event name
// (what the filter holds anywhere in the name: "run." for the runs).
import { agents, audit, loadAudit, workflows } from "../../../state/orch";
import { stamp } from "./RunsTab";

const kinds = ["", "agent.", "workflow.", "run.", "run.completed", "run.failed"];

export function AuditTab() {
  const v = audit.value;
  return (
    <div class="orch-audit">
      <div class="orch-toolbar">
        <label for="audit-filter">Event</label>
        <input id="audit-filter" list="audit-kinds" placeholder="all events" value={v.filter} onInput={(e) => void loadAudit(e.currentTarget.value)} />
        <datalist id="audit-kinds">
          {kinds.filter((k) => k).map((k) => (
            <option key={k} value={k} />
          ))}
        </datalist>
        <button type="button" id="audit-refresh" onClick={() => void loadAudit()}>
          Refresh
        </button>
      </div>
      {v.error && (
        <p class="error" role="alert" id="audit-error">
          {v.error}
        </p>
      )}
      {v.loaded && v.list.length === 0 && (
        <p class="muted" id="audit-empty" data-filter={v.answered}>
          {v.answered.trim() ? `No event matches “${v.answered.trim()}”.` : "Nothing has happened yet."}
        </p>
      )}
      {v.list.length > 0 && (
        <table class="orch-table" id="audit-table" data-filter={v.answered}>
          <thead>
            <tr>
              <th scope="col">When</th>
              <th scope="col">Event</th>
              <th scope="col">By</th>
              <th scope="col">Agent</th>
              <th scope="col">Workflow</th>
              <th scope="col">Run</th>
              <th scope="col">Details</th>
            </tr>
          </thead>
          <tbody>
            {v.list.map((a, i) => (
              <tr key={i} data-event={a.event}>
                <td class="nowrap">{stamp(a.timestamp)}</td>
                <td class="mono nowrap">{a.event}</td>
                <td>{a.actor}</td>
                <td title={a.agentId}>{nameOf(agents.value.list, a.agentId)}</td>
                <td title={a.workflowId}>{nameOf(workflows.value.list, a.workflowId)}</td>
                <td class="mono">{a.runId ?? ""}</td>
                <td class="orch-details">{details(a.details)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// A record's name where it is still listed, else its id (a deleted one).
function nameOf(list: { id: string; name: string }[], id: string | undefined): string {
  if (!id) return "";
  return list.find((x) => x.id === id)?.name ?? id;
}

function details(d: Record<string, unknown> | undefined): string {
  if (!d) return "";
  return Object.entries(d)
    .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`)
    .join(" · ");
}
