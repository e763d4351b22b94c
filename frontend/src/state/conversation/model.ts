// The conversation's records: its items, the run's passing states and the
// reducer's actions. Pure data, no behaviour but the empty conversation and
// the words of an undone checkpoint.
import type { CheckpointDiffResult, QueuedNudgeView, StreamEvent, ThreadTimelineItem, TodoItemEvent } from "../../api/records";

export interface SubagentState {
  id: string;
  task: string;
  status: string;
  label: string;
  type: string;
  currentTool: string;
  output: string;
  filesRead: string[];
  filesEdited: string[];
  toolCalls: number;
  tokens: number;
  success: boolean;
  timedOut: boolean;
  done: boolean;
}

export interface ToolCall {
  id: string; // the engine's id, else the model's call id
  callID: string;
  name: string;
  argsText: string; // arguments as they streamed (JSON text)
  args: Record<string, unknown> | null; // decoded arguments
  result: string | null;
  resultData: unknown;
  progress?: string; // the server's last progress line while it runs
  subagents: SubagentState[];
}

export interface MultiPlanAgent {
  id: string;
  model: string;
  label: string;
  done: boolean;
  success: boolean;
  content: string;
  error: string;
}

// Whether an Undo or Redo of the card is on its way or failed; what the
// card offers follows `undone`.
export type UndoState = "idle" | "busy" | "failed";

export type Item =
  // files: the paths the user attached, shown beside their words.
  | { kind: "user"; key: number; text: string; files: string[] }
  | { kind: "assistant"; key: number; text: string }
  | { kind: "reasoning"; key: number; text: string; headline: string; updates: string[]; source: string }
  // closed: the run went on past the block (text, another item, the end).
  | { kind: "tools"; key: number; blockID: string; summary: string; calls: ToolCall[]; closed: boolean }
  | {
      kind: "checkpoint";
      key: number;
      id: string;
      files: string[];
      added: number;
      removed: number;
      turn: number;
      // Its changes are out of the workspace now: the card offers Redo.
      undone: boolean;
      // Why it is not on the branch ("" when it is), its ignored files and
      // the paths it could not keep.
      keptAside: string;
      ignored: string[];
      notKept: string[];
      undo: UndoState;
      undoMessage: string;
      diff: CheckpointDiffResult | null;
      diffError: string;
    }
  | { kind: "notice"; key: number; text: string }
  | { kind: "tip"; key: number; text: string }
  // Other threads ran in this thread's folder when its run started.
  | { kind: "shared_folder"; key: number; threads: string[] }
  | { kind: "error"; key: number; text: string; detail: string }
  | { kind: "todo"; key: number; items: TodoItemEvent[] }
  | { kind: "plan"; key: number; title: string; content: string; file: string }
  | { kind: "multiplan"; key: number; models: string[]; agents: MultiPlanAgent[]; phase: string }
  | { kind: "subagent"; key: number; agent: SubagentState }
  | { kind: "compaction"; key: number; progress: string; done: boolean; before: number; after: number; beforeTokens: number; afterTokens: number }
  // prompt and files: the user's message the run answered; last: the
  // thread's latest turn (only it can be tried again); said: its error is
  // already in the thread, so the end does not say it again.
  | { kind: "finished"; key: number; outcome: "done" | "cancelled" | "failed"; error: string; prompt: string; files: string[]; last: boolean; said: boolean };

export type ItemKind = Item["kind"];

// The context window's use: tokens the conversation takes (the engine's
// totals, or a stored thread's estimate) and the model's window size (0 until
// the engine says it; the status bar then takes the model list's).
export interface Usage {
  contextWindow: number;
  used: number;
}

// The engine waiting to try a model request again: the attempt that
// failed, how many it makes at most, the wait before the next and why.
export interface RetryState {
  attempt: number;
  max: number;
  delaySeconds: number;
  error: string;
  since: number; // the event's time (ms), 0 when unknown
}

