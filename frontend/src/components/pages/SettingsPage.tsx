// The settings page: the model for new runs with the whole catalogue (its
// badges and the team's restrictions), the theme, the desktop's run
// defaults, the agent's configuration in sections (each field with the
// value in force and where it comes from, and the inference key, typed
// here: masked, saved on its own and never shown back), linked project
// folders, the open thread's tools, and the team's usage with the version.
// Each form saves only what the user changed and says what it saved, or
// why it did not.
import { useEffect, useRef, useState } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { PhoneLinkSection } from "./PhoneLinkSection";
import { KeyField } from "../KeyField";
import { app, type AppModel } from "../../state/store";
import {
  agentSettings,
  focusDone,
  linkProject,
  loadSettingsPage,
  loadTools,
  pickLinkFolder,
  saveAgentSettings,
  saveDesktop,
  setLinkPath,
  setLinkPermanent,
  setModelHere,
  setThemeHere,
  setToolQuery,
  settingsPage,
  type SettingsPageState,
} from "../../state/settingsPage";
import {
  alwaysOn,
  billingLines,
  catalogue,
  choicesWith,
  configFields,
  configGroups,
  contextText,
  desktopFields,
  filterTools,
  pickable,
  routeOf,
  sourceText,
  type ConfigField,
  type DesktopField,
  type DesktopTyped,
  type Typed,
} from "../../state/settings";
import type { AgentSettings } from "../../api/pages/settings";
import type { DesktopSettings } from "../../api/records";
import "./settings.css";

function Section({ id, title, children }: { id: string; title: string; children: preact.ComponentChildren }) {
  return (
    <section class="page-section settings-section" id={id} aria-labelledby={id + "-title"}>
      <h2 id={id + "-title"}>{title}</h2>
      {children}
    </section>
  );
}

// ---- the model ----

const routeNames: Record<string, string> = { vorlan: "Vorlan", chatgpt: "ChatGPT subscription", claudemax: "Claude subscription", copilot: "GitHub Copilot" };

