// The language-server page: the open thread's servers, the package
// installer and the project configuration's [lsp.<name>] entries. What it
// lists is read again when it opens and when the open thread or workspace
// changes.
import { useEffect } from "preact/hooks";
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { app } from "../../state/store";
import { refreshAll } from "../../state/lspPage";
import { LspServers } from "./LspServers";
import { LspInstaller } from "./LspInstaller";
import { LspEntries } from "./LspEntries";
import "./lsp.css";

export function LspPage() {
  const { activeThread, activeWorkspace } = app.value;
  useEffect(() => {
    void refreshAll();
  }, [activeThread, activeWorkspace]);
  return (
    <PageFrame id="page-lsp" title={pageTitles.lsp}>
      <LspServers />
      <LspEntries />
      <LspInstaller />
    </PageFrame>
  );
}
