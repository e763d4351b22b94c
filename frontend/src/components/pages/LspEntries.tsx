// The [lsp.<name>] entries of the open workspace's project configuration:
// listed, added, edited (the entry's name stays) and deleted after a
// confirmation. A form with something wrong in it says what and saves
// nothing.
import { useEffect, useRef } from "preact/hooks";
import type { LspServerConfigEntry } from "../../api/pages/lsp";
import { app } from "../../state/store";
import {
  askDelete,
  closeEditor,
  configNote,
  configs,
  confirmingDelete,
  deleteEntry,
  editForm,
  editor,
  fillDefaults,
  keepEntry,
  openEditor,
  saveEditor,
  type FormField,
} from "../../state/lspPage";

function summary(e: LspServerConfigEntry): string {
  const c = e.config;
  const parts: string[] = [];
  if (c.command) parts.push([c.command, ...(c.args ?? [])].join(" "));
  if (c.file_types?.length) parts.push("files: " + c.file_types.join(", "));
  if (c.root_markers?.length) parts.push("roots: " + c.root_markers.join(", "));
  if (c.env && Object.keys(c.env).length) parts.push("env: " + Object.keys(c.env).join(", "));
  return parts.join(" · ") || "built-in settings";
}

function EntryRow({ e }: { e: LspServerConfigEntry }) {
  const confirming = confirmingDelete.value === e.name;
  return (
    <li class="lsp-entry" data-entry={e.name}>
      <div class="lsp-entry-head">
        <span class="lsp-name">{e.name}</span>
        {e.config.disabled ? <span class="lsp-state lsp-state-disabled">Disabled</span> : null}
        <span class="lsp-spacer" />
        {confirming ? (
          <>
            <span class="lsp-confirm-text">Delete {e.name}?</span>
            <button type="button" class="lsp-delete-confirm danger" onClick={() => void deleteEntry(e.name)}>
              Delete
            </button>
            <button type="button" class="lsp-delete-cancel" onClick={() => keepEntry(e.name)}>
              Keep
            </button>
          </>
        ) : (
          <>
            <button type="button" class="lsp-edit" aria-label={"Edit " + e.name} onClick={() => openEditor(e)}>
              Edit
            </button>
            <button type="button" class="lsp-delete" aria-label={"Delete " + e.name} onClick={() => askDelete(e.name)}>
              Delete
            </button>
          </>
        )}
      </div>
      <div class="lsp-entry-summary muted">{summary(e)}</div>
    </li>
  );
}

function Field({ id, field, label, hint, children }: { id: string; field: FormField; label: string; hint?: string; children: preact.ComponentChildren }) {
  const err = editor.value.error;
  return (
    <div class={"lsp-field" + (err.field === field ? " invalid" : "")}>
      <label for={id}>{label}</label>
      {children}
      {hint ? (
        <div class="muted lsp-hint" id={id + "-hint"}>
          {hint}
        </div>
      ) : null}
    </div>
  );
}

