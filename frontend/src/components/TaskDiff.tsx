// The changes view of a thread's folder: every changed file with its lines
// added and removed, and each file's unified diff below its row. Opened
// from the status bar; Escape or Close goes back to the conversation.
import { closeTaskDiff, openTaskDiff, taskDiff, taskDiffSections } from "../state/taskdiff";
import { FileDiffView } from "./DiffView";

const changeNames: Record<string, string> = { A: "added", M: "modified", D: "deleted", R: "renamed" };

export function TaskDiff() {
  const v = taskDiff.value;
  if (!v.open) return null;
  const r = v.result;
  const sections = r ? taskDiffSections(r) : [];
  return (
    <section
      id="task-diff"
      role="region"
      aria-labelledby="task-diff-title"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeTaskDiff();
        }
      }}
    >
      <header class="task-diff-head">
        <h2 id="task-diff-title" tabIndex={-1}>
          Changes
        </h2>
        {r && r.files.length > 0 && (
          <span class="counts" id="task-diff-totals">
            {r.files.length} {r.files.length === 1 ? "file" : "files"} · <span class="n-add">+{r.lines_added}</span>{" "}
            <span class="n-del">−{r.lines_removed}</span>
          </span>
        )}
        <button type="button" id="task-diff-refresh" onClick={() => void openTaskDiff(v.thread)} disabled={v.loading}>
          Refresh
        </button>
        <button type="button" id="task-diff-close" onClick={closeTaskDiff}>
          Close
        </button>
      </header>
      {v.loading && <p class="muted">Reading the changes…</p>}
      {v.error && (
        <p class="error" id="task-diff-error" role="alert">
          The changes could not be read: {v.error}
        </p>
      )}
      {r && r.files.length === 0 && !v.loading && (
        <p class="muted" id="task-diff-empty">
          No changes in this folder.
        </p>
      )}
      {sections.length > 0 && (
        <ul class="task-diff-files" aria-label="Changed files">
          {sections.map((s, i) => (
            <li key={s.file.path + i} class="task-diff-file">
              <div class="task-diff-row">
                <span class={"change change-" + s.file.change_type} title={changeNames[s.file.change_type] ?? s.file.change_type}>
                  {s.file.change_type}
                </span>
                <span class="path">{s.file.path}</span>
                <span class="counts">
                  <span class="n-add">+{s.file.lines_added}</span> <span class="n-del">−{s.file.lines_removed}</span>
                </span>
              </div>
              {s.diff && <FileDiffView f={s.diff} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
