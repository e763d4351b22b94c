// The settings page.
import { PageFrame } from "./Page";
import { pageTitles } from "../../state/pages";
import { PhoneLinkSection } from "./PhoneLinkSection";

export function SettingsPage() {
  return (
    <PageFrame id="page-settings" title={pageTitles.settings}>
      <p class="muted">Not built yet.</p>
      <PhoneLinkSection />
    </PageFrame>
  );
}
