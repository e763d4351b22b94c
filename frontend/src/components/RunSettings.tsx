// The run settings beside the prompt box, for the next send: model, mode
// (with a line on what it does), reasoning effort, and the two plan
// switches (several models plan at once; a finished plan is taken without
// asking).
import type { AppModel } from "../state/store";
import type { Composer } from "../state/composer";
import { setRunSetting } from "../state/actions";
import { effortInForce, effortLabel, efforts } from "../state/settings";
import { setAutoAcceptPlans, setMultiPlan } from "../state/composerActions";
import { agents, loadAgents } from "../state/orch";
import { ModelList, type ListChoice } from "./ModelList";
import { useEffect } from "preact/hooks";

export const modeHelp: Record<string, string> = {
  manual: "Asks before it runs commands or changes files.",
  auto: "Runs commands and changes files without asking.",
  plan: "Reads and plans first; changes nothing until you accept the plan.",
  swarm: "Splits the work among several agents that run at once.",
};


// The picker's choices: the models, a model the team does not allow with
// the reason, then the saved agents ("orch:<id>" starts the thread with
// that agent's model, prompt, limits and tool policy).
export function modelChoices(models: AppModel["models"], agentList: readonly { id: string; name: string }[], current: string): ListChoice[] {
  const out: ListChoice[] = models.map((o) => {
    const value = o.value || o.id;
    return { value, label: o.label || value, disabled: !!o.disabled, reason: o.disabled_reason || "" };
  });
  for (const a of agentList) out.push({ value: "orch:" + a.id, label: "Agent: " + a.name, group: "Agents" });
  if (current !== "" && !out.some((c) => c.value === current)) out.unshift({ value: current, label: current });
  return out;
}

function ModelPicker({ m }: { m: AppModel }) {
  useEffect(() => {
    if (!agents.value.loaded) void loadAgents();
  }, []);
  return (
    <ModelList id="run-model" label="Model" value={m.settings.model} choices={modelChoices(m.models, agents.value.list, m.settings.model)} onChoose={(v) => void setRunSetting("model", v)} />
  );
}

export function RunSettings({ m, c }: { m: AppModel; c: Composer }) {
  const mode = m.settings.mode || "manual";
  return (
    <div class="run-settings" role="group" aria-label="Settings for the next prompt">
      <ModelPicker m={m} />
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
      {/* A list of the page's own, like the model's: it opens on the side
          with room and stays inside the window. */}
      <ModelList
        id="run-effort"
        label="Reasoning effort"
        value={effortInForce(m.settings.reasoning_effort)}
        choices={efforts.map((k) => ({ value: k, label: effortLabel(k) }))}
        onChoose={(v) => void setRunSetting("reasoning_effort", v)}
      />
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
