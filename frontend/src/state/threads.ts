// What the thread list adds to the view's state: a rename or a deletion
// under way, the search and its answer, and which threads have windows of
// their own. The lists themselves are the app model's (store.ts); this
// module owns only `threadsUI`, and its actions call the typed client.
import { signal } from "@preact/signals";
import { bound, on } from "../api/client";
import type { ThreadEntry } from "../api/records";
import { app, dispatch, focusWhenDrawn, patchApp } from "./store";
import { loadThreads, showOpenedThread } from "./actions";

export interface ThreadsUI {
  renaming: string; // the thread whose title is being edited, or ""
  renameError: string;
  deleting: string; // the thread whose deletion waits for the user's yes
  deleteError: string;
  query: string;
  results: ThreadEntry[] | null; // null while nothing is searched
  resultsFor: string; // the query the results answer
  searchError: string;
  detached: ReadonlySet<string>; // threads shown in windows of their own
  detachError: string;
  own: ThreadEntry | null; // in a thread's own window: that thread's row
}

export const threadsUI = signal<ThreadsUI>({
  renaming: "",
  renameError: "",
  deleting: "",
  deleteError: "",
  query: "",
  results: null,
  resultsFor: "",
  searchError: "",
  detached: new Set(),
  detachError: "",
  own: null,
});

function patch(change: Partial<ThreadsUI>): void {
  threadsUI.value = { ...threadsUI.value, ...change };
}

// Every list a thread's row may be in, with fn applied to its rows.
function eachList(fn: (rows: ThreadEntry[]) => ThreadEntry[]): void {
  const m = app.value;
  const projectThreads: Record<string, ThreadEntry[]> = {};
  for (const [k, v] of Object.entries(m.projectThreads)) projectThreads[k] = fn(v);
  patchApp({ threads: fn(m.threads), projectThreads });
  const results = threadsUI.value.results;
  if (results) patch({ results: fn(results) });
}

function focusRow(id: string): void {
  focusWhenDrawn(() => document.querySelector<HTMLElement>(`button[data-thread="${CSS.escape(id)}"]`));
}

// ---- rename ----

export function startRename(id: string): void {
  patch({ renaming: id, renameError: "", deleting: "" });
}

export function cancelRename(): void {
  const id = threadsUI.value.renaming;
  patch({ renaming: "", renameError: "" });
  if (id) focusRow(id);
}

// The application trims the title and refuses an empty one; its answer
// (the stored title) is what the lists show.
export async function renameThread(id: string, title: string): Promise<boolean> {
  const r = await bound("RenameThread", id, title);
  if (!r.ok) {
    patch({ renameError: r.error.message });
    return false;
  }
  const stored = (r.value?.title ?? "").trim() || title.trim();
  eachList((rows) => rows.map((t) => (t.session_id === id ? { ...t, title: stored } : t)));
  patch({ renaming: "", renameError: "" });
  focusRow(id);
  return true;
}

// ---- delete ----

export function askDelete(id: string): void {
  patch({ deleting: id, deleteError: "", renaming: "" });
}

export function cancelDelete(): void {
  const id = threadsUI.value.deleting;
  patch({ deleting: "", deleteError: "" });
  if (id) focusRow(id);
}

export async function deleteThread(id: string): Promise<void> {
  const r = await bound("DeleteThread", id);
  if (!r.ok) {
    patch({ deleteError: r.error.message });
    return;
  }
  patch({ deleting: "", deleteError: "" });
  eachList((rows) => rows.filter((t) => t.session_id !== id));
  if (app.value.activeThread === id) {
    patchApp({ activeThread: "", lastPrompt: "" });
    dispatch({ type: "reset" });
  }
  await loadThreads();
  document.getElementById("new-thread")?.focus();
}

// ---- search ----

// Only the answer to the latest query reaches the view.
let searchSeq = 0;

export async function searchThreads(query: string): Promise<void> {
  const mine = ++searchSeq;
  patch({ query });
  if (query.trim() === "") {
    patch({ results: null, searchError: "" });
    return;
  }
  const r = await bound("SearchThreads", query, "__all__");
  if (mine !== searchSeq) return;
  if (r.ok) patch({ results: r.value ?? [], resultsFor: query, searchError: "" });
  else patch({ results: [], resultsFor: query, searchError: r.error.message });
}

export function clearSearch(): void {
  searchSeq++;
  patch({ query: "", results: null, searchError: "" });
}

// The pieces of a snippet around each match of the query, for the view to
// mark: text only, never markup.
export function markMatches(text: string, query: string): { text: string; hit: boolean }[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const parts: { text: string; hit: boolean }[] = [];
  let at = 0;
  // Lower-casing keeps the length of the texts met here; where it does
  // not, the text is shown unmarked rather than cut wrong.
  if (lower.length !== text.length) return [{ text, hit: false }];
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, at)) {
    if (i > at) parts.push({ text: text.slice(at, i), hit: false });
    parts.push({ text: text.slice(i, i + q.length), hit: true });
    at = i + q.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

// ---- windows of their own ----

export async function detachThread(id: string): Promise<void> {
  patch({ detachError: "" });
  const r = await bound("DetachThread", id, 0, 0, app.value.themeMode || "system");
  if (!r.ok) patch({ detachError: r.error.message });
}

export async function reattachThread(id: string): Promise<void> {
  patch({ detachError: "" });
  const r = await bound("ReattachThread", id);
  if (!r.ok) patch({ detachError: r.error.message });
}

function setDetached(id: string, on: boolean): void {
  const s = new Set(threadsUI.value.detached);
  if (on) s.add(id);
  else s.delete(id);
  patch({ detached: s });
}

// The main window's side: which threads are out, and the conversation of
// one that comes back (its window may have added to it) drawn afresh.
export function listenThreads(): void {
  on("thread:detached", (p) => {
    if (p.session_id) setDetached(p.session_id, true);
  });
  on("thread:reattached", (p) => {
    const id = p.session_id || "";
    if (!id || !threadsUI.value.detached.has(id)) return;
    setDetached(id, false);
    if (id === app.value.activeThread) void showOpenedThread(id);
  });
}

export async function loadDetached(): Promise<void> {
  const r = await bound("ListDetachedThreads");
  if (r.ok) patch({ detached: new Set([...(r.value ?? []), ...threadsUI.value.detached]) });
}
