// What the user and the application do to the view's state: each action
// calls the typed client and puts the answer (or its error) into the store.
import { signal } from "@preact/signals";
import { bound, log, on, route, type ApiError } from "../api/client";
import { changedConfig, effortInForce, type ConfigKey } from "./settings";
import type { AgentConfig, DesktopLaunchConfig, StreamEvent, ThreadEntry } from "../api/records";
import { afterRender, app, dispatch, isRunning, ownThread, patchApp, questions, holdForTimeline, timelineLoaded, timelineLoading, type AppModel, type RunSettings } from "./store";
import { clearThread, reduceQuestions, removeQuestion } from "./questions";
import { reappliedText, undoneText, type Action } from "./conversation";
import { loadOnboarding } from "./account";
import { composer, draftGetsItsThread, onFileDrop, sendingFromNewThread } from "./composerActions";
import { closePage } from "./pages";
import type { Composer } from "./composer";

function setStatus(text: string): void {
  patchApp({ status: text });
}

// Each change of a thread's running state the window heard of, stamped: an
// answer asked for before the change is older than it and does not undo it
// (a thread list asked for while a run went, or a prompt's own answer, coming
// after the run's end, would mark the ended run as going again).
let runningStamp = 0;
const runningChanged = new Map<string, number>();

function changedSince(thread: string, stamp: number): boolean {
  return (runningChanged.get(thread) ?? 0) > stamp;
}

function withRunning(thread: string, on: boolean): ReadonlySet<string> {
  runningChanged.set(thread, ++runningStamp);
  const s = new Set(app.value.running);
  if (on) s.add(thread);
  else s.delete(thread);
  return s;
}

// ---- projects and threads ----

export async function loadWorkspaces(): Promise<void> {
  const r = await route("ListWorkspaces");
  if (r.ok) patchApp({ workspaces: r.value ?? [] });
  else setStatus(r.error.message);
}

let threadLoads = 0;
let threadsShown = 0;

export async function loadThreads(): Promise<void> {
  const ws = app.value.activeWorkspace;
  if (!ws) {
    patchApp({ threads: [] });
    return;
  }
  const asked = runningStamp;
  const mine = ++threadLoads;
  const r = await route("ListThreads", { workspaceID: ws, limit: 50, offset: 0 });
  // A list asked for later, or for another project, has been drawn already.
  if (mine < threadsShown || ws !== app.value.activeWorkspace) return;
  if (!r.ok) {
    setStatus(r.error.message);
    return;
  }
  threadsShown = mine;
  const threads: ThreadEntry[] = r.value ?? [];
  const running = new Set(app.value.running);
  let active = app.value.activeThread;
  for (const t of threads) {
    if (t.is_running && !changedSince(t.session_id, asked)) running.add(t.session_id);
    if (t.is_active && !active) active = t.session_id;
  }
  patchApp({ threads, running, activeThread: active });
}

// Opens overlap (the start opens the last thread while the user clicks one):
// only the latest one's answers reach the view, so a slower earlier open
// never draws its timeline over the thread the user chose. A new thread or
// project supersedes them too. Whatever supersedes an open also ends the
// timeline it was reading: a newer open starts its own, and a new thread or
// project resets the view.
let opening = 0;

export async function switchWorkspace(id: string): Promise<void> {
  const r = await route("SetActiveWorkspace", { workspaceID: id });
  if (!r.ok) {
    setStatus(r.error.message);
    return;
  }
  opening++;
  patchApp({ activeWorkspace: id, activeThread: "", lastPrompt: "" });
  dispatch({ type: "reset" });
  await loadThreads();
}

// The active project shows its threads unless the user folded it; the
// others show theirs only once unfolded.
export function projectOpen(m: AppModel, id: string): boolean {
  return m.projectsOpen[id] ?? id === m.activeWorkspace;
}

export async function toggleProject(id: string): Promise<void> {
  const open = !projectOpen(app.value, id);
  patchApp({ projectsOpen: { ...app.value.projectsOpen, [id]: open } });
  if (!open || id === app.value.activeWorkspace) return;
  const r = await route("ListThreads", { workspaceID: id, limit: 50, offset: 0 });
  if (!r.ok) return setStatus(r.error.message);
  patchApp({ projectThreads: { ...app.value.projectThreads, [id]: r.value ?? [] } });
}

