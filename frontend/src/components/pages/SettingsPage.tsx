// The settings page: its sections (Model, Appearance, Runs, Agent, Tools,
// Account, Advanced) and a search over every field by its name, its help
// and its key in the file. Each field shows the value in force, where it
// comes from and a line of help; the fields of both files (config.toml and
// the desktop's settings.json) are saved by one button, which saves only
// what the user changed and says what it saved, or why it did not. The
// model and the theme apply at once, as the composer's pickers do.
import type { ComponentChildren, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { PhoneLinkSection } from "./PhoneLinkSection";
import { KeyField } from "../KeyField";
import { accountView } from "../../state/account";
import { app, type AppModel } from "../../state/store";
import {
  agentSettings,
  focusDone,
  linkProject,
  loadSettingsPage,
  loadTools,
  pickLinkFolder,
  saveSettings,
  setLinkPath,
  setLinkPermanent,
  setModelHere,
  setSettingsQuery,
  setThemeHere,
  setToolQuery,
  settingsPage,
  type SettingsPageState,
} from "../../state/settingsPage";
import {
  alwaysOn,
  billingLines,
  blocks,
  catalogue,
  choicesWith,
  configFields,
  contextText,
  desktopFields,
  desktopSource,
  filterTools,
  itemsFound,
  pickable,
  routeOf,
  entryInUse,
  sections,
  sourceText,
  type BlockID,
  type ConfigField,
  type DesktopField,
  type DesktopTyped,
  type PageItem,
  type SectionID,
  type Typed,
} from "../../state/settings";
import type { AgentSettings } from "../../api/pages/settings";
import type { DesktopSettings } from "../../api/records";
import "./settings.css";

// Every field of the page belongs to this form wherever it stands, so
// Enter in any of them saves.
const formID = "settings-form";

function Block({ id, children }: { id: BlockID; children: ComponentChildren }) {
  return (
    <div class="settings-block" id={"block-" + id} role="group" aria-labelledby={"block-" + id + "-title"}>
      <h3 id={"block-" + id + "-title"}>{blocks[id].title}</h3>
      {children}
    </div>
  );
}

// ---- the model ----

const routeNames: Record<string, string> = { vorlan: "Vorlan", chatgpt: "ChatGPT subscription", claudemax: "Claude subscription", copilot: "GitHub Copilot" };

function ModelPicker({ m, state, selectionID }: { m: AppModel; state: string; selectionID: string }) {
  const all = catalogue(m.models);
  const inUse = entryInUse(m.models, m.settings.model, selectionID);
  const options = pickable(m.models);
  const restricted = all.filter((o) => o.disabled);
  const known = options.some((o) => (o.value || o.id) === m.settings.model);
  return (
    <Block id="model-picker">
      <div class="field">
        <label for="model">Model</label>
        <select id="model" value={m.settings.model} aria-describedby="model-help model-state" onChange={(e) => void setModelHere(e.currentTarget.value)}>
          {!known && <option value={m.settings.model}>{m.settings.model || "default model"}</option>}
          {options.map((o) => (
            <option key={o.id} value={o.value || o.id} disabled={!!o.disabled} title={o.disabled_reason || ""}>
              {(o.label || o.value) + (o.badge_label ? " · " + o.badge_label : "") + (o.disabled && o.disabled_reason ? " — " + o.disabled_reason : "")}
            </option>
          ))}
        </select>
        <small id="model-help" class="muted">
          The model new threads run with; applies at once. The table below lists every model you can use.
        </small>
        <small id="model-state" class="saved-note" role="status">
          {state}
        </small>
      </div>
      {restricted.length > 0 && (
        <p id="model-restrictions" class="restriction-note">
          {restricted.length === 1 ? "1 model is" : restricted.length + " models are"} turned off by your team: {restricted.map((o) => o.label || o.value).join(", ")}.
        </p>
      )}
      <div class="catalogue">
        <table id="model-list" aria-label="The model catalogue">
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
                  {o.id === inUse && <span class="badge current">in use</span>}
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
    </Block>
  );
}

function ThemeBlock({ m, state }: { m: AppModel; state: string }) {
  return (
    <Block id="theme">
      <div class="field">
        <label for="theme">Theme</label>
        <select id="theme" value={m.themeMode} aria-describedby="theme-help theme-state" onChange={(e) => void setThemeHere(e.currentTarget.value)}>
          <option value="system">as the system</option>
          <option value="light">light</option>
          <option value="dark">dark</option>
        </select>
        <small id="theme-help" class="muted">
          Light or dark, or as the desktop is set; applies at once.
        </small>
        <small id="theme-state" role="status">
          {state}
        </small>
      </div>
    </Block>
  );
}

// ---- a field ----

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
  value,
  set,
  error,
  choices,
  describedBy,
}: {
  f: { inputID: string; key: string; kind: string };
  value: string | boolean | undefined;
  set: (key: string, v: string | boolean) => void;
  error: string | undefined;
  choices?: readonly (readonly [string, string])[];
  describedBy: string;
}) {
  const common = { id: f.inputID, name: f.key, form: formID, "aria-invalid": !!error, "aria-describedby": describedBy };
  if (f.kind === "bool") return <input type="checkbox" {...common} checked={value === true} onChange={(e) => set(f.key, e.currentTarget.checked)} />;
  if (f.kind === "choice") {
    return (
      <select {...common} value={String(value ?? "")} onChange={(e) => set(f.key, e.currentTarget.value)}>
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
      value={String(value ?? "")}
      onInput={(e) => set(f.key, e.currentTarget.value)}
    />
  );
}

// A field of either file: its name, the control, where its value comes
// from, its help and what is wrong with it.
function FieldRow({
  f,
  value,
  set,
  source,
  error,
  choices,
}: {
  f: { inputID: string; key: string; kind: string; label: string; help: string };
  value: string | boolean | undefined;
  set: (k: string, v: string | boolean) => void;
  source: string;
  error?: string;
  choices?: readonly (readonly [string, string])[];
}) {
  return (
    <div class={"field" + (f.kind === "bool" ? " check" : "")} data-key={f.key}>
      <label for={f.inputID}>{f.label}</label>
      <Control f={f} value={value} set={set} error={error} choices={choices} describedBy={`${f.inputID}-help ${f.inputID}-source ${f.inputID}-error`} />
      <small id={f.inputID + "-help"} class="muted">
        {f.help}
      </small>
      <small id={f.inputID + "-source"} class="source">
        {source}
      </small>
      <FieldError id={f.inputID} text={error} />
    </div>
  );
}

function desktopDraft(d: DesktopSettings | null): Draft {
  const out: Draft = {};
  for (const f of desktopFields) {
    const v = (d as unknown as Record<string, unknown> | null)?.[f.key];
    out[f.key] = f.kind === "bool" ? v === true : v === undefined || v === null ? "" : String(v);
  }
  return out;
}

function configDraft(c: Partial<AgentSettings> | null): Draft {
  const out: Draft = {};
  for (const f of configFields) {
    const v = (c as Record<string, unknown> | null)?.[f.key];
    out[f.key] = f.kind === "bool" ? v === true : v === undefined || v === null ? "" : String(v);
  }
  return out;
}

// ---- linked projects ----

function LinkBlock({ s }: { s: SettingsPageState }) {
  return (
    <Block id="linked-projects">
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
    </Block>
  );
}

// A search field that Escape empties (and only then takes the key from the
// page, whose Escape goes back).
function SearchField({ id, placeholder, label, controls, value, onInput }: { id: string; placeholder: string; label: string; controls: string; value: string; onInput: (v: string) => void }) {
  return (
    <input
      type="search"
      id={id}
      placeholder={placeholder}
      aria-label={label}
      aria-controls={controls}
      value={value}
      onInput={(e) => onInput(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && value !== "") {
          e.preventDefault();
          e.stopPropagation();
          onInput("");
        }
      }}
    />
  );
}

