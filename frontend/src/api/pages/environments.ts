// The environments part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.

/** wire: DesktopEnvironmentSummary */
export interface DesktopEnvironmentSummary {
  tag: string;
  canonical_tag: string;
  is_default: boolean;
  has_remote: boolean;
  status?: string;
  base_image?: string;
  secret_keys?: string[];
  created_at?: string;
  updated_at?: string;
  has_local_dockerfile: boolean;
  has_local_size_config: boolean;
  dockerfile_path?: string;
  dockerfile_content?: string;
  size_config_path?: string;
}

/** wire: DesktopEnvironmentListResult */
export interface DesktopEnvironmentListResult {
  workspace_id: string;
  workspace_path: string;
  repo_root: string;
  remote_available: boolean;
  remote_error?: string;
  environments: DesktopEnvironmentSummary[] | null;
}

/** wire: DesktopEnvironmentDefaultResult */
export interface DesktopEnvironmentDefaultResult {
  workspace_id: string;
  workspace_path: string;
  repo_root: string;
  remote_available: boolean;
  remote_error?: string;
  has_project_default: boolean;
  tag?: string;
  canonical_tag?: string;
  is_canonical_default: boolean;
}

/** wire: DesktopEnvironmentRemoteDetails */
export interface DesktopEnvironmentRemoteDetails {
  id: string;
  tag: string;
  status?: string;
  base_image?: string;
  image?: string;
  secret_keys?: string[];
  created_at?: string;
  updated_at?: string;
}

/** wire: DesktopEnvironmentBuildRecord */
export interface DesktopEnvironmentBuildRecord {
  digest?: string;
  is_default?: boolean;
  tags?: string[];
  updated_at?: string;
  image?: string;
  size_bytes?: number;
}

// The summary's keys, then the details' own (the application writes this
// record by hand, so it has no field list to check against).
export interface DesktopEnvironmentDetails extends DesktopEnvironmentSummary {
  workspace_id: string;
  workspace_path: string;
  repo_root: string;
  dockerfile_display_path: string;
  environment_size?: string;
  recommended_size?: string;
  last_build_size_bytes?: number;
  remote_available: boolean;
  remote_error?: string;
  remote?: DesktopEnvironmentRemoteDetails;
  builds?: DesktopEnvironmentBuildRecord[];
}

/** wire: DesktopEnvironmentDeleteResult */
export interface DesktopEnvironmentDeleteResult {
  workspace_id: string;
  tag: string;
  canonical_tag: string;
  deleted_remote: boolean;
  remote_already_deleted: boolean;
  deleted_local_dockerfile: boolean;
  deleted_local_size_config: boolean;
  remote_error?: string;
}

/** wire: DesktopEnvironmentSizeConfigResult */
export interface DesktopEnvironmentSizeConfigResult {
  workspace_id: string;
  tag: string;
  canonical_tag: string;
  path: string;
  has_local_config: boolean;
  environment_size?: string;
  recommended_size?: string;
  last_build_size_bytes?: number;
  remote_error?: string;
}

/** wire: DesktopEnvironmentBuildResult */
export interface DesktopEnvironmentBuildResult {
  workspace_id: string;
  tag: string;
  canonical_tag: string;
  build_id: string;
  base_image: string;
  dockerfile_path: string;
  dockerfile_display_path: string;
  log_stream_id?: string;
  log_stream_error?: string;
  local_write_warning?: string;
}

/** wire: DesktopEnvironmentBuildLogStreamStart */
export interface DesktopEnvironmentBuildLogStreamStart {
  stream_id: string;
  workspace_id: string;
  tag: string;
  canonical_tag: string;
}

/** wire: DesktopEnvironmentBuildLogEvent */
export interface DesktopEnvironmentBuildLogEvent {
  stream_id: string;
  workspace_id: string;
  tag: string;
  canonical_tag: string;
  kind: string; // "output", "status", or last "end", "error", "cancelled"
  line?: string;
  status?: string;
  done?: boolean;
  error?: string;
}

