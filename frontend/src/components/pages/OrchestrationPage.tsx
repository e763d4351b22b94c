// The orchestration page: saved agents, workflows and their triggers, the
// runs with their steps, the audit log and the dashboard, one tab each.
// Arrow keys move between the tabs; Tab goes into the one shown.
import { useEffect } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { loadTab, orchTab, orchTabs, setTab } from "../../state/orch";
import { focusWhenDrawn } from "../../state/store";
import { AgentsTab } from "./orch/AgentsTab";
import { WorkflowsTab } from "./orch/WorkflowsTab";
import { RunsTab } from "./orch/RunsTab";
import { AuditTab } from "./orch/AuditTab";
import { DashboardTab } from "./orch/DashboardTab";
import "./orch.css";

export function OrchestrationPage() {
  const tab = orchTab.value;
  useEffect(() => {
    void loadTab(orchTab.value);
  }, []);
  const move = (e: KeyboardEvent, i: number) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    const to = e.key === "Home" ? 0 : e.key === "End" ? orchTabs.length - 1 : step ? (i + step + orchTabs.length) % orchTabs.length : -1;
    if (to < 0) return;
    e.preventDefault();
    setTab(orchTabs[to]!.id);
    focusWhenDrawn(() => document.getElementById("orch-tab-" + orchTabs[to]!.id));
  };
  return (
    <PageFrame id="page-orchestration" title={pageTitles.orchestration}>
      <div class="orch-tabs" role="tablist" aria-label="Orchestration">
        {orchTabs.map((t, i) => (
          <button
            type="button"
            role="tab"
            key={t.id}
            id={"orch-tab-" + t.id}
            aria-selected={tab === t.id}
            aria-controls="orch-panel"
            tabIndex={tab === t.id ? 0 : -1}
            onClick={() => setTab(t.id)}
            onKeyDown={(e) => move(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div id="orch-panel" role="tabpanel" aria-labelledby={"orch-tab-" + tab} data-tab={tab}>
        {tab === "agents" && <AgentsTab />}
        {tab === "workflows" && <WorkflowsTab />}
        {tab === "runs" && <RunsTab />}
        {tab === "audit" && <AuditTab />}
        {tab === "dashboard" && <DashboardTab />}
      </div>
    </PageFrame>
  );
}
