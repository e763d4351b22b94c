// The settings pane: model, mode, reasoning effort, theme and the two
// service addresses of the agent's configuration, each with where its value
// comes from, and the inference key (from sign-in, or typed here: masked,
// saved on its own and never shown back).
import { useRef } from "preact/hooks";
import type { AppModel } from "../state/store";
import { saveAgentConfig, setRunSetting, setTheme } from "../state/actions";
import { changedConfig, configFields, sourceText, type ConfigKey } from "../state/settings";
import { saveKey } from "../state/account";
import { KeyField } from "./KeyField";
import { ModelOptions } from "./RunSettings";

export function Settings({ m }: { m: AppModel }) {
  const inputs = useRef<Partial<Record<ConfigKey, HTMLInputElement | null>>>({});
  const key = useRef<HTMLInputElement>(null);
  const models = m.models;
  const known = models.some((o) => (o.value || o.id) === m.settings.model);
  return (
    <details class="pane" id="settings">
      <summary>Settings</summary>
      <label>
        Model
        <select id="model" value={m.settings.model} onChange={(e) => void setRunSetting("model", e.currentTarget.value)}>
          {!known && m.settings.model && <option value={m.settings.model}>{m.settings.model}</option>}
          <ModelOptions models={models} />
        </select>
      </label>
      <label>
        Mode
        <select id="mode" value={m.settings.mode || "manual"} onChange={(e) => void setRunSetting("mode", e.currentTarget.value)}>
          <option value="manual">manual</option>
          <option value="auto">auto</option>
          <option value="plan">plan</option>
          <option value="swarm">swarm</option>
        </select>
      </label>
      <label>
        Reasoning effort
        <select id="effort" value={m.settings.reasoning_effort} onChange={(e) => void setRunSetting("reasoning_effort", e.currentTarget.value)}>
          <option value="">default</option>
          <option value="low">low</option>
          <option value="medium">medium</option>
          <option value="high">high</option>
        </select>
      </label>
      <label>
        Theme
        <select id="theme" value={m.themeMode} onChange={(e) => void setTheme(e.currentTarget.value)}>
          <option value="system">system</option>
          <option value="light">light</option>
          <option value="dark">dark</option>
        </select>
      </label>
      <form
        id="agent-config"
        key={m.agentConfig ? "loaded" : "loading"}
        onSubmit={(e) => {
          e.preventDefault();
          const typed: Partial<Record<ConfigKey, string>> = {};
          for (const f of configFields) typed[f.key] = inputs.current[f.key]?.value ?? "";
          const typedKey = key.current?.value ?? "";
          if (key.current) key.current.value = "";
          // A key alone is no change of the addresses to report.
          if (typedKey.trim() === "" || Object.keys(changedConfig(m.agentConfig, typed)).length > 0) void saveAgentConfig(typed);
          void saveKey(typedKey);
        }}
      >
        {configFields.map((f) => (
          <label key={f.key}>
            {f.label}{" "}
            <input
              id={f.inputID}
              type="url"
              spellcheck={false}
              ref={(el) => {
                inputs.current[f.key] = el;
              }}
              defaultValue={m.agentConfig?.[f.key] ?? ""}
            />{" "}
            <small id={f.inputID + "-source"} class="source">
              {sourceText(m.agentConfig, f.key)}
            </small>
          </label>
        ))}
        <KeyField id="inference-key" keySet={!!m.auth?.authenticated} inputRef={key} />
        <button type="submit">Save</button>
        <span id="config-state" role="status">
          {m.configState}
        </span>{" "}
        <span id="key-state" role="status">
          {m.keyState}
        </span>
      </form>
    </details>
  );
}
