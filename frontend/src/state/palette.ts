// The command palette: the application lists the commands for the current
// state and runs the chosen one; it answers either with a message (it did
// the thing) or with an action for the page to perform. This module owns
// `palette` and the fuzzy filter.
import { signal } from "@preact/signals";
import { bound, route } from "../api/client";
import type { DesktopCommandSpec } from "../api/records";
import { app, patchApp } from "./store";
import { focusPrompt, loadRunSettings, newThread, setRunSetting, setTheme, showOpenedThread, toggleSidebar } from "./actions";
import { closePage, openPage } from "./pages";
import { openSettingsAt } from "./settingsPage";
import { toggleTerminal } from "./terminal";
import { askRemoveProject } from "./projects";
import { composer, pickAttachments, setAutoAcceptPlans, setMultiPlan } from "./composerActions";

export interface PaletteState {
  open: boolean;
  loading: boolean;
  commands: DesktopCommandSpec[];
  query: string;
  selected: number; // index into the filtered list
  error: string; // the list's or the last command's failure
  running: string; // the id of the command under way
}

export const palette = signal<PaletteState>({ open: false, loading: false, commands: [], query: "", selected: 0, error: "", running: "" });

function patch(change: Partial<PaletteState>): void {
  palette.value = { ...palette.value, ...change };
}

// ---- filtering ----

