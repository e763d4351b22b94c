// Records the page reads and sends, as the application writes them. Keys the
// application leaves out when empty are optional here; a missing key reads as
// the zero value. Each interface marked "wire: Name" has exactly the keys of
// the application's record Name (test/records.test.ts checks both sides).

/** wire: DesktopLaunchConfig */
export interface DesktopLaunchConfig {
  location: string;
  base_branch?: string;
  branch?: string;
  environment?: string;
}

/** wire: WorkspaceEntry */
export interface WorkspaceEntry {
  id: string;
  name: string;
  path: string;
  created_unix: number;
  last_used_unix?: number;
  stateless?: boolean;
  unavailable?: boolean;
}

/** wire: ThreadEntry */
export interface ThreadEntry {
  session_id: string;
  workspace_id?: string;
  title: string;
  cwd: string;
  date: string;
  branch?: string;
  end_unix?: number;
  mode?: string;
  model?: string;
  reasoning_effort?: string;
  duration_seconds?: number;
  is_active?: boolean;
  is_running?: boolean;
  has_active_agent?: boolean;
  has_user_input?: boolean;
  snippet?: string;
  launch_config: DesktopLaunchConfig;
  launch_runtime_id?: string;
  started_unix?: number; // when the session started, Unix seconds
  workspace_name?: string; // the workspace the thread's folder is in
}

/** wire: DesktopSettings */
export interface DesktopSettings {
  mode: string;
  model?: string;
  orchestration_agent_id?: string;
  orchestration_agent_name?: string;
  reasoning_effort: string;
  system_prompt_id: string;
  experience_mode: string;
  browser_tool_backend?: string;
  browser_cdp_url?: string;
  theme_mode?: string;
  quick_prompt_shortcut?: string;
  auto_approve_tools: boolean;
  terminal_font_size: number;
  layout: unknown;
  main_window_state: unknown;
  onboarding_completed: boolean;
}

/** wire: AppState */
export interface AppState {
  working_dir: string;
  system_prompt_id: string;
  mode: string;
  model: string;
  orchestration_agent_id?: string;
  orchestration_agent_name?: string;
  reasoning_effort: string;
  experience_mode: string;
  launch_config: DesktopLaunchConfig;
  active_workspace_id?: string;
  active_workspace_dir?: string;
  active_thread_id?: string;
}

/** wire: DesktopModelOption */
export interface DesktopModelOption {
  id: string;
  label: string;
  badge_label?: string;
  provider: string;
  value: string;
  context_window?: number;
  credit_multiplier?: string;
  disabled?: boolean;
  disabled_reason?: string;
}

/** wire: DesktopBootstrap */
export interface DesktopBootstrap {
  state: AppState;
  settings: DesktopSettings;
  model_options?: DesktopModelOption[];
  workspaces: WorkspaceEntry[] | null;
  active_workspace_id?: string;
  active_thread_id?: string;
  pending_launch_config: DesktopLaunchConfig;
  threads: ThreadEntry[] | null;
}

/** wire: DesktopAuthStatus */
export interface DesktopAuthStatus {
  authenticated: boolean;
  login_in_progress: boolean;
  user_id?: string;
  team_id?: string;
  team_name?: string;
  team_slug?: string;
  has_refresh_token?: boolean;
  login_url?: string;
  error?: string;
}

/** wire: DesktopPromptLaunchSettings */
export interface DesktopPromptLaunchSettings {
  mode: string;
  model: string;
  orchestration_agent_id?: string;
  orchestration_agent_name?: string;
  reasoning_effort: string;
  system_prompt_id: string;
  experience_mode: string;
  multi_plan_enabled: boolean;
  auto_approve_plan: boolean;
}