// A thread chosen in any project's list: its project becomes the active one
// first.
export async function openThreadIn(workspaceID: string, id: string): Promise<void> {
  if (workspaceID !== app.value.activeWorkspace) await switchWorkspace(workspaceID);
  if (workspaceID === app.value.activeWorkspace) await openThread(id);
}

export async function openFolder(): Promise<void> {
  const picked = await route("PickWorkspaceFolder");
  if (!picked.ok) return setStatus(picked.error.message);
  const path = picked.value?.path ?? "";
  if (!path) return; // cancelled
  const ws = await route("AddWorkspace", { path });
  if (!ws.ok) return setStatus(ws.error.message);
  await loadWorkspaces();
  if (ws.value?.id) await switchWorkspace(ws.value.id);
  setStatus("Opened " + path);
}

export async function openThread(id: string): Promise<void> {
  const mine = ++opening;
  const load = timelineLoading(id);
  const r = await route("OpenThread", { sessionID: id });
  if (mine !== opening) return;
  if (!r.ok) {
    timelineLoaded(load, [], true);
    dispatch({ type: "error", text: r.error.message, detail: r.error.detail });
    return;
  }
  await showOpenedThread(id, mine, load);
}

// A thread the application has opened (here, from the palette or from a
// notice) drawn in the view. Opening a thread of another project made that
// project the active one; the view follows it first.
export async function showOpenedThread(id: string, mine = ++opening, load = timelineLoading(id)): Promise<void> {
  const s = await route("State");
  if (mine !== opening) return;
  const ws = s.ok ? (s.value?.active_workspace_id ?? "") : "";
  if (ws && ws !== app.value.activeWorkspace) {
    patchApp({ activeWorkspace: ws });
    await loadWorkspaces();
    await loadThreads();
    if (mine !== opening) return;
  }
  // The thread's questions stay: its run may still wait for an answer. It
  // is shown whatever page was open; the last action's line was another
  // thread's.
  closePage();
  patchApp({ activeThread: id, lastPrompt: "", status: "" });
  const [items] = await Promise.all([route("LoadThreadTimeline", { sessionID: id }), loadRunSettings(mine)]);
  if (mine !== opening) return;
  if (!items.ok) {
    timelineLoaded(load, [{ type: "reset" }, { type: "error", text: items.error.message, detail: items.error.detail }]);
    return;
  }
  timelineLoaded(load, [{ type: "timeline", items: items.value ?? [], running: app.value.running.has(id) }]);
  const last = [...(items.value ?? [])].reverse().find((i) => i.kind === "message" && i.role === "user");
  patchApp({ lastPrompt: last?.text ?? "" });
}

// The run settings the application now holds for its open thread (opening
// a thread, or a new one, brings that thread's own); only the latest open's
// answer is drawn. Where the thread names no model, the one it runs with
// (the configured one) is shown and sent.
export async function loadRunSettings(mine = opening): Promise<void> {
  const [s, st] = await Promise.all([route("GetDesktopSettings"), route("State")]);
  if (mine !== opening || !s.ok || !s.value) return;
  patchApp({ settings: runSettingsOf(s.value, st.ok ? (st.value?.model ?? "") : "") });
}

// The run settings a thread runs with, whichever window shows it: its
// own where it names them (own: its row of the thread list), else the ones
// the application holds, which it opens a thread with; and where neither
// names a model, the one the application runs it with (the State's).
export function runSettingsOf(
  held: { mode?: string; model?: string; reasoning_effort?: string } | null,
  runsWith: string,
  own: { mode?: string; model?: string; reasoning_effort?: string } | null = null,
): RunSettings {
  const pick = (...vs: (string | undefined)[]) => vs.map((v) => (v ?? "").trim()).find((v) => v !== "") ?? "";
  return {
    mode: pick(own?.mode, held?.mode),
    model: pick(own?.model, held?.model, runsWith),
    reasoning_effort: pick(own?.reasoning_effort, held?.reasoning_effort),
  };
}

// Where the thread made last by newThread runs, until its first prompt
// gives it an entry in the list.
export const draftLaunch = signal<DesktopLaunchConfig>({ location: "local" });

export async function newThread(): Promise<void> {
  await startThread();
}