// Every model failing: the engine waits before it tries again.
export interface OutageState {
  waitSeconds: number;
  elapsedSeconds: number; // into the outage when the wait began
  since: number; // the event's time (ms), 0 when unknown
}

// Messages the user sent during the run that it gave back unread, for the
// prompt box; a new record with each return (seq counts them).
export interface ReturnedPrompt {
  seq: number;
  text: string;
}

export interface Conversation {
  items: Item[];
  retry: RetryState | null;
  outage: OutageState | null;
  queued: QueuedNudgeView[]; // the run's queue of the user's messages
  returned: ReturnedPrompt;
  nextKey: number;
  // Events wait here for the ones before them (by event_seq).
  lastSeq: number;
  held: Record<number, StreamEvent>;
  // Where the flowing parts go: the growing text, reasoning and tool block.
  openText: number; // item index, -1 for none
  openReasoning: number;
  openBlock: number;
  toolAt: Record<string, number>; // tool id or call id -> item index
  blockAt: Record<string, number>; // block id -> item index
  todoAt: number;
  multiplanAt: number;
  compactionAt: number;
  subagentAt: Record<string, number>; // standalone sub-agent cards
  title: string;
  usage: Usage;
}

export type Action =
  | { type: "reset" }
  | { type: "event"; event: StreamEvent }
  // running: the thread's run is still going, its last turn not ended.
  | { type: "timeline"; items: ThreadTimelineItem[]; running?: boolean }
  | { type: "user"; text: string; files?: string[] }
  // The prompt just drawn was refused before anything ran: it leaves the
  // view again, unless the run already drew something after it.
  | { type: "sendRefused" }
  | { type: "error"; text: string; detail?: string }
  | { type: "finished"; cancelled: boolean; error: string }
  // The latest turn, from its prompt on, leaves the view: it is being tried
  // again.
  | { type: "dropLastTurn" }
  | { type: "checkpointDiff"; id: string; diff: CheckpointDiffResult | null; error: string }
  | { type: "checkpointUndo"; id: string; state: UndoState; message: string; undone?: boolean };

// Up to five paths, then how many more.
function namedPaths(paths: readonly string[]): string {
  return paths.slice(0, 5).join(", ") + (paths.length > 5 ? ` and ${paths.length - 5} more` : "");
}

// What a card says of files changed since that its undo or redo merged.
function mergedText(merged: readonly string[]): string {
  if (merged.length === 0) return "";
  const one = merged.length === 1;
  return ` ${namedPaths(merged)} ${one ? "was" : "were"} changed since, and ${one ? "keeps its" : "keep their"} later changes: merged.`;
}

// A card's words after its undo: files undo had to leave as the run made
// them (git had no earlier version and no copy was kept) are named, and so
// are files it merged with later changes.
export function undoneText(unrestored: readonly string[] = [], merged: readonly string[] = []): string {
  if (unrestored.length === 0) return "Undone." + mergedText(merged);
  const one = unrestored.length === 1;
  return `Undone, except ${namedPaths(unrestored)}: left as the run made ${one ? "it" : "them"}, since no copy of ${one ? "its" : "their"} earlier content was kept.` + mergedText(merged);
}

// A card's words after its redo.
export function reappliedText(merged: readonly string[] = []): string {
  return "Applied again." + mergedText(merged);
}

export function emptyConversation(): Conversation {
  return {
    items: [],
    retry: null,
    outage: null,
    queued: [],
    returned: { seq: 0, text: "" },
    nextKey: 1,
    lastSeq: 0,
    held: {},
    openText: -1,
    openReasoning: -1,
    openBlock: -1,
    toolAt: {},
    blockAt: {},
    todoAt: -1,
    multiplanAt: -1,
    compactionAt: -1,
    subagentAt: {},
    title: "",
    usage: { contextWindow: 0, used: 0 },
  };
}
