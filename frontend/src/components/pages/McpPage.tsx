// The MCP servers page: every configured server (and any an open thread
// reports) with its state, tools and sign-in; the form to add or edit one;
// reloading them in every open thread.
import { useEffect, useLayoutEffect } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import {
  loadMcp,
  mcpBusy,
  mcpConfirmDelete,
  mcpFocusWanted,
  mcpForm,
  mcpListError,
  mcpLoading,
  mcpNotice,
  mcpOAuth,
  mcpRowErrors,
  mcpServers,
  openAddForm,
  reloadServers,
  watchMcpEvents,
} from "../../state/mcp";
import { McpServerForm } from "./McpServerForm";
import { McpServerRow } from "./McpServerRow";
import "./mcp.css";

function Actions() {
  const loading = mcpLoading.value;
  return (
    <div class="mcp-page-actions">
      <button type="button" id="mcp-add" onClick={openAddForm}>
        Add server
      </button>
      <button type="button" id="mcp-reload" onClick={() => void reloadServers()} disabled={loading} title="Read mcp.json again and reconnect the servers in every open thread">
        {loading ? "Reloading…" : "Reload"}
      </button>
    </div>
  );
}

export function McpPage() {
  useEffect(() => {
    void loadMcp();
    return watchMcpEvents();
  }, []);
  const servers = mcpServers.value;
  const form = mcpForm.value;
  const busy = mcpBusy.value;
  const rowErrors = mcpRowErrors.value;
  const oauth = mcpOAuth.value;
  const confirming = mcpConfirmDelete.value;
  const focusWanted = mcpFocusWanted.value;
  useLayoutEffect(() => {
    if (!focusWanted) return;
    mcpFocusWanted.value = null;
    document.querySelector<HTMLElement>(focusWanted)?.focus();
  }, [focusWanted]);
  return (
    <PageFrame id="page-mcp" title={pageTitles.mcp} actions={<Actions />}>
      <p class="muted mcp-intro">Servers whose tools the agent can use. Changes apply to every open thread at once.</p>
      <p class="saved-note" id="mcp-notice" role="status">
        {mcpNotice.value}
      </p>
      {mcpListError.value && (
        <p class="error" id="mcp-list-error" role="alert">
          {mcpListError.value}
        </p>
      )}
      {form && <McpServerForm form={form} />}
      {servers.length === 0 && !mcpLoading.value && !mcpListError.value && (
        <p class="muted" id="mcp-empty">
          No MCP servers yet. Add one to give the agent its tools.
        </p>
      )}
      {servers.length > 0 && (
        <ul id="mcp-list" class="mcp-list" aria-label="MCP servers">
          {servers.map((e, i) => (
            <McpServerRow key={e.name} e={e} index={i} busy={busy[e.name]} error={rowErrors[e.name]} confirming={confirming === e.name} oauth={oauth[e.name] ?? {}} />
          ))}
        </ul>
      )}
    </PageFrame>
  );
}
