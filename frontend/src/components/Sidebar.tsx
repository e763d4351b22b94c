// The sidebar: the thread search, projects, each with its threads (title,
// when, the workspace, whether a run is going, whether it has a window of
// its own) folded in or out, renamed in place or deleted after a yes,
// sign-in and the list of management pages.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { AppModel } from "../state/store";
import type { ThreadEntry, WorkspaceEntry } from "../api/records";
import { askRemoveProject, cancelRemoveProject, closeProjectMenu, projectsUI, removeProject, toggleProjectMenu } from "../state/projects";
import { newThread, openFolder, openThread, openThreadIn, projectOpen, switchWorkspace, toggleProject } from "../state/actions";
import {
  askDelete,
  cancelDelete,
  cancelRename,
  clearSearch,
  deleteThread,
  markMatches,
  renameThread,
  searchThreads,
  startRename,
  threadsUI,
  type ThreadsUI,
} from "../state/threads";
import { Account } from "./Account";
import { PageNav } from "./pages/PageNav";
import { LaunchChooser, WhereLabel } from "./LaunchChooser";
import { closeLaunchChooser, launchChooser, openLaunchChooser } from "../state/launch";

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

// Up and Down move between the thread rows of the whole sidebar; F2
// renames the row's thread and Delete asks to delete it.
function rowKeys(e: KeyboardEvent, id: string): void {
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    const rows = [...document.querySelectorAll<HTMLElement>("#sidebar button[data-thread], #sidebar button[data-result]")];
    const i = rows.indexOf(e.currentTarget as HTMLElement);
    const next = rows[i + (e.key === "ArrowDown" ? 1 : -1)];
    if (next) {
      e.preventDefault();
      next.focus();
    }
  } else if (e.key === "F2") {
    e.preventDefault();
    startRename(id);
  } else if (e.key === "Delete") {
    e.preventDefault();
    askDelete(id);
  }
}

function RenameForm({ t, ui }: { t: ThreadEntry; ui: ThreadsUI }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const errorID = "rename-error-" + t.session_id;
  return (
    <form
      class="rename"
      onSubmit={(e) => {
        e.preventDefault();
        void renameThread(t.session_id, input.current?.value ?? "");
      }}
    >
      <input
        ref={input}
        id="rename-input"
        value={t.title}
        aria-label={"New title for " + threadTitle(t)}
        aria-invalid={ui.renameError ? "true" : "false"}
        aria-describedby={errorID}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            cancelRename();
          }
        }}
      />
      <span id={errorID} class="rename-error" role="alert">
        {ui.renameError}
      </span>
    </form>
  );
}

// A question in the list, asked in place; Escape answers no.
function Asking({ extraClass, labelledBy, onCancel, children }: { extraClass?: string; labelledBy: string; onCancel: () => void; children: ComponentChildren }) {
  return (
    <div
      class={"confirm-delete" + (extraClass ? " " + extraClass : "")}
      role="alertdialog"
      aria-labelledby={labelledBy}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      {children}
    </div>
  );
}

// The question before a deletion, naming the thread; Cancel has the focus.
function ConfirmDelete({ t, ui }: { t: ThreadEntry; ui: ThreadsUI }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  const title = threadTitle(t);
  return (
    <Asking labelledBy="confirm-delete-text" onCancel={cancelDelete}>
      <p id="confirm-delete-text">
        Delete “{title}”{t.workspace_name ? " in " + t.workspace_name : ""}? Its conversation is removed from this computer.
      </p>
      <div class="row">
        <button type="button" class="danger" id="confirm-delete" onClick={() => void deleteThread(t.session_id)}>
          Delete
        </button>
        <button type="button" ref={cancel} id="cancel-delete" onClick={cancelDelete}>
          Cancel
        </button>
      </div>
      {ui.deleteError && (
        <p class="error" role="alert">
          {ui.deleteError}
        </p>
      )}
    </Asking>
  );
}

function ThreadRow({ t, m, workspaceID, ui }: { t: ThreadEntry; m: AppModel; workspaceID: string; ui: ThreadsUI }) {
  const running = m.running.has(t.session_id) || !!t.is_running;
  const detached = ui.detached.has(t.session_id);
  const meta = [threadMeta(t), detached ? "in its own window" : ""].filter((s) => s !== "").join(" · ");
  const title = threadTitle(t);
  if (ui.renaming === t.session_id) {
    return (
      <li class="thread-row editing">
        <RenameForm t={t} ui={ui} />
      </li>
    );
  }
  return (
    <li class="thread-row">
      <button
        type="button"
        data-thread={t.session_id}
        aria-current={t.session_id === m.activeThread ? "true" : "false"}
        class={(running ? "running" : "") + (detached ? " detached" : "")}
        title={[title, meta].filter((s) => s !== "").join("\n")}
        aria-description={[running ? "running" : "", detached ? "in its own window" : ""].filter((s) => s !== "").join(", ") || undefined}
        onClick={() => void openThreadIn(workspaceID, t.session_id)}
        onKeyDown={(e) => rowKeys(e, t.session_id)}
      >
        <span class="thread-title">{title}</span>
        {running && <span class="run-dot" aria-hidden="true" />}
        {meta && <span class="thread-meta">{meta}</span>}
        <WhereLabel cfg={t.launch_config} />
      </button>
      <span class="row-actions">
        <button type="button" class="icon rename-thread" aria-label={"Rename " + title} title="Rename (F2)" onClick={() => startRename(t.session_id)}>
          ✎
        </button>
        <button type="button" class="icon delete-thread" aria-label={"Delete " + title} title="Delete (Del)" onClick={() => askDelete(t.session_id)}>
          ×
        </button>
      </span>
      {ui.deleting === t.session_id && <ConfirmDelete t={t} ui={ui} />}
    </li>
  );
}

