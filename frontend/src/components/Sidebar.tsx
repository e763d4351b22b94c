// The sidebar: projects, each with its threads (title, when, the workspace,
// whether a run is going) folded in or out, sign-in and the settings pane.
import type { AppModel } from "../state/store";
import type { ThreadEntry, WorkspaceEntry } from "../api/records";
import { newThread, openFolder, openThreadIn, projectOpen, switchWorkspace, toggleProject } from "../state/actions";
import { Settings } from "./Settings";
import { Account } from "./Account";

export function threadTitle(t: ThreadEntry): string {
  return (t.title || "").trim() || "Untitled thread";
}

// "3 min ago" from a thread's end time, else its start (Unix seconds), else
// its date text.
export function relativeTime(t: ThreadEntry, now = Date.now()): string {
  const ms = t.end_unix ? t.end_unix * 1000 : t.started_unix ? t.started_unix * 1000 : Date.parse(t.date);
  if (!Number.isFinite(ms)) return "";
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h ago";
  const d = Math.floor(s / 86400);
  return d === 1 ? "yesterday" : d + " days ago";
}

// The line under a thread's title: when, and the workspace its folder is in.
export function threadMeta(t: ThreadEntry, now = Date.now()): string {
  return [relativeTime(t, now), (t.workspace_name || "").trim()].filter((s) => s !== "").join(" · ");
}

function ThreadRow({ t, m, workspaceID }: { t: ThreadEntry; m: AppModel; workspaceID: string }) {
  const running = m.running.has(t.session_id) || !!t.is_running;
  const meta = threadMeta(t);
  return (
    <li class="thread-row">
      <button
        type="button"
        data-thread={t.session_id}
        aria-current={t.session_id === m.activeThread ? "true" : "false"}
        class={running ? "running" : ""}
        aria-description={running ? "running" : undefined}
        onClick={() => void openThreadIn(workspaceID, t.session_id)}
      >
        <span class="thread-title">{threadTitle(t)}</span>
        {running && <span class="run-dot" aria-hidden="true" />}
        {meta && <span class="thread-meta">{meta}</span>}
      </button>
    </li>
  );
}

// One project: a toggle that shows or hides its threads, the project itself
// (choosing it makes it the active one) and, when open, its threads.
function Project({ w, m }: { w: WorkspaceEntry; m: AppModel }) {
  const active = w.id === m.activeWorkspace;
  const open = projectOpen(m, w.id);
  // Another project's list comes when it is first unfolded.
  const listed = active || m.projectThreads[w.id] !== undefined;
  const threads = active ? m.threads : (m.projectThreads[w.id] ?? []);
  const name = w.name || w.path;
  const listID = active ? "threads" : "threads-" + w.id;
  return (
    <li class={"project" + (active ? " active" : "")}>
      <div class="project-row">
        <button
          type="button"
          class="disclose"
          aria-expanded={open}
          aria-controls={listID}
          aria-label={(open ? "Hide" : "Show") + " the threads of " + name}
          onClick={() => void toggleProject(w.id)}
        >
          {open ? "▾" : "▸"}
        </button>
        <button type="button" data-workspace={w.id} aria-current={active ? "true" : "false"} title={w.path} onClick={() => void switchWorkspace(w.id)}>
          {name}
        </button>
      </div>
      {open && (
        <ul id={listID} class="list threads" aria-label={"Threads of " + name}>
          {threads.map((t) => (
            <ThreadRow key={t.session_id} t={t} m={m} workspaceID={w.id} />
          ))}
          {listed && threads.length === 0 && <li class="empty">No threads yet</li>}
          {!listed && <li class="empty loading">Loading threads…</li>}
        </ul>
      )}
    </li>
  );
}

export function Sidebar({ m }: { m: AppModel }) {
  return (
    <nav id="sidebar" aria-label="Projects and threads" hidden={!m.sidebarOpen}>
      <section class="pane" aria-labelledby="ws-title">
        <h2 id="ws-title">Projects</h2>
        <div class="row">
          <button type="button" id="open-folder" onClick={() => void openFolder()}>
            Open folder…
          </button>
          <button type="button" id="new-thread" onClick={() => void newThread()}>
            New thread
          </button>
        </div>
        <ul id="workspaces" class="list" aria-label="Projects">
          {m.workspaces.map((w) => (
            <Project key={w.id} w={w} m={m} />
          ))}
        </ul>
      </section>
      <Account m={m} />
      <Settings m={m} />
    </nav>
  );
}
