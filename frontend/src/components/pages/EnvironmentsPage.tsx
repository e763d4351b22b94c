// The cloud environments page: the project's environments (default first),
// the chosen one's details, size, builds and deletion, a build's log as a
// terminal view, and the forms that commit and build an environment or
// have the agent generate one. Every text from the project or the service
// is drawn as text.
import { useEffect, useRef } from "preact/hooks";
import { PageFrame } from "./Page";
import { app } from "../../state/store";
import { pageTitles } from "../../state/pages";
import { AnsiText } from "../cards/parts";
import {
  addSecretRow,
  dropSecretRow,
  markSecretRemoved,
  setSecretRow,
  askDelete,
  baseImages,
  buildLog,
  cancelDelete,
  closeForm,
  closeGenerate,
  closeLog,
  commitAndBuild,
  confirmDelete,
  deleteSummary,
  envPage,
  followLog,
  loadEnvironments,
  makeDefault,
  openForm,
  openGenerate,
  outcomeText,
  queueBuild,
  saveSize,
  selectEnvironment,
  setDeleteSides,
  setForm,
  setGenerate,
  setSizeDraft,
  sizes,
  startGenerate,
  stopLog,
  type BuildLog,
  type EnvPage,
} from "../../state/environments";
import type { DesktopEnvironmentDetails, DesktopEnvironmentSummary } from "../../api/pages/environments";
import "./environments.css";

function formatBytes(n: number): string {
  if (n >= 1024 ** 3) return (n / 1024 ** 3).toFixed(1) + " GiB";
  if (n >= 1024 ** 2) return (n / 1024 ** 2).toFixed(0) + " MiB";
  return Math.max(0, Math.round(n / 1024)) + " KiB";
}

function Where({ e }: { e: DesktopEnvironmentSummary }) {
  const parts = [e.has_local_dockerfile || e.has_local_size_config ? "local" : "", e.has_remote ? "cloud" : ""].filter((s) => s);
  return <span class="env-where">{parts.join(" + ") || "—"}</span>;
}

