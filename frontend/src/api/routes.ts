// The local API's routes the page uses: each name's request body and its
// reply. A route is a POST of the body as JSON to /api/<name>.
import type {
  AgentConfig,
  CheckpointDiffResult,
  CheckpointUndoResult,
  AppState,
  DesktopAuthStatus,
  DesktopBootstrap,
  DesktopCommandResult,
  DesktopCommandSpec,
  DesktopModelOption,
  DesktopPromptLaunchSettings,
  DesktopLaunchConfig,
  DesktopLaunchOptions,
  DesktopSettings,
  DesktopSuggestedTask,
  DesktopTextPredictionResult,
  QuestionnaireAnswer,
  QueuedNudge,
  TaskDiffResult,
  TerminalToggleResult,
  ThreadEntry,
  UpdateCheckResult,
  UpdateInstallResult,
  ThreadTimelineItem,
  WorkspaceEntry,
} from "./records";
import type { SettingsRoutes, SettingsBoundOperations } from "./pages/settings";
import type { McpRoutes, McpBoundOperations } from "./pages/mcp";
import type { SkillsRoutes, SkillsBoundOperations } from "./pages/skills";
import type { LspRoutes, LspBoundOperations } from "./pages/lsp";
import type { TerminalRoutes, TerminalBoundOperations } from "./pages/terminal";
import type { OrchestrationRoutes, OrchestrationBoundOperations } from "./pages/orchestration";
import type { EnvironmentsRoutes, EnvironmentsBoundOperations } from "./pages/environments";
import type { LaunchRoutes, LaunchBoundOperations } from "./pages/launch";
import type { BrowserViewRoutes, BrowserViewBoundOperations } from "./pages/browserview";
import type { PhoneLinkRoutes, PhoneLinkBoundOperations } from "./pages/phonelink";
import type { VoiceRoutes, VoiceBoundOperations } from "./pages/voice";
import type { UpdatesRoutes, UpdatesBoundOperations } from "./pages/updates";

import type { OK } from "./result";

export type { OK } from "./result";

type Empty = Record<string, never>;

