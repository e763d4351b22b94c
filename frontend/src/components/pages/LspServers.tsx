// The open thread's language servers: first those that run or failed and
// those of the project's own languages, the others folded; each one's state
// in words, what it is for, its command, folder and last error; restarting
// them all, stopping a running one and starting a stopped one through its
// entry in the project configuration.
import type { LspServerStatus } from "../../api/pages/lsp";
import { app } from "../../state/store";
import {
  groupServers,
  languagesText,
  refreshServers,
  restartServers,
  serverAction,
  serverNote,
  servers,
  serverStanding,
  setServerStopped,
  standingText,
  stoppedInConfig,
} from "../../state/lspPage";

function ServerRow({ s, busy }: { s: LspServerStatus; busy: boolean }) {
  const standing = serverStanding(s, stoppedInConfig(s.name));
  const forWhat = languagesText(s.languages);
  return (
    <li class="lsp-server" data-server={s.name} data-state={s.state} data-standing={standing}>
      <div class="lsp-server-head">
        <span class="lsp-name">{s.name}</span>
        <span class={"lsp-state lsp-state-" + s.state}>{standingText(s, standing)}</span>
        <span class="lsp-spacer" />
        {standing === "running" ? (
          <button type="button" class="lsp-stop" disabled={busy} aria-label={"Stop " + s.name} onClick={() => void setServerStopped(s.name, true)}>
            Stop
          </button>
        ) : null}
        {standing === "stopped" ? (
          <button type="button" class="lsp-start" disabled={busy} aria-label={"Start " + s.name} onClick={() => void setServerStopped(s.name, false)}>
            Start
          </button>
        ) : null}
      </div>
      {forWhat ? <div class="lsp-for muted">Checks and navigates {forWhat}.</div> : null}
      {standing === "not-installed" ? (
        <div class="lsp-install muted">
          Not installed:{" "}
          {s.command ? (
            <>
              <code class="lsp-command-name">{s.command}</code> is not on this computer.
            </>
          ) : (
            "its program is not on this computer."
          )}
        </div>
      ) : s.command ? (
        <code class="lsp-command">{s.command}</code>
      ) : null}
      {s.work_dir ? (
        <div class="lsp-dir muted">
          runs in <span class="lsp-work-dir">{s.work_dir}</span>
        </div>
      ) : null}
      {s.error ? <div class="lsp-error field-error">{s.error}</div> : null}
    </li>
  );
}

function Rows({ list, busy }: { list: LspServerStatus[]; busy: boolean }) {
  return (
    <ul class="lsp-servers">
      {list.map((s) => (
        <ServerRow key={s.name} s={s} busy={busy} />
      ))}
    </ul>
  );
}

const servers_ = (n: number) => (n === 1 ? "1 server" : `${n} servers`);

function ServerList({ list, busy }: { list: LspServerStatus[]; busy: boolean }) {
  const { active, missing, elsewhere } = groupServers(list, stoppedInConfig);
  return (
    <>
      {active.length > 0 ? (
        <Rows list={active} busy={busy} />
      ) : (
        <p class="muted" id="lsp-none-running">
          No language server runs for this project yet.
        </p>
      )}
      {missing.length > 0 ? (
        <details id="lsp-missing-servers">
          <summary>{servers_(missing.length)} for this project's languages not installed</summary>
          <p class="muted lsp-install-hint">
            To use one, install its package from the list below (or its program with your system's package manager), then
            restart the servers.
          </p>
          <Rows list={missing} busy={busy} />
        </details>
      ) : null}
      {elsewhere.length > 0 ? (
        <details id="lsp-other-servers">
          <summary>{servers_(elsewhere.length)} for languages this project does not use</summary>
          <Rows list={elsewhere} busy={busy} />
        </details>
      ) : null}
    </>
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
        <ServerList list={list.value} busy={busy} />
      )}
      <p id="lsp-server-note" role="status" class={note.failed ? "field-error" : "muted"}>
        {note.text}
      </p>
    </section>
  );
}