function ModelSection({ m, state }: { m: AppModel; state: string }) {
  const all = catalogue(m.models);
  const options = pickable(m.models);
  const restricted = all.filter((o) => o.disabled);
  const known = options.some((o) => (o.value || o.id) === m.settings.model);
  return (
    <Section id="settings-models" title="Model">
      <label>
        Model for new runs
        <select id="model" value={m.settings.model} aria-describedby="model-state" onChange={(e) => void setModelHere(e.currentTarget.value)}>
          {!known && <option value={m.settings.model}>{m.settings.model || "default model"}</option>}
          {options.map((o) => (
            <option key={o.id} value={o.value || o.id} disabled={!!o.disabled} title={o.disabled_reason || ""}>
              {(o.label || o.value) + (o.badge_label ? " · " + o.badge_label : "") + (o.disabled && o.disabled_reason ? " — " + o.disabled_reason : "")}
            </option>
          ))}
        </select>
      </label>
      <p id="model-state" class="muted" role="status">
        {state}
      </p>
      {restricted.length > 0 && (
        <p id="model-restrictions" class="restriction-note">
          {restricted.length === 1 ? "1 model is" : restricted.length + " models are"} turned off by your team: {restricted.map((o) => o.label || o.value).join(", ")}.
        </p>
      )}
      <div class="catalogue" tabIndex={0} role="region" aria-label="The model catalogue">
        <table id="model-list">
          <thead>
            <tr>
              <th scope="col">Model</th>
              <th scope="col">Through</th>
              <th scope="col">Provider</th>
              <th scope="col">Context</th>
              <th scope="col">Credits</th>
            </tr>
          </thead>
          <tbody>
            {all.map((o) => (
              <tr key={o.id} data-model={o.id} class={o.disabled ? "restricted" : ""}>
                <td>
                  <span class="model-label">{o.label || o.value}</span>
                  {o.badge_label && <span class="badge">{o.badge_label}</span>}
                  {(o.value || o.id) === m.settings.model && <span class="badge current">in use</span>}
                </td>
                <td>{routeNames[routeOf(o)] ?? routeOf(o)}</td>
                <td>{o.disabled ? <span class="restriction">{o.disabled_reason}</span> : o.provider}</td>
                <td>{contextText(o.context_window)}</td>
                <td>{o.credit_multiplier ? String(o.credit_multiplier) : ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {all.length === 0 && <p class="muted">The application listed no models.</p>}
      </div>
    </Section>
  );
}

function AppearanceSection({ m, state }: { m: AppModel; state: string }) {
  return (
    <Section id="settings-appearance" title="Appearance">
      <label>
        Theme
        <select id="theme" value={m.themeMode} aria-describedby="theme-state" onChange={(e) => void setThemeHere(e.currentTarget.value)}>
          <option value="system">system</option>
          <option value="light">light</option>
          <option value="dark">dark</option>
        </select>
      </label>
      <p id="theme-state" class="muted" role="status">
        {state}
      </p>
    </Section>
  );
}

// ---- a form's field ----

function FieldError({ id, text }: { id: string; text: string | undefined }) {
  return (
    <span id={id + "-error"} class="field-error" role={text ? "alert" : undefined}>
      {text ?? ""}
    </span>
  );
}

type Draft = Record<string, string | boolean>;

// The user's edits over the values the application holds (a reload of those
// replaces what the user did not touch). A submit reads the latest edits,
// also those typed since the last render (renders wait for a frame).
function useEdits(): [Draft, () => Draft, (k: string, v: string | boolean) => void, () => void] {
  const [edits, setEdits] = useState<Draft>({});
  const latest = useRef<Draft>({});
  const set = (k: string, v: string | boolean) => {
    latest.current = { ...latest.current, [k]: v };
    setEdits(latest.current);
  };
  const clear = () => {
    latest.current = {};
    setEdits({});
  };
  return [edits, () => latest.current, set, clear];
}

function Control({
  f,
  draft,
  set,
  error,
  choices,
  describedBy,
}: {
  f: { inputID: string; key: string; kind: string };
  draft: Draft;
  set: (key: string, v: string | boolean) => void;
  error: string | undefined;
  choices?: readonly (readonly [string, string])[];
  describedBy: string;
}) {
  const common = { id: f.inputID, name: f.key, "aria-invalid": !!error, "aria-describedby": describedBy };
  if (f.kind === "bool") return <input type="checkbox" {...common} checked={draft[f.key] === true} onChange={(e) => set(f.key, e.currentTarget.checked)} />;
  if (f.kind === "choice") {
    return (
      <select {...common} value={String(draft[f.key] ?? "")} onChange={(e) => set(f.key, e.currentTarget.value)}>
        {(choices ?? []).map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
    );
  }
  return (
    <input
      type={(f.kind === "url" ? "url" : "text") as "text"}
      inputMode={f.kind === "int" ? "numeric" : undefined}
      spellcheck={false}
      autocomplete="off"
      {...common}
      value={String(draft[f.key] ?? "")}
      onInput={(e) => set(f.key, e.currentTarget.value)}
    />
  );
}

// ---- the desktop settings ----

function desktopDraft(d: DesktopSettings | null): Draft {
  const out: Draft = {};
  for (const f of desktopFields) {
    const v = (d as unknown as Record<string, unknown> | null)?.[f.key];
    out[f.key] = f.kind === "bool" ? v === true : v === undefined || v === null ? "" : String(v);
  }
  return out;
}

function DesktopSection({ s }: { s: SettingsPageState }) {
  const [edits, latest, set, clear] = useEdits();
  const draft = { ...desktopDraft(s.desktop), ...edits };
  return (
    <Section id="settings-desktop" title="Run defaults">
      <p class="muted">What new threads start with. Saved in the desktop's settings.json.</p>
      {s.desktopError && (
        <p class="error" role="alert">
          {s.desktopError}
        </p>
      )}
      <form
        id="desktop-settings"
        class="settings-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void saveDesktop({ ...desktopDraft(settingsPage.value.desktop), ...latest() } as DesktopTyped).then((saved) => saved && clear());
        }}
      >
        {desktopFields.map((f: DesktopField) => {
          const error = s.desktopErrors[f.key];
          const help = f.help ? f.inputID + "-help" : "";
          return (
            <div class={"field" + (f.kind === "bool" ? " check" : "")} key={f.key}>
              <label for={f.inputID}>{f.label}</label>
              <Control f={f} draft={draft} set={set} error={error} choices={f.choices} describedBy={[help, f.inputID + "-error"].filter(Boolean).join(" ")} />
              {f.help && (
                <small id={help} class="muted">
                  {f.help}
                </small>
              )}
              <FieldError id={f.inputID} text={error} />
            </div>
          );
        })}
        <div class="form-end">
          <button type="submit" id="save-desktop">
            Save run defaults
          </button>
          <span id="desktop-state" role="status">
            {s.desktopState}
          </span>
        </div>
        <SavedList id="desktop-saved" lines={s.desktopSaved} />
      </form>
    </Section>
  );
}

// What a save wrote, one line a field.
function SavedList({ id, lines }: { id: string; lines: string[] }) {
  if (lines.length === 0) return null;
  return (
    <ul id={id} class="saved-list">
      {lines.map((l) => (
        <li key={l}>{l}</li>
      ))}
    </ul>
  );
}

// ---- the agent's configuration ----

function configDraft(c: Partial<AgentSettings> | null): Draft {
  const out: Draft = {};
  for (const f of configFields) {
    const v = (c as Record<string, unknown> | null)?.[f.key];
    out[f.key] = f.kind === "bool" ? v === true : v === undefined || v === null ? "" : String(v);
  }
  return out;
}

function ConfigRow({ f, draft, set, config, error }: { f: ConfigField; draft: Draft; set: (k: string, v: string | boolean) => void; config: Partial<AgentSettings> | null; error?: string }) {
  const current = String((config as Record<string, unknown> | null)?.[f.key] ?? "");
  const help = f.help ? f.inputID + "-help" : "";
  return (
    <div class={"field" + (f.kind === "bool" ? " check" : "")}>
      <label for={f.inputID}>{f.label}</label>
      <Control
        f={f}
        draft={draft}
        set={set}
        error={error}
        choices={f.kind === "choice" ? choicesWith(f, current) : undefined}
        describedBy={[f.inputID + "-source", help, f.inputID + "-error"].filter(Boolean).join(" ")}
      />
      <small id={f.inputID + "-source"} class="source">
        {sourceText(config, f.key)}
      </small>
      {f.help && (
        <small id={help} class="muted">
          {f.help}
        </small>
      )}
      <FieldError id={f.inputID} text={error} />
    </div>
  );
}

function AgentSection({ m, s }: { m: AppModel; s: SettingsPageState }) {
  const config = agentSettings();
  const [edits, latest, set, clear] = useEdits();
  const draft = { ...configDraft(config), ...edits };
  const key = useRef<HTMLInputElement>(null);
  return (
    <Section id="settings-agent" title="Agent configuration">
      <p class="muted">Kept in ~/.vorlan/config.toml (the browser's settings in the desktop's settings.json); a variable of the environment overrides the file where one is set.</p>
      <form
        id="agent-config"
        class="settings-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          const typedKey = key.current?.value ?? "";
          void saveAgentSettings({ ...configDraft(agentSettings()), ...latest() } as Typed, typedKey).then((saved) => {
            if (!saved) return;
            clear();
            if (key.current) key.current.value = "";
          });
        }}
      >
        {configGroups.map((g) => (
          <fieldset key={g} data-group={g}>
            <legend>{g}</legend>
            {configFields
              .filter((f) => f.group === g)
              .map((f) => (
                <ConfigRow key={f.key} f={f} draft={draft} set={set} config={config} error={s.configErrors[f.key]} />
              ))}
            {g === "Account and addresses" && <KeyField id="inference-key" keySet={!!m.auth?.authenticated} inputRef={key} />}
          </fieldset>
        ))}
        <fieldset>
          <legend>Always on</legend>
          <ul id="always-on" class="plain">
            {alwaysOn.map(([k, label]) => (
              <li key={k}>
                {label}: on <small class="muted">(the desktop keeps it on)</small>
              </li>
            ))}
          </ul>
        </fieldset>
        <div class="form-end">
          <button type="submit" id="save-agent-config">
            Save configuration
          </button>
          <span id="config-state" role="status">
            {m.configState}
          </span>{" "}
          <span id="key-state" role="status">
            {m.keyState}
          </span>
        </div>
        <SavedList id="config-saved" lines={s.configSaved} />
      </form>
    </Section>
  );
}

// ---- linked projects ----

function LinkSection({ s }: { s: SettingsPageState }) {
  return (
    <Section id="settings-link-project" title="Linked projects">
      <p class="muted">Another project folder the agent of the open thread may read and change, beside the project's own.</p>
      <form
        id="link-project"
        class="settings-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void linkProject();
        }}
      >
        <div class="field">
          <label for="link-path">Folder</label>
          <div class="row inline-row">
            <input
              id="link-path"
              type="text"
              spellcheck={false}
              autocomplete="off"
              value={s.linkPath}
              aria-invalid={!!s.linkError}
              aria-describedby="link-error"
              placeholder="/path/to/another/project"
              onInput={(e) => setLinkPath(e.currentTarget.value)}
            />
            <button type="button" id="pick-link-folder" onClick={() => void pickLinkFolder()}>
              Choose…
            </button>
          </div>
          <span id="link-error" class="field-error" role={s.linkError ? "alert" : undefined}>
            {s.linkError}
          </span>
        </div>
        <div class="field check">
          <label for="link-permanent">Keep it linked for this project</label>
          <input id="link-permanent" type="checkbox" checked={s.linkPermanent} onChange={(e) => setLinkPermanent(e.currentTarget.checked)} />
        </div>
        <div class="form-end">
          <button type="submit" id="link-project-button">
            Link
          </button>
          <span id="link-state" role="status">
            {s.linkState}
          </span>
        </div>
        {s.linked.length > 0 && (
          <ul id="linked" class="saved-list" aria-label="Linked while this page was open">
            {s.linked.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        )}
      </form>
    </Section>
  );
}