function EnvList({ s }: { s: EnvPage }) {
  const list = s.list?.environments ?? [];
  if (s.list && list.length === 0) {
    return (
      <p id="env-empty" class="muted">
        This project has no environments yet. Make one with “New environment”, or let the agent generate one.
      </p>
    );
  }
  return (
    <ul id="env-list" class="list" aria-label="Environments">
      {list.map((e) => (
        <li key={e.canonical_tag}>
          <button
            type="button"
            data-env={e.canonical_tag}
            aria-current={s.selected === e.canonical_tag ? "true" : "false"}
            onClick={() => void selectEnvironment(e.canonical_tag)}
          >
            <span class="env-tag">{e.tag}</span>
            {e.canonical_tag === s.projectDefault && <span class="badge env-default-badge">default</span>}
            <span class="env-row-meta">
              <Where e={e} />
              {e.base_image && <span>{e.base_image}</span>}
              {e.status && <span class="env-status">{e.status}</span>}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function SizeForm({ d, s }: { d: DesktopEnvironmentDetails; s: EnvPage }) {
  return (
    <form
      id="env-size-form"
      class="env-size"
      onSubmit={(e) => {
        e.preventDefault();
        void saveSize(d.canonical_tag);
      }}
    >
      <label for="env-size">Size</label>
      <input
        id="env-size"
        list="env-size-options"
        value={s.sizeDraft}
        size={4}
        aria-invalid={s.sizeError ? "true" : "false"}
        aria-describedby="env-size-error env-size-hint"
        onInput={(e) => setSizeDraft(e.currentTarget.value)}
      />
      <datalist id="env-size-options">
        {sizes.map((z) => (
          <option key={z} value={z} />
        ))}
      </datalist>
      <button type="submit" id="env-size-save" disabled={s.busy === "size"}>
        Save size
      </button>
      <span id="env-size-hint" class="muted">
        {d.recommended_size
          ? `Recommended: ${d.recommended_size}` + (d.last_build_size_bytes ? ` (last build ${formatBytes(d.last_build_size_bytes)})` : "")
          : "xs, s, m, l or xl"}
      </span>
      <span id="env-size-error" class="field-error" role="alert">
        {s.sizeError}
      </span>
    </form>
  );
}

// The image's secrets and the changes that go with the next build: a
// secret to remove, or one to add or replace, its value typed into a
// password field.
function SecretsForm({ d, s }: { d: DesktopEnvironmentDetails; s: EnvPage }) {
  const existing = d.remote?.secret_keys ?? [];
  return (
    <fieldset id="env-secrets" class="env-secrets">
      <legend>Secrets {existing.length === 0 && <span class="muted">— none yet</span>}</legend>
      {existing.map((n) => (
        <label key={n} class="env-secret-existing">
          <code>{n}</code>
          <input type="checkbox" data-secret={n} checked={s.secrets.removed.includes(n)} onChange={(e) => markSecretRemoved(n, e.currentTarget.checked)} /> remove with the next build
        </label>
      ))}
      {s.secrets.rows.map((r) => (
        <div class="env-secret-row" key={r.id}>
          <input class="env-secret-name" aria-label="Secret name" placeholder="NAME" spellcheck={false} value={r.name} onInput={(e) => setSecretRow(r.id, { name: e.currentTarget.value })} />
          <input
            class="env-secret-value"
            type="password"
            autocomplete="off"
            aria-label={"Value of " + (r.name.trim() || "the secret")}
            placeholder="value"
            value={r.value}
            onInput={(e) => setSecretRow(r.id, { value: e.currentTarget.value })}
          />
          <button type="button" class="icon" aria-label={"Take " + (r.name.trim() || "this secret") + " away"} onClick={() => dropSecretRow(r.id)}>
            ×
          </button>
        </div>
      ))}
      <div class="row">
        <button type="button" id="env-secret-add" onClick={addSecretRow}>
          Add a secret
        </button>
        <span class="muted">Changes go with the next build.</span>
      </div>
      <span id="env-secrets-error" class="field-error" role="alert">
        {s.secretsError}
      </span>
    </fieldset>
  );
}

function DeleteQuestionView({ d, s }: { d: DesktopEnvironmentDetails; s: EnvPage }) {
  const q = s.deleting!;
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      id="env-delete-question"
      class="confirm-delete"
      role="alertdialog"
      aria-labelledby="env-delete-title"
      aria-describedby="env-delete-lines"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          cancelDelete();
        }
      }}
    >
      <p id="env-delete-title">
        <strong>Delete the environment “{d.canonical_tag}”?</strong>
      </p>
      <div class="row">
        <label>
          <input type="checkbox" id="env-delete-local" checked={q.local} onChange={(e) => setDeleteSides({ local: e.currentTarget.checked })} /> Local files
        </label>
        <label>
          <input type="checkbox" id="env-delete-remote" checked={q.remote} onChange={(e) => setDeleteSides({ remote: e.currentTarget.checked })} /> Cloud image
        </label>
      </div>
      <ul id="env-delete-lines">
        {deleteSummary(d, q).map((l, i) => (
          <li key={i}>{l}</li>
        ))}
      </ul>
      <div class="row">
        <button type="button" class="danger" id="env-delete-confirm" disabled={s.busy === "delete"} onClick={() => void confirmDelete()}>
          Delete
        </button>
        <button type="button" ref={cancel} id="env-delete-cancel" onClick={cancelDelete}>
          Cancel
        </button>
      </div>
      {q.error && (
        <p class="error" role="alert" id="env-delete-error">
          {q.error}
        </p>
      )}
    </div>
  );
}

function Details({ d, s }: { d: DesktopEnvironmentDetails; s: EnvPage }) {
  const remote = s.list?.remote_available ?? false;
  const isDefault = d.canonical_tag === s.projectDefault;
  return (
    <section id="env-details" aria-labelledby="env-details-title">
      <h2 id="env-details-title">
        {d.canonical_tag}
        {isDefault && <span class="badge env-default-badge">default</span>}
      </h2>
      <dl class="env-facts">
        <dt>Base image</dt>
        <dd id="env-base-image">{d.base_image || "ubuntu (none named)"}</dd>
        <dt>Dockerfile</dt>
        <dd>
          <code>{d.dockerfile_display_path}</code> {d.has_local_dockerfile ? "" : <span class="muted">(not in the project)</span>}
        </dd>
        <dt>Cloud image</dt>
        <dd id="env-remote">
          {d.remote
            ? [d.remote.status || "present", d.remote.updated_at ? "updated " + d.remote.updated_at : ""].filter((x) => x).join(", ")
            : d.remote_error
              ? "could not be read"
              : remote
                ? "not built yet"
                : "no cloud project linked"}
        </dd>
      </dl>
      {d.remote_error && (
        <p class="error" role="alert" id="env-details-remote-error">
          The cloud side said: {d.remote_error}
        </p>
      )}
      <SizeForm d={d} s={s} />
      {remote && <SecretsForm d={d} s={s} />}
      <div class="row env-actions">
        <button type="button" id="env-build" disabled={!remote || s.busy !== ""} title={remote ? "Queue a build and follow its log" : "Builds need a linked cloud project"} onClick={() => void queueBuild(d.canonical_tag)}>
          Build
        </button>
        <button type="button" id="env-follow" disabled={!remote} onClick={() => void followLog(d.canonical_tag)}>
          Follow log
        </button>
        <button type="button" id="env-edit" onClick={() => openForm(d)}>
          Edit and commit…
        </button>
        {!isDefault && (
          <button type="button" id="env-make-default" disabled={s.busy !== ""} onClick={() => void makeDefault(d.canonical_tag)}>
            Make default
          </button>
        )}
        <button type="button" class="danger" id="env-delete" onClick={() => askDelete(d.canonical_tag)}>
          Delete…
        </button>
      </div>
      {s.deleting && <DeleteQuestionView d={d} s={s} />}
      {d.dockerfile_content && <pre class="env-dockerfile" aria-label="Dockerfile">{d.dockerfile_content}</pre>}
      {d.builds && d.builds.length > 0 && (
        <table class="env-builds" aria-label="Builds">
          <thead>
            <tr>
              <th>Build</th>
              <th>Tags</th>
              <th>Size</th>
              <th>Updated</th>
            </tr>
          </thead>
          <tbody>
            {d.builds.map((b, i) => (
              <tr key={(b.digest ?? "") + i}>
                <td>
                  <code>{(b.digest ?? "").slice(0, 19)}</code>
                </td>
                <td>{(b.tags ?? []).join(", ")}</td>
                <td>{b.size_bytes ? formatBytes(b.size_bytes) : ""}</td>
                <td>{b.updated_at ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function CommitForm({ s }: { s: EnvPage }) {
  const f = s.form!;
  const first = useRef<HTMLInputElement>(null);
  const isNew = !s.selected;
  useEffect(() => first.current?.focus(), []);
  const invalid = (field: string) => (s.formField === field ? "true" : "false");
  return (
    <form
      id="env-form"
      class="env-form"
      aria-labelledby="env-form-title"
      onSubmit={(e) => {
        e.preventDefault();
        void commitAndBuild();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeForm();
        }
      }}
    >
      <h2 id="env-form-title">{isNew ? "New environment" : `Edit “${f.tag}”`}</h2>
      <p class="muted">The Dockerfile and its size are written to .vorlan, committed on the current branch, then built when a cloud project is linked.</p>
      <div class="env-form-grid">
        <label for="env-form-tag">Name</label>
        <input id="env-form-tag" ref={first} value={f.tag} readOnly={!isNew} aria-invalid={invalid("tag")} onInput={(e) => setForm({ tag: e.currentTarget.value })} />
        <label for="env-form-base">Base image</label>
        <select id="env-form-base" value={f.baseImage} aria-invalid={invalid("baseImage")} onChange={(e) => setForm({ baseImage: e.currentTarget.value })}>
          {baseImages.map((b) => (
            <option key={b} value={b}>
              {b}
            </option>
          ))}
        </select>
        <label for="env-form-size">Size</label>
        <input id="env-form-size" list="env-size-options-form" value={f.size} size={4} aria-invalid={invalid("size")} onInput={(e) => setForm({ size: e.currentTarget.value })} />
        <datalist id="env-size-options-form">
          {sizes.map((z) => (
            <option key={z} value={z} />
          ))}
        </datalist>
        <label for="env-form-dockerfile">Dockerfile</label>
        <textarea id="env-form-dockerfile" rows={8} spellcheck={false} value={f.dockerfile} placeholder={"RUN apt-get update && apt-get install -y make"} onInput={(e) => setForm({ dockerfile: e.currentTarget.value })} />
      </div>
      <label class="env-check">
        <input type="checkbox" id="env-form-default" checked={f.markDefault} onChange={(e) => setForm({ markDefault: e.currentTarget.checked })} /> Make it the project's default
      </label>
      <p id="env-form-error" class="field-error" role="alert">
        {s.formError}
      </p>
      <div class="row">
        <button type="submit" id="env-form-submit" disabled={s.busy === "commit"}>
          {s.busy === "commit" ? "Committing…" : "Commit and build"}
        </button>
        <button type="button" id="env-form-cancel" onClick={closeForm}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function GenerateForm({ s }: { s: EnvPage }) {
  const g = s.generate!;
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const ctx = g.context;
  return (
    <form
      id="env-generate"
      class="env-form"
      aria-labelledby="env-generate-title"
      onSubmit={(e) => {
        e.preventDefault();
        void startGenerate();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeGenerate();
        }
      }}
    >
      <h2 id="env-generate-title">Generate an environment with the agent</h2>
      <p class="muted">
        A new thread looks through the project, writes the Dockerfile, builds it and checks that it runs.
        {ctx && ctx.default_dockerfile_exists && ` The project already has ${ctx.default_dockerfile_display_path}; the agent updates it for the default environment.`}
      </p>
      <div class="env-form-grid">
        <label for="env-generate-tag">Name</label>
        <input id="env-generate-tag" ref={first} value={g.tag} placeholder="default" onInput={(e) => setGenerate({ tag: e.currentTarget.value })} />
        <label for="env-generate-instructions">Instructions</label>
        <textarea id="env-generate-instructions" rows={3} value={g.instructions} placeholder="Only what the tests need, for example" onInput={(e) => setGenerate({ instructions: e.currentTarget.value })} />
      </div>
      <p id="env-generate-error" class="field-error" role="alert">
        {s.generateError}
      </p>
      <div class="row">
        <button type="submit" id="env-generate-start" disabled={s.busy === "generate"}>
          Start the thread
        </button>
        <button type="button" id="env-generate-cancel" onClick={closeGenerate}>
          Cancel
        </button>
      </div>
    </form>
  );
}

// The build's log as a terminal would show it: output lines with their
// colours, status lines set apart, the outcome at the end.
function LogView({ log }: { log: BuildLog }) {
  const box = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  useEffect(() => {
    const el = box.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [log.lines.length, log.outcome]);
  const following = log.streamID !== "" && !log.outcome && !log.error;
  return (
    <section id="env-log" aria-labelledby="env-log-title" data-stream={log.streamID} data-outcome={log.outcome?.kind ?? ""}>
      <div class="env-log-head">
        <h2 id="env-log-title">
          Build log · {log.tag}
          {log.buildID && <span class="muted"> · {log.buildID}</span>}
        </h2>
        <span class="env-log-state" role="status">
          {following ? (log.stopping ? "Stopping…" : "Following…") : log.streamID === "" && !log.error ? "Starting…" : ""}
        </span>
        {following && (
          <button type="button" id="env-log-stop" disabled={log.stopping} onClick={() => void stopLog()}>
            Cancel
          </button>
        )}
        <button type="button" class="icon" id="env-log-close" aria-label="Close the build log" onClick={closeLog}>
          ×
        </button>
      </div>
      <div
        class="env-log-lines terminal"
        ref={box}
        tabIndex={0}
        role="log"
        aria-label={"Build log of " + log.tag}
        onScroll={(e) => {
          const el = e.currentTarget;
          pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
        }}
      >
        {log.lines.map((l, i) => (
          <div key={i} class={"env-log-line " + l.kind}>
            {l.kind === "status" ? "▸ " + l.text : <AnsiText text={l.text} />}
          </div>
        ))}
      </div>
      {log.error && (
        <p class="error" role="alert" id="env-log-error">
          {log.error}
        </p>
      )}
      {log.outcome && (
        <p id="env-log-outcome" class={"env-outcome " + log.outcome.kind} role="status">
          {outcomeText(log.outcome)}
        </p>
      )}
    </section>
  );
}

export function EnvironmentsPage() {
  useEffect(() => {
    void loadEnvironments();
  }, []);
  const s = envPage.value;
  const log = buildLog.value;
  const list = s.list;
  return (
    <PageFrame
      id="page-environments"
      title={pageTitles.environments}
      actions={
        <div class="page-actions">
          <button type="button" id="env-new" onClick={() => openForm(null)}>
            New environment
          </button>
          <button type="button" id="env-generate-open" onClick={() => void openGenerate()}>
            Generate with the agent…
          </button>
          <button type="button" id="env-reload" onClick={() => void loadEnvironments()}>
            Reload
          </button>
        </div>
      }
    >
      {s.listError && (
        <p class="error" role="alert" id="env-list-error">
          {s.listError}
        </p>
      )}
      {list && !list.remote_available && (
        <p id="env-remote-note" class="muted">
          {app.value.auth?.authenticated
            ? "No cloud project is linked to this project: only its local definitions are shown, and builds wait for a link."
            : "You are signed out: only this project's local definitions are shown, and builds wait until you sign in."}
        </p>
      )}
      {list?.remote_error && (
        <p id="env-remote-error" class="error" role="alert">
          The cloud project could not be read: {list.remote_error}
        </p>
      )}
      {s.notice && (
        <p id="env-notice" class="saved-note" role="status" tabIndex={-1}>
          {s.notice}
        </p>
      )}
      {s.actionError && (
        <p id="env-action-error" class="error" role="alert">
          {s.actionError}
        </p>
      )}
      {s.generate && <GenerateForm s={s} />}
      {/* Nothing to list and nothing open: the empty state takes the width. */}
      <div class={"env-columns" + (list && (list.environments ?? []).length === 0 && !log && !s.form && !s.details ? " only-empty" : "")}>
        <div class="env-catalogue">
          {s.loading && !list && <p class="muted">Reading the environments…</p>}
          <EnvList s={s} />
        </div>
        <div class="env-main">
          {log && <LogView log={log} />}
          {s.form && <CommitForm s={s} />}
          {!s.form && s.details && <Details d={s.details} s={s} />}
          {!s.form && s.detailsError && (
            <p class="error" role="alert" id="env-details-error">
              {s.detailsError}
            </p>
          )}
          {!s.form && !s.details && !s.detailsError && list && (list.environments ?? []).length > 0 && <p class="muted">Choose an environment to see its details.</p>}
        </div>
      </div>
    </PageFrame>
  );
}
