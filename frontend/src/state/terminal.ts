// The terminal panel below the thread: whether it is open.
import { signal } from "@preact/signals";

export const terminalOpen = signal(false);

export function toggleTerminal(): void {
  terminalOpen.value = !terminalOpen.value;
}
