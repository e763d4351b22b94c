// The workflows: a list with a way to run each now, and the form of the one
// open: its steps in order with their agents, its triggers (by hand, on a
// cron schedule read back in words with its next runs, or by a webhook
// with its address and a secret shown once) and its run settings.
import { agents, changeWorkflow, closeWorkflow, deleteWorkflow, editWorkflow, newWebhookSecret, newWorkflow, openWorkflow, runWorkflowNow, saveWorkflow, shownSecret, workflowEditor, workflows } from "../../../state/orch";
import { hookPath, isFormStep, nextStepID, type StepForm, type TriggerForm } from "../../../state/orchForms";
import { cronProblem, describeCron, nextRuns } from "../../../state/orchCron";
import { copyText } from "../../../state/account";
import { described, Field, IdentityFields } from "./Field";
import { useState } from "preact/hooks";
import { utcFormat } from "./utcFormat";

export function WorkflowsTab() {
  const w = workflows.value;
  const e = workflowEditor.value;
  return (
    <div class="orch-split">
      <section class="orch-list" aria-label="Workflows">
        <button type="button" id="workflow-new" class="primary" onClick={newWorkflow}>
          New workflow
        </button>
        {w.error && (
          <p class="error" role="alert" id="workflows-error">
            {w.error}
          </p>
        )}
        {w.loaded && w.list.length === 0 && <p class="muted" id="workflows-empty">No workflows yet.</p>}
        <ul class="list" id="workflow-list">
          {w.list.map((x) => (
            <li key={x.id} class="orch-row">
              <button type="button" data-workflow={x.id} aria-current={e?.form.id === x.id && !e.form.isNew} onClick={() => void openWorkflow(x.id)}>
                <span class="orch-name">{x.name}</span>
                <span class="orch-meta">
                  {x.enabled ? "" : "off · "}
                  {(x.triggerTypes ?? []).join(", ") || "no trigger"}
                </span>
              </button>
              <button type="button" class="orch-run" data-run-workflow={x.id} title={"Run " + x.name + " now"} disabled={!x.enabled} onClick={() => void runWorkflowNow(x.id)}>
                Run
              </button>
            </li>
          ))}
        </ul>
      </section>
      {e ? <WorkflowEditor /> : <p class="muted orch-placeholder">Choose a workflow, or make a new one.</p>}
    </div>
  );
}

const stepTypes: { id: StepForm["type"]; label: string }[] = [
  { id: "agent", label: "Agent" },
  { id: "conditional", label: "Condition" },
  { id: "output", label: "Output" },
];

