// The language-server part of the window: its records ("wire: Name" marks a
// type checked against the application's field list), its routes, its bound
// operations and its window events.
import type { OK } from "../result";

type Empty = Record<string, never>;

export type LspState = "starting" | "ready" | "error" | "disabled" | "unknown";

/** wire: DesktopLSPServerStatus */
export interface LspServerStatus {
  name: string;
  state: LspState;
  command?: string;
  error?: string;
  work_dir?: string;
  root_uri?: string;
  // The kinds of file it serves (editor language ids such as "python").
  languages?: string[];
  // It serves a language the project's files are in.
  for_project?: boolean;
}

/** wire: DesktopLSPRegistryInfo */
export interface LspRegistryInfo {
  name: string;
  url: string;
  path?: string;
  installed: boolean;
  packages: number;
}

/** wire: DesktopLSPPackageInfo */
export interface LspPackageInfo {
  name: string;
  description?: string;
  homepage?: string;
  languages?: string[];
  categories?: string[];
  installed: boolean;
  version?: string;
}

/** wire: DesktopLSPServerConfig */
export interface LspServerConfig {
  disabled: boolean;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  file_types?: string[];
  root_markers?: string[];
}

/** wire: DesktopLSPServerConfigEntry */
export interface LspServerConfigEntry {
  name: string;
  config: LspServerConfig;
}

export interface LspRoutes {
  GetLSPStatus: { body: Empty; reply: LspServerStatus[] | null };
  GetLSPRegistryInfo: { body: Empty; reply: LspRegistryInfo };
  ListLSPPackages: { body: Empty; reply: LspPackageInfo[] | null };
  InstallLSPRegistry: { body: Empty; reply: OK };
  UpdateLSPRegistry: { body: Empty; reply: OK };
  InstallLSPPackage: { body: { name: string }; reply: OK };
  UninstallLSPPackage: { body: { name: string }; reply: OK };
  UpdateLSPPackages: { body: Empty; reply: OK };
  ListLSPServerConfigs: { body: Empty; reply: LspServerConfigEntry[] | null };
  SaveLSPServerConfig: { body: { name: string; config: LspServerConfig }; reply: OK };
  DeleteLSPServerConfig: { body: { name: string }; reply: OK };
  RestartLSPServers: { body: Empty; reply: OK };
  // An empty object when the name has no defaults.
  GetDefaultLSPServerConfig: { body: { name: string }; reply: LspServerConfig | Empty };
}

export interface LspBoundOperations {}

export interface LspEvents {}
