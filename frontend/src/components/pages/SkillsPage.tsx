// The skills page: the install form (a pasted installer command or a
// source, and where to install) with the installs tried below it, each with
// the installer's status lines or its error until dismissed; then the
// skills the agent finds for the open project, by scope, each with its
// folder.
import { useEffect } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { app, focusWhenDrawn } from "../../state/store";
import {
  dismissAttempt,
  groupSkills,
  installSkill,
  installedText,
  loadSkills,
  newlyInstalled,
  scopeChoices,
  scopeLabel,
  setForm,
  skillFolder,
  skills,
  type InstallAttempt,
  type ScopeChoice,
  type SkillsView,
} from "../../state/skills";
import "./skills.css";

function SkillList({ v }: { v: SkillsView }) {
  const fresh = newlyInstalled(v.attempts);
  if (v.listState === "failed") {
    return (
      <p class="field-error" id="skills-list-error" role="alert">
        The skills could not be listed: {v.listError}
      </p>
    );
  }
  if (v.listState === "loading" && v.list.length === 0) return <p class="muted">Looking for skills…</p>;
  if (v.list.length === 0) {
    return (
      <p class="muted" id="skills-empty">
        No skills found for this project. Install one above, or add a folder with a SKILL.md to the project's or your skills folder.
      </p>
    );
  }
  return (
    <>
      {groupSkills(v.list).map((g) => (
        <div class="skill-group" data-scope={g.scope} key={g.scope}>
          <h3>{g.label} skills</h3>
          <ul class="skill-list" aria-label={g.label + " skills"}>
            {g.skills.map((s) => (
              <li class="skill" data-skill={s.name} key={s.dir}>
                <div class="skill-head">
                  <span class="skill-name">{s.name}</span>
                  <span class="scope-badge" title="Where the agent found it">
                    {scopeLabel(s.scope)}
                  </span>
                  {fresh.has(s.dir) && <span class="new-badge">Just installed</span>}
                </div>
                {s.description && <p class="skill-desc">{s.description}</p>}
                <code class="skill-dir" title={s.dir}>
                  {skillFolder(s)}
                </code>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </>
  );
}

const stateText: Record<InstallAttempt["state"], string> = { running: "Installing…", done: "Installed", failed: "Failed" };

function Attempt({ a }: { a: InstallAttempt }) {
  return (
    <li class={"install-attempt " + a.state} data-attempt={a.id} aria-busy={a.state === "running"}>
      <div class="attempt-head">
        <span class="attempt-state">{stateText[a.state]}</span>
        <code class="attempt-command" title={a.command}>
          {a.command}
        </code>
        {a.state !== "running" && (
          <button type="button" class="icon attempt-dismiss" aria-label={"Dismiss the install of " + a.command} title="Dismiss" onClick={() => dismissAttempt(a.id)}>
            ×
          </button>
        )}
      </div>
      {a.state === "running" && <p class="muted attempt-wait">The installer is working; its status lines show when it is done.</p>}
      {a.state === "failed" && (
        <p class="attempt-error" role="alert">
          Could not install: {a.error}
        </p>
      )}
      {a.state === "done" && (
        <>
          <p class="attempt-result">{installedText(a)}</p>
          {a.installed.length > 0 && (
            <ul class="attempt-installed" aria-label="Installed skills">
              {a.installed.map((s) => (
                <li key={s.dir}>
                  <span class="skill-name">{s.name}</span> <code class="skill-dir">{s.dir}</code>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {a.lines.length > 0 && (
        <div class="status-lines" role="log" aria-label="Installer status">
          <ol>
            {a.lines.map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ol>
        </div>
      )}
    </li>
  );
}

function InstallForm({ v }: { v: SkillsView }) {
  const f = v.form;
  const running = v.attempts.some((a) => a.state === "running");
  const choice = scopeChoices.find((c) => c.value === f.scope) ?? scopeChoices[0]!;
  return (
    <form
      id="skill-install"
      aria-labelledby="skills-install-title"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void installSkill().then(() => {
          const field = skills.value.formField;
          // The field may be drawn by the render this answer asked for.
          if (field) focusWhenDrawn(() => document.getElementById("skill-" + field));
        });
      }}
    >
      <label for="skill-command">Install command or source</label>
      <input
        id="skill-command"
        type="text"
        spellcheck={false}
        autoComplete="off"
        placeholder="npx skills add owner/repo --skill name"
        value={f.command}
        aria-describedby="skill-command-hint skill-form-error"
        aria-invalid={v.formField === "command"}
        onInput={(e) => setForm({ command: e.currentTarget.value })}
      />
      <p class="hint muted" id="skill-command-hint">
        A pasted installer command, a repository (owner/repo or its address), another git address, or a folder on this computer.
      </p>
      <label for="skill-scope">Install into</label>
      <select id="skill-scope" value={f.scope} aria-describedby="skill-scope-hint" onChange={(e) => setForm({ scope: e.currentTarget.value as ScopeChoice })}>
        {scopeChoices.map((c) => (
          <option value={c.value} key={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      <p class="hint muted" id="skill-scope-hint">
        {choice.hint}
      </p>
      {f.scope === "custom" && (
        <>
          <label for="skill-folder">Folder</label>
          <input
            id="skill-folder"
            type="text"
            spellcheck={false}
            autoComplete="off"
            placeholder="/path/to/folder"
            value={f.folder}
            aria-describedby="skill-form-error"
            aria-invalid={v.formField === "folder"}
            onInput={(e) => setForm({ folder: e.currentTarget.value })}
          />
        </>
      )}
      <div class="row">
        <button type="submit" id="skill-install-button" aria-disabled={running} class={running ? "busy" : ""}>
          {running ? "Installing…" : "Install"}
        </button>
        <span id="skill-form-error" class="field-error" role="alert">
          {v.formError}
        </span>
      </div>
    </form>
  );
}

export function SkillsPage() {
  const v = skills.value;
  const workspace = app.value.activeWorkspace;
  useEffect(() => void loadSkills(), [workspace]);
  return (
    <PageFrame
      id="page-skills"
      title={pageTitles.skills}
      actions={
        <button type="button" id="skills-reload" onClick={() => void loadSkills()}>
          Reload
        </button>
      }
    >
      <section class="page-section" aria-labelledby="skills-install-title">
        <h2 id="skills-install-title">Install a skill</h2>
        <InstallForm v={v} />
        {v.attempts.length > 0 && (
          <ol id="skill-installs" class="install-attempts" aria-label="Installs">
            {v.attempts.map((a) => (
              <Attempt a={a} key={a.id} />
            ))}
          </ol>
        )}
      </section>
      <section class="page-section" aria-labelledby="skills-list-title">
        <h2 id="skills-list-title">Skills the agent finds</h2>
        <SkillList v={v} />
      </section>
    </PageFrame>
  );
}
