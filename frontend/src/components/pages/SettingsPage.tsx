// The settings page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";

export function SettingsPage() {
  return (
    <PageFrame id="page-settings" title={pageTitles.settings}>
      <p class="muted">Not built yet.</p>
    </PageFrame>
  );
}
