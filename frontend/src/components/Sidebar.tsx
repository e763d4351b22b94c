// The sidebar: projects, the open project's threads (title, when, whether a
// run is going), sign-in and the settings pane.
import type { AppModel } from "../state/store";
import type { ThreadEntry } from "../api/records";
import { newThread, openFolder, openThread, signIn, switchWorkspace } from "../state/actions";
import { Settings } from "./Settings";

export function threadTitle(t: ThreadEntry): string {
  return (t.title || "").trim() || "Untitled thread";
}

// "3 min ago" from a thread's end time (Unix seconds) or its date text.
export function relativeTime(t: ThreadEntry, now = Date.now()): string {
  const ms = t.end_unix ? t.end_unix * 1000 : Date.parse(t.date);
  if (!Number.isFinite(ms)) return "";
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h ago";
  const d = Math.floor(s / 86400);
  return d === 1 ? "yesterday" : d + " days ago";
}

function Auth({ m }: { m: AppModel }) {
  const s = m.auth;
  const signedIn = !!s?.authenticated;
  const text = m.authError
    ? m.authError
    : !s
      ? "Checking sign-in…"
      : signedIn
        ? "Signed in" + (s.team_name ? " · " + s.team_name : "")
        : s.login_in_progress
          ? "Signing in…"
          : s.error
            ? "Not signed in: " + s.error
            : "Not signed in";
  return (
    <section class="pane" id="account" aria-label="Account">
      <span id="auth-state">{text}</span>{" "}
      <button type="button" id="sign-in" hidden={signedIn || !s} onClick={() => void signIn()}>
        Sign in
      </button>
    </section>
  );
}

export function Sidebar({ m }: { m: AppModel }) {
  const ws = m.workspaces.find((w) => w.id === m.activeWorkspace);
  return (
    <nav id="sidebar" aria-label="Projects and threads" hidden={!m.sidebarOpen}>
      <section class="pane" aria-labelledby="ws-title">
        <h2 id="ws-title">Projects</h2>
        <button type="button" id="open-folder" onClick={() => void openFolder()}>
          Open folder…
        </button>
        <ul id="workspaces" class="list" aria-label="Projects">
          {m.workspaces.map((w) => (
            <li key={w.id}>
              <button
                type="button"
                data-workspace={w.id}
                aria-current={w.id === m.activeWorkspace ? "true" : "false"}
                title={w.path}
                onClick={() => void switchWorkspace(w.id)}
              >
                {w.name || w.path}
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section class="pane" aria-labelledby="threads-title">
        <h2 id="threads-title">Threads{ws ? " · " + (ws.name || ws.path) : ""}</h2>
        <button type="button" id="new-thread" onClick={() => void newThread()}>
          New thread
        </button>
        <ul id="threads" class="list" aria-label="Threads">
          {m.threads.map((t) => {
            const running = m.running.has(t.session_id);
            const when = relativeTime(t);
            return (
              <li key={t.session_id} class="thread-row">
                <button
                  type="button"
                  data-thread={t.session_id}
                  aria-current={t.session_id === m.activeThread ? "true" : "false"}
                  class={running ? "running" : ""}
                  aria-description={(running ? "running" : "") + (when ? (running ? ", " : "") + when : "")}
                  onClick={() => void openThread(t.session_id)}
                >
                  {threadTitle(t)}
                </button>
                {when && <span class="when">{when}</span>}
              </li>
            );
          })}
        </ul>
      </section>
      <Auth m={m} />
      <Settings m={m} />
    </nav>
  );
}
