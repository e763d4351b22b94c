// Starting points for an empty thread: the open project's suggested tasks,
// each a button that puts its prompt in the prompt box. Drawn above the
// conversation, never inside it.
import { useEffect } from "preact/hooks";
import { app } from "../state/store";
import { activeWorkspacePath, listenSuggested, loadSuggested, suggested, takeTask, taskGlyph } from "../state/suggested";
import "./pages/skills.css";

export function SuggestedTasks() {
  const path = activeWorkspacePath(app.value);
  useEffect(() => listenSuggested(), []);
  useEffect(() => void loadSuggested(path), [path]);
  const v = suggested.value;
  if (path === "" || v.path !== path || v.tasks.length === 0) return null;
  return (
    <section id="suggested-tasks" aria-labelledby="suggested-title">
      <h2 id="suggested-title">Start with one of these</h2>
      <ul class="suggested-list">
        {v.tasks.map((t, i) => (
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
    </section>
  );
}
