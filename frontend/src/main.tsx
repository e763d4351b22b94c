// The front end's entry: renders the window (or, for a thread's window of
// its own, that thread alone), listens to the application's events and
// handles the page-wide keys and clicks (links that open in the user's
// browser, code copy buttons, the command palette's Ctrl+K and
// Ctrl+Shift+P). The update-check window ("?update-check=true") gets its own
// small page instead.
//
// The front end, folder by folder (each file's comment says more). The page
// is one-way: state flows from the application's events through one reducer
// into signals, and components only render them.
//   api/        the typed client: client.ts (routes with fetch, bound
//               operations with vorlan.call, window events with vorlan.on;
//               every call a Result with the error in plain words), each
//               page's routes, operations, events and records in
//               api/pages/<area>.ts, merged into routes.ts and events.ts;
//               records.ts, every record the page reads or sends, each
//               marked with the application's record name (the unit tests
//               hold them against the application's field lists).
//   state/      the view's state, one owner each: conversation.ts (the pure
//               reducer from "agent:event" records, stored timelines, the
//               user's prompts and call answers to the conversation's
//               items), store.ts (the signals; focusWhenDrawn), actions.ts
//               (what the user and the application do, over the client),
//               pending.ts (what the page still has to draw or do, on its
//               root as data-renders and data-pending for the tests),
//               pages.ts (which page the main area shows), and one file per
//               area: threads, questions, composer, palette, taskdiff,
//               terminal, settings and settingsPage, mcp, lspPage, skills,
//               suggested, orch (orchForms, orchCron), environments, launch,
//               browserView, phoneLink, voice, account, update, detached (a
//               thread's window of its own), tabWrap (Tab and F6 between the
//               window's parts).
//   markdown/   markdown-it without raw HTML or images, highlight.js, and
//               DOMPurify with an allow-list (sanitize.ts); a growing message
//               re-renders only its last block.
//   tools/      pure readers of tool results (shell output, ANSI colours,
//               diffs, a block's one line, which card a tool gets, what a
//               call waiting for approval will do).
//   components/ the renders: App.tsx (the window), Conversation.tsx,
//               Prompt.tsx, Sidebar.tsx, cards/ (a card per tool family),
//               pages/ (the management pages, PageFrame in Page.tsx),
//               TerminalPanel.tsx (the emulator in TerminalScreen.tsx is a
//               chunk of its own), Palette.tsx, TaskDiff.tsx, and the rest.
//   styles/     themes as CSS variables.
// Untrusted text is never markup. The building and the tests are described
// in src/frontend/frontend.h.
import { options, render } from "preact";
import { App } from "./components/App";
import { DetachedApp } from "./components/DetachedApp";
import { UpdateCheck } from "./components/UpdateCheck";
import { detachedThreadOf, startDetached } from "./state/detached";
import { loadDetached, listenThreads } from "./state/threads";
import { openPalette } from "./state/palette";
import { openPage } from "./state/pages";
import { toggleTerminal } from "./state/terminal";
import { applyTheme, cancelRun, listen, start, toggleSidebar, togglePanel } from "./state/actions";
import { checkForUpdate, listenForUpdates } from "./state/update";
import { listenSuggested } from "./state/suggested";
import { moveRegion, wrapTab } from "./state/tabWrap";
import { log, openExternal, route } from "./api/client";
import { isRunning, rendered } from "./state/store";
import { begin, drawn, end } from "./state/pending";
import "./styles/theme.css";
import "./styles/layout.css";
import "./styles/conversation.css";
import "./styles/start.css";

function openLink(e: Event): boolean {
  const a = (e.target as Element | null)?.closest?.("a[data-href]");
  if (!a) return false;
  e.preventDefault();
  openExternal(a.getAttribute("data-href") ?? "");
  return true;
}