// ---- the open thread's tools ----

function ThreadTools({ s }: { s: SettingsPageState }) {
  const tools = s.tools ?? [];
  const shown = filterTools(tools, s.toolQuery);
  return (
    <Block id="thread-tools">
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
            <SearchField id="tool-search" placeholder="Search tools" label="Search the tools by name" controls="tool-list" value={s.toolQuery} onInput={setToolQuery} />
            <span id="tool-count" class="muted" role="status">
              {shown.length === tools.length ? `${tools.length} tools` : `${shown.length} of ${tools.length} tools`}
            </span>
          </div>
          <ul id="tool-list" class="tool-list" aria-label="The tools">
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
    </Block>
  );
}

// ---- usage and version ----

function UsageBlock({ s, m }: { s: SettingsPageState; m: AppModel }) {
  const account = accountView(m.auth, "");
  const team = account.kind === "signed-in" ? account.team : "";
  return (
    <Block id="usage">
      {s.billingError ? (
        <p id="billing-error" class="error" role="alert">
          Usage: {s.billingError}
        </p>
      ) : (
        s.billingLoaded && (
          <ul id="billing" class="plain">
            {billingLines(s.billing, team).map((l) => (
              <li key={l}>{l}</li>
            ))}
          </ul>
        )
      )}
      <p id="app-version">{s.version ? "Vorlan " + s.version : ""}</p>
    </Block>
  );
}