// A new empty thread, local unless a launch configuration says where it
// runs; the failure, when there is one, for a caller that shows it itself.
export async function startThread(launchConfig?: DesktopLaunchConfig): Promise<ApiError | null> {
  const ws = app.value.activeWorkspace;
  if (!ws) {
    setStatus("Open a folder first.");
    return { message: "Open a folder first.", detail: "NewThread: no active workspace" };
  }
  const r = await route("NewThread", launchConfig ? { workspaceID: ws, launchConfig } : { workspaceID: ws });
  if (!r.ok) {
    setStatus(r.error.message);
    return r.error;
  }
  draftLaunch.value = launchConfig ?? { location: "local" };
  const mine = ++opening;
  // The threads the view knew when it left them: their runs' later events
  // (a loaded machine) never name the new thread.
  knownWhenOpened = new Set([...app.value.running, ...app.value.threads.map((t) => t.session_id), app.value.activeThread]);
  closePage();
  patchApp({ activeThread: "", lastPrompt: "", status: "" });
  dispatch({ type: "reset" });
  await Promise.all([loadThreads(), loadRunSettings(mine)]);
  const active = app.value.threads.find((t) => t.is_active);
  if (active) patchApp({ activeThread: active.session_id });
  focusPrompt();
  return null;
}

// ---- the prompt ----

export function focusPrompt(): void {
  document.getElementById("prompt")?.focus();
}

// Sends a prompt; false when it failed (the caller keeps the text). The
// prompt is drawn before the call, so the run's first events come after it.
export async function send(text: string, attached: { images: string[]; filePaths: string[] } = { images: [], filePaths: [] }): Promise<boolean> {
  if (text.trim() === "" && attached.images.length === 0) return false;
  patchApp({ promptError: null });
  const queued = isRunning();
  if (!queued) dispatch({ type: "user", text, files: attached.filePaths });
  await runSettingChanges;
  const asked = runningStamp;
  const m = app.value;
  const c = composer.value;
  const fresh = m.activeThread === "";
  const from = opening;
  if (fresh) {
    sendingFromNewThread(true);
    firstPromptsFrom.set(from, (firstPromptsFrom.get(from) ?? 0) + 1);
  }
  try {
    return await sendPrompt(text, attached, queued, asked, m, c);
  } finally {
    if (fresh) {
      sendingFromNewThread(false);
      const left = (firstPromptsFrom.get(from) ?? 1) - 1;
      if (left > 0) firstPromptsFrom.set(from, left);
      else firstPromptsFrom.delete(from);
    }
  }
}

// The first prompts still on their way, by the showing of the view they were
// sent from (opening).
const firstPromptsFrom = new Map<number, number>();

// Whether a run's event may name the new thread's view: not one of the
// threads the view knew when it was opened, nor, while only an earlier
// view's first prompt is on its way, the thread that prompt is making.
function adoptable(thread: string): boolean {
  if (knownWhenOpened.has(thread)) return false;
  const earlier = [...firstPromptsFrom.keys()].some((from) => from !== opening);
  return !earlier || firstPromptsFrom.has(opening);
}

async function sendPrompt(
  text: string,
  attached: { images: string[]; filePaths: string[] },
  queued: boolean,
  asked: number,
  m: AppModel,
  c: Composer,
): Promise<boolean> {
  const shown = opening;
  const r = await route("SendPrompt", {
    prompt: text,
    images: attached.images,
    filePaths: attached.filePaths,
    threadID: m.activeThread,
    workspaceID: m.activeWorkspace,
    launchSettings: {
      mode: m.settings.mode || "manual",
      model: m.settings.model,
      reasoning_effort: effortInForce(m.settings.reasoning_effort),
      multi_plan_enabled: c.multiPlan,
      auto_approve_plan: c.autoAcceptPlans,
    },
  });
  if (!r.ok) {
    // Nothing ran: the prompt leaves the view again unless events came.
    if (!queued) dispatch({ type: "sendRefused" });
    patchApp({ promptError: r.error });
    dispatch({ type: "error", text: r.error.message, detail: r.error.detail });
    return false;
  }
  patchApp({ lastPrompt: text });
  // The thread a first prompt made, unless another thread or a new one was
  // opened while the answer was on its way (a loaded machine): then the
  // threads listed now, that one among them, keep to their own view.
  if (!m.activeThread && !app.value.activeThread && shown === opening) {
    await loadThreads();
    const active = app.value.threads.find((t) => t.is_active);
    if (active) patchApp({ activeThread: active.session_id });
  } else if (!m.activeThread && shown !== opening) {
    await loadThreads();
    const own = app.value.activeThread;
    knownWhenOpened = new Set([...knownWhenOpened, ...app.value.threads.map((t) => t.session_id).filter((id) => id !== own)]);
  }
  // The run may have told its start, or even its end, while the answer was
  // on its way (a short run on a busy machine); what it told stands.
  const thread = app.value.activeThread;
  const shared = sharedFolderNotices.get(thread);
  sharedFolderNotices.clear();
  if (shared) dispatch({ type: "event", event: shared });
  // The line of the last action is older than this run.
  if (thread && !changedSince(thread, asked)) patchApp({ running: withRunning(thread, true), status: "" });
  return true;
}

