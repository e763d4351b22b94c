// The choice of where a new thread runs: in the project's folder, in a git
// worktree on a branch of its own (with a suggested name), or in one of
// the project's cloud environments. Opened from beside "New thread".
import { useEffect, useRef } from "preact/hooks";
import {
  closeLaunchChooser,
  launchChooser,
  setLaunchForm,
  setLaunchTask,
  startLaunch,
  suggestBranch,
  whereItRuns,
  type LaunchLocation,
} from "../state/launch";
import type { DesktopLaunchConfig } from "../api/records";
import { app } from "../state/store";
import { draftLaunch } from "../state/actions";
import "./launch.css";

// A thread's place as a small label; nothing for a local thread.
export function WhereLabel({ cfg, id }: { cfg: DesktopLaunchConfig | null | undefined; id?: string }) {
  const text = whereItRuns(cfg);
  if (!text) return null;
  return (
    <span class={"where-label " + (cfg?.location ?? "")} id={id} title={"Runs in " + text.replace(" · ", ": ")}>
      {text}
    </span>
  );
}

// Where the open thread runs, in the thread's head: from its entry in the
// list, or, for a new thread without one yet, from how it was made.
export function ThreadWhere() {
  const m = app.value;
  const t = m.threads.find((x) => x.session_id === m.activeThread);
  const cfg = m.activeThread ? t?.launch_config : draftLaunch.value;
  return <WhereLabel cfg={cfg} id="thread-where" />;
}

const places: { value: LaunchLocation; label: string; hint: string }[] = [
  { value: "local", label: "Local", hint: "in the project's folder" },
  { value: "worktree", label: "Worktree", hint: "a git worktree on a branch of its own" },
  { value: "remote", label: "Remote", hint: "in a cloud environment" },
];

export function LaunchChooser() {
  const s = launchChooser.value;
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (s.open) first.current?.focus();
  }, [s.open]);
  if (!s.open) return null;
  const f = s.form;
  const o = s.options;
  const branches = o?.base_branch_options ?? [];
  const envs = o?.remote_environment_options ?? [];
  const remoteOff = !o?.remote_available;
  const invalid = (field: string) => (s.errorField === field ? "true" : "false");
  return (
    <div id="launch-chooser" role="dialog" aria-labelledby="launch-title">
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void startLaunch();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeLaunchChooser();
        }
      }}
    >
      <h3 id="launch-title">New thread</h3>
      <fieldset class="launch-places">
        <legend>Where it runs</legend>
        {places.map((p, i) => (
          <label key={p.value} class={p.value === "remote" && remoteOff ? "off" : ""}>
            <input
              type="radio"
              name="launch-location"
              value={p.value}
              id={"launch-" + p.value}
              ref={i === 0 ? first : undefined}
              checked={f.location === p.value}
              disabled={p.value === "remote" && remoteOff}
              onChange={() => setLaunchForm({ location: p.value })}
            />
            <span>{p.label}</span>
            <span class="muted place-hint">{p.hint}</span>
          </label>
        ))}
        {s.loading && <p class="muted">Reading the project's branches and environments…</p>}
        {s.optionsError && (
          <p class="error" role="alert">
            {s.optionsError}
          </p>
        )}
        {o && remoteOff && (
          <p class="muted" id="launch-remote-off">
            Remote needs a cloud project linked to this folder and a signed-in team.
          </p>
        )}
      </fieldset>
      {(f.location === "worktree" || f.location === "remote") && (
        <div class="launch-field">
          <label for="launch-base">Base branch</label>
          <select id="launch-base" data-field="base" value={f.baseBranch} onChange={(e) => setLaunchForm({ baseBranch: e.currentTarget.value })}>
            {f.baseBranch && !branches.includes(f.baseBranch) && <option value={f.baseBranch}>{f.baseBranch}</option>}
            {branches.map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
        </div>
      )}
      {f.location === "worktree" && (
        <>
          <div class="launch-field">
            <label for="launch-task">Task</label>
            <div class="launch-inline">
              <input id="launch-task" value={s.task} placeholder="What the thread is for" onInput={(e) => setLaunchTask(e.currentTarget.value)} />
              <button type="button" id="launch-suggest" disabled={s.suggesting} onClick={() => void suggestBranch()}>
                {s.suggesting ? "Suggesting…" : "Suggest a name"}
              </button>
            </div>
            {s.suggestError && (
              <span class="field-error" id="launch-suggest-error" role="alert">
                {s.suggestError}
              </span>
            )}
          </div>
          <div class="launch-field">
            <label for="launch-branch">New branch</label>
            <input
              id="launch-branch"
              data-field="branch"
              value={f.branch}
              spellcheck={false}
              aria-invalid={invalid("branch")}
              aria-describedby="launch-error"
              placeholder="vorlan/fix-the-login"
              onInput={(e) => setLaunchForm({ branch: e.currentTarget.value })}
            />
          </div>
        </>
      )}
      {f.location === "remote" && (
        <div class="launch-field">
          <label for="launch-environment">Environment</label>
          <select
            id="launch-environment"
            data-field="environment"
            value={f.environment}
            aria-invalid={invalid("environment")}
            onChange={(e) => setLaunchForm({ environment: e.currentTarget.value })}
          >
            {envs.map((e) => (
              <option key={e.value} value={e.value} title={e.description ?? ""}>
                {e.label}
                {e.default ? " (default)" : ""}
              </option>
            ))}
          </select>
          {envs.find((e) => e.value === f.environment)?.description && <span class="muted">{envs.find((e) => e.value === f.environment)!.description}</span>}
          {o?.remote_environment_error && (
            <span class="error" id="launch-env-error" role="alert">
              The project's own environments could not be listed: {o.remote_environment_error}
            </span>
          )}
        </div>
      )}
      <p id="launch-error" class="field-error" role="alert">
        {s.error}
      </p>
      <div class="row">
        <button type="submit" id="launch-start" disabled={s.starting || s.loading}>
          Start thread
        </button>
        <button type="button" id="launch-cancel" onClick={closeLaunchChooser}>
          Cancel
        </button>
      </div>
    </form>
    </div>
  );
}