// ---- tools ----

function ToolsSection({ s }: { s: SettingsPageState }) {
  const tools = s.tools ?? [];
  const shown = filterTools(tools, s.toolQuery);
  return (
    <Section id="settings-tools" title="Tools of the open thread">
      {s.toolsError && (
        <p class="error" role="alert">
          {s.toolsError}
        </p>
      )}
      {s.tools !== null && tools.length === 0 && !s.toolsError && (
        <p id="tools-empty" class="muted">
          The open thread has no agent running yet; its tools show here once it has run.
        </p>
      )}
      {tools.length > 0 && (
        <>
          <div class="row inline-row">
            <input
              type="search"
              id="tool-search"
              placeholder="Search tools"
              aria-label="Search the tools by name"
              aria-controls="tool-list"
              value={s.toolQuery}
              onInput={(e) => setToolQuery(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape" && s.toolQuery !== "") {
                  e.preventDefault();
                  e.stopPropagation();
                  setToolQuery("");
                }
              }}
            />
            <span id="tool-count" class="muted" role="status">
              {shown.length === tools.length ? `${tools.length} tools` : `${shown.length} of ${tools.length} tools`}
            </span>
          </div>
          <div class="tool-box" tabIndex={0} role="region" aria-label="The tools">
            <ul id="tool-list" class="tool-list">
              {shown.map((t) => (
                <li key={t.name} data-tool={t.name}>
                  <code>{t.name}</code>
                  {t.deferred && (
                    <span class="badge" title="Its definition is sent to the model only when the agent looks it up">
                      on request
                    </span>
                  )}
                </li>
              ))}
            </ul>
          </div>
          {shown.length === 0 && (
            <p id="tools-none" class="muted">
              No tool's name holds “{s.toolQuery.trim()}”.
            </p>
          )}
        </>
      )}
      <button type="button" id="reload-tools" onClick={() => void loadTools()}>
        Read the tools again
      </button>
    </Section>
  );
}