// Tries the thread's latest turn again in its place: the application takes
// the turn out of the conversation, its prompt with it, the view drops it,
// and the same prompt goes again, so the model reads it once (Retry on a
// failed turn, Regenerate on an answer).
export async function retryTurn(prompt: string, files: string[] = []): Promise<void> {
  const thread = app.value.activeThread;
  if (!thread || isRunning() || prompt === "") return;
  const dropped = await bound("DropLastTurnForThread", thread);
  if (!dropped.ok) {
    dispatch({ type: "error", text: dropped.error.message, detail: dropped.error.detail });
    return;
  }
  if (!dropped.value) {
    dispatch({ type: "error", text: "This turn can no longer be tried again.", detail: "" });
    return;
  }
  dispatch({ type: "dropLastTurn" });
  await send(prompt, { images: [], filePaths: files });
}

const cancelAsked = new Set<string>();

export function cancelRun(): void {
  const thread = app.value.activeThread;
  if (thread) cancelAsked.add(thread);
  const asked = thread ? bound("CancelRunForThread", thread) : route("CancelRun");
  void asked.then((r) => {
    if (!r.ok) dispatch({ type: "error", text: r.error.message, detail: r.error.detail });
  });
}

// ---- checkpoints ----

export async function loadCheckpointDiff(id: string): Promise<void> {
  // A read only: the main window's open thread is the application's.
  const own = ownThread();
  const r = own ? await bound("GetCheckpointDiffForThread", own, id) : await route("GetCheckpointDiff", { checkpointID: id });
  // An answer without a diff is said so, not drawn as an empty card.
  const error = !r.ok ? r.error.message : r.value ? "" : "The application sent no diff for this checkpoint.";
  dispatch({ type: "checkpointDiff", id, diff: r.ok ? r.value : null, error });
}

// Undo and Redo of a card are one call: the application undoes a
// checkpoint that is in force and re-applies one that is undone, and says
// which it did. The card names its action from that state.
export async function undoCheckpoint(id: string): Promise<void> {
  dispatch({ type: "checkpointUndo", id, state: "busy", message: "" });
  const thread = app.value.activeThread;
  const r = thread ? await bound("UndoCheckpointForThread", thread, id) : await route("UndoCheckpoint", { checkpointID: id });
  if (!r.ok) dispatch({ type: "checkpointUndo", id, state: "failed", message: r.error.message });
  else if (r.value) {
    const undone = r.value.reverted;
    const message = undone ? undoneText(r.value.unrestored, r.value.merged) : reappliedText(r.value.merged);
    dispatch({ type: "checkpointUndo", id, state: "idle", message, undone });
  } else dispatch({ type: "checkpointUndo", id, state: "failed", message: "The application sent no answer for this checkpoint." });
}

// ---- answers to questions ----

type Answer = () => Promise<{ ok: boolean; error?: ApiError }>;

export function answer(key: string, send: Answer): void {
  const hadFocus = !!document.activeElement?.closest(`.question`);
  questions.value = removeQuestion(questions.value, key);
  // The card goes with the next frame; the prompt takes the focus then, so
  // nothing of the card's removal can take it away again.
  if (hadFocus) {
    focusPrompt();
    void afterRender().then(() => {
      if (!document.activeElement?.closest(".question")) focusPrompt();
    });
  }
  void send().then((r) => {
    if (!r.ok && r.error) dispatch({ type: "error", text: r.error.message, detail: r.error.detail });
  });
}

// ---- settings, sign-in, theme ----

