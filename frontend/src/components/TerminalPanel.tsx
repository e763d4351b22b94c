// The terminal panel below the thread: the thread's panel shell in a
// terminal emulator (colours, cursor keys, scrollback, copy and paste, its
// size following the panel's), with the terminals the agent started in the
// thread listed beside it (before it in the tab order: inside the emulator
// Tab is the shell's). Ctrl+` shows and hides it; the panel's height
// can be dragged at its top edge. The emulator (TerminalScreen.tsx) is a
// chunk of its own, fetched when the panel first opens.
import type { FunctionComponent } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
// The emulator's style sheet is the page's: esbuild would give a lazy
// chunk's CSS a file of its own, which nothing loads.
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import type { ScreenProps } from "./TerminalScreen";
import { app } from "../state/store";
import {
  agentTerminals,
  hideTerminal,
  listenTerminal,
  panelShell,
  panelStreams,
  selectTerminal,
  selectedTerminal,
  showTerminal,
  terminalOpen,
  terminalsOf,
  terminalState,
  type AgentTerminal,
} from "../state/terminal";

// The emulator once its chunk has come, or why it did not.
const screen = signal<FunctionComponent<ScreenProps> | null>(null);
const screenFailure = signal("");
let screenAsked = false;

function loadScreen(): void {
  if (screenAsked) return;
  screenAsked = true;
  screenFailure.value = "";
  import("./TerminalScreen").then(
    (m) => (screen.value = m.TerminalScreen),
    (e: unknown) => {
      // Asked again at the next opening.
      screenAsked = false;
      screenFailure.value = "The terminal could not be loaded: " + (e instanceof Error ? e.message : String(e));
    },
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
  useEffect(() => {
    if (open) loadScreen();
  }, [open]);
  if (!open) return null;

  const Screen = screen.value;
  const shellShown = !agent && shell.stream !== "" && shell.thread === thread;
  let body;
  if ((agent || shellShown) && !Screen) {
    body = (
      <p class={"terminal-message" + (screenFailure.value ? " error" : "")} role="status">
        {screenFailure.value || "Loading the terminal…"}
      </p>
    );
  } else if (agent && Screen) {
    body = <Screen key={"agent:" + agent.id} stream={agent.id} first={null} fallback={agent} label={"Agent terminal: " + agent.label} />;
  } else if (shellShown && Screen) {
    body = <Screen key={"shell:" + shell.stream} stream={shell.stream} first={shell.snapshot} fallback={null} label="Terminal input" />;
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