function EntryForm() {
  const e = editor.value;
  const f = e.form;
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    first.current?.focus();
  }, [e.editing]);
  const invalid = (field: FormField) => (e.error.field === field ? { "aria-invalid": true, "aria-describedby": "lsp-entry-error" } : {});
  return (
    <form
      id="lsp-entry-form"
      aria-labelledby="lsp-entry-form-title"
      onSubmit={(ev) => {
        ev.preventDefault();
        void saveEditor();
      }}
      onKeyDown={(ev) => {
        if (ev.key === "Escape") {
          ev.preventDefault();
          closeEditor();
        }
      }}
    >
      <h3 id="lsp-entry-form-title">{e.editing ? "Edit " + e.editing : "New entry"}</h3>
      <Field id="lsp-entry-name" field="name" label="Server name">
        <div class="lsp-inline">
          <input
            id="lsp-entry-name"
            ref={e.editing ? undefined : first}
            value={f.name}
            readOnly={e.editing !== ""}
            autoComplete="off"
            spellcheck={false}
            onInput={(ev) => editForm({ name: ev.currentTarget.value })}
            {...invalid("name")}
          />
          <button type="button" id="lsp-entry-defaults" onClick={() => void fillDefaults()}>
            Fill in defaults
          </button>
        </div>
      </Field>
      <Field id="lsp-entry-command" field="command" label="Command" hint="Empty keeps the built-in server's command.">
        <input
          id="lsp-entry-command"
          ref={e.editing ? first : undefined}
          value={f.command}
          autoComplete="off"
          spellcheck={false}
          onInput={(ev) => editForm({ command: ev.currentTarget.value })}
          {...invalid("command")}
        />
      </Field>
      <Field id="lsp-entry-args" field="args" label="Arguments" hint="One per line.">
        <textarea id="lsp-entry-args" rows={2} value={f.args} spellcheck={false} onInput={(ev) => editForm({ args: ev.currentTarget.value })} {...invalid("args")} />
      </Field>
      <Field id="lsp-entry-filetypes" field="fileTypes" label="File types" hint="Extensions without the dot, separated by commas: c, h">
        <input id="lsp-entry-filetypes" value={f.fileTypes} spellcheck={false} onInput={(ev) => editForm({ fileTypes: ev.currentTarget.value })} {...invalid("fileTypes")} />
      </Field>
      <Field id="lsp-entry-rootmarkers" field="rootMarkers" label="Root markers" hint="Files that mark a project's root, separated by commas.">
        <input id="lsp-entry-rootmarkers" value={f.rootMarkers} spellcheck={false} onInput={(ev) => editForm({ rootMarkers: ev.currentTarget.value })} {...invalid("rootMarkers")} />
      </Field>
      <Field id="lsp-entry-env" field="env" label="Environment" hint="NAME=value, one per line.">
        <textarea id="lsp-entry-env" rows={2} value={f.env} spellcheck={false} onInput={(ev) => editForm({ env: ev.currentTarget.value })} {...invalid("env")} />
      </Field>
      <label class="lsp-check">
        <input id="lsp-entry-disabled" type="checkbox" checked={f.disabled} onChange={(ev) => editForm({ disabled: ev.currentTarget.checked })} />
        Disabled (the server never starts)
      </label>
      <p id="lsp-entry-error" role="alert" class="field-error">
        {e.error.message}
      </p>
      {e.note ? (
        <p id="lsp-entry-note" class="muted" role="status">
          {e.note}
        </p>
      ) : null}
      <div class="lsp-buttons">
        <button type="submit" id="lsp-entry-save" class="primary" disabled={e.saving}>
          Save
        </button>
        <button
          type="button"
          id="lsp-entry-cancel"
          onClick={closeEditor}
        >
          Cancel
        </button>
      </div>
    </form>
  );
}

export function LspEntries() {
  const list = configs.value;
  const e = editor.value;
  const note = configNote.value;
  const noWorkspace = app.value.activeWorkspace === "";
  return (
    <section class="page-section" id="lsp-entries" aria-labelledby="lsp-entries-title">
      <div class="lsp-section-head">
        <h2 id="lsp-entries-title">Project configuration</h2>
        <span class="lsp-spacer" />
        <button type="button" id="lsp-add-entry" disabled={noWorkspace || (e.open && e.editing === "")} onClick={() => openEditor()}>
          Add an entry
        </button>
      </div>
      <p class="muted">{"The [lsp.<name>] entries of the open project's configuration file."}</p>
      {list.error ? (
        <p class="field-error" id="lsp-entries-error">
          {list.error}
        </p>
      ) : null}
      {noWorkspace ? <p class="muted">Open a folder to edit its language-server entries.</p> : null}
      {!noWorkspace && list.value.length === 0 && !list.error ? (
        <p class="muted" id="lsp-no-entries">
          No entries yet.
        </p>
      ) : null}
      <ul class="lsp-entries">
        {list.value.map((x) => (
          <EntryRow key={x.name} e={x} />
        ))}
      </ul>
      <p id="lsp-config-note" role="status" class={note.failed ? "field-error" : "muted"}>
        {note.text}
      </p>
      {e.open ? <EntryForm /> : null}
    </section>
  );
}
