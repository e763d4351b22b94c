// The browser panel's state. The browser view is a native web view the
// application draws over the page, at the place the panel leaves for it
// (#browser-slot): the panel docks beside the conversation or below it,
// never over the sidebar, and tells the application the slot's place
// whenever it moves. The panel holds the view's controls (the address bar,
// back, reload, snapshot, close), the last snapshot and what the agent's
// browser tools did. The agent may open the view itself: each finished
// browser tool call makes the panel read the view again.
import { signal } from "@preact/signals";
import { bound } from "../api/client";
import type { Item } from "./conversation";

export interface BrowserState {
  open: boolean; // the panel is shown
  viewMade: boolean; // the application holds a view
  url: string; // the address the view shows, as far as the panel knows
  error: string;
  note: string;
  snapshot: string; // a "data:image/png;base64," address, or empty
  busy: boolean;
}

export const browser = signal<BrowserState>({ open: false, viewMade: false, url: "", error: "", note: "", snapshot: "", busy: false });

function patch(p: Partial<BrowserState>): void {
  browser.value = { ...browser.value, ...p };
}

export type Address = { ok: true; url: string } | { ok: false; error: string };

const schemes = ["http:", "https:", "file:", "about:"];

// What the address bar sends: a whole address with its scheme. A bare host
// is not guessed at, so the user sees which address is opened.
export function checkAddress(text: string): Address {
  const t = text.trim();
  if (t === "") return { ok: false, error: "Type an address to open, such as https://example.com." };
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(t);
  if (!scheme || (/^[^:/]+:\d+(\/|$)/.test(t) && !t.includes("//"))) {
    return { ok: false, error: `"${t}" has no scheme. Write the whole address, such as https://${t.replace(/^\/+/, "")}.` };
  }
  const s = scheme[1]!.toLowerCase() + ":";
  if (!schemes.includes(s)) return { ok: false, error: `Addresses beginning with ${s} do not open here; use http, https, file or about.` };
  if ((s === "http:" || s === "https:") && !/^[a-z]+:\/\/[^/\s]+/i.test(t)) return { ok: false, error: `"${t}" names no host.` };
  if (/\s/.test(t)) return { ok: false, error: "An address has no spaces." };
  return { ok: true, url: t };
}

