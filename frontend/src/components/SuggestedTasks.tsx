// Where to start on an empty thread: the open project's suggested tasks,
// or examples while it has none, each a button that puts its prompt in the
// prompt box; with no project open, the way to open one. A line says where
// the suggestions come from (the model, from the project's threads, asked
// again only when one of them changed) and when it is being asked. Drawn
// above the conversation, never inside it.
import { useEffect } from "preact/hooks";
import { app } from "../state/store";
import { openFolder } from "../state/actions";
import { activeWorkspacePath, exampleTasks, loadSuggested, suggested, takeTask, taskGlyph } from "../state/suggested";
import type { DesktopSuggestedTask } from "../api/records";
import "./pages/skills.css";

function TaskList({ tasks }: { tasks: readonly DesktopSuggestedTask[] }) {
  return (
    <ul class="suggested-list">
      {tasks.map((t, i) => (
        <li key={t.title + "\n" + t.prompt}>
          <button type="button" class="suggested-task" data-task={i} title="Put this in the prompt box" onClick={() => takeTask(t)}>
            <span class="task-glyph" aria-hidden="true">
              {taskGlyph(t.icon)}
            </span>
            <span class="task-text">
              <span class="task-title">{t.title}</span>
              {t.prompt !== t.title && <span class="task-prompt">{t.prompt}</span>}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export function SuggestedTasks() {
  const path = activeWorkspacePath(app.value);
  useEffect(() => void loadSuggested(path), [path]);
  const v = suggested.value;
  if (path === "") {
    return (
      <section id="empty-start" aria-labelledby="empty-start-title">
        <h2 id="empty-start-title">Start here</h2>
        <p>The agent works in a project folder: open one, then say what you want done.</p>
        <button type="button" id="empty-open-folder" onClick={() => void openFolder()}>
          Open folder…
        </button>
      </section>
    );
  }
  if (v.path !== path || v.state === "loading") return null;
  const own = v.tasks.length > 0;
  return (
    <section id="suggested-tasks" aria-labelledby="suggested-title" data-source={own ? "project" : "examples"}>
      <h2 id="suggested-title">{own ? "Start with one of these" : "Start from an example"}</h2>
      <TaskList tasks={own ? v.tasks : exampleTasks} />
      <p id="suggested-note" class="muted" role="status">
        {v.making
          ? "Asking the model for tasks from this project's recent threads…"
          : own
            ? "Suggested by the model from this project's recent threads; asked again only when one of them changes."
            : "Once this project has threads, the model suggests tasks from them, and again only when one changes."}
      </p>
    </section>
  );
}
