// The terminal panel below the thread: the thread's panel shell in a
// terminal emulator (colours, cursor keys, scrollback, copy and paste, its
// size following the panel's), with the terminals the agent started in the
// thread listed beside it (before it in the tab order: inside the emulator
// Tab is the shell's). Ctrl+` shows and hides it; the panel's height
// can be dragged at its top edge.
import { useEffect, useRef, useState } from "preact/hooks";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import type { TerminalSnapshot } from "../api/records";
import { app } from "../state/store";
import { copyText } from "../state/account";
import { openExternal } from "../api/client";
import {
  agentTerminals,
  hideTerminal,
  listenTerminal,
  nothingShown,
  outputDelta,
  panelShell,
  panelStreams,
  selectTerminal,
  selectedTerminal,
  showTerminal,
  StreamLink,
  terminalOpen,
  terminalsOf,
  terminalState,
  type AgentTerminal,
  type Shown,
} from "../state/terminal";

const ansiNames = [
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const;

// The window's theme as the emulator's colours.
function themeColours(): ITheme {
  const cs = getComputedStyle(document.documentElement);
  const v = (name: string) => cs.getPropertyValue(name).trim();
  const t: ITheme = {
    background: v("--code-bg"),
    foreground: v("--fg"),
    cursor: v("--fg"),
    cursorAccent: v("--code-bg"),
    selectionBackground: v("--accent") + "55",
  };
  ansiNames.forEach((name, i) => {
    (t as Record<string, string>)[name] = v("--ansi-" + i);
  });
  return t;
}

// Ctrl+` stays the window's, and Shift+Tab leaves the emulator for the
// list before it (Tab itself is the shell's); Ctrl+Shift+C and
// Ctrl+Shift+V copy and paste (Ctrl+C and Ctrl+V are the shell's).
function panelKeys(term: Terminal, e: KeyboardEvent, say: (note: string) => void): boolean {
  if (e.type !== "keydown") return true;
  if (e.ctrlKey && !e.altKey && !e.shiftKey && (e.key === "`" || e.code === "Backquote")) return false;
  if (e.key === "Tab" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) return false;
  if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === "C" || e.key === "c")) {
    e.preventDefault();
    // The copy may go through a text area of its own: the focus comes back.
    if (term.hasSelection()) void copyText(term.getSelection()).then(() => term.focus());
    return false;
  }
  if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === "V" || e.key === "v")) {
    e.preventDefault();
    void navigator.clipboard
      .readText()
      .then((text) => text && term.paste(text))
      .catch(() => say("The clipboard could not be read here; Shift+Insert pastes."));
    return false;
  }
  return true;
}

interface ScreenProps {
  stream: string;
  first: TerminalSnapshot | null;
  // An agent terminal the routes cannot read: its events' output, shown
  // read-only.
  fallback: AgentTerminal | null;
  label: string;
}

function TerminalScreen({ stream, first, fallback, label }: ScreenProps) {
  const host = useRef<HTMLDivElement>(null);
  const [note, setNote] = useState("");
  const [readOnly, setReadOnly] = useState(false);
  // While an agent terminal is shown from its events: the emulator and
  // what of the events' output it shows.
  const readOnlyView = useRef<{ term: Terminal; shown: Shown } | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = new Terminal({
      fontFamily: '"JetBrains Mono", ui-monospace, monospace',
      fontSize: 13,
      scrollback: 5000,
      cursorBlink: true,
      convertEol: false,
      theme: themeColours(),
      // A link in the output (OSC 8) is the shell's text: it opens in the
      // user's browser through the application, which takes http, https
      // and mailto only, never in the page and never with the emulator's
      // own confirm() and window.open.
      linkHandler: { activate: (_e, uri) => openExternal(uri), allowNonHttpProtocols: true },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.attachCustomKeyEventHandler((e) => panelKeys(term, e, setNote));
    term.open(el);
    term.textarea?.setAttribute("aria-label", label);
    let link: StreamLink | null = null;
    let showingFallback = false;
    const showFallback = (message: string) => {
      if (!fallback || showingFallback) return false;
      showingFallback = true;
      term.reset();
      const d = outputDelta(nothingShown, fallback.output);
      term.write(d.text);
      readOnlyView.current = { term, shown: d.shown };
      term.options.disableStdin = true;
      setReadOnly(true);
      setNote("Read-only here: " + message);
      return true;
    };
    link = new StreamLink(stream, {
      write: (text) => term.write(text),
      reset: () => term.reset(),
      ended: (code) => setNote(`The shell ended (exit ${code}); typing starts a new one.`),
      revived: () => setNote(""),
      failed: (message) => {
        if (showingFallback) return;
        if (showFallback(message)) link!.close();
        else setNote(message);
      },
    });
    // A note about the last failure goes with the next key stroke.
    const data = term.onData((d) => {
      if (showingFallback) return;
      setNote("");
      void link!.input(d);
    });
    const resized = term.onResize(({ cols, rows }) => void link!.resize(cols, rows));
    const refit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
    };
    const observer = new ResizeObserver(refit);
    observer.observe(el);
    const themeWatch = new MutationObserver(() => (term.options.theme = themeColours()));
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    refit();
    link.start(first);
    void link.resize(term.cols, term.rows);
    term.focus();
    return () => {
      link!.close();
      observer.disconnect();
      themeWatch.disconnect();
      data.dispose();
      resized.dispose();
      term.dispose();
      readOnlyView.current = null;
    };
  }, [stream]);

  // A read-only terminal follows its events.
  useEffect(() => {
    const v = readOnlyView.current;
    if (!v || !fallback) return;
    const d = outputDelta(v.shown, fallback.output);
    v.shown = d.shown;
    if (d.reset) v.term.reset();
    if (d.text) v.term.write(d.text);
  }, [fallback?.output]);

  return (
    <div class="terminal-screen-wrap">
      <div class="terminal-screen" ref={host} data-stream={stream} />
      {note && (
        <p class={"terminal-note" + (readOnly ? " read-only" : "")} role="status">
          {note}
        </p>
      )}
    </div>
  );
}

