// Which page the main area shows: the open thread, or one of the management
// pages (settings, MCP servers, skills, language servers, workflows, cloud
// environments). The sidebar, the palette and the keys open them; Escape or
// "Back to the thread" closes them. The page a user left stays the one
// shown until another is chosen, so a reload of lists is the page's own.
import { signal } from "@preact/signals";
import { focusWhenDrawn } from "./store";

export type PageName = "thread" | "settings" | "mcp" | "skills" | "lsp" | "orchestration" | "environments";

export const pageTitles: Record<Exclude<PageName, "thread">, string> = {
  settings: "Settings",
  mcp: "MCP servers",
  skills: "Skills",
  lsp: "Language servers",
  orchestration: "Workflows",
  environments: "Cloud environments",
};

export const page = signal<PageName>("thread");

// Where the focus was before a page opened, so closing it gives it back.
let returnFocus: HTMLElement | null = null;

export function openPage(name: PageName): void {
  if (name === "thread") return closePage();
  if (page.value === "thread") {
    const a = document.activeElement;
    returnFocus = a instanceof HTMLElement ? a : null;
  }
  // The page's frame gives its heading the focus once drawn, so a keyboard
  // user starts at its top.
  page.value = name;
}

export function closePage(): void {
  if (page.value === "thread") return;
  page.value = "thread";
  const back = returnFocus;
  returnFocus = null;
  focusWhenDrawn(() => (back && back.isConnected ? back : document.getElementById("prompt")));
}