// ---- usage and version ----

function AboutSection({ s }: { s: SettingsPageState }) {
  return (
    <Section id="settings-about" title="Usage and version">
      {s.billingError ? (
        <p id="billing-error" class="error" role="alert">
          Usage: {s.billingError}
        </p>
      ) : (
        s.billingLoaded && (
          <ul id="billing" class="plain">
            {billingLines(s.billing).map((l) => (
              <li key={l}>{l}</li>
            ))}
          </ul>
        )
      )}
      <p id="app-version">{s.version ? "Vorlan " + s.version : ""}</p>
    </Section>
  );
}

export function SettingsPage() {
  const m = app.value;
  const s = settingsPage.value;
  useEffect(() => {
    void loadSettingsPage();
  }, []);
  // Opened at one of its parts (the palette's "Link Project"): that part
  // takes the focus once drawn, after the frame gave it to the heading.
  useEffect(() => {
    if (!s.focus) return;
    const el = document.getElementById(s.focus);
    if (!el) return;
    el.scrollIntoView({ block: "center" });
    el.focus();
    focusDone();
  }, [s.focus]);
  return (
    <PageFrame id="page-settings" title={pageTitles.settings}>
      <ModelSection m={m} state={s.modelState} />
      <AppearanceSection m={m} state={s.themeState} />
      <DesktopSection s={s} />
      <AgentSection m={m} s={s} />
      <LinkSection s={s} />
      <ToolsSection s={s} />
      <AboutSection s={s} />
      <PhoneLinkSection />
    </PageFrame>
  );
}