// Each page of the window adds its own routes and bound operations from
// its file under pages/.
export interface Routes
  extends SettingsRoutes, McpRoutes, SkillsRoutes, LspRoutes, TerminalRoutes, OrchestrationRoutes, EnvironmentsRoutes, LaunchRoutes, BrowserViewRoutes, PhoneLinkRoutes, VoiceRoutes, UpdatesRoutes {
  Bootstrap: { body: Empty; reply: DesktopBootstrap };
  GetAuthStatus: { body: Empty; reply: DesktopAuthStatus };
  StartLogin: { body: Empty; reply: DesktopAuthStatus };
  ListWorkspaces: { body: Empty; reply: WorkspaceEntry[] | null };
  AddWorkspace: { body: { path: string }; reply: WorkspaceEntry };
  SetActiveWorkspace: { body: { workspaceID: string }; reply: OK };
  RemoveWorkspace: { body: { workspaceID: string }; reply: OK };
  PickWorkspaceFolder: { body: Empty; reply: { path: string } };
  ListThreads: { body: { workspaceID: string; limit: number; offset: number }; reply: ThreadEntry[] | null };
  OpenThread: { body: { sessionID: string }; reply: OK };
  NewThread: { body: { workspaceID: string; launchConfig?: DesktopLaunchConfig }; reply: OK };
  LoadThreadTimeline: { body: { sessionID: string }; reply: ThreadTimelineItem[] | null };
  UndoCheckpoint: { body: { checkpointID: string }; reply: CheckpointUndoResult };
  GetCheckpointDiff: { body: { checkpointID: string }; reply: CheckpointDiffResult };
  SendPrompt: {
    body: {
      prompt: string;
      images?: string[]; // data URLs
      filePaths?: string[];
      threadID: string;
      workspaceID: string;
      launchSettings: Partial<DesktopPromptLaunchSettings>;
    };
    reply: OK;
  };
  // Attachments and ghost-text prediction.
  PickAttachmentFiles: { body: Empty; reply: { paths: string[] | null } };
  SaveDroppedFile: { body: { name: string; dataURL: string }; reply: { path: string } };
  ReadDroppedImageAsDataURL: { body: { path: string }; reply: { dataURL: string } };
  GetTextPrediction: { body: { prompt: string; threadID: string; mode: string }; reply: DesktopTextPredictionResult };
  ShowTextPrediction: { body: { token: string; contextWindowTokens: number }; reply: OK };
  ResolveTextPrediction: { body: { token: string; accepted: boolean; action: string }; reply: OK };
  CancelRun: { body: Empty; reply: OK };
  OpenExternalURL: { body: { url: string }; reply: OK };
  SetMode: { body: { mode: string }; reply: OK };
  SetModel: { body: { model: string }; reply: OK };
  SetReasoningEffort: { body: { effort: string }; reply: OK };
  SetThemeMode: { body: { mode: string }; reply: OK };
  GetDesktopSettings: { body: Empty; reply: DesktopSettings };
  GetAgentConfig: { body: Empty; reply: AgentConfig };
  SaveAgentConfig: { body: { agentConfig: AgentConfig }; reply: OK };
  GetAvailableModels: { body: Empty; reply: DesktopModelOption[] | null };
  SendToolConfirmation: { body: { confirmed: boolean; toolCallID: string }; reply: OK };
  SendExternalAccessConfirmation: {
    body: { confirmed: boolean; allowForSession: boolean; paths: string[]; toolCallID: string };
    reply: OK;
  };
  SendPlanModeConfirmation: { body: { confirmed: boolean }; reply: OK };
  SendPlanAcceptance: { body: { accepted: boolean; feedback: string; clearWindow: boolean }; reply: OK };
  SendQuestionnaireResponse: { body: { results: QuestionnaireAnswer[] }; reply: OK };
  LogFromFrontend: { body: { level: string; message: string }; reply: OK };
  // The first start's welcome and the update-check window.
  CompleteOnboarding: { body: Empty; reply: OK };
  GetAppVersion: { body: Empty; reply: { version: string } };
  CheckForUpdate: { body: Empty; reply: UpdateCheckResult };
  PerformUpdate: { body: { download_url: string }; reply: UpdateInstallResult };
  State: { body: Empty; reply: AppState };
  ListDesktopCommands: { body: Empty; reply: DesktopCommandSpec[] | null };
  ExecuteDesktopCommand: { body: { id: string; args: string }; reply: DesktopCommandResult };
}

export type RouteName = keyof Routes;

