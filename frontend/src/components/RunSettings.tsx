// The run settings beside the prompt box, for the next send: model, mode
// (with a line on what it does), reasoning effort, and the two plan
// switches (several models plan at once; a finished plan is taken without
// asking).
import type { AppModel } from "../state/store";
import type { Composer } from "../state/composer";
import { setRunSetting } from "../state/actions";
import { effortInForce, effortLabel } from "../state/settings";
import { setAutoAcceptPlans, setMultiPlan } from "../state/composerActions";
import { isAgentChoice } from "../state/orch";
import { AgentOptions } from "./pages/orch/AgentOptions";

export const modeHelp: Record<string, string> = {
  manual: "Asks before it runs commands or changes files.",
  auto: "Runs commands and changes files without asking.",
  plan: "Reads and plans first; changes nothing until you accept the plan.",
  swarm: "Splits the work among several agents that run at once.",
};

const efforts = ["none", "low", "medium", "high", "xhigh", "max"];

// The models to choose from, one option each; a model the team does not
// allow is shown with the reason, and cannot be chosen.
export function ModelOptions({ models }: { models: AppModel["models"] }) {
  return (
    <>
      {models.map((o) => {
        const value = o.value || o.id;
        return (
          <option key={value} value={value} disabled={!!o.disabled} title={o.disabled_reason || ""}>
            {(o.label || value) + (o.disabled && o.disabled_reason ? " — " + o.disabled_reason : "")}
          </option>
        );
      })}
    </>
  );
}

export function RunSettings({ m, c }: { m: AppModel; c: Composer }) {
  const mode = m.settings.mode || "manual";
  const known = m.models.some((o) => (o.value || o.id) === m.settings.model) || isAgentChoice(m.settings.model);
  return (
    <div class="run-settings" role="group" aria-label="Settings for the next prompt">
      <label class="inline">
        <span class="visually-hidden">Model</span>
        <select id="run-model" title="Model" value={m.settings.model} onChange={(e) => void setRunSetting("model", e.currentTarget.value)}>
          {!known && <option value={m.settings.model}>{m.settings.model || "default model"}</option>}
          <ModelOptions models={m.models} />
          <AgentOptions />
        </select>
      </label>
      <label class="inline">
        <span class="visually-hidden">Mode</span>
        <select id="run-mode" title="Mode" aria-describedby="mode-help" value={mode} onChange={(e) => void setRunSetting("mode", e.currentTarget.value)}>
          {Object.keys(modeHelp).map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
      </label>
      <label class="inline">
        <span class="visually-hidden">Reasoning effort</span>
        <select
          id="run-effort"
          title="Reasoning effort"
          value={effortInForce(m.settings.reasoning_effort)}
          onChange={(e) => void setRunSetting("reasoning_effort", e.currentTarget.value)}
        >
          {efforts.map((k) => (
            <option key={k} value={k}>
              {effortLabel(k)}
            </option>
          ))}
        </select>
      </label>
      <label class="inline switch">
        <input type="checkbox" id="multi-plan" checked={c.multiPlan} onChange={(e) => setMultiPlan(e.currentTarget.checked)} /> Multi-plan
      </label>
      <label class="inline switch">
        <input type="checkbox" id="auto-accept-plans" checked={c.autoAcceptPlans} onChange={(e) => setAutoAcceptPlans(e.currentTarget.checked)} />{" "}
        Accept plans
      </label>
      <div id="mode-help" class="mode-help muted">
        {modeHelp[mode] ?? ""}
      </div>
    </div>
  );
}
