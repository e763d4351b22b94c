// A labelled field of the orchestration forms with its problem below it;
// the control is tied to the problem for screen readers.
import type { ComponentChildren } from "preact";
import { statuses } from "../../../state/orchForms";

export function Field({ id, label, problem, hint, children }: { id: string; label: string; problem?: string; hint?: string; children: ComponentChildren }) {
  return (
    <div class="orch-field">
      <label for={id}>{label}</label>
      {children}
      {hint && !problem && <div class="muted orch-hint">{hint}</div>}
      {problem && (
        <div class="field-error" id={id + "-problem"} role="alert">
          {problem}
        </div>
      )}
    </div>
  );
}

// The attributes that tie a control to its problem line.
export function described(id: string, problem?: string) {
  return problem ? { "aria-invalid": true as const, "aria-describedby": id + "-problem" } : {};
}

// The name, id and status that open an agent's or a workflow's form; the
// id is chosen only for a new one (blank: made for the user).
export function IdentityFields({
  prefix,
  f,
  p,
  edit,
}: {
  prefix: "agent" | "workflow";
  f: { isNew: boolean; name: string; id: string; status: string };
  p: Record<string, string | undefined>;
  edit: (patch: { name?: string; id?: string; status?: string }) => void;
}) {
  return (
    <>
      <Field id={`${prefix}-name`} label="Name" problem={p["name"]}>
        <input id={`${prefix}-name`} value={f.name} onInput={(ev) => edit({ name: ev.currentTarget.value })} {...described(`${prefix}-name`, p["name"])} />
      </Field>
      {f.isNew ? (
        <Field id={`${prefix}-id`} label="Id (optional)" problem={p["id"]} hint="Made for you when blank.">
          <input id={`${prefix}-id`} value={f.id} onInput={(ev) => edit({ id: ev.currentTarget.value })} {...described(`${prefix}-id`, p["id"])} />
        </Field>
      ) : (
        <Field id={`${prefix}-id`} label="Id">
          <input id={`${prefix}-id`} value={f.id} readOnly />
        </Field>
      )}
      <Field id={`${prefix}-status`} label="Status">
        <select id={`${prefix}-status`} value={f.status} onChange={(ev) => edit({ status: ev.currentTarget.value })}>
          {statuses.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </Field>
    </>
  );
}
