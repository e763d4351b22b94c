// The configuration fields the settings pane edits: what each shows (the
// value in force and where it comes from) and what a save sends (only the
// fields the user changed, so a value from the environment or a default is
// never written into the file).
import type { AgentConfig } from "../api/records";

export type ConfigKey = "inference_base_url" | "api_base_url";

export interface ConfigField {
  key: ConfigKey;
  label: string;
  inputID: string;
}

export const configFields: readonly ConfigField[] = [
  { key: "inference_base_url", label: "Inference address", inputID: "inference-base-url" },
  { key: "api_base_url", label: "Account service address", inputID: "api-base-url" },
];

const sourceWords: Record<string, string> = {
  environment: "from the environment",
  file: "from config.toml",
  default: "default",
};

// The words for where a field's value comes from; empty when the
// application did not say.
export function sourceText(config: AgentConfig | null, key: ConfigKey): string {
  const s = config?.sources?.[key];
  return (s && sourceWords[s]) || "";
}

// The fields whose typed value (trimmed) differs from the one in force.
export function changedConfig(inForce: AgentConfig | null, typed: Partial<Record<ConfigKey, string>>): Partial<Record<ConfigKey, string>> {
  const out: Partial<Record<ConfigKey, string>> = {};
  for (const { key } of configFields) {
    const v = typed[key];
    if (v === undefined) continue;
    const t = v.trim();
    if (t !== (inForce?.[key] ?? "")) out[key] = t;
  }
  return out;
}
