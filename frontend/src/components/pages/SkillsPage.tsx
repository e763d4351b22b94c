// The skills page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function SkillsPage() {
  return (
    <PageFrame id="page-skills" title={pageTitles.skills}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