function AlwaysOn() {
  return (
    <Block id="always-on">
      <ul id="always-on" class="plain">
        {alwaysOn.map(([k, label]) => (
          <li key={k}>
            {label}: on <small class="muted">(the desktop keeps it on)</small>
          </li>
        ))}
      </ul>
    </Block>
  );
}

// ---- the page ----

interface Forms {
  m: AppModel;
  s: SettingsPageState;
  config: Partial<AgentSettings> | null;
  configValues: Draft;
  setConfig: (k: string, v: string | boolean) => void;
  desktopValues: Draft;
  setDesktop: (k: string, v: string | boolean) => void;
  keyRef: Ref<HTMLInputElement>;
}

function Item({ item, f }: { item: PageItem; f: Forms }) {
  if ("config" in item) {
    const field = configFields.find((c) => c.key === item.config) as ConfigField;
    const current = String((f.config as Record<string, unknown> | null)?.[field.key] ?? "");
    return (
      <FieldRow
        f={field}
        value={f.configValues[field.key]}
        set={f.setConfig}
        source={sourceText(f.config, field.key)}
        error={f.s.configErrors[field.key]}
        choices={field.kind === "choice" ? choicesWith(field, current) : undefined}
      />
    );
  }
  if ("desktop" in item) {
    const field = desktopFields.find((d) => d.key === item.desktop) as DesktopField;
    return <FieldRow f={field} value={f.desktopValues[field.key]} set={f.setDesktop} source={desktopSource} error={f.s.desktopErrors[field.key]} choices={field.choices} />;
  }
  switch (item.block) {
    case "model-picker":
      return <ModelPicker m={f.m} state={f.s.modelState} selectionID={String(f.config?.model_selection_id ?? "")} />;
    case "theme":
      return <ThemeBlock m={f.m} state={f.s.themeState} />;
    case "linked-projects":
      return <LinkBlock s={f.s} />;
    case "thread-tools":
      return <ThreadTools s={f.s} />;
    case "inference-key":
      return (
        <div class="settings-key" id="block-inference-key">
          <KeyField id="inference-key" keySet={!!f.m.auth?.authenticated} inputRef={f.keyRef} form={formID} />
          <small class="muted">The key runs are paid with; saved apart from config.toml and never shown again.</small>
        </div>
      );
    case "phone-link":
      return <PhoneLinkSection />;
    case "usage":
      return <UsageBlock s={f.s} m={f.m} />;
    case "always-on":
      return <AlwaysOn />;
  }
}

