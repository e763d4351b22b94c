// The side panel: the thread's changes (its checkpoints' diffs) and the
// latest plan and todo list.
import type { Item } from "../state/conversation";
import { parseUnifiedDiff } from "../tools/diff";
import { DiffList } from "./DiffView";
import { Markdown } from "./Markdown";
import { CheckpointTitle } from "./Item";

export function SidePanel({ items }: { items: Item[] }) {
  const checkpoints = items.filter((i): i is Extract<Item, { kind: "checkpoint" }> => i.kind === "checkpoint");
  let todo: Extract<Item, { kind: "todo" }> | undefined;
  let plan: Extract<Item, { kind: "plan" }> | undefined;
  for (const i of items) {
    if (i.kind === "todo") todo = i;
    if (i.kind === "plan" && i.content) plan = i;
  }
  return (
    <aside id="side-panel" aria-label="Changes and plan">
      <section aria-labelledby="panel-plan">
        <h2 id="panel-plan">Plan</h2>
        {!plan && !todo && <p class="muted">No plan yet.</p>}
        {todo && (
          <ul class="todo-list">
            {todo.items.map((t) => (
              <li key={t.ID} class={"todo " + (t.State || "pending")}>
                {t.Content || ""}
              </li>
            ))}
          </ul>
        )}
        {plan && <Markdown text={plan.content} />}
      </section>
      <section aria-labelledby="panel-changes">
        <h2 id="panel-changes">Changes</h2>
        {checkpoints.length === 0 && <p class="muted">No changes yet.</p>}
        {checkpoints.map((c) => (
          <div key={c.key} class="panel-checkpoint" data-checkpoint={c.id}>
            <div class="card-title">
              <CheckpointTitle it={c} />
              {c.undone ? " (undone)" : ""}
            </div>
            {c.diff ? <DiffList files={parseUnifiedDiff(c.diff.patch)} /> : <p class="muted">{c.diffError || c.files.join(", ")}</p>}
            <div class="cp-id" title="The checkpoint's id">{"Checkpoint " + c.id}</div>
          </div>
        ))}
      </section>
    </aside>
  );
}