/** wire: ThreadTimelineItem */
export interface ThreadTimelineItem {
  id: string;
  kind: string; // "message", "reasoning", "tool_call", "tool_result", "plan_review", ...
  role?: string;
  text?: string;
  plan_content?: string;
  plan_file?: string;
  tool_name?: string;
  tool_call_id?: string;
  arguments?: string;
  timestamp?: string;
  tool_block_summary?: string;
  context_tokens?: number;
  // On the assistant message that closes a run that made a checkpoint.
  checkpoint_id?: string;
  checkpoint_files?: string[];
  checkpoint_lines_added?: number;
  checkpoint_lines_removed?: number;
  // The checkpoint is undone now: the card offers Redo.
  checkpoint_reverted?: boolean;
  // Why it is not on the branch; its ignored files; what it could not keep.
  checkpoint_kept_aside?: string;
  checkpoint_ignored?: string[];
  checkpoint_not_kept?: string[];
  // On an undo's note: the files it left as the run made them; on an undo's
  // or redo's, the files it kept with their later changes.
  unrestored?: string[];
  merged?: string[];
  // A user's message: the files attached to it (text holds their words).
  attached_files?: string[];
  // A user's message: the mode its run was asked in ("plan", "manual", ...).
  mode?: string;
  // A user's message queued into a run that was going on.
  queued?: boolean;
}

/** wire: CheckpointUndoResult */
export interface CheckpointUndoResult {
  checkpoint_id: string;
  reverted: boolean;
  // Files undo left as the checkpoint made them: no earlier version known.
  unrestored?: string[];
  // Files changed since (by the user or a later run) written as a clean
  // merge of that change and this undo or redo.
  merged?: string[];
}

/** wire: CheckpointDiffResult */
export interface CheckpointDiffResult {
  checkpoint_id: string;
  files?: string[];
  patch: string;
  lines_added?: number;
  lines_removed?: number;
}

/** wire: QuestionnaireOption */
export interface QuestionnaireOption {
  label: string;
  description: string;
}

/** wire: QuestionnaireItem */
export interface QuestionnaireItem {
  header?: string;
  text: string;
  options: QuestionnaireOption[] | null;
  multi_select?: boolean;
}

/** wire: QuestionnaireResult */
export interface QuestionnaireAnswer {
  question_text: string;
  selected_option: string;
  custom_input: string;
}

/** wire: TodoItemEvent */
export interface TodoItemEvent {
  ID: string;
  Content?: string;
  ActiveForm?: string;
  State?: string; // "pending", "in_progress", "completed", "deleted"
  Order?: number;
}

/** wire: SecretField */
export interface SecretField {
  name: string;
  description: string; // what the key is for; may be empty
  env_file?: string; // the repository's .env file that already holds the key
}

/** wire: QueuedNudgeView */
export interface QueuedNudgeView {
  id: string;
  message: string;
  images?: string[];
}

/** wire: DesktopEvent */
export interface StreamEvent {
  type?: string;
  workspace_id?: string;
  thread_id?: string;
  event_seq?: number;
  event_ts?: number;
  text_delta?: string;
  reasoning_delta?: string;
  reasoning_text?: string;
  reasoning_updates?: string[];
  reasoning_preview?: string;
  reasoning_source?: string;
  tool_call_id?: string;
  tool_call_call_id?: string;
  tool_name?: string;
  arguments_delta?: string;
  tool_args?: Record<string, unknown>;
  tool_result?: string;
  tool_progress?: string; // "tool_progress": a running call's progress line
  tool_result_data?: unknown;
  final_text?: string;
  nudge_message?: string;
  nudge_id?: string;
  system_message?: string;
  // "folder_shared": the other threads running in the folder this run started in.
  sharing_thread_ids?: string[];
  tip_text?: string;
  error?: string;
  terminal_stream_id?: string;
  terminal_label?: string;
  terminal_output?: string;
  terminal_exit_code?: number;
  plan_content?: string;
  plan_file?: string;
  ask_for_confirmation?: boolean;
  questionnaire_questions?: QuestionnaireItem[];
  secret_message?: string;
  secret_fields?: SecretField[];
  todo_items?: TodoItemEvent[];
  todo_item?: TodoItemEvent | null;
  todo_active_title?: string;
  todo_current_index?: number;
  todo_total_count?: number;
  compaction_before_messages?: number;
  compaction_after_messages?: number;
  compaction_before_tokens?: number;
  compaction_after_tokens?: number;
  compaction_progress?: string;
  subagent_id?: string;
  subagent_task?: string;
  subagent_status?: string;
  subagent_message?: string;
  subagent_tool_call_id?: string;
  subagent_current_tool?: string;
  subagent_success?: boolean;
  subagent_output?: string;
  subagent_files_read?: string[];
  subagent_files_edited?: string[];
  subagent_tool_calls?: number;
  subagent_tokens?: number;
  subagent_timed_out?: boolean;
  subagent_short_label?: string;
  subagent_type?: string;
  context_window_tokens?: number;
  turn_input_tokens?: number;
  turn_output_tokens?: number;
  rate_limit_attempt?: number; // the attempt that failed, from 1
  rate_limit_max_retries?: number;
  rate_limit_delay?: number; // seconds before the next attempt
  rate_limit_error?: string;
  outage_wait_seconds?: number;
  outage_elapsed?: number;
  checkpoint_id?: string;
  checkpoint_files?: string[];
  checkpoint_turn?: number;
  checkpoint_lines_added?: number;
  checkpoint_lines_removed?: number;
  checkpoint_kept_aside?: string; // why the checkpoint is not on the branch
  checkpoint_ignored?: string[]; // its files the ignore rules exclude, kept outside git
  checkpoint_not_kept?: string[]; // paths it could not keep: undo leaves them
  session_title?: string;
  multiplan_agent_id?: string;
  multiplan_model?: string;
  multiplan_label?: string;
  multiplan_success?: boolean;
  multiplan_content?: string;
  multiplan_models?: string[];
  multiplan_error?: string;
  tool_block_id?: string;
  tool_block_summary?: string;
  queued_nudges?: QueuedNudgeView[];
}

