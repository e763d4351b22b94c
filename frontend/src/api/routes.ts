// The local API's routes the page uses: each name's request body and its
// reply. A route is a POST of the body as JSON to /api/<name>.
import type {
  AgentConfig,
  CheckpointDiffResult,
  CheckpointUndoResult,
  DesktopAuthStatus,
  DesktopBootstrap,
  DesktopModelOption,
  DesktopPromptLaunchSettings,
  DesktopSettings,
  QuestionnaireAnswer,
  ThreadEntry,
  ThreadTimelineItem,
  WorkspaceEntry,
} from "./records";

export interface OK {
  ok: true;
}

type Empty = Record<string, never>;

export interface Routes {
  Bootstrap: { body: Empty; reply: DesktopBootstrap };
  GetAuthStatus: { body: Empty; reply: DesktopAuthStatus };
  StartLogin: { body: Empty; reply: DesktopAuthStatus };
  ListWorkspaces: { body: Empty; reply: WorkspaceEntry[] | null };
  AddWorkspace: { body: { path: string }; reply: WorkspaceEntry };
  SetActiveWorkspace: { body: { workspaceID: string }; reply: OK };
  PickWorkspaceFolder: { body: Empty; reply: { path: string } };
  ListThreads: { body: { workspaceID: string; limit: number; offset: number }; reply: ThreadEntry[] | null };
  OpenThread: { body: { sessionID: string }; reply: OK };
  NewThread: { body: { workspaceID: string }; reply: OK };
  LoadThreadTimeline: { body: { sessionID: string }; reply: ThreadTimelineItem[] | null };
  UndoCheckpoint: { body: { checkpointID: string }; reply: CheckpointUndoResult };
  GetCheckpointDiff: { body: { checkpointID: string }; reply: CheckpointDiffResult };
  SendPrompt: {
    body: { prompt: string; threadID: string; workspaceID: string; launchSettings: Partial<DesktopPromptLaunchSettings> };
    reply: OK;
  };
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
}

export type RouteName = keyof Routes;

// Operations reached only as bound operations of the service object
// (vorlan.call), with their positional arguments.
export interface BoundOperations {
  GetAppVersion: { args: []; reply: string };
}

export type BoundName = keyof BoundOperations;
