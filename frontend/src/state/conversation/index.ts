// The conversation of the open thread as the view shows it, made only by
// reduce(): live "agent:event" records, a stored timeline, the user's own
// prompts and the answers of calls the view made. Pure: no DOM, no API.
// By concern: model.ts the records and actions, draft.ts the working copy,
// items.ts the items both roads make, events.ts a live run's records,
// timeline.ts a stored thread read back.
import type { StreamEvent } from "../../api/records";
import { Draft } from "./draft";
import { apply } from "./events";
import { dropLastTurn, runEnd, sameError, sendRefused, turnStart } from "./items";
import { emptyConversation, type Action, type Conversation } from "./model";
import { fromTimeline } from "./timeline";

export * from "./model";
export { fromTimeline } from "./timeline";

export function reduce(state: Conversation, action: Action): Conversation {
  switch (action.type) {
    case "reset":
      return emptyConversation();
    case "timeline":
      return fromTimeline(action.items, action.running ?? false);
    case "event":
      return order(state, action.event);
    default: {
      const d = new Draft(state);
      applyOther(d, action);
      return d.s;
    }
  }
}

function applyOther(d: Draft, action: Action): void {
  switch (action.type) {
    case "user":
      d.breakFlow();
      d.s.openReasoning = -1;
      d.endIsNoLongerLatest();
      d.add({ kind: "user", text: action.text, files: action.files ?? [] });
      return;
    case "dropLastTurn":
      dropLastTurn(d);
      return;
    case "sendRefused":
      sendRefused(d);
      return;
    case "error":
      d.breakFlow();
      d.add({ kind: "error", text: action.text, detail: action.detail ?? "" });
      return;
    case "finished": {
      const returnedBefore = d.s.returned.seq;
      for (const seq of Object.keys(d.s.held).map(Number).sort((a, b) => a - b)) apply(d, d.s.held[seq]!);
      d.s.held = {};
      d.s.lastSeq = 0;
      d.breakFlow();
      d.s.openReasoning = -1;
      d.s.retry = null;
      d.s.outage = null;
      // Messages still queued when the run ended (stopped or failed before
      // it gave them back) return to the box rather than vanish.
      {
        const back = d.s.queued.map((n) => n.message).filter((m) => m.trim() !== "");
        // A return flushed just now is joined, not replaced.
        if (back.length && d.s.returned.seq !== returnedBefore) back.unshift(d.s.returned.text);
        if (back.length) d.s.returned = { seq: returnedBefore + 1, text: back.join("\n\n") };
      }
      d.s.queued = [];
      // The engine reports a failure as an event and as the run's end.
      const turn = turnStart(d.s.items);
      const said = action.error !== "" && d.s.items.slice(turn + 1).some((it) => it.kind === "error" && sameError(it.detail || it.text, action.error));
      runEnd(d, action.cancelled ? "cancelled" : action.error ? "failed" : "done", action.error, said);
      return;
    }
    case "checkpointDiff":
    case "checkpointUndo": {
      d.s.items.forEach((it, i) => {
        if (it.kind !== "checkpoint" || it.id !== action.id) return;
        if (action.type === "checkpointDiff") d.set(i, { ...it, diff: action.diff, diffError: action.error });
        else d.set(i, { ...it, undo: action.state, undoMessage: action.message, undone: action.undone ?? it.undone });
      });
      return;
    }
    default:
      return;
  }
}

// Events apply in event_seq order: one that comes early waits for those
// before it; a repeat is dropped. Records without a sequence (the
// application's own notices) apply at once.
function order(state: Conversation, ev: StreamEvent): Conversation {
  const d = new Draft(state);
  const seq = typeof ev.event_seq === "number" ? ev.event_seq : 0;
  if (!seq) {
    apply(d, ev);
    return d.s;
  }
  if (seq <= d.s.lastSeq) return state;
  if (d.s.lastSeq !== 0 && seq > d.s.lastSeq + 1) {
    d.s.held = { ...d.s.held, [seq]: ev };
    return d.s;
  }
  d.s.lastSeq = seq;
  apply(d, ev);
  let held = d.s.held;
  while (held[d.s.lastSeq + 1]) {
    const next = held[d.s.lastSeq + 1]!;
    held = { ...held };
    delete held[d.s.lastSeq + 1];
    d.s.held = held;
    d.s.lastSeq += 1;
    apply(d, next);
  }
  return d.s;
}
