// The phone link's state: the status record the application keeps (read
// once, then every "on-the-go:status" replaces it) and the switch, which is
// the agent settings' on_the_go_enabled: saving it starts or stops the link.
import { signal } from "@preact/signals";
import { bound, on, route } from "../api/client";
import type { OnTheGoStatus } from "../api/pages/phonelink";

export interface PhoneLinkState {
  status: OnTheGoStatus | null;
  saving: boolean;
  error: string;
}

export const phoneLink = signal<PhoneLinkState>({ status: null, saving: false, error: "" });

function patch(p: Partial<PhoneLinkState>): void {
  phoneLink.value = { ...phoneLink.value, ...p };
}

// One line of what the link is doing, for the panel's heading.
export function statusLine(s: OnTheGoStatus | null): string {
  if (!s) return "Reading the link's status…";
  if (s.connected) return "Connected: your phone can reach this desktop.";
  // A stop ends the connection after it: the switch says what counts.
  if (!s.enabled) return "Off.";
  switch (s.last_event) {
    case "starting":
      return "Connecting…";
    case "error":
      return "Not connected: " + (s.last_error || "the link failed") + ". Trying again shortly.";
    case "disconnected":
      return "Disconnected. Trying again shortly.";
    case "stopped":
      return "Off.";
    default:
      return "Waiting to connect…";
  }
}

// A log line is "<time> <message>"; the time reads shorter as hh:mm:ss.
export function splitLogLine(line: string): { time: string; text: string } {
  const sp = line.indexOf(" ");
  const stamp = sp > 0 ? line.slice(0, sp) : "";
  const m = /T(\d\d:\d\d:\d\d)/.exec(stamp);
  if (!m) return { time: "", text: line };
  return { time: m[1]!, text: line.slice(sp + 1) };
}

let listening = false;
// Counts the "on-the-go:status" events: a status read that an event passed
// on its way is older than that event, and the application tells every
// later change by another one.
let statusEvents = 0;

function listen(): void {
  if (listening) return;
  listening = true;
  on("on-the-go:status", (s) => {
    statusEvents++;
    patch({ status: s });
  });
}

// The status as read now; null when an event came while it was read, so it
// would undo what that event said.
async function readStatus(): Promise<{ ok: true; status: OnTheGoStatus | null } | { ok: false; message: string }> {
  const before = statusEvents;
  const r = await bound("GetOnTheGoStatus");
  if (!r.ok) return { ok: false, message: r.error.message };
  return { ok: true, status: statusEvents === before ? r.value : null };
}

export async function loadPhoneLink(): Promise<void> {
  listen();
  const r = await readStatus();
  if (!r.ok) patch({ error: r.message });
  else patch({ error: "", ...(r.status ? { status: r.status } : {}) });
}

export async function setPhoneLink(enabled: boolean): Promise<void> {
  listen();
  patch({ saving: true, error: "" });
  const r = await route("SaveAgentConfig", { agentConfig: { on_the_go_enabled: enabled } });
  if (!r.ok) {
    patch({ saving: false, error: "The switch was not saved: " + r.error.message });
    return;
  }
  const s = await readStatus();
  patch({ saving: false, ...(s.ok && s.status ? { status: s.status } : {}) });
}