function TerminalList({ panel, agents, selected }: { panel: string; agents: AgentTerminal[]; selected: string }) {
  return (
    <nav class="terminal-list" aria-label="Terminals">
      <ul>
        <li>
          <button
            type="button"
            class="terminal-tab"
            data-stream={panel}
            aria-current={selected === "" ? "true" : "false"}
            title="The thread's shell"
            onClick={() => selectTerminal("")}
          >
            <span class="terminal-tab-label">Shell</span>
          </button>
        </li>
        {agents.length > 0 && <li class="terminal-list-head">Started by the agent</li>}
        {agents.map((t) => (
          <li key={t.id}>
            <button
              type="button"
              class="terminal-tab agent-terminal"
              data-stream={t.id}
              aria-current={selected === t.id ? "true" : "false"}
              title={t.label}
              onClick={() => selectTerminal(t.id)}
            >
              <span class="terminal-tab-label">{t.label}</span>
              <span class={"terminal-tab-state" + (t.completed ? " ended" : "")}>{terminalState(t)}</span>
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

// The height the user dragged the panel to, kept while it is hidden.
let draggedHeight = "";

export function TerminalPanel() {
  useEffect(() => listenTerminal(), []);
  const panel = useRef<HTMLElement>(null);
  const open = terminalOpen.value;
  const shell = panelShell.value;
  const thread = app.value.activeThread;
  const agents = terminalsOf(agentTerminals.value, thread, panelStreams.value);
  const picked = selectedTerminal.value;
  const agent = agents.find((t) => t.id === picked) ?? null;
  const selected = agent ? agent.id : "";
  // The panel follows the active thread.
  useEffect(() => {
    if (open && shell.thread !== thread && !shell.starting) showTerminal();
  }, [open, thread, shell.thread, shell.starting]);
  useEffect(() => {
    const el = panel.current;
    if (!open || !el) return;
    if (draggedHeight) el.style.height = draggedHeight;
    return () => {
      draggedHeight = el.style.height;
    };
  }, [open]);
  if (!open) return null;

  let body;
  if (agent) {
    body = <TerminalScreen key={"agent:" + agent.id} stream={agent.id} first={null} fallback={agent} label={"Agent terminal: " + agent.label} />;
  } else if (shell.stream && shell.thread === thread) {
    body = <TerminalScreen key={"shell:" + shell.stream} stream={shell.stream} first={shell.snapshot} fallback={null} label="Terminal input" />;
  } else {
    body = (
      <p class={"terminal-message" + (shell.error ? " error" : "")} role="status">
        {shell.error || "Starting the thread's shell…"}
      </p>
    );
  }
  return (
    <section id="terminal-panel" ref={panel} aria-labelledby="terminal-title">
      <header class="terminal-head">
        <h2 id="terminal-title">Terminal</h2>
        <span class="terminal-keys muted">Shift+Tab leaves · Ctrl+Shift+C copy · Ctrl+Shift+V paste</span>
        <button type="button" class="icon" id="terminal-hide" title="Hide the terminal (Ctrl+`)" aria-label="Hide the terminal" onClick={hideTerminal}>
          ×
        </button>
      </header>
      <div class="terminal-body">
        <TerminalList panel={shell.stream} agents={agents} selected={selected} />
        {body}
      </div>
    </section>
  );
}
