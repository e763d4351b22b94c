// The dashboard: the application's figures, and the runs of the last 24
// hours by the hour as a small bar chart drawn in SVG.
import { dashboard, loadDashboard } from "../../../state/orch";
import { hourlyBuckets, type HourBucket } from "../../../state/orchForms";
import { State, stamp } from "./RunsTab";
import { utcFormat } from "./utcFormat";

export function DashboardTab() {
  const v = dashboard.value;
  const s = v.stats;
  return (
    <div class="orch-dashboard">
      <div class="orch-toolbar">
        <button type="button" id="dashboard-refresh" onClick={() => void loadDashboard()}>
          Refresh
        </button>
      </div>
      {v.error && (
        <p class="error" role="alert" id="dashboard-error">
          {v.error}
        </p>
      )}
      {s && (
        <>
          <dl class="orch-figures" id="dashboard-figures">
            <Figure id="active-agents" label="Active agents" value={String(s.activeAgents)} />
            <Figure id="active-workflows" label="Active workflows" value={String(s.activeWorkflows)} />
            <Figure id="running-runs" label="Running now" value={String(s.runningRuns)} />
            <Figure id="runs-24h" label="Runs, last 24 h" value={String(s.totalRuns24h)} />
            <Figure id="success-24h" label="Succeeded, last 24 h" value={s.totalRuns24h ? `${Math.round(s.successRate24h)} %` : "—"} />
            <Figure id="cost-24h" label="Cost, last 24 h" value={`$${s.totalCost24h.toFixed(2)}`} />
          </dl>
          <section class="page-section">
            <h2>Runs by the hour</h2>
            <RunChart buckets={hourlyBuckets(v.runs, v.at)} />
          </section>
          <section class="page-section">
            <h2>Busiest agents</h2>
            {(s.topAgents ?? []).length === 0 ? (
              <p class="muted" id="top-agents-empty">No agent has run yet.</p>
            ) : (
              <table class="orch-table" id="top-agents">
                <thead>
                  <tr>
                    <th scope="col">Agent</th>
                    <th scope="col">Steps run</th>
                    <th scope="col">Threads</th>
                    <th scope="col">Succeeded</th>
                  </tr>
                </thead>
                <tbody>
                  {s.topAgents!.map((a) => (
                    <tr key={a.id} data-agent={a.id}>
                      <td>{a.name}</td>
                      <td>{a.runCount}</td>
                      <td>{a.sessionCount}</td>
                      <td>{a.runCount ? `${Math.round(a.successRate)} %` : "—"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
          <section class="page-section">
            <h2>Recent runs</h2>
            {(s.recentRuns ?? []).length === 0 ? (
              <p class="muted">No runs yet.</p>
            ) : (
              <ul class="orch-recent" id="recent-runs">
                {s.recentRuns!.map((r) => (
                  <li key={r.id} data-run={r.id}>
                    <span>{r.workflowName || r.workflowId}</span> <State s={r.status} /> <span class="muted">{stamp(r.triggeredAt)}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </div>
  );
}

function Figure({ id, label, value }: { id: string; label: string; value: string }) {
  return (
    <div class="orch-figure" id={"figure-" + id}>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

const W = 480;
const H = 120;
const hour = utcFormat({ hour: "2-digit", minute: "2-digit" });

function RunChart({ buckets }: { buckets: HourBucket[] }) {
  const top = Math.max(1, ...buckets.map((b) => b.completed + b.failed + b.other));
  const bw = W / buckets.length;
  const y = (n: number) => ((H - 16) * n) / top;
  const total = buckets.reduce((n, b) => n + b.completed + b.failed + b.other, 0);
  return (
    <figure class="orch-chart">
      <svg id="runs-chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={`${total} runs in the last 24 hours`} data-total={total}>
        <line x1="0" y1={H - 14} x2={W} y2={H - 14} class="axis" />
        {buckets.map((b, i) => {
          let base = H - 14;
          const parts: [string, number][] = [
            ["completed", b.completed],
            ["failed", b.failed],
            ["other", b.other],
          ];
          return (
            <g key={b.start} data-hour={i}>
              <title>{`${hour.format(new Date(b.start))} UTC: ${b.completed} completed, ${b.failed} failed, ${b.other} going`}</title>
              {parts.map(([k, n]) => {
                if (!n) return null;
                const h = y(n);
                base -= h;
                return <rect key={k} class={"bar-" + k} x={i * bw + 2} y={base} width={bw - 4} height={h} />;
              })}
            </g>
          );
        })}
        <text x="0" y={H - 2} class="tick">
          24 h ago
        </text>
        <text x={W / 2} y={H - 2} class="tick" text-anchor="middle">
          12 h ago
        </text>
        <text x={W} y={H - 2} class="tick" text-anchor="end">
          now
        </text>
      </svg>
      <figcaption class="muted">
        <span class="key key-completed" /> completed <span class="key key-failed" /> failed <span class="key key-other" /> going · most in an hour: {top}
      </figcaption>
    </figure>
  );
}
