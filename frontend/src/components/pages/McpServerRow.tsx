// One MCP server of the list: its state, how it is reached, its tools, its
// sign-in and its actions. Everything the server or the application said
// (names, errors, tool names, addresses) is drawn as text.
import { useEffect, useRef } from "preact/hooks";
import type { McpServerEntry } from "../../api/pages/mcp";
import { copyText } from "../../state/account";
import type { OAuthUI } from "../../state/mcp";
import {
  askDelete,
  cancelDelete,
  deleteServer,
  markCopied,
  oauthStatusText,
  openEditForm,
  probeOAuth,
  serverState,
  signIn,
  targetText,
  toggleServer,
  toolCountText,
  transportOf,
  transportText,
} from "../../state/mcp";

function ConfirmDelete({ name, index, busy, error }: { name: string; index: number; busy: boolean; error?: string }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      class="mcp-confirm"
      role="alertdialog"
      aria-labelledby={`mcp-confirm-${index}`}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          cancelDelete();
        }
      }}
    >
      <p id={`mcp-confirm-${index}`}>Delete “{name}”? It is removed from mcp.json and from every open thread.</p>
      <div class="row">
        <button type="button" class="mcp-confirm-delete danger" disabled={busy} onClick={() => void deleteServer(name)}>
          {busy ? "Deleting…" : "Delete"}
        </button>
        <button type="button" ref={cancel} class="mcp-cancel-delete" onClick={cancelDelete}>
          Cancel
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function SignIn({ e, ui }: { e: McpServerEntry; ui: OAuthUI }) {
  const status = oauthStatusText(e);
  return (
    <div class="mcp-oauth">
      {status && <span class="mcp-oauth-status">OAuth: {status}</span>}
      {ui.needsSignIn !== undefined && (
        <span class="mcp-probe-result" role="status">
          {ui.needsSignIn ? "This server asks for a sign-in." : "This server does not ask for a sign-in."}
        </span>
      )}
      <span class="mcp-oauth-actions">
        <button type="button" class="mcp-probe" disabled={ui.probing || ui.signingIn} onClick={() => void probeOAuth(e.name)}>
          {ui.probing ? "Checking…" : "Check sign-in"}
        </button>
        <button type="button" class="mcp-signin" disabled={ui.signingIn || !e.enabled} onClick={() => void signIn(e.name)} title={e.enabled ? undefined : "Turn the server on to sign in"}>
          {ui.signingIn ? "Waiting for the browser…" : e.has_oauth_token ? "Sign in again" : "Sign in"}
        </button>
      </span>
      {ui.signingIn && (
        <div class="mcp-oauth-wait" role="status">
          {ui.url ? (
            <>
              <span>Finish the sign-in in your browser. If it did not open, open this address:</span>
              <div class="mcp-oauth-address">
                <input class="mcp-oauth-url mono" readOnly value={ui.url} aria-label="Sign-in address" onFocus={(ev) => (ev.target as HTMLInputElement).select()} />
                <button type="button" class="mcp-oauth-copy" onClick={() => void copyText(ui.url ?? "").then((ok) => markCopied(e.name, ok))}>
                  {ui.copied ? "Copied" : "Copy"}
                </button>
              </div>
            </>
          ) : (
            <span>Preparing the sign-in…</span>
          )}
        </div>
      )}
      {ui.done && !ui.signingIn && (
        <span class="saved-note mcp-oauth-done" role="status">
          Signed in.
        </span>
      )}
      {ui.error && (
        <p class="error mcp-oauth-error" role="alert">
          {ui.error}
        </p>
      )}
    </div>
  );
}

// The environment or header names with their values as the application
// gave them: secret values come masked.
function SecretNames({ e, remote }: { e: McpServerEntry; remote: boolean }) {
  const m = (remote ? e.config?.headers : e.config?.env) ?? {};
  const keys = Object.keys(m).sort();
  if (keys.length === 0) return null;
  return (
    <div class="mcp-secrets">
      <span class="muted">{remote ? "Headers" : "Environment"}:</span>{" "}
      {keys.map((k, i) => (
        <span key={k} class="mono">
          {i > 0 ? ", " : ""}
          {remote ? `${k}: ${m[k]}` : `${k}=${m[k]}`}
        </span>
      ))}
    </div>
  );
}

export function McpServerRow({ e, index, busy, error, confirming, oauth }: { e: McpServerEntry; index: number; busy?: string; error?: string; confirming: boolean; oauth: OAuthUI }) {
  const state = serverState(e);
  const tools = e.tool_names ?? [];
  const remote = transportOf(e.config ?? {}) === "streamable";
  const headingID = "mcp-row-" + index;
  return (
    <li class={"mcp-server state-" + state.kind} data-name={e.name} aria-labelledby={headingID}>
      <div class="mcp-head">
        <h3 id={headingID} class="mcp-name">
          {e.name}
        </h3>
        <span class={"mcp-state badge-" + state.kind}>{state.text}</span>
        <span class="mcp-transport muted">{transportText(e.config ?? {})}</span>
        <span class="mcp-tools-count muted">{toolCountText(e)}</span>
        {e.pid ? <span class="mcp-pid muted">process {e.pid}</span> : null}
      </div>
      <div class="mcp-target mono" title={targetText(e.config ?? {})}>
        {targetText(e.config ?? {})}
      </div>
      <SecretNames e={e} remote={remote} />
      {e.error && e.enabled && <p class="error mcp-error">{e.error}</p>}
      {remote && <SignIn e={e} ui={oauth} />}
      {tools.length > 0 && (
        <details class="mcp-tools">
          <summary>Tools ({tools.length})</summary>
          <ul>
            {tools.map((t) => (
              <li key={t} class="mono">
                {t}
              </li>
            ))}
          </ul>
        </details>
      )}
      <div class="row mcp-actions">
        <button type="button" class="mcp-edit" disabled={!!busy} onClick={() => openEditForm(e.name)} aria-label={`Edit ${e.name}`}>
          Edit
        </button>
        <button type="button" class="mcp-toggle" disabled={!!busy} onClick={() => void toggleServer(e.name)} aria-label={`${e.enabled ? "Turn off" : "Turn on"} ${e.name}`}>
          {busy === "Turning off…" || busy === "Turning on…" ? busy : e.enabled ? "Turn off" : "Turn on"}
        </button>
        <button type="button" class="mcp-delete danger" disabled={!!busy} onClick={() => askDelete(e.name)} aria-label={`Delete ${e.name}`}>
          Delete
        </button>
      </div>
      {error && !confirming && (
        <p class="error mcp-row-error" role="alert">
          {error}
        </p>
      )}
      {confirming && <ConfirmDelete name={e.name} index={index} busy={busy === "Deleting…"} error={error} />}
    </li>
  );
}
