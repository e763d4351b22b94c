// The orchestration page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function OrchestrationPage() {
  return (
    <PageFrame id="page-orchestration" title={pageTitles.orchestration}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