const wordStart = (text: string, i: number) => i === 0 || /[\s\-_:/.(]/.test(text[i - 1]!);

// How well one word of the query matches a text: a substring scores above
// any scattered match, more at the start of a word; the letters in order
// with gaps still match, closer together scoring more, as long as they lie
// close (within four times the word's length from a word's first letter),
// so that a word that names nothing matches nothing rather than letters
// strewn over a long text. -1 is no match.
export function fuzzyScore(text: string, word: string): number {
  const t = text.toLowerCase();
  if (word === "") return 0;
  const at = t.indexOf(word);
  if (at >= 0) return 100 + (at === 0 ? 50 : wordStart(t, at) ? 30 : 0) - Math.min(at, 20);
  let best = -1;
  for (let from = t.indexOf(word[0]!); from >= 0; from = t.indexOf(word[0]!, from + 1)) {
    if (!wordStart(t, from)) continue;
    let score = 0;
    let last = -2;
    let j = 0;
    const end = Math.min(t.length, from + word.length * 4);
    for (let i = from; i < end && j < word.length; i++) {
      if (t[i] !== word[j]) continue;
      score += 1 + (i === last + 1 ? 5 : 0) + (wordStart(t, i) ? 8 : 0);
      last = i;
      j++;
    }
    if (j === word.length) best = Math.max(best, score);
  }
  return best;
}

// Each word of the query must match the label, an alias, a keyword or the
// group; the best place counts, the label most. The order is by score,
// ties in the application's order.
export function filterCommands(commands: DesktopCommandSpec[], query: string): DesktopCommandSpec[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return commands;
  const scored: { c: DesktopCommandSpec; score: number; i: number }[] = [];
  commands.forEach((c, i) => {
    let total = 0;
    for (const w of words) {
      const fields: [string, number][] = [
        [c.label, 3],
        ...(c.slash_aliases ?? []).map((a): [string, number] => [a, 2]),
        ...(c.keywords ?? []).map((k): [string, number] => [k, 1]),
        [c.group, 1],
      ];
      let best = -1;
      for (const [text, weight] of fields) {
        const s = fuzzyScore(text, w);
        if (s >= 0) best = Math.max(best, s * weight);
      }
      if (best < 0) return;
      total += best;
    }
    scored.push({ c, score: total, i });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.map((s) => s.c);
}

export function visibleCommands(p: PaletteState = palette.value): DesktopCommandSpec[] {
  return filterCommands(p.commands, p.query);
}

// ---- opening, moving, running ----

let returnFocus: HTMLElement | null = null;

export async function openPalette(): Promise<void> {
  if (palette.value.open) {
    document.getElementById("palette-input")?.focus();
    return;
  }
  const active = document.activeElement;
  returnFocus = active instanceof HTMLElement && active !== document.body ? active : null;
  patch({ open: true, loading: true, commands: [], query: "", selected: 0, error: "", running: "" });
  const r = await route("ListDesktopCommands");
  if (!palette.value.open) return;
  if (r.ok) patch({ loading: false, commands: r.value ?? [] });
  else patch({ loading: false, error: r.error.message });
}

export function closePalette(restore = true): void {
  patch({ open: false, running: "" });
  const back = returnFocus;
  returnFocus = null;
  if (!restore) return;
  if (back && back.isConnected) back.focus();
  else focusPrompt();
}

export function setQuery(query: string): void {
  patch({ query, selected: 0 });
}

export function moveSelection(by: number): void {
  const n = visibleCommands().length;
  if (n === 0) return;
  const p = palette.value;
  patch({ selected: (((p.selected + by) % n) + n) % n });
}

export function selectAt(i: number): void {
  patch({ selected: i });
}

export async function runSelected(): Promise<void> {
  const c = visibleCommands()[palette.value.selected];
  if (c) await runCommand(c);
}

// A failure keeps the palette open with the application's text; success
// closes it and does what the answer says.
export async function runCommand(c: DesktopCommandSpec): Promise<void> {
  if (palette.value.running) return;
  if (c.disabled) {
    patch({ error: c.disabled_reason || "This command cannot run now." });
    return;
  }
  patch({ running: c.id, error: "" });
  const r = await route("ExecuteDesktopCommand", { id: c.id, args: c.argument_hint ?? "" });
  if (!r.ok) {
    patch({ running: "", error: r.error.message });
    return;
  }
  const action = r.value?.client_action ?? "";
  const message = r.value?.message ?? "";
  const thread = c.id.startsWith("thread-");
  // The focus goes back where it was (an action may move it on), except
  // for a thread just opened, whose prompt box takes it.
  closePalette(!thread);
  if (action) {
    await performClientAction(action, c);
    return;
  }
  if (message) patchApp({ status: message });
  if (thread) {
    await showOpenedThread(c.argument_hint || c.id.slice("thread-".length));
    // Unless the palette was opened again meanwhile.
    if (!palette.value.open) focusPrompt();
  } else {
    await refreshRunSettings();
  }
}

// Mode, effort and model commands changed them in the application.
const refreshRunSettings = () => loadRunSettings();

// The prompt box's switches are what the next prompt sends: the palette
// turns the box's, which tell the thread's run.
function toggleAutoApprovePlans(): Promise<void> {
  const on = !composer.value.autoAcceptPlans;
  patchApp({ status: "Plan auto-approval " + (on ? "on" : "off") });
  return setAutoAcceptPlans(on);
}

function toggleMultiPlan(): Promise<void> {
  const on = !composer.value.multiPlan;
  patchApp({ status: "MultiPlan " + (on ? "on" : "off") });
  return setMultiPlan(on);
}

export async function performClientAction(action: string, c: DesktopCommandSpec): Promise<void> {
  switch (action) {
    case "navigate-home":
      // Home is the open thread's conversation, whatever page was shown.
      closePage();
      patchApp({ panelOpen: false });
      focusPrompt();
      return;
    case "open-settings":
      return openPage("settings");
    case "open-link-project":
      return openSettingsAt("pick-link-folder");
    case "open-skills":
      return openPage("skills");
    case "open-mcp-settings":
      return openPage("mcp");
    case "open-orchestration":
      return openPage("orchestration");
    case "toggle-terminal":
      return toggleTerminal();
    case "new-thread":
      return newThread();
    case "toggle-sidebar":
      return toggleSidebar();
    case "set-theme-light":
      return setTheme("light");
    case "set-theme-dark":
      return setTheme("dark");
    case "set-theme-system":
      return setTheme("system");
    case "toggle-orvik":
      return setRunSetting("mode", app.value.settings.mode === "swarm" ? "manual" : "swarm");
    case "toggle-multiplan":
      return toggleMultiPlan();
    case "toggle-auto-approve-plan":
      return toggleAutoApprovePlans();
    case "remove-project":
      return askRemoveProject(app.value.activeWorkspace);
    case "composer-add-file":
    case "composer-upload-image":
      // One picker takes files and images alike; images go with the prompt
      // as images. The prompt box they join comes back into view.
      closePage();
      focusPrompt();
      return pickAttachments();
    case "open-thread":
      if (c.argument_hint) await showOpenedThread(c.argument_hint);
      return;
    default:
      // An action of a newer application than this page.
      patchApp({ status: `"${c.label}" is not available in this window yet.` });
      focusPrompt();
  }
}
