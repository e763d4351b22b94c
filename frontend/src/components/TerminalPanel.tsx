// The terminal panel below the thread.
import { terminalOpen } from "../state/terminal";

export function TerminalPanel() {
  if (!terminalOpen.value) return null;
  return (
    <section id="terminal-panel" aria-label="Terminal">
      <p class="muted">Not built yet.</p>
    </section>
  );
}
