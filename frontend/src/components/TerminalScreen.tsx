// The terminal emulator of the terminal panel: one stream (the thread's
// panel shell or a terminal the agent started) in @xterm/xterm, fitted to
// the panel, with the theme's colours, copy and paste, and the window's own
// keys kept. This module and the emulator are loaded the first time the
// panel opens (TerminalPanel.tsx): the windows that never show a terminal
// never fetch or parse them.
import { useEffect, useRef, useState } from "preact/hooks";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import type { TerminalSnapshot } from "../api/records";
import { copyText } from "../state/account";
import { openExternal } from "../api/client";
import { nothingShown, outputDelta, StreamLink, type AgentTerminal, type Shown } from "../state/terminal";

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

export interface ScreenProps {
  stream: string;
  first: TerminalSnapshot | null;
  // An agent terminal the routes cannot read: its events' output, shown
  // read-only.
  fallback: AgentTerminal | null;
  label: string;
}

export function TerminalScreen({ stream, first, fallback, label }: ScreenProps) {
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
