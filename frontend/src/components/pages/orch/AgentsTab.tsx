// The saved agents: a list, and the form of the one open (model, system
// prompt, reasoning effort, the tools it may and may not use, read-only,
// limits). A new agent's id may be typed; blank makes one.
import { agentEditor, agents, closeAgent, deleteAgent, editAgent, newAgent, openAgent, saveAgent } from "../../../state/orch";
import { efforts } from "../../../state/orchForms";
import { app } from "../../../state/store";
import { described, Field, IdentityFields } from "./Field";

export function AgentsTab() {
  const a = agents.value;
  const e = agentEditor.value;
  return (
    <div class="orch-split">
      <section class="orch-list" aria-label="Agents">
        <button type="button" id="agent-new" class="primary" onClick={newAgent}>
          New agent
        </button>
        {a.error && (
          <p class="error" role="alert" id="agents-error">
            {a.error}
          </p>
        )}
        {a.loaded && a.list.length === 0 && <p class="muted" id="agents-empty">No agents yet.</p>}
        <ul class="list" id="agent-list">
          {a.list.map((x) => (
            <li key={x.id}>
              <button type="button" data-agent={x.id} aria-current={e?.form.id === x.id && !e.form.isNew} onClick={() => void openAgent(x.id)}>
                <span class="orch-dot" style={{ background: /^#[0-9a-fA-F]{3,8}$/.test(x.color) ? x.color : "var(--accent)" }} />
                <span class="orch-name">{x.name}</span>
                <span class={"orch-status status-" + x.status}>{x.status}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
      {e ? <AgentEditor /> : <p class="muted orch-placeholder">Choose an agent, or make a new one.</p>}
    </div>
  );
}

function AgentEditor() {
  const e = agentEditor.value!;
  const f = e.form;
  const p = e.problems;
  return (
    <form
      class="orch-editor"
      id="agent-form"
      aria-label={f.isNew ? "New agent" : "Agent " + f.name}
      noValidate
      onSubmit={(ev) => {
        ev.preventDefault();
        void saveAgent();
      }}
    >
      <h2>{f.isNew ? "New agent" : f.name || "Agent"}</h2>
      <div class="orch-grid">
        <IdentityFields prefix="agent" f={f} p={p} edit={editAgent} />
        <Field id="agent-model" label="Model" hint="Blank: the model chosen in the window; the list offers the window's models.">
          <input id="agent-model" list="agent-models" value={f.model} onInput={(ev) => editAgent({ model: ev.currentTarget.value })} />
          <datalist id="agent-models">
            {app.value.models
              .filter((m) => !m.disabled)
              .map((m) => (
                <option key={m.value || m.id} value={m.value || m.id}>
                  {m.label}
                </option>
              ))}
          </datalist>
        </Field>
        <Field id="agent-effort" label="Reasoning effort">
          <select id="agent-effort" value={f.reasoningEffort} onChange={(ev) => editAgent({ reasoningEffort: ev.currentTarget.value })}>
            {efforts.map((x) => (
              <option key={x} value={x}>
                {x || "default (medium)"}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <Field id="agent-description" label="Description">
        <input id="agent-description" value={f.description} onInput={(ev) => editAgent({ description: ev.currentTarget.value })} />
      </Field>
      <Field id="agent-prompt" label="System prompt" hint="Blank: the usual system prompt.">
        <textarea id="agent-prompt" rows={4} value={f.systemPrompt} onInput={(ev) => editAgent({ systemPrompt: ev.currentTarget.value })} />
      </Field>
      <fieldset class="orch-fieldset">
        <legend>Tools</legend>
        <div class="orch-grid">
          <Field id="agent-tool-mode" label="Tool policy">
            <select id="agent-tool-mode" value={f.toolMode} onChange={(ev) => editAgent({ toolMode: ev.currentTarget.value })}>
              <option value="">every tool</option>
              <option value="allowlist">only the allowed tools</option>
              <option value="denylist">all but the denied tools</option>
            </select>
          </Field>
          <Field id="agent-allowed" label="Allowed tools" problem={p["allowed"]} hint="Names, separated by commas.">
            <input
              id="agent-allowed"
              value={f.allowed}
              disabled={f.toolMode !== "allowlist"}
              onInput={(ev) => editAgent({ allowed: ev.currentTarget.value })}
              {...described("agent-allowed", p["allowed"])}
            />
          </Field>
          <Field id="agent-denied" label="Denied tools" hint="Names, separated by commas.">
            <input id="agent-denied" value={f.denied} disabled={f.toolMode !== "denylist"} onInput={(ev) => editAgent({ denied: ev.currentTarget.value })} />
          </Field>
        </div>
        <label class="orch-check">
          <input type="checkbox" id="agent-read-only" checked={f.readOnly} onChange={(ev) => editAgent({ readOnly: ev.currentTarget.checked })} /> Read-only: no
          file changes and no shell
        </label>
      </fieldset>
      <fieldset class="orch-fieldset">
        <legend>Limits</legend>
        <div class="orch-grid">
          <Field id="agent-maxTurns" label="Turns" problem={p["maxTurns"]}>
            <input id="agent-maxTurns" inputMode="numeric" value={f.maxTurns} onInput={(ev) => editAgent({ maxTurns: ev.currentTarget.value })} {...described("agent-maxTurns", p["maxTurns"])} />
          </Field>
          <Field id="agent-maxContextTokens" label="Context tokens" problem={p["maxContextTokens"]}>
            <input
              id="agent-maxContextTokens"
              inputMode="numeric"
              value={f.maxContextTokens}
              onInput={(ev) => editAgent({ maxContextTokens: ev.currentTarget.value })}
              {...described("agent-maxContextTokens", p["maxContextTokens"])}
            />
          </Field>
          <Field id="agent-maxDurationMinutes" label="Minutes per step" problem={p["maxDurationMinutes"]} hint="Blank: 180.">
            <input
              id="agent-maxDurationMinutes"
              inputMode="numeric"
              value={f.maxDurationMinutes}
              onInput={(ev) => editAgent({ maxDurationMinutes: ev.currentTarget.value })}
              {...described("agent-maxDurationMinutes", p["maxDurationMinutes"])}
            />
          </Field>
        </div>
      </fieldset>
      {e.error && (
        <p class="error" role="alert" id="agent-error">
          {e.error}
        </p>
      )}
      <div class="orch-actions">
        <button type="submit" id="agent-save" class="primary" disabled={e.busy}>
          {f.isNew ? "Create agent" : "Save"}
        </button>
        <button type="button" id="agent-close" onClick={closeAgent}>
          Close
        </button>
        {!f.isNew &&
          (e.confirmDelete ? (
            <button type="button" id="agent-delete-confirm" class="danger" onClick={() => void deleteAgent()}>
              Delete “{f.name}” for good
            </button>
          ) : (
            <button type="button" id="agent-delete" onClick={() => void deleteAgent()}>
              Delete
            </button>
          ))}
        {e.note && (
          <span class="saved-note" role="status" id="agent-note">
            {e.note}
          </span>
        )}
      </div>
    </form>
  );
}
