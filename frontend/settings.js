// The settings pane: model, mode, reasoning effort and the two service
// addresses of the agent's configuration. The account token comes from
// sign-in; no key is typed here.
import { api } from "./api.js";
import { el, clear } from "./dom.js";

const $ = (id) => document.getElementById(id);

// The configuration fields on the pane: input id to record key.
const configFields = { "inference-base-url": "inference_base_url", "api-base-url": "api_base_url" };
const sourceText = { environment: "from the environment", file: "from config.toml", default: "default" };

export class Settings {
  constructor(hooks) {
    this.hooks = hooks || {};
    this.config = null;
    $("model").addEventListener("change", (e) => this.set("SetModel", { model: e.target.value }, { model: e.target.value }));
    $("mode").addEventListener("change", (e) => this.set("SetMode", { mode: e.target.value }, { mode: e.target.value }));
    $("effort").addEventListener("change", (e) =>
      this.set("SetReasoningEffort", { effort: e.target.value }, { reasoning_effort: e.target.value }),
    );
    $("agent-config").addEventListener("submit", (e) => {
      e.preventDefault();
      this.saveConfig();
    });
  }

  async set(route, body, change) {
    try {
      await api(route, body);
      if (this.hooks.changed) this.hooks.changed(change);
    } catch (e) {
      if (this.hooks.failed) this.hooks.failed(e.message);
    }
  }

  async load(current) {
    const models = await api("GetAvailableModels").catch(() => []);
    const select = $("model");
    clear(select);
    let found = false;
    for (const m of Array.isArray(models) ? models : []) {
      const value = m.value || m.id;
      const label = (m.label || value) + (m.disabled && m.disabled_reason ? " — " + m.disabled_reason : "");
      const opt = el("option", { value, text: label, disabled: !!m.disabled, title: m.disabled_reason || "" });
      if (value === current.model) {
        opt.selected = true;
        found = true;
      }
      select.appendChild(opt);
    }
    if (!found && current.model) select.insertBefore(el("option", { value: current.model, text: current.model, selected: true }), select.firstChild);
    if (current.mode) $("mode").value = current.mode;
    $("effort").value = current.reasoning_effort || "";
    try {
      this.config = await api("GetAgentConfig");
    } catch (e) {
      this.config = {};
    }
    this.showConfig();
  }

  // Each value as it is in force, and where it comes from.
  showConfig() {
    const sources = (this.config && this.config.sources) || {};
    for (const [id, key] of Object.entries(configFields)) {
      $(id).value = (this.config && this.config[key]) || "";
      $(id + "-source").textContent = sourceText[sources[key]] || "";
    }
  }

  // Sends only the fields the user changed, so a value from the environment
  // or a default is never written into the file.
  async saveConfig() {
    const state = $("config-state");
    const agentConfig = {};
    for (const [id, key] of Object.entries(configFields)) {
      const value = $(id).value.trim();
      if (value !== ((this.config && this.config[key]) || "")) agentConfig[key] = value;
    }
    if (Object.keys(agentConfig).length === 0) {
      state.textContent = "Nothing changed.";
      return;
    }
    try {
      await api("SaveAgentConfig", { agentConfig });
      this.config = await api("GetAgentConfig");
      this.showConfig();
      state.textContent = "Saved.";
    } catch (e) {
      state.textContent = e.message;
    }
  }
}