export interface Place {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The view's place: the slot's box in whole pixels of the page, never
// smaller than the view can show something in.
export function slotPlace(r: { left: number; top: number; width: number; height: number }): Place {
  return { x: Math.max(0, Math.round(r.left)), y: Math.max(0, Math.round(r.top)), width: Math.max(80, Math.round(r.width)), height: Math.max(60, Math.round(r.height)) };
}

export interface BrowserAction {
  id: string;
  name: string; // the tool's name without its family prefix
  detail: string; // the address or the element it worked on
  done: boolean;
}

// The agent's browser tool calls in the open thread, newest last.
export function browserActions(items: readonly Item[], most = 8): BrowserAction[] {
  const out: BrowserAction[] = [];
  for (const it of items) {
    if (it.kind !== "tools") continue;
    for (const c of it.calls) {
      if (!c.name.startsWith("safari_")) continue;
      const a = c.args ?? {};
      const detail = ["url", "selector", "expression", "text"].map((k) => a[k]).find((v) => typeof v === "string" && v !== "");
      out.push({ id: c.id, name: c.name.slice("safari_".length).replace(/_/g, " "), detail: typeof detail === "string" ? detail : "", done: c.result !== null });
    }
  }
  return out.slice(-most);
}

// The place last told to the application, and the slot's place now.
let told: Place | null = null;

function slotNow(): Place {
  const slot = document.getElementById("browser-slot");
  return slotPlace(slot ? slot.getBoundingClientRect() : { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight * 0.45 });
}

// The view follows its slot: called when the panel is drawn or the window
// or slot changes size; says nothing when the place is the same.
export async function placeView(): Promise<void> {
  if (!browser.value.viewMade) return;
  const p = slotNow();
  if (told && told.x === p.x && told.y === p.y && told.width === p.width && told.height === p.height) return;
  told = p;
  await bound("SetBrowserViewBounds", p.x, p.y, p.width, p.height);
}

// Reads what the view shows now: the agent may have opened or moved it.
export async function syncBrowser(): Promise<void> {
  const r = await bound("GetBrowserViewURL");
  if (!r.ok) return;
  const url = r.value || "";
  if (url !== "" && !browser.value.viewMade) {
    // Made by the agent's tools, with no place: the panel gives it its
    // slot once drawn.
    told = null;
    patch({ open: true, viewMade: true, url });
  } else if (url !== "") {
    patch({ url });
  } else if (browser.value.viewMade) {
    // Closed by the agent's tools.
    patch({ viewMade: false, url: "", snapshot: "", note: "The view was closed." });
  }
}

// Waits for the view to report an address other than `before` (a load
// goes on after the call returns); gives up after a few tries.
async function followURL(before: string): Promise<void> {
  for (let i = 0; i < 20; i++) {
    const r = await bound("GetBrowserViewURL");
    if (r.ok && r.value && r.value !== before) return patch({ url: r.value });
    await new Promise((ok) => setTimeout(ok, 150));
  }
}

let focusWanted = false;

// True once after the user opened the panel: its address bar takes the
// focus then, not each time the bar is drawn again (a page opened).
export function takeFocusRequest(): boolean {
  const w = focusWanted;
  focusWanted = false;
  return w;
}

// Opening the panel reads the view first: the agent may have opened it.
export function toggleBrowser(): void {
  if (browser.value.open) return void closeBrowser();
  focusWanted = true;
  patch({ open: true, error: "", note: "" });
  void syncBrowser();
}

export async function openAddress(text: string): Promise<boolean> {
  const a = checkAddress(text);
  if (!a.ok) {
    patch({ error: a.error, note: "" });
    return false;
  }
  if (browser.value.busy) return false;
  patch({ error: "", note: "", busy: true });
  const before = browser.value.url;
  const p = slotNow();
  if (!browser.value.viewMade) told = p;
  const r = browser.value.viewMade ? await bound("SetBrowserViewURL", a.url) : await bound("InitBrowserView", p.x, p.y, p.width, p.height, a.url);
  if (!r.ok) {
    patch({ busy: false, error: "The address did not open: " + r.error.message });
    return false;
  }
  patch({ busy: false, viewMade: true, url: a.url });
  await followURL(before === a.url ? "" : before);
  return true;
}

export async function goBack(): Promise<void> {
  if (!browser.value.viewMade) return;
  const before = browser.value.url;
  const r = await bound("BrowserViewGoBack");
  if (!r.ok) return patch({ error: r.error.message });
  await followURL(before);
}

export async function reload(): Promise<void> {
  const url = browser.value.url;
  if (!browser.value.viewMade || url === "") return;
  const r = await bound("SetBrowserViewURL", url);
  if (!r.ok) patch({ error: r.error.message });
}

export async function takeSnapshot(): Promise<void> {
  if (!browser.value.viewMade || browser.value.busy) return;
  patch({ busy: true, error: "", note: "" });
  const r = await bound("TakeBrowserViewSnapshot");
  if (!r.ok) return patch({ busy: false, error: "No snapshot: " + r.error.message });
  const shot = r.value || "";
  if (!shot.startsWith("data:image/png;base64,")) return patch({ busy: false, note: "The view gave no picture." });
  patch({ busy: false, snapshot: shot, note: "Snapshot saved in the screenshots folder." });
}

export async function closeBrowser(): Promise<void> {
  if (browser.value.viewMade) await bound("DestroyBrowserView");
  told = null;
  patch({ open: false, viewMade: false, url: "", error: "", note: "", snapshot: "" });
}