/** The agent's configuration as the settings pane edits it; other keys pass through. */
export interface AgentConfig {
  inference_base_url?: string;
  api_base_url?: string;
  // Field name to where its value comes from: "environment", "file" or "default".
  sources?: Record<string, string>;
  [key: string]: unknown;
}

/** wire: QueuedNudge */
export interface QueuedNudge {
  id: string;
  message: string;
  images?: string[];
  file_paths?: string[];
}

/** wire: DesktopTextPredictionResult */
export interface DesktopTextPredictionResult {
  token: string;
  suggestion: string;
}

/** wire: DesktopLaunchEnvironmentOption */
export interface DesktopLaunchEnvironmentOption {
  label: string;
  value: string;
  default?: boolean;
  description?: string;
  category?: string;
}

/** wire: DesktopLaunchOptions */
export interface DesktopLaunchOptions {
  default_base_branch?: string;
  base_branch_options?: string[];
  remote_available: boolean;
  remote_environment_options?: DesktopLaunchEnvironmentOption[];
  remote_environment_error?: string;
  detected_project_id?: string;
  detected_project_name?: string;
  detected_project_team_slug?: string;
}

/** wire: DesktopSuggestedTask */
export interface DesktopSuggestedTask {
  title: string;
  prompt: string;
  icon: string;
}

/** wire: TaskDiffFile */
export interface TaskDiffFile {
  path: string;
  change_type: string;
  lines_added: number;
  lines_removed: number;
}

/** wire: TaskDiffResult */
export interface TaskDiffResult {
  patch: string;
  files: TaskDiffFile[];
  lines_added: number;
  lines_removed: number;
}

/** wire: TerminalSnapshot */
export interface TerminalSnapshot {
  output: string;
  completed: boolean;
  exit_code: number;
}

/** wire: TerminalToggleResult */
export interface TerminalToggleResult {
  open: boolean;
  stream_id?: string;
  snapshot?: TerminalSnapshot;
}

// The update check and install (keys as the application's updates.h writes
// them).
export interface UpdateCheckResult {
  current_version: string;
  latest_version: string;
  should_update: boolean;
  download_url?: string;
}

export interface UpdateInstallResult {
  success: boolean;
  message: string;
}

export interface UpdateProgress {
  phase: string; // "downloading", "installing", "complete" or "error"
  downloaded: number;
  total: number; // -1 when the length is unknown
  percentage: number;
  message?: string;
  level?: string; // "info" or "error"
}

/** wire: DesktopCommandSpec */
export interface DesktopCommandSpec {
  id: string;
  group: string;
  label: string;
  description?: string;
  keywords?: string[];
  slash_aliases?: string[];
  icon?: string;
  dot_color?: string;
  active?: boolean;
  disabled?: boolean;
  disabled_reason?: string;
  client_action?: string;
  argument_hint?: string;
}

/** wire: DesktopCommandResult */
export interface DesktopCommandResult {
  client_action?: string;
  message?: string;
}