// Changes of the run settings reach the application one after another, in
// the order they were made, and a prompt sent meanwhile waits for them: the
// prompt runs with the mode, model and effort the window showed when it was
// sent, however slow the application is to take a change.
let runSettingChanges: Promise<void> = Promise.resolve();

export function setRunSetting(which: "mode" | "model" | "reasoning_effort", value: string): Promise<void> {
  const change = runSettingChanges.then(() => applyRunSetting(which, value));
  runSettingChanges = change.catch(() => {});
  return change;
}

async function applyRunSetting(which: "mode" | "model" | "reasoning_effort", value: string): Promise<void> {
  const thread = app.value.activeThread;
  const r = thread
    ? which === "mode"
      ? await bound("SetModeForThread", thread, value)
      : which === "model"
        ? await bound("SetModelForThread", thread, value)
        : await bound("SetReasoningEffortForThread", thread, value)
    : which === "mode"
      ? await route("SetMode", { mode: value })
      : which === "model"
        ? await route("SetModel", { model: value })
        : await route("SetReasoningEffort", { effort: value });
  if (!r.ok) return setStatus(r.error.message);
  patchApp({ settings: { ...app.value.settings, [which]: value } });
}

export async function loadSettings(): Promise<void> {
  const models = await route("GetAvailableModels");
  patchApp({ models: models.ok ? (models.value ?? []) : [] });
  const cfg = await route("GetAgentConfig");
  patchApp({ agentConfig: cfg.ok ? (cfg.value ?? {}) : {} });
}

// Saves the fields the user changed, then reads the configuration back so
// each field shows the value now in force and its source.
export async function saveAgentConfig(typed: Partial<Record<ConfigKey, string>>): Promise<void> {
  const agentConfig = changedConfig(app.value.agentConfig, typed);
  if (Object.keys(agentConfig).length === 0) return patchApp({ configState: "Nothing changed." });
  const r = await route("SaveAgentConfig", { agentConfig: agentConfig as AgentConfig });
  if (!r.ok) return patchApp({ configState: r.error.message });
  const cfg = await route("GetAgentConfig");
  patchApp({ agentConfig: cfg.ok ? (cfg.value ?? {}) : ({ ...app.value.agentConfig, ...agentConfig } as AgentConfig), configState: "Saved." });
}

// "auth:changed" carries every change of the account's status; an answer
// that comes after one is older than it and is not drawn over it.
let authChanges = 0;

export async function signIn(): Promise<void> {
  const seen = authChanges;
  const r = await route("StartLogin");
  if (r.ok && authChanges === seen) patchApp({ auth: r.value, authError: "" });
  else if (!r.ok) patchApp({ authError: r.error.message });
}

