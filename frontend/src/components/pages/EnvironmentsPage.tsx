// The environments page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function EnvironmentsPage() {
  return (
    <PageFrame id="page-environments" title={pageTitles.environments}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
