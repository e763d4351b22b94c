// The view's state, one owner each: the application's lists and settings
// (app), the open thread's conversation (conversation) and the questions
// waiting (questions). Window events and call results come in here through
// actions.ts; components read the signals and call actions.
import { signal } from "@preact/signals";
import type { DesktopAuthStatus, DesktopModelOption, ThreadEntry, WorkspaceEntry, AgentConfig } from "../api/records";
import type { ApiError } from "../api/client";
import { emptyConversation, reduce, type Action, type Conversation } from "./conversation";
import type { Question } from "./questions";
import { begin, end, outstanding } from "./pending";

export interface RunSettings {
  mode: string;
  model: string;
  reasoning_effort: string;
}

export interface AppModel {
  workspaces: WorkspaceEntry[];
  activeWorkspace: string;
  threads: ThreadEntry[]; // the active project's
  projectThreads: Record<string, ThreadEntry[]>; // other projects', as last listed
  projectsOpen: Record<string, boolean>; // the user's choice per project
  activeThread: string;
  running: ReadonlySet<string>;
  settings: RunSettings;
  models: DesktopModelOption[];
  agentConfig: AgentConfig | null;
  configState: string;
  auth: DesktopAuthStatus | null;
  authError: string;
  themeMode: string; // "system", "light" or "dark"
  status: string;
  promptError: ApiError | null;
  lastPrompt: string; // the last prompt sent in the open thread, for Retry
  sidebarOpen: boolean;
  panelOpen: boolean;
  // The first start's welcome: "unknown" until the application answers.
  onboarding: "unknown" | "needed" | "done";
  onboardingError: string;
  keyState: string; // what the last save of a typed key said
}

export const app = signal<AppModel>({
  workspaces: [],
  activeWorkspace: "",
  threads: [],
  projectThreads: {},
  projectsOpen: {},
  activeThread: "",
  running: new Set(),
  settings: { mode: "", model: "", reasoning_effort: "" },
  models: [],
  agentConfig: null,
  configState: "",
  auth: null,
  authError: "",
  themeMode: "system",
  status: "Starting…",
  promptError: null,
  lastPrompt: "",
  sidebarOpen: true,
  panelOpen: false,
  onboarding: "unknown",
  onboardingError: "",
  keyState: "",
});

export const conversation = signal<Conversation>(emptyConversation());
export const questions = signal<Question[]>([]);

// Where a thread's commands run: its folder, else its project's.
export function threadFolder(m: AppModel, thread: string): string {
  const t = m.threads.find((x) => x.session_id === thread);
  if (t?.cwd) return t.cwd;
  return m.workspaces.find((w) => w.id === m.activeWorkspace)?.path ?? "";
}

export function patchApp(change: Partial<AppModel>): void {
  app.value = { ...app.value, ...change };
}

export function dispatch(action: Action): void {
  // A view emptied for another thread drops what waited for the old one.
  if (action.type === "reset") timelineLoad = null;
  conversation.value = reduce(conversation.value, action);
}

// A thread's stored timeline is read while its run may still be streaming.
// The run's records that come before the answer would be drawn and then
// wiped by it (or, before the thread is the view's, not drawn at all), and
// the answer holds only what the run had stored when it was read. So from
// the moment the thread is asked for until the answer, its records wait,
// and then apply on top of the timeline in their order. Only the latest
// load counts: an older one answering late changes nothing.
let timelineLoad: { token: number; thread: string; held: Action[] } | null = null;
let timelineLoads = 0;

export function timelineLoading(thread: string): number {
  timelineLoad = { token: ++timelineLoads, thread, held: [] };
  return timelineLoad.token;
}

// Keeps a record of that thread for the timeline being read; false when
// none is being read for it.
export function holdForTimeline(thread: string, action: Action): boolean {
  if (!timelineLoad || !thread || timelineLoad.thread !== thread) return false;
  timelineLoad.held.push(action);
  return true;
}

// first: what goes before the held records (the timeline, or a reset and
// the error of a failed read). drop: the thread is not shown after all,
// and what waited goes.
export function timelineLoaded(token: number, first: Action[] = [], drop = false): void {
  if (!timelineLoad || timelineLoad.token !== token) return;
  const { held } = timelineLoad;
  timelineLoad = null;
  for (const a of drop ? first : [...first, ...held]) conversation.value = reduce(conversation.value, a);
}

// A thread's own window shows one thread only; some of the application's
// operations (the terminal panel) follow the application's active thread in
// the main window and must name the thread in a window of its own.
let ownThreadWindow = false;
export function markThreadWindow(): void {
  ownThreadWindow = true;
}

// The thread a thread's own window shows; "" in the main window.
export function ownThread(): string {
  return ownThreadWindow ? app.value.activeThread : "";
}

export function isRunning(m: AppModel = app.value): boolean {
  return m.activeThread !== "" && m.running.has(m.activeThread);
}

// Resolves once the view has drawn what the store holds now (renders wait
// for a frame and the render gap, main.tsx; a render asked for is always
// drawn), at once when nothing is left to draw. However late the render
// comes on a loaded machine, the caller sees it drawn.
const renderWaiters: (() => void)[] = [];
export function afterRender(): Promise<void> {
  return outstanding("render") > 0 ? nextRender() : Promise.resolve();
}
// The next render, or the end of patience (ms) when one is given.
function nextRender(patience?: number): Promise<void> {
  return new Promise((resolve) => {
    begin("afterRender");
    let waiting = true;
    const done = () => {
      if (!waiting) return;
      waiting = false;
      end("afterRender");
      resolve();
    };
    renderWaiters.push(done);
    if (patience !== undefined) setTimeout(done, patience);
  });
}
export function rendered(): void {
  for (const w of renderWaiters.splice(0)) w();
}

// How often the focus was put somewhere by anything but focusWhenDrawn.
// A focus that only falls away (its element removed) is not counted.
let focusPuts = 0;
let movingFocus = false;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    () => {
      if (!movingFocus) focusPuts++;
    },
    true,
  );
}

// Focuses what find answers once the view has drawn it: a change of state
// draws at the next frame after the render gap, so the element may not be
// there at the next frame yet (on a loaded machine, often not). The first
// look is after the render already scheduled, if any (what the caller just
// changed), so an element that render replaces is not the one focused. Each
// miss waits for the next render; a view that never draws it gives up
// quietly. A focus put somewhere else after the ask (a click, a key, a
// field the person chose as soon as it was drawn) stays where it was put:
// the move gives way, or what they type next would land elsewhere.
export function focusWhenDrawn(find: () => HTMLElement | null, misses = 20): void {
  begin("focus");
  const asked = focusPuts;
  const look = (left: number) =>
    requestAnimationFrame(() => {
      if (focusPuts !== asked) {
        end("focus");
        return;
      }
      const el = find();
      if (el) {
        movingFocus = true;
        try {
          el.focus();
        } finally {
          movingFocus = false;
        }
      }
      if (el || left === 0) end("focus");
      else void nextRender(250).then(() => look(left - 1));
    });
  if (outstanding("render") > 0) void afterRender().then(() => look(misses));
  else look(misses);
}