// Operations reached only as bound operations of the service object
// (vorlan.call), with their positional arguments in order. A "ForThread"
// operation names the thread first; the others act on the active thread.
export interface BoundOperations
  extends SettingsBoundOperations, McpBoundOperations, SkillsBoundOperations, LspBoundOperations, TerminalBoundOperations, OrchestrationBoundOperations, EnvironmentsBoundOperations, LaunchBoundOperations, BrowserViewBoundOperations, PhoneLinkBoundOperations, VoiceBoundOperations, UpdatesBoundOperations {
  GetAppVersion: { args: []; reply: string };
  // Workspaces and the launch options of one.
  SetWorkspace: { args: [path: string]; reply: null };
  ClearActiveWorkspace: { args: []; reply: null };
  IsGitRepo: { args: [path: string]; reply: boolean };
  GetLaunchOptions: { args: [workspaceID: string]; reply: DesktopLaunchOptions | null };
  // The start page, the prompt's mentions, onboarding, the developer trace.
  GetSuggestedTasks: { args: [workspacePath: string, refresh: boolean]; reply: DesktopSuggestedTask[] | null };
  SearchMentionFiles: { args: [query: string]; reply: string[] | null };
  NeedsOnboarding: { args: []; reply: boolean };
  // The account: signing out, ending a waiting sign-in, a key typed by the
  // user (sent only here, never kept in the page).
  Logout: { args: []; reply: null };
  CancelLogin: { args: []; reply: null };
  SetInferenceKey: { args: [key: string]; reply: null };
  ResetOnboarding: { args: []; reply: null };
  DebugLogFromFrontend: { args: [message: string]; reply: null };
  // Secret answers (values only ever in the call, never in an error) and
  // the queue of the user's messages for a running thread.
  SendSecretResponse: { args: [toolCallID: string, secrets: Record<string, string> | null, cancelled: boolean]; reply: null };
  SendSecretResponseForThread: {
    args: [threadID: string, toolCallID: string, secrets: Record<string, string> | null, cancelled: boolean];
    reply: null;
  };
  SetQueuedUserNudges: { args: [nudges: QueuedNudge[]]; reply: null };
  SetQueuedUserNudgesForThread: { args: [threadID: string, nudges: QueuedNudge[]]; reply: null };
  // Answers to a named thread's run.
  SendToolConfirmationForThread: { args: [threadID: string, approved: boolean, toolCallID: string]; reply: null };
  SendExternalAccessConfirmationForThread: {
    args: [threadID: string, confirmed: boolean, allowForSession: boolean, paths: string[], toolCallID: string];
    reply: null;
  };
  SendPlanModeConfirmationForThread: { args: [threadID: string, confirmed: boolean]; reply: null };
  SendPlanAcceptanceForThread: { args: [threadID: string, accepted: boolean, feedback: string, clearWindow: boolean]; reply: null };
  SendQuestionnaireResponseForThread: { args: [threadID: string, answers: QuestionnaireAnswer[]]; reply: null };
  PopLastAssistantTurnForThread: { args: [threadID: string]; reply: boolean };
  // The latest turn out, its prompt with it (Retry, Regenerate).
  DropLastTurnForThread: { args: [threadID: string]; reply: boolean };
  // Checkpoints of a named thread.
  UndoCheckpointForThread: { args: [threadID: string, checkpointID: string]; reply: CheckpointUndoResult };
  GetCheckpointDiffForThread: { args: [threadID: string, checkpointID: string]; reply: CheckpointDiffResult };
  // The thread list.
  RenameThread: { args: [threadID: string, title: string]; reply: ThreadEntry };
  DeleteThread: { args: [threadID: string]; reply: null };
  SearchThreads: { args: [query: string, workspaceID: string]; reply: ThreadEntry[] | null };
  // Run settings of a named thread, the orchestration agent, the plan switches.
  SetModeForThread: { args: [threadID: string, mode: string]; reply: null };
  SetModelForThread: { args: [threadID: string, model: string]; reply: null };
  SetOrchestrationAgentForThread: { args: [threadID: string, agentID: string]; reply: null };
  SetReasoningEffortForThread: { args: [threadID: string, effort: string]; reply: null };
  SetSystemPromptIDForThread: { args: [threadID: string, promptID: string]; reply: null };
  SetOrchestrationAgent: { args: [agentID: string]; reply: null };
  SetMultiPlan: { args: [on: boolean]; reply: null };
  SetMultiPlanForThread: { args: [threadID: string, on: boolean]; reply: null };
  GetMultiPlanEnabled: { args: []; reply: boolean };
  GetMultiPlanEnabledForThread: { args: [threadID: string]; reply: boolean };
  ToggleMultiPlan: { args: []; reply: null };
  SetAutoAcceptPlans: { args: [on: boolean]; reply: null };
  SetAutoAcceptPlansForThread: { args: [threadID: string, on: boolean]; reply: null };
  GetAutoAcceptPlans: { args: []; reply: boolean };
  GetAutoAcceptPlansForThread: { args: [threadID: string]; reply: boolean };
  // The task diff and the terminal panel.
  GetTaskDiff: { args: []; reply: TaskDiffResult };
  GetTaskDiffForThread: { args: [threadID: string]; reply: TaskDiffResult };
  ToggleInteractiveTerminal: { args: []; reply: TerminalToggleResult };
  ToggleInteractiveTerminalForThread: { args: [threadID: string]; reply: TerminalToggleResult };
  // Threads in windows of their own, and the run of a named thread.
  DetachThread: { args: [threadID: string, x: number, y: number, themeMode: string]; reply: null };
  ReattachThread: { args: [threadID: string]; reply: null };
  ListDetachedThreads: { args: []; reply: string[] | null };
  CancelRunForThread: { args: [threadID: string]; reply: null };
}

export type BoundName = keyof BoundOperations;
