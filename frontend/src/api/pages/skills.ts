// The skills part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events. The suggested tasks' bound operation
// (GetSuggestedTasks) and record live with the shared ones in routes.ts and
// records.ts.

/** wire: DesktopSkillEntry */
export interface DesktopSkillEntry {
  name: string;
  description: string;
  scope: string; // "REPO" or "USER"
  dir: string;
  relative_dir?: string; // the folder relative to the project when inside it
}

/** wire: DesktopInstalledSkill */
export interface DesktopInstalledSkill {
  name: string;
  dir: string;
}

/** wire: DesktopSkillInstallResult */
export interface DesktopSkillInstallResult {
  installed: DesktopInstalledSkill[] | null;
  status_lines?: string[] | null; // the installer's progress, in order
  scope: string; // "local", "global", "project" or "custom"
  cwd: string; // the folder the installer worked from
}

export interface SkillsRoutes {
  ListSkills: { body: Record<string, never>; reply: DesktopSkillEntry[] | null };
  // scope: "local" (or empty), "global", "project", or "custom:" and a folder.
  InstallSkill: { body: { command: string; scope: string }; reply: DesktopSkillInstallResult };
}

export interface SkillsBoundOperations {}

export interface SkillsEvents {
  "suggested_tasks:updated": { workspace_path: string };
}
