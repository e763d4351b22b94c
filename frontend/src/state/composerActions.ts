// What the prompt box does with the application besides sending: the
// attachments (picker, drop, paste), the file-mention search, the ghost-text
// prediction and the queue of messages for a running thread. Each action
// puts its answer into the composer signal or the store.
import { effect, signal } from "@preact/signals";
import { bound, route } from "../api/client";
import type { FileDrop } from "../api/events";
import type { QueuedNudge, QueuedNudgeView } from "../api/records";
import { app, conversation, patchApp } from "./store";
import {
  baseName,
  chooseMention,
  emptyComposer,
  imageSizeLimit,
  isImagePath,
  mentionAt,
  moveDraft,
  wantsPrediction,
  type Attachment,
  type Composer,
  type Draft,
} from "./composer";

export const composer = signal<Composer>(emptyComposer());

function patch(change: Partial<Composer>): void {
  composer.value = { ...composer.value, ...change };
}

// ---- attachments ----

let attachmentSeq = 0;

function setAttachment(id: string, change: Partial<Attachment>): void {
  patch({ attachments: composer.value.attachments.map((a) => (a.id === id ? { ...a, ...change } : a)) });
}

function addAttachment(a: Omit<Attachment, "id">): string {
  const id = "att" + ++attachmentSeq;
  patch({ attachments: [...composer.value.attachments, { ...a, id }] });
  return id;
}

// A file by its path: an image is read back as a data URL for its
// thumbnail and the send; any other file goes by its path.
async function attachPath(path: string): Promise<void> {
  if (composer.value.attachments.some((a) => a.path === path)) return;
  const name = baseName(path);
  if (!isImagePath(path)) {
    addAttachment({ kind: "file", name, path, dataURL: "", state: "ready", error: "" });
    return;
  }
  const id = addAttachment({ kind: "image", name, path, dataURL: "", state: "loading", error: "" });
  const r = await route("ReadDroppedImageAsDataURL", { path });
  const dataURL = r.ok ? (r.value?.dataURL ?? "") : "";
  if (r.ok && dataURL.startsWith("data:image/")) setAttachment(id, { dataURL, state: "ready" });
  else setAttachment(id, { state: "failed", error: r.ok ? "The application sent no image." : r.error.message });
}

export async function pickAttachments(): Promise<void> {
  const r = await route("PickAttachmentFiles");
  if (!r.ok) {
    patchApp({ status: r.error.message });
    return;
  }
  for (const p of r.value?.paths ?? []) await attachPath(p);
}

export function removeAttachment(id: string): void {
  patch({ attachments: composer.value.attachments.filter((a) => a.id !== id) });
}

// A drop on the window is for the prompt unless the element it landed on
// belongs to another drop zone (its "data-drop" names another); folders are
// attached by path like files.
export function onFileDrop(drop: FileDrop): void {
  const zone = (drop.targetAttrs ?? {})["data-drop"];
  if (zone !== undefined && zone !== "prompt") return;
  for (const item of drop.items ?? []) {
    if (typeof item.path === "string" && item.path !== "") void attachPath(item.path);
  }
}

function readAsDataURL(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("the image could not be read"));
    reader.readAsDataURL(blob);
  });
}

function sizeText(bytes: number): string {
  return bytes >= 1024 * 1024 ? (bytes / 1024 / 1024).toFixed(1) + " MB" : Math.ceil(bytes / 1024) + " KB";
}

// An image pasted into the box: kept in the page as a data URL until sent.
export async function attachPastedImage(file: File): Promise<void> {
  const name = file.name || "pasted image";
  if (file.size > imageSizeLimit) {
    addAttachment({
      kind: "image",
      name,
      path: "",
      dataURL: "",
      state: "failed",
      error: "The image is " + sizeText(file.size) + "; images up to " + sizeText(imageSizeLimit) + " can be sent.",
    });
    return;
  }
  const id = addAttachment({ kind: "image", name, path: "", dataURL: "", state: "loading", error: "" });
  try {
    setAttachment(id, { dataURL: await readAsDataURL(file), state: "ready" });
  } catch (e) {
    setAttachment(id, { state: "failed", error: e instanceof Error ? e.message : String(e) });
  }
}


// ---- each thread's draft ----

// The box, its attachments and its mentions belong to the thread shown:
// another thread shown takes the box's draft away and brings back its own,
// so a text one thread's Stop put back is never sent in another.
let drafts = new Map<string, Draft>();
let draftOf = "";
// First prompts being sent: the thread one makes takes the box as it is. A
// count: one answered late ends while the next new thread's is on its way.
let newThreadSends = 0;

export function sendingFromNewThread(on: boolean): void {
  newThreadSends += on ? 1 : -1;
}

// The new-thread view learns its thread's id (its run's events name it):
// the same view, so the box goes on as that thread's.
let adoptNext = false;
export function draftGetsItsThread(): void {
  adoptNext = true;
}

