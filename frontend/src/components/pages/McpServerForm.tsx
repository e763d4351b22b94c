// The form that adds an MCP server or edits one: a local command with its
// arguments and environment, or an HTTP/SSE address with its headers.
// Escape leaves it without saving.
import { useEffect } from "preact/hooks";
import type { FormErrors, McpForm, Pair, Transport } from "../../state/mcp";
import { changePairs, closeForm, mcpFormError, mcpFormErrors, mcpSaving, saveForm, updateForm } from "../../state/mcp";
import { focusWhenDrawn } from "../../state/store";

function FieldError({ id, text }: { id: string; text?: string }) {
  if (!text) return null;
  return (
    <p class="field-error" id={id}>
      {text}
    </p>
  );
}

function PairRows({ which, legend, noun, rows, error }: { which: "env" | "headers"; legend: string; noun: string; rows: Pair[]; error?: string }) {
  const id = "mcp-" + which;
  const onChange = (change: (rows: Pair[]) => Pair[]) => changePairs(which, change);
  const set = (i: number, patch: Partial<Pair>) => onChange((now) => now.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <fieldset id={id} class="mcp-pairs" aria-describedby={error ? id + "-error" : undefined}>
      <legend>{legend}</legend>
      {rows.length === 0 && <p class="muted mcp-none">None.</p>}
      {rows.map((r, i) => (
        <div class="mcp-pair" key={i}>
          <input
            class="key"
            aria-label={`${noun} ${i + 1} name`}
            value={r.key}
            spellcheck={false}
            autocomplete="off"
            aria-invalid={!!error}
            onInput={(e) => set(i, { key: (e.target as HTMLInputElement).value })}
          />
          <input
            class="value"
            type="password"
            aria-label={`${noun} ${i + 1} value`}
            value={r.value}
            autocomplete="off"
            onInput={(e) => set(i, { value: (e.target as HTMLInputElement).value })}
          />
          <button type="button" class="icon mcp-pair-remove" title={`Remove ${noun} ${i + 1}`} onClick={() => onChange((now) => now.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button
        type="button"
        class="mcp-pair-add"
        id={id + "-add"}
        onClick={() => {
          onChange((now) => [...now, { key: "", value: "" }]);
          focusWhenDrawn(() => document.querySelector<HTMLInputElement>(`#${id} .mcp-pair:last-of-type input.key`));
        }}
      >
        Add {noun}
      </button>
      <FieldError id={id + "-error"} text={error} />
    </fieldset>
  );
}

function TransportChoice({ value }: { value: Transport }) {
  const choices: [Transport, string, string][] = [
    ["stdio", "Local command", "The desktop starts the server and talks to it over its standard streams."],
    ["streamable", "HTTP or SSE address", "The server already runs and answers at an address."],
  ];
  return (
    <fieldset class="mcp-transport-choice">
      <legend>How to reach it</legend>
      {choices.map(([t, label, hint]) => (
        <label key={t} class="mcp-radio">
          <input type="radio" name="mcp-transport" value={t} checked={value === t} onChange={() => updateForm({ transport: t })} />
          <span>
            {label}
            <span class="muted"> — {hint}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}

export function McpServerForm({ form }: { form: McpForm }) {
  const errors: FormErrors = mcpFormErrors.value;
  const saving = mcpSaving.value;
  const appError = mcpFormError.value;
  const title = form.editing ? `Edit “${form.editing}”` : "Add a server";
  const hasMasked = form.maskedKeys.env.length + form.maskedKeys.headers.length > 0;
  // A new form takes the focus: the name when adding, the first setting when editing.
  const editing = form.editing;
  useEffect(() => {
    const first = editing === null ? "#mcp-name" : form.transport === "stdio" ? "#mcp-command" : "#mcp-url";
    document.querySelector<HTMLElement>(first)?.focus();
  }, [editing]);
  return (
    <form
      id="mcp-form"
      class="page-section mcp-form"
      aria-labelledby="mcp-form-title"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void saveForm();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeForm();
        }
      }}
    >
      <h2 id="mcp-form-title">{title}</h2>
      <label class="mcp-field">
        <span>Name</span>
        <input
          id="mcp-name"
          value={form.name}
          readOnly={form.editing !== null}
          spellcheck={false}
          autocomplete="off"
          aria-invalid={!!errors.name}
          aria-describedby={errors.name ? "mcp-name-error" : undefined}
          onInput={(e) => updateForm({ name: (e.target as HTMLInputElement).value })}
        />
      </label>
      <FieldError id="mcp-name-error" text={errors.name} />
      <TransportChoice value={form.transport} />
      {form.transport === "stdio" ? (
        <>
          <label class="mcp-field">
            <span>Command</span>
            <input
              id="mcp-command"
              class="mono"
              value={form.command}
              spellcheck={false}
              autocomplete="off"
              placeholder="npx"
              aria-invalid={!!errors.command}
              aria-describedby={errors.command ? "mcp-command-error" : undefined}
              onInput={(e) => updateForm({ command: (e.target as HTMLInputElement).value })}
            />
          </label>
          <FieldError id="mcp-command-error" text={errors.command} />
          <label class="mcp-field">
            <span>Arguments, one a line</span>
            <textarea
              id="mcp-args"
              class="mono"
              rows={3}
              value={form.args}
              spellcheck={false}
              onInput={(e) => updateForm({ args: (e.target as HTMLTextAreaElement).value })}
            />
          </label>
          <PairRows which="env" legend="Environment" noun="variable" rows={form.env} error={errors.env} />
        </>
      ) : (
        <>
          <label class="mcp-field">
            <span>Address</span>
            <input
              id="mcp-url"
              class="mono"
              type="url"
              value={form.url}
              spellcheck={false}
              autocomplete="off"
              placeholder="https://example.com/mcp"
              aria-invalid={!!errors.url}
              aria-describedby={errors.url ? "mcp-url-error" : undefined}
              onInput={(e) => updateForm({ url: (e.target as HTMLInputElement).value })}
            />
          </label>
          <FieldError id="mcp-url-error" text={errors.url} />
          <PairRows which="headers" legend="Headers" noun="header" rows={form.headers} error={errors.headers} />
        </>
      )}
      <p class="muted mcp-hint">
        Values are hidden as you type.{hasMasked ? " A stored value stays as it is unless you type a new one." : ""}
      </p>
      {appError && (
        <p class="error" id="mcp-form-error" role="alert" tabIndex={-1}>
          Not saved: {appError}
        </p>
      )}
      <div class="row">
        <button type="submit" id="mcp-save" disabled={saving}>
          {saving ? "Saving…" : form.editing ? "Save" : "Add server"}
        </button>
        <button type="button" id="mcp-cancel" onClick={closeForm}>
          Cancel
        </button>
      </div>
    </form>
  );
}
