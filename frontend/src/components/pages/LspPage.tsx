// The lsp page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function LspPage() {
  return (
    <PageFrame id="page-lsp" title={pageTitles.lsp}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