// Each showing of the box: a thread shown, or a new thread's empty view. A
// first prompt's view that goes on as the thread it made stays the same
// showing (carriedInto names that thread); a later new thread is another
// showing, with a draft of its own.
let showing = 0;
const carriedInto = new Map<number, string>();
export function boxShowing(): number {
  return showing;
}

// A prompt sent from thread's box, in the showing boxShowing() named when it
// was sent: its draft is gone. True when the box still holds it (the caller
// empties the text); a thread shown meanwhile keeps its own draft, and the
// sent one is dropped from the kept ones. A late answer to a first prompt
// leaves the box of a new thread opened since alone.
export function draftSent(thread: string, sentIn: number, text: string): boolean {
  const carried = carriedInto.get(sentIn) ?? "";
  carriedInto.delete(sentIn);
  if (sentIn === showing || (thread !== "" && thread === draftOf)) {
    patch({ attachments: [], mentioned: [], mention: null, prediction: null });
    return true;
  }
  if (thread !== "") drafts.delete(thread);
  else if (drafts.get(carried)?.text === text) drafts.delete(carried);
  return false;
}

function showDraftOf(thread: string): void {
  if (thread === draftOf) return;
  const from = draftOf;
  draftOf = thread;
  const c = composer.value;
  const box: Draft = { text: readBoxText(), attachments: c.attachments, mentioned: c.mentioned };
  const carried = (newThreadSends > 0 || adoptNext) && from === "";
  adoptNext = false;
  if (carried) carriedInto.set(showing, thread);
  else showing++;
  const moved = moveDraft(drafts, from, thread, box, carried);
  drafts = moved.drafts;
  if (!moved.shown) return;
  dismissPrediction("thread");
  closeMention();
  const { text, attachments, mentioned } = moved.shown;
  patch({ attachments, mentioned, restored: { seq: c.restored.seq + 1, text } });
}

// ---- mentions ----

// The search gives up after this long; the application's own search stops
// at 2 s and answers what it found.
export const mentionTimeoutMs = 5000;
let mentionSeq = 0;

// Follows the text under the caret: a new query searches (the latest query
// wins), leaving the mention closes the popup.
export function followMention(text: string, caret: number): void {
  const at = mentionAt(text, caret);
  const cur = composer.value.mention;
  if (!at) {
    if (cur) closeMention();
    return;
  }
  if (at.query === "") {
    mentionSeq++;
    patch({ mention: { start: at.start, query: "", results: [], active: 0, state: "ready", message: "Type to search the project's files." } });
    return;
  }
  if (cur && cur.start === at.start && cur.query === at.query) return;
  patch({ mention: { start: at.start, query: at.query, results: cur?.results ?? [], active: 0, state: "searching", message: "" } });
  const mine = ++mentionSeq;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<"timeout">((resolve) => (timer = setTimeout(() => resolve("timeout"), mentionTimeoutMs)));
  void Promise.race([bound("SearchMentionFiles", at.query), timedOut]).then((r) => {
    clearTimeout(timer);
    const m = composer.value.mention;
    if (mine !== mentionSeq || !m || m.query !== at.query) return;
    if (r === "timeout") {
      patch({ mention: { ...m, results: [], state: "failed", message: "The file search took too long." } });
    } else if (!r.ok) {
      patch({ mention: { ...m, results: [], state: "failed", message: r.error.message } });
    } else {
      const results = (r.value ?? []).filter((f): f is string => typeof f === "string" && f !== "").slice(0, 50);
      patch({ mention: { ...m, results, state: "ready", message: results.length ? "" : "No file matches “" + at.query + "”." } });
    }
  });
}

export function moveMention(delta: number): void {
  const m = composer.value.mention;
  if (!m || m.results.length === 0) return;
  const n = m.results.length;
  patch({ mention: { ...m, active: (m.active + delta + n) % n } });
}

export function closeMention(): void {
  mentionSeq++;
  if (composer.value.mention) patch({ mention: null });
}

// Puts the chosen file into the text in place of "@query"; the text and the
// caret for the box.
export function pickMention(text: string, caret: number, file: string): { text: string; caret: number } | null {
  const m = composer.value.mention;
  if (!m) return null;
  mentionSeq++;
  const next = chooseMention(text, m.start, caret, file);
  patch({ mention: null, mentioned: [...composer.value.mentioned.filter((f) => f !== file), file] });
  return next;
}

// ---- ghost-text prediction ----

// At most one request at a time; a text typed while one is out is asked for
// when it comes back, if it still stands.
let predicting = false;
let wanted: string | null = null;
let predictTimer: ReturnType<typeof setTimeout> | undefined;
export const predictionDelayMs = 250;