function itemKey(item: PageItem): string {
  return "config" in item ? "c:" + item.config : "desktop" in item ? "d:" + item.desktop : "b:" + item.block;
}

function SettingsSection({ id, items, f }: { id: SectionID; items: PageItem[]; f: Forms }) {
  const sec = sections.find((x) => x.id === id)!;
  return (
    <section class="page-section settings-section" id={"settings-" + id} aria-labelledby={"settings-" + id + "-title"}>
      <h2 id={"settings-" + id + "-title"}>{sec.title}</h2>
      <p class="muted section-blurb">{sec.blurb}</p>
      <div class="settings-form">
        {items.map((item) => (
          <Item key={itemKey(item)} item={item} f={f} />
        ))}
      </div>
    </section>
  );
}

export function SettingsPage() {
  const m = app.value;
  const s = settingsPage.value;
  const config = agentSettings();
  const [configEdits, latestConfig, setConfig, clearConfig] = useEdits();
  const [desktopEdits, latestDesktop, setDesktop, clearDesktop] = useEdits();
  const keyRef = useRef<HTMLInputElement>(null);
  // Counts the refused saves: after each, the first field refused takes the
  // focus, its sentence beside it, once it is drawn.
  const [refusals, setRefusals] = useState(0);
  useEffect(() => {
    void loadSettingsPage();
  }, []);
  useEffect(() => {
    if (refusals > 0) document.querySelector<HTMLElement>("#page-settings [aria-invalid=true]")?.focus();
  }, [refusals]);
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
  const f: Forms = {
    m,
    s,
    config,
    configValues: { ...configDraft(config), ...configEdits },
    setConfig,
    desktopValues: { ...desktopDraft(s.desktop), ...desktopEdits },
    setDesktop,
    keyRef,
  };
  const found = sections.map((sec) => ({ id: sec.id, items: itemsFound(sec.id, s.query) })).filter((x) => x.items.length > 0);
  const save = async () => {
    const saved = await saveSettings(
      { ...configDraft(agentSettings()), ...latestConfig() } as Typed,
      { ...desktopDraft(settingsPage.value.desktop), ...latestDesktop() } as DesktopTyped,
      keyRef.current?.value ?? "",
    );
    if (saved) {
      clearConfig();
      clearDesktop();
      if (keyRef.current) keyRef.current.value = "";
      return;
    }
    setRefusals((n) => n + 1);
  };
  const actions = (
    <div class="settings-actions">
      <SearchField id="settings-search" placeholder="Search settings" label="Search the settings" controls="settings-sections" value={s.query} onInput={setSettingsQuery} />
      <form
        id={formID}
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <button type="submit" id="save-settings">
          Save changes
        </button>
      </form>
      <span id="settings-state" role="status">
        {s.saveState}
      </span>{" "}
      <span id="key-state" role="status">
        {m.keyState}
      </span>
    </div>
  );
  return (
    <PageFrame id="page-settings" title={pageTitles.settings} actions={actions}>
      {s.saved.length > 0 && (
        <ul id="settings-saved" class="saved-list" aria-label="What the last save wrote">
          {s.saved.map((l) => (
            <li key={l}>{l}</li>
          ))}
        </ul>
      )}
      {s.desktopError && (
        <p class="error" role="alert">
          The desktop's settings could not be read: {s.desktopError}
        </p>
      )}
      <div id="settings-sections" data-query={s.query}>
        {found.map((x) => (
          <SettingsSection key={x.id} id={x.id} items={x.items} f={f} />
        ))}
        {found.length === 0 && (
          <p id="settings-none" class="muted" role="status">
            No setting matches “{s.query.trim()}”.
          </p>
        )}
      </div>
    </PageFrame>
  );
}
