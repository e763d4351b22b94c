// The mcp page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function McpPage() {
  return (
    <PageFrame id="page-mcp" title={pageTitles.mcp}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