function Marked({ text, query }: { text: string; query: string }) {
  return (
    <>
      {markMatches(text, query).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : p.text))}
    </>
  );
}

// Threads whose title or conversation holds the query, title matches
// first, each with the text that matched.
function SearchResults({ ui, m }: { ui: ThreadsUI; m: AppModel }) {
  if (ui.results === null) return null;
  const q = ui.resultsFor.trim();
  return (
    <section id="search-results" aria-label={"Threads matching " + q} data-query={ui.resultsFor}>
      {ui.searchError && (
        <p class="error" role="alert">
          {ui.searchError}
        </p>
      )}
      {!ui.searchError && ui.results.length === 0 && (
        <p id="search-empty" class="muted" role="status">
          No thread matches “{q}”.
        </p>
      )}
      <ul class="list threads results">
        {ui.results.map((t) => (
          <li key={t.session_id} class="thread-row">
            <button
              type="button"
              data-result={t.session_id}
              aria-current={t.session_id === m.activeThread ? "true" : "false"}
              title={[threadTitle(t), t.snippet ?? "", threadMeta(t)].filter((s) => s !== "").join("\n")}
              onClick={() => void openThread(t.session_id)}
              onKeyDown={(e) => rowKeys(e, t.session_id)}
            >
              <span class="thread-title">
                <Marked text={threadTitle(t)} query={q} />
              </span>
              {t.snippet && (
                <span class="snippet">
                  <Marked text={t.snippet} query={q} />
                </span>
              )}
              <span class="thread-meta">{threadMeta(t)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Search({ ui }: { ui: ThreadsUI }) {
  return (
    <input
      type="search"
      id="thread-search"
      placeholder="Search threads"
      aria-label="Search threads by title and text"
      aria-controls="search-results"
      value={ui.query}
      onInput={(e) => void searchThreads(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && ui.query !== "") {
          e.preventDefault();
          e.stopPropagation();
          clearSearch();
        } else if (e.key === "ArrowDown") {
          const first = document.querySelector<HTMLElement>("#search-results button[data-result]");
          if (first) {
            e.preventDefault();
            first.focus();
          }
        }
      }}
    />
  );
}

// A project's own actions, behind a button at the end of its row.
function ProjectMenu({ w, name }: { w: WorkspaceEntry; name: string }) {
  const open = projectsUI.value.menu === w.id;
  const menuID = "project-menu-" + w.id;
  return (
    <span class="project-actions">
      <button
        type="button"
        class="icon project-menu"
        data-menu-for={w.id}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuID : undefined}
        aria-label={"Actions for the project " + name}
        title="Project actions"
        onClick={() => toggleProjectMenu(w.id)}
      >
        ⋯
      </button>
      {open && (
        <ul
          id={menuID}
          class="menu"
          role="menu"
          aria-label={"Actions for " + name}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              closeProjectMenu();
            } else if (e.key === "Tab") closeProjectMenu(false);
          }}
        >
          <li role="none">
            <button type="button" role="menuitem" class="remove-project" onClick={() => askRemoveProject(w.id)}>
              Remove from list…
            </button>
          </li>
        </ul>
      )}
    </span>
  );
}

// The question before a project leaves the list, naming it; Cancel has the
// focus. A refusal (a run going in it) is said here.
function ConfirmRemoveProject({ name, id }: { name: string; id: string }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  const error = projectsUI.value.removeError;
  return (
    <Asking extraClass="confirm-remove-project" labelledBy="confirm-remove-text" onCancel={cancelRemoveProject}>
      <p id="confirm-remove-text">Remove “{name}” from the list? Its folder and its threads stay on this computer.</p>
      <div class="row">
        <button type="button" class="danger" id="confirm-remove-project" onClick={() => void removeProject(id)}>
          Remove
        </button>
        <button type="button" ref={cancel} id="cancel-remove-project" onClick={cancelRemoveProject}>
          Cancel
        </button>
      </div>
      {error && (
        <p class="error" role="alert" id="remove-project-error">
          {error}
        </p>
      )}
    </Asking>
  );
}

// One project: a toggle that shows or hides its threads, the project itself
// (choosing it makes it the active one) and, when open, its threads.
function Project({ w, m, ui }: { w: WorkspaceEntry; m: AppModel; ui: ThreadsUI }) {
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
        <ProjectMenu w={w} name={name} />
      </div>
      {projectsUI.value.removing === w.id && <ConfirmRemoveProject name={name} id={w.id} />}
      {open && (
        <ul id={listID} class="list threads" aria-label={"Threads of " + name}>
          {threads.map((t) => (
            <ThreadRow key={t.session_id} t={t} m={m} workspaceID={w.id} ui={ui} />
          ))}
          {listed && threads.length === 0 && <li class="empty">No threads yet</li>}
          {!listed && <li class="empty loading">Loading threads…</li>}
        </ul>
      )}
    </li>
  );
}

export function Sidebar({ m }: { m: AppModel }) {
  const ui = threadsUI.value;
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
          <button
            type="button"
            id="new-thread-options"
            aria-label="New thread in a worktree or a cloud environment…"
            title="Choose where the new thread runs"
            aria-expanded={launchChooser.value.open}
            aria-controls="launch-chooser"
            onClick={() => (launchChooser.value.open ? closeLaunchChooser() : void openLaunchChooser())}
          >
            ▾
          </button>
        </div>
        <LaunchChooser />
        <Search ui={ui} />
        <SearchResults ui={ui} m={m} />
        <ul id="workspaces" class="list" aria-label="Projects">
          {m.workspaces.map((w) => (
            <Project key={w.id} w={w} m={m} ui={ui} />
          ))}
        </ul>
      </section>
      <PageNav />
      <Account m={m} />
    </nav>
  );
}