function WorkflowEditor() {
  const e = workflowEditor.value!;
  const f = e.form;
  const p = e.problems;
  const setStep = (i: number, patch: Partial<StepForm>) =>
    changeWorkflow((f) => ({ steps: f.steps.map((s, j) => (j === i ? { ...s, ...patch } : s)) }), [`step-${i}`]);
  const moveStep = (i: number, by: number) =>
    changeWorkflow((f) => {
      const steps = [...f.steps];
      const [s] = steps.splice(i, 1);
      steps.splice(i + by, 0, s!);
      return { steps };
    }, []);
  const setTrigger = (i: number, patch: Partial<TriggerForm>) =>
    changeWorkflow((f) => ({ triggers: f.triggers.map((t, j) => (j === i ? { ...t, ...patch } : t)) }), [`trigger-${i}`]);
  return (
    <form
      class="orch-editor"
      id="workflow-form"
      aria-label={f.isNew ? "New workflow" : "Workflow " + f.name}
      noValidate
      onSubmit={(ev) => {
        ev.preventDefault();
        void saveWorkflow();
      }}
    >
      <h2>{f.isNew ? "New workflow" : f.name || "Workflow"}</h2>
      <div class="orch-grid">
        <IdentityFields prefix="workflow" f={f} p={p} edit={editWorkflow} />
      </div>
      <Field id="workflow-description" label="Description">
        <input id="workflow-description" value={f.description} onInput={(ev) => editWorkflow({ description: ev.currentTarget.value })} />
      </Field>
      <label class="orch-check">
        <input type="checkbox" id="workflow-enabled" checked={f.enabled} onChange={(ev) => editWorkflow({ enabled: ev.currentTarget.checked })} /> Enabled: a
        disabled workflow never runs
      </label>

      <fieldset class="orch-fieldset" id="workflow-steps">
        <legend>Steps, in order</legend>
        <ol class="orch-steps">
          {f.steps.map((s, i) => (
            <li key={s.nodeId} class="orch-step" data-step={s.nodeId}>
              <div class="orch-step-row">
                <select id={`step-type-${i}`} aria-label={`Step ${i + 1}: kind`} value={s.type} onChange={(ev) => setStep(i, { type: ev.currentTarget.value })}>
                  {stepTypes.map((t) => (
                    <option key={t.id} value={t.id}>
                      {t.label}
                    </option>
                  ))}
                  {!isFormStep(s.type) && <option value={s.type}>{s.type}</option>}
                </select>
                {s.type === "agent" && (
                  <select id={`step-agent-${i}`} aria-label={`Step ${i + 1}: agent`} value={s.agentRef} onChange={(ev) => setStep(i, { agentRef: ev.currentTarget.value })}>
                    <option value="">default agent</option>
                    {agents.value.list.map((a) => (
                      <option key={a.id} value={a.id}>
                        {a.name}
                      </option>
                    ))}
                    {s.agentRef && !agents.value.list.some((a) => a.id === s.agentRef) && <option value={s.agentRef}>missing agent {s.agentRef}</option>}
                  </select>
                )}
                {s.type === "output" && <span class="muted orch-grow">Hands the last step's output on.</span>}
                {!isFormStep(s.type) && <span class="muted orch-grow">Kept as it was made.</span>}
                {(s.type === "agent" || s.type === "conditional") && <span class="orch-grow" />}
                <button type="button" class="icon" title="Move up" aria-label={`Move step ${i + 1} up`} disabled={i === 0} onClick={() => moveStep(i, -1)}>
                  ↑
                </button>
                <button type="button" class="icon" title="Move down" aria-label={`Move step ${i + 1} down`} disabled={i === f.steps.length - 1} onClick={() => moveStep(i, 1)}>
                  ↓
                </button>
                <button type="button" class="icon" title="Remove" aria-label={`Remove step ${i + 1}`} onClick={() => changeWorkflow((f) => ({ steps: f.steps.filter((_, j) => j !== i) }), [])}>
                  ✕
                </button>
              </div>
                {s.type === "agent" && (
                  <input
                    id={`workflow-step-${i}`}
                    class="orch-step-text"
                    aria-label={`Step ${i + 1}: task`}
                    placeholder="What the agent should do"
                    value={s.label}
                    onInput={(ev) => setStep(i, { label: ev.currentTarget.value })}
                    {...described(`workflow-step-${i}`, p[`step-${i}`])}
                  />
                )}
                {s.type === "conditional" && (
                  <input
                    id={`workflow-step-${i}`}
                    class="orch-step-text"
                    aria-label={`Step ${i + 1}: condition`}
                    placeholder="contains error, not empty, equals Done…"
                    value={s.condition}
                    onInput={(ev) => setStep(i, { condition: ev.currentTarget.value })}
                    {...described(`workflow-step-${i}`, p[`step-${i}`])}
                  />
                )}
              {s.type === "conditional" && <div class="muted orch-hint">The next step runs only when the condition is met.</div>}
              {p[`step-${i}`] && (
                <div class="field-error" id={`workflow-step-${i}-problem`} role="alert">
                  {p[`step-${i}`]}
                </div>
              )}
            </li>
          ))}
        </ol>
        <button
          type="button"
          id="workflow-add-step"
          onClick={() => changeWorkflow((f) => ({ steps: [...f.steps, { nodeId: nextStepID(f.steps), type: "agent", agentRef: "", label: "", condition: "" }] }), [])}
        >
          Add a step
        </button>
      </fieldset>

      <fieldset class="orch-fieldset" id="workflow-triggers">
        <legend>Triggers</legend>
        {f.triggers.length === 0 && <p class="muted">None: the workflow runs only when started from here.</p>}
        <ul class="orch-triggers">
          {f.triggers.map((t, i) => (
            <li key={i} class="orch-trigger" data-trigger={t.type}>
              <div class="orch-step-row">
                <select
                  id={`trigger-type-${i}`}
                  aria-label={`Trigger ${i + 1}: kind`}
                  value={t.type}
                  onChange={(ev) => {
                    const type = ev.currentTarget.value;
                    setTrigger(i, { type });
                    if (type === "webhook" && !workflowEditor.value?.form.triggers[i]?.secret) newWebhookSecret(i);
                  }}
                >
                  <option value="manual">By hand</option>
                  <option value="cron">On a schedule</option>
                  <option value="webhook">By a webhook</option>
                  {t.original && !["manual", "cron", "webhook"].includes(t.original.type) && <option value={t.original.type}>{t.original.type}</option>}
                </select>
                {t.type === "cron" && (
                  <input
                    id={`workflow-trigger-${i}`}
                    class="orch-grow mono"
                    aria-label={`Trigger ${i + 1}: schedule`}
                    placeholder="minute hour day month weekday, such as 0 9 * * 1-5"
                    value={t.schedule}
                    onInput={(ev) => setTrigger(i, { schedule: ev.currentTarget.value })}
                    {...described(`workflow-trigger-${i}`, p[`trigger-${i}`])}
                  />
                )}
                {t.type === "webhook" && (
                  <input
                    id={`workflow-trigger-${i}`}
                    class="orch-grow mono"
                    aria-label={`Trigger ${i + 1}: webhook path`}
                    placeholder="deploy"
                    value={t.webhookPath}
                    onInput={(ev) => setTrigger(i, { webhookPath: ev.currentTarget.value })}
                    {...described(`workflow-trigger-${i}`, p[`trigger-${i}`])}
                  />
                )}
                {t.type === "manual" && <span class="muted orch-grow">Started with Run.</span>}
                {!["manual", "cron", "webhook"].includes(t.type) && <span class="muted orch-grow">Kept as it was made.</span>}
                <button type="button" class="icon" title="Remove" aria-label={`Remove trigger ${i + 1}`} onClick={() => changeWorkflow((f) => ({ triggers: f.triggers.filter((_, j) => j !== i) }), [])}>
                  ✕
                </button>
              </div>
              {p[`trigger-${i}`] && (
                <div class="field-error" id={`workflow-trigger-${i}-problem`} role="alert">
                  {p[`trigger-${i}`]}
                </div>
              )}
              {t.type === "cron" && <CronReading schedule={t.schedule} />}
              {t.type === "webhook" && <Webhook t={t} i={i} />}
            </li>
          ))}
        </ul>
        <button type="button" id="workflow-add-trigger" onClick={() => changeWorkflow((f) => ({ triggers: [...f.triggers, { type: "cron", schedule: "", webhookPath: "", secret: "" }] }), [])}>
          Add a trigger
        </button>
      </fieldset>

      <fieldset class="orch-fieldset">
        <legend>When a run goes wrong</legend>
        <div class="orch-grid">
          <Field id="workflow-failure" label="On a failed step">
            <select id="workflow-failure" value={f.failurePolicy} onChange={(ev) => editWorkflow({ failurePolicy: ev.currentTarget.value })}>
              <option value="stop">stop the run</option>
              <option value="continue">go on with the next steps</option>
            </select>
          </Field>
          <Field id="workflow-timeoutMinutes" label="Minutes per run" problem={p["timeoutMinutes"]} hint="Blank: 180.">
            <input
              id="workflow-timeoutMinutes"
              inputMode="numeric"
              value={f.timeoutMinutes}
              onInput={(ev) => editWorkflow({ timeoutMinutes: ev.currentTarget.value })}
              {...described("workflow-timeoutMinutes", p["timeoutMinutes"])}
            />
          </Field>
        </div>
      </fieldset>

      {e.error && (
        <p class="error" role="alert" id="workflow-error">
          {e.error}
        </p>
      )}
      <div class="orch-actions">
        <button type="submit" id="workflow-save" class="primary" disabled={e.busy}>
          {f.isNew ? "Create workflow" : "Save"}
        </button>
        {!f.isNew && (
          <button type="button" id="workflow-run" disabled={!e.form.base?.enabled} title={e.form.base?.enabled ? "Start a run now" : "The saved workflow is disabled"} onClick={() => void runWorkflowNow(f.id)}>
            Run now
          </button>
        )}
        <button type="button" id="workflow-close" onClick={closeWorkflow}>
          Close
        </button>
        {!f.isNew &&
          (e.confirmDelete ? (
            <button type="button" id="workflow-delete-confirm" class="danger" onClick={() => void deleteWorkflow()}>
              Delete “{f.name}” for good
            </button>
          ) : (
            <button type="button" id="workflow-delete" onClick={() => void deleteWorkflow()}>
              Delete
            </button>
          ))}
        {e.note && (
          <span class="saved-note" role="status" id="workflow-note">
            {e.note}
          </span>
        )}
      </div>
    </form>
  );
}

const timeFormat = utcFormat({ weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

function CronReading({ schedule }: { schedule: string }) {
  if (schedule.trim() === "" || cronProblem(schedule) !== "") return null;
  const next = nextRuns(schedule, new Date(), 3);
  return (
    <div class="orch-cron" aria-live="polite">
      <div class="orch-cron-words">{describeCron(schedule)}</div>
      <div class="muted orch-cron-next">
        Next: {next.length ? next.map((d) => timeFormat.format(d) + " UTC").join(" · ") : "never in the next years"}
      </div>
    </div>
  );
}

function Webhook({ t, i }: { t: TriggerForm; i: number }) {
  const shown = shownSecret.value;
  const fresh = shown && shown.secret === t.secret ? shown.secret : "";
  const [copied, setCopied] = useState("");
  const path = t.webhookPath.trim() ? hookPath(t.webhookPath) : "/…";
  return (
    <div class="orch-webhook">
      <div>
        <span class="muted">Local API route: </span>
        <code class="orch-hook-url">{"/api/OrchWebhook" + path}</code>
      </div>
      <div>
        <span class="muted">Send the secret in the header </span>
        <code>X-Vorlan-Webhook-Secret</code>
        <span class="muted">; a call without it starts nothing.</span>
      </div>
      {fresh ? (
        <div class="orch-secret" id={`webhook-secret-${i}`}>
          <span>Secret: </span>
          <code class="orch-secret-value">{fresh}</code>
          <button
            type="button"
            id={`webhook-copy-${i}`}
            onClick={() =>
              void copyText(fresh).then((ok) => setCopied(ok ? "Copied." : "Could not copy: select the secret and copy it."))
            }
          >
            Copy
          </button>
          <span class="muted"> Shown only now: save the workflow, and keep the secret where the caller can read it.</span>
          {copied && (
            <span class="saved-note" role="status">
              {" "}
              {copied}
            </span>
          )}
        </div>
      ) : (
        <div class="orch-secret">
          <span class="muted">Secret: </span>
          <span id={`webhook-secret-masked-${i}`}>{t.secret ? "•••••••• (set, hidden)" : "none"}</span>
          <button type="button" id={`webhook-new-secret-${i}`} onClick={() => newWebhookSecret(i)}>
            {t.secret ? "Make a new secret" : "Make a secret"}
          </button>
        </div>
      )}
    </div>
  );
}
