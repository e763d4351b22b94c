// The open thread's language servers: each one's state, command, folder
// and last error; restarting them all, and stopping or starting one through
// its entry in the project configuration.
import type { LspServerStatus } from "../../api/pages/lsp";
import { app } from "../../state/store";
import { refreshServers, restartServers, serverAction, serverNote, servers, setServerStopped, stateText } from "../../state/lspPage";

function ServerRow({ s, busy }: { s: LspServerStatus; busy: boolean }) {
  const stopped = s.state === "disabled";
  return (
    <li class="lsp-server" data-server={s.name} data-state={s.state}>
      <div class="lsp-server-head">
        <span class="lsp-name">{s.name}</span>
        <span class={"lsp-state lsp-state-" + s.state}>{stateText(s.state)}</span>
        <span class="lsp-spacer" />
        <button
          type="button"
          class={stopped ? "lsp-start" : "lsp-stop"}
          disabled={busy}
          aria-label={(stopped ? "Start " : "Stop ") + s.name}
          onClick={() => void setServerStopped(s.name, !stopped)}
        >
          {stopped ? "Start" : "Stop"}
        </button>
      </div>
      {s.command ? <code class="lsp-command">{s.command}</code> : null}
      {s.work_dir ? (
        <div class="lsp-dir muted">
          runs in <span class="lsp-work-dir">{s.work_dir}</span>
        </div>
      ) : null}
      {s.error ? <div class="lsp-error field-error">{s.error}</div> : null}
    </li>
  );
}

export function LspServers() {
  const list = servers.value;
  const busy = serverAction.value !== "";
  const note = serverNote.value;
  const noThread = app.value.activeThread === "";
  return (
    <section class="page-section" id="lsp-servers" aria-labelledby="lsp-servers-title">
      <div class="lsp-section-head">
        <h2 id="lsp-servers-title">Servers of the open thread</h2>
        <span class="lsp-spacer" />
        <button type="button" id="lsp-refresh" disabled={list.loading} onClick={() => void refreshServers()}>
          Refresh
        </button>
        <button type="button" id="lsp-restart" disabled={busy || noThread} onClick={() => void restartServers()}>
          Restart all
        </button>
      </div>
      {list.error ? <p class="field-error">{list.error}</p> : null}
      {list.value.length === 0 && !list.error ? (
        <p class="muted" id="lsp-no-servers">
          {noThread
            ? "Open a thread to see its language servers."
            : "No language server has started for this thread yet; they start when a file of their language is first used."}
        </p>
      ) : (
        <ul class="lsp-servers">
          {list.value.map((s) => (
            <ServerRow key={s.name} s={s} busy={busy} />
          ))}
        </ul>
      )}
      <p id="lsp-server-note" role="status" class={note.failed ? "field-error" : "muted"}>
        {note.text}
      </p>
    </section>
  );
}