function dropPrediction(action: string): void {
  const p = composer.value.prediction;
  if (!p) return;
  patch({ prediction: null });
  void route("ResolveTextPrediction", { token: p.token, accepted: false, action });
}

// The box's text changed (typed, pasted, cleared): a shown suggestion goes,
// and a new one is asked for once typing pauses.
export function textChanged(text: string, caretAtEnd: boolean): void {
  const p = composer.value.prediction;
  if (p && p.base !== text) dropPrediction("typed");
  clearTimeout(predictTimer);
  wanted = caretAtEnd && wantsPrediction(text) ? text : null;
  if (wanted !== null) predictTimer = setTimeout(askPrediction, predictionDelayMs);
}

export let readBoxText: () => string = () => "";
export function setBoxReader(fn: () => string): void {
  readBoxText = fn;
}

async function askPrediction(): Promise<void> {
  if (predicting || wanted === null) return;
  const text = wanted;
  wanted = null;
  predicting = true;
  const m = app.value;
  const r = await route("GetTextPrediction", { prompt: text, threadID: m.activeThread, mode: m.settings.mode });
  predicting = false;
  const suggestion = r.ok ? (r.value?.suggestion ?? "") : "";
  const token = r.ok ? (r.value?.token ?? "") : "";
  if (token && suggestion && readBoxText() === text && wanted === null) {
    patch({ prediction: { base: text, token, suggestion } });
    void route("ShowTextPrediction", { token, contextWindowTokens: conversation.value.usage.contextWindow });
  } else if (token) {
    void route("ResolveTextPrediction", { token, accepted: false, action: "stale" });
  }
  if (wanted !== null) void askPrediction();
}

// Tab: the suggestion joins the text; the new text for the box.
export function acceptPrediction(): string | null {
  const p = composer.value.prediction;
  if (!p) return null;
  patch({ prediction: null });
  void route("ResolveTextPrediction", { token: p.token, accepted: true, action: "tab" });
  return p.base + p.suggestion;
}

export function dismissPrediction(action: string): void {
  clearTimeout(predictTimer);
  wanted = null;
  dropPrediction(action);
}

// ---- run switches for the next send ----

// Each goes with the next prompt, and a thread's run that has started
// takes it at once.
export async function setMultiPlan(on: boolean): Promise<void> {
  switchesSeq++;
  patch({ multiPlan: on });
  const thread = app.value.activeThread;
  const r = thread ? await bound("SetMultiPlanForThread", thread, on) : await bound("SetMultiPlan", on);
  if (!r.ok) patchApp({ status: r.error.message });
}

export async function setAutoAcceptPlans(on: boolean): Promise<void> {
  switchesSeq++;
  patch({ autoAcceptPlans: on });
  const thread = app.value.activeThread;
  const r = thread ? await bound("SetAutoAcceptPlansForThread", thread, on) : await bound("SetAutoAcceptPlans", on);
  if (!r.ok) patchApp({ status: r.error.message });
}

// The open thread's runner holds both switches; a thread without one has
// them off.
let switchesSeq = 0;
export async function loadPlanSwitches(): Promise<void> {
  const mine = ++switchesSeq;
  const thread = app.value.activeThread;
  const [multi, accept] = await Promise.all(
    thread ? [bound("GetMultiPlanEnabledForThread", thread), bound("GetAutoAcceptPlansForThread", thread)] : [bound("GetMultiPlanEnabled"), bound("GetAutoAcceptPlans")],
  );
  if (mine !== switchesSeq) return;
  patch({ multiPlan: multi.ok && multi.value === true, autoAcceptPlans: accept.ok && accept.value === true });
}

// ---- the queue of a running thread ----

function asNudges(list: QueuedNudgeView[]): QueuedNudge[] {
  return list.map((n) => (n.images && n.images.length ? { id: n.id, message: n.message, images: n.images } : { id: n.id, message: n.message }));
}

// Replaces the thread's queue; the run answers with the queue as it now
// stands ("queued_nudges_changed"), which the view then shows.
async function setQueue(list: QueuedNudgeView[]): Promise<boolean> {
  const thread = app.value.activeThread;
  const nudges = asNudges(list);
  const r = thread ? await bound("SetQueuedUserNudgesForThread", thread, nudges) : await bound("SetQueuedUserNudges", nudges);
  if (!r.ok) patchApp({ status: r.error.message });
  return r.ok;
}

export function editQueued(id: string, message: string): Promise<boolean> {
  const list = conversation.value.queued;
  if (message.trim() === "") return setQueue(list.filter((n) => n.id !== id));
  return setQueue(list.map((n) => (n.id === id ? { ...n, message } : n)));
}

export function removeQueued(id: string): Promise<boolean> {
  return setQueue(conversation.value.queued.filter((n) => n.id !== id));
}

// Last, once everything the move reads is set up.
effect(() => showDraftOf(app.value.activeThread));