export function applyTheme(resolvedOrMode: string): void {
  const dark =
    resolvedOrMode === "dark" ||
    (resolvedOrMode !== "light" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.toggle("dark", dark);
  document.documentElement.classList.toggle("light", !dark);
}

export async function setTheme(mode: string): Promise<void> {
  const r = await route("SetThemeMode", { mode });
  if (!r.ok) return setStatus(r.error.message);
  patchApp({ themeMode: mode });
  applyTheme(mode);
}

export function toggleSidebar(): void {
  patchApp({ sidebarOpen: !app.value.sidebarOpen });
}

export function togglePanel(): void {
  patchApp({ panelOpen: !app.value.panelOpen });
}

// ---- window events ----

// The notice of a run started where other threads run, for a new thread
// that is not the active one yet: it is shown once the send names it.
const sharedFolderNotices = new Map<string, StreamEvent>();
// The threads known when the new thread's view was opened (startThread).
let knownWhenOpened: ReadonlySet<string> = new Set();

function onAgentEvent(ev: StreamEvent): void {
  const m = app.value;
  const thread = ev.thread_id || "";
  if (ev.type === "folder_shared" && thread && !m.activeThread) {
    sharedFolderNotices.set(thread, ev);
    return;
  }
  // A block's label and the checkpoint events (an undo or redo comes
  // between runs) never start a run.
  const outsideRuns = ev.type === "tool_block_summary" || !!ev.type?.startsWith("checkpoint_");
  if (thread && !m.running.has(thread) && !outsideRuns) {
    patchApp({ running: withRunning(thread, true), ...(thread === m.activeThread ? { status: "" } : {}) });
  }
  // A first prompt made a new thread: its run's events name it.
  if (
    thread &&
    !app.value.activeThread &&
    ev.event_seq &&
    adoptable(thread) &&
    (!ev.workspace_id || ev.workspace_id === m.activeWorkspace)
  ) {
    draftGetsItsThread();
    patchApp({ activeThread: thread });
    // What the run told before its thread was known comes first, right
    // after the prompt, however soon the answer follows.
    const shared = sharedFolderNotices.get(thread);
    if (shared) {
      sharedFolderNotices.delete(thread);
      dispatch({ type: "event", event: shared });
    }
  }
  // Another thread's questions are kept for their cards; its other events
  // belong to its own conversation.
  questions.value = reduceQuestions(questions.value, ev);
  if (!holdForTimeline(thread, { type: "event", event: ev })) {
    if (thread && thread !== app.value.activeThread) return;
    dispatch({ type: "event", event: ev });
  }
  if (ev.type === "session_title_updated" && ev.session_title && thread) {
    patchApp({ threads: app.value.threads.map((t) => (t.session_id === thread ? { ...t, title: ev.session_title! } : t)) });
  }
}

// A thread's own window leaves notices to the main window, which opens
// their threads.
export function listen({ notices = true } = {}): void {
  on("agent:event", onAgentEvent);
  on("agent:finished", (p) => {
    const thread = p.thread_id || "";
    patchApp({ running: withRunning(thread, false) });
    questions.value = clearThread(questions.value, thread);
    const cancelled = cancelAsked.delete(thread);
    const finished: Action = { type: "finished", cancelled, error: p.error || "" };
    // A thread whose timeline is being read gets its end drawn after it.
    if (!holdForTimeline(thread, finished) && thread === app.value.activeThread) {
      dispatch(finished);
      // The prompt takes the focus unless it is on a question still open or
      // in a dialog the user opened meanwhile (the worktree chooser).
      const card = document.activeElement?.closest<HTMLElement>(".question");
      const open = !!card && questions.value.some((q) => q.key === card.dataset["question"]);
      if (!open && !document.activeElement?.closest("[role=dialog]")) focusPrompt();
    }
    void loadThreads();
  });
  on("auth:changed", (s) => {
    authChanges++;
    patchApp({ auth: s, authError: "" });
  });
  on("theme:changed", (t) => {
    patchApp({ themeMode: t.mode || "system" });
    applyTheme(t.resolved || t.mode);
  });
  on("desktop:file-drop", onFileDrop);
  if (!notices) return;
  on("attention:open-thread", (p) => {
    if (p.thread_id) void openThread(p.thread_id);
  });
}

// ---- start ----

export async function start(): Promise<void> {
  log("info", "front end loaded");
  void route("GetDesktopSettings").then((s) => {
    const mode = s.ok ? s.value?.theme_mode || "system" : "system";
    patchApp({ themeMode: mode });
    applyTheme(mode);
  });
  const seen = authChanges;
  void route("GetAuthStatus").then((s) => {
    if (!s.ok) patchApp({ authError: s.error.message });
    else if (authChanges === seen) patchApp({ auth: s.value });
  });
  const onboarding = loadOnboarding();
  const boot = await route("Bootstrap");
  if (boot.ok) {
    const b = boot.value;
    const settings = {
      mode: b.settings?.mode ?? "",
      model: b.settings?.model ?? "",
      reasoning_effort: b.settings?.reasoning_effort ?? "",
    };
    const workspaces = b.workspaces ?? [];
    patchApp({
      settings,
      workspaces,
      activeWorkspace: b.active_workspace_id ?? "",
      status: "Ready",
    });
    await afterRender();
    document.body.dataset["bootstrap"] = "ok";
    await loadSettings();
    await loadThreads();
    const activeID = b.active_thread_id ?? "";
    if (activeID && app.value.threads.some((t) => t.session_id === activeID)) await openThread(activeID);
  } else {
    setStatus("Could not start: " + boot.error.message);
    await afterRender();
    document.body.dataset["bootstrap"] = "failed";
  }
  await onboarding;
  await afterRender();
  // The prompt takes the focus unless the user has already moved it (the
  // start can take a while on a busy machine, and a view opened meanwhile,
  // such as the changes view, keeps it).
  const focused = document.activeElement;
  if (!focused || focused === document.body) focusPrompt();
  document.body.dataset["ready"] = "true";
  log("info", "front end ready");
}
