// A labelled field of the orchestration forms with its problem below it;
// the control is tied to the problem for screen readers.
import type { ComponentChildren } from "preact";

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
