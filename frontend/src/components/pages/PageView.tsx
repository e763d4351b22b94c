// The page the main area shows in place of the thread.
import type { PageName } from "../../state/pages";
import { SettingsPage } from "./SettingsPage";
import { McpPage } from "./McpPage";
import { SkillsPage } from "./SkillsPage";
import { LspPage } from "./LspPage";
import { OrchestrationPage } from "./OrchestrationPage";
import { EnvironmentsPage } from "./EnvironmentsPage";

export function PageView({ name }: { name: Exclude<PageName, "thread"> }) {
  switch (name) {
    case "settings":
      return <SettingsPage />;
    case "mcp":
      return <McpPage />;
    case "skills":
      return <SkillsPage />;
    case "lsp":
      return <LspPage />;
    case "orchestration":
      return <OrchestrationPage />;
    case "environments":
      return <EnvironmentsPage />;
  }
}