/** wire: DesktopEnvironmentAutoGenerateContext */
export interface DesktopEnvironmentAutoGenerateContext {
  workspace_id: string;
  workspace_path: string;
  repo_root: string;
  default_dockerfile_path: string;
  default_dockerfile_display_path: string;
  default_dockerfile_exists: boolean;
  default_dockerfile_content?: string;
  remote_available: boolean;
  detected_project_id?: string;
  detected_project_name?: string;
  detected_project_team_slug?: string;
}

/** wire: DesktopEnvironmentAutoGenerateResult */
export interface DesktopEnvironmentAutoGenerateResult {
  workspace_id: string;
  thread_id: string;
  tag: string;
  canonical_tag: string;
  dockerfile_path: string;
  dockerfile_display_path: string;
  prompt: string;
  display_prompt: string;
  default_dockerfile_existed: boolean;
}

/** wire: DesktopEnvironmentCommitAndBuildResult */
export interface DesktopEnvironmentCommitAndBuildResult {
  workspace_id: string;
  tag: string;
  canonical_tag: string;
  branch_name: string;
  commit_success: boolean;
  push_success: boolean;
  commit_error?: string;
  push_error?: string;
  build_result?: DesktopEnvironmentBuildResult;
  build_error?: string;
}

export interface EnvironmentBuildRequest {
  tag: string;
  baseImage?: string;
  dockerfileContent?: string;
  secretsText?: string;
  deleteSecretKeys?: string[];
  followLogs?: boolean;
}

export interface EnvironmentCommitAndBuildRequest {
  tag: string;
  baseImage?: string;
  dockerfileContent?: string;
  environmentSize?: string;
  markAsDefault?: boolean;
  secretsText?: string;
  followLogs?: boolean;
}

type WS = { workspaceID: string };

export interface EnvironmentsRoutes {
  ListEnvironments: { body: WS; reply: DesktopEnvironmentListResult };
  GetDefaultEnvironment: { body: WS; reply: DesktopEnvironmentDefaultResult };
  SetDefaultEnvironment: { body: WS & { tag: string }; reply: DesktopEnvironmentDefaultResult };
  GetEnvironmentDetails: { body: WS & { tag: string }; reply: DesktopEnvironmentDetails };
  DeleteEnvironment: {
    body: WS & { request: { tag: string; deleteRemote?: boolean; deleteLocal?: boolean } };
    reply: DesktopEnvironmentDeleteResult;
  };
  GetEnvironmentSizeConfig: { body: WS & { tag: string }; reply: DesktopEnvironmentSizeConfigResult };
  SaveEnvironmentSizeConfig: {
    body: WS & { request: { tag: string; environmentSize: string } };
    reply: DesktopEnvironmentSizeConfigResult;
  };
  QueueEnvironmentBuild: { body: WS & { request: EnvironmentBuildRequest }; reply: DesktopEnvironmentBuildResult };
  StartEnvironmentBuildLogs: { body: WS & { tag: string }; reply: DesktopEnvironmentBuildLogStreamStart };
  StopEnvironmentBuildLogs: { body: { streamID: string }; reply: { ok: true } };
  GetEnvironmentAutoGenerateContext: { body: WS; reply: DesktopEnvironmentAutoGenerateContext };
  StartEnvironmentAutoGenerate: {
    body: WS & { request: { tag: string; secretsText?: string; customInstructions?: string } };
    reply: DesktopEnvironmentAutoGenerateResult;
  };
  CommitAndBuildEnvironment: {
    body: WS & { request: EnvironmentCommitAndBuildRequest };
    reply: DesktopEnvironmentCommitAndBuildResult;
  };
}

export interface EnvironmentsBoundOperations {}

export interface EnvironmentsEvents {
  "environment:build-log": DesktopEnvironmentBuildLogEvent;
}