async function copyCode(button: HTMLElement): Promise<void> {
  const code = button.parentElement?.querySelector("pre")?.textContent ?? "";
  try {
    await navigator.clipboard.writeText(code);
  } catch {
    const area = document.createElement("textarea");
    area.value = code;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  button.textContent = "Copied";
  setTimeout(() => (button.textContent = "Copy"), 1500);
}

document.addEventListener("click", (e) => {
  if (openLink(e)) return;
  const copy = (e.target as Element | null)?.closest?.("button.copy");
  if (copy instanceof HTMLElement) void copyCode(copy);
});

const detachedThread = detachedThreadOf(location.search);

function paletteKey(e: KeyboardEvent): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  const k = e.key.toLowerCase();
  return (k === "k" && !e.shiftKey) || (k === "p" && e.shiftKey);
}

document.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && openLink(e)) return;
  if (wrapTab(e) || moveRegion(e)) return;
  if (!detachedThread && paletteKey(e)) {
    e.preventDefault();
    void openPalette();
    return;
  }
  if (e.key === "Escape" && !e.defaultPrevented && isRunning()) {
    e.preventDefault();
    cancelRun();
  } else if (e.ctrlKey && !e.shiftKey && !e.altKey && (e.key === "b" || e.key === "B")) {
    e.preventDefault();
    toggleSidebar();
  } else if (e.ctrlKey && !e.shiftKey && !e.altKey && (e.key === "j" || e.key === "J")) {
    e.preventDefault();
    togglePanel();
  } else if (!detachedThread && e.ctrlKey && !e.shiftKey && !e.altKey && e.key === ",") {
    e.preventDefault();
    openPage("settings");
  } else if (!detachedThread && e.ctrlKey && !e.shiftKey && !e.altKey && (e.key === "`" || e.code === "Backquote")) {
    e.preventDefault();
    toggleTerminal();
  }
});

// Renders wait for the next frame, and follow each other at least 100 ms
// apart: a stream's deltas (14 ms apart) draw several at a time, and the
// page keeps most of the main thread free (a render after a quiet moment,
// such as a click's, still waits only for the next frame). The timer covers
// a page that draws no frames. A test may widen the gap (window.__renderGap,
// set before the page loads) to draw as late as a loaded machine would.
const renderGap = Number((window as { __renderGap?: unknown }).__renderGap) || 100;
let lastRender = 0;
options.debounceRendering = (flush) => {
  let done = false;
  begin("render");
  const once = () => {
    if (done) return;
    done = true;
    lastRender = performance.now();
    try {
      flush();
    } finally {
      drawn();
      end("render");
    }
    rendered();
  };
  const wait = lastRender + renderGap - performance.now();
  if (wait > 0) setTimeout(() => requestAnimationFrame(once), wait);
  else requestAnimationFrame(once);
  setTimeout(once, Math.max(wait, 0) + 100);
};
// A render's effects run after the next frame (as the hooks would run them
// by themselves: a frame, or 35 ms when none comes, then a task); they are
// counted while they wait, since they may move the focus or change state.
options.requestAnimationFrame = (run) => {
  begin("effects");
  let ran = false;
  const done = () => {
    if (ran) return;
    ran = true;
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    setTimeout(() => {
      try {
        run();
      } finally {
        end("effects");
      }
    });
  };
  const timer = setTimeout(done, 35);
  const frame = requestAnimationFrame(done);
};

async function startUpdateWindow(): Promise<void> {
  log("info", "update-check window loaded");
  void route("GetDesktopSettings").then((s) => applyTheme(s.ok ? s.value?.theme_mode || "system" : "system"));
  listenForUpdates();
  render(<UpdateCheck />, document.getElementById("root")!);
  await checkForUpdate();
  document.body.dataset["ready"] = "true";
}

if (new URLSearchParams(location.search).get("update-check") === "true") {
  void startUpdateWindow();
} else if (detachedThread) {
  listen({ notices: false });
  render(<DetachedApp />, document.getElementById("root")!);
  void startDetached(detachedThread, new URLSearchParams(location.search).get("theme") ?? "");
} else {
  listen();
  listenThreads();
  listenSuggested();
  render(<App />, document.getElementById("root")!);
  void start();
  void loadDetached();
}
