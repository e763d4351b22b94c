// A stored thread's timeline made into the conversation, the same items a
// live run makes.
import type { ThreadTimelineItem } from "../../api/records";
import { Draft } from "./draft";
import { apply } from "./events";
import { checkpoint, decodeArgs, notice, plan, reasoning, runEnd, text, tool, updateCall } from "./items";
import { emptyConversation, reappliedText, undoneText, type Conversation } from "./model";

// A stored thread: the same items as a live run. Each run that ended
// ends its turn as it did live ("Run finished.", and Regenerate on the
// latest): a run ends where the next prompt starts, and the last one at
// the end unless it is still going (running).
export function fromTimeline(items: ThreadTimelineItem[], running = false): Conversation {
  const d = new Draft(emptyConversation());
  let turnOpen = false;
  let mode = ""; // the mode of the latest prompt, "" once plan mode went off
  let shownPlan = ""; // the plan the latest plan card shows
  const endTurn = () => {
    if (!turnOpen) return;
    turnOpen = false;
    d.breakFlow();
    d.s.openReasoning = -1;
    runEnd(d, "done", "", false);
  };
  for (const it of items) {
    switch (it.kind) {
      case "message":
        if (it.role === "user" && it.queued) {
          // A message queued into the run joined it, as it was drawn live.
          d.breakFlow();
          d.s.openReasoning = -1;
          d.add({ kind: "user", text: it.text || "", files: it.attached_files ?? [] });
        } else if (it.role === "user") {
          endTurn();
          d.breakFlow();
          d.s.openReasoning = -1;
          d.endIsNoLongerLatest();
          d.add({ kind: "user", text: it.text || "", files: it.attached_files ?? [] });
          turnOpen = true;
          // A run asked in plan mode after one that was not: the window
          // said plan mode was on as the run began.
          if (it.mode === "plan" && mode !== "plan") plan(d, { plan_file: it.plan_file || "" }, "plan_mode_entered");
          mode = it.mode || "";
        } else {
          d.breakFlow();
          text(d, it.text || "");
          if (it.checkpoint_id) checkpoint(d, it);
        }
        break;
      case "checkpoint_reverted":
      case "checkpoint_reapplied":
        // An undo or a redo between runs, drawn as the live event drew it.
        endTurn();
        apply(d, { type: it.kind, checkpoint_id: it.checkpoint_id || "" });
        // The card says what the undo or redo left and merged, as its
        // answer said live.
        {
          const unrestored = it.unrestored ?? [];
          const merged = it.merged ?? [];
          const said =
            it.kind === "checkpoint_reverted"
              ? unrestored.length + merged.length > 0 ? undoneText(unrestored, merged) : ""
              : merged.length > 0 ? reappliedText(merged) : "";
          if (said) {
            d.s.items.forEach((c, i) => {
              if (c.kind === "checkpoint" && c.id === it.checkpoint_id) d.set(i, { ...c, undoMessage: said });
            });
          }
        }
        continue;
      case "reasoning":
        d.s.openReasoning = -1;
        reasoning(d, { reasoning_text: it.text || "" });
        break;
      case "tool_call": {
        const [bi, at] = tool(d, { tool_call_id: it.tool_call_id || "", tool_name: it.tool_name || "" });
        updateCall(d, bi, at, { argsText: it.arguments || "", args: decodeArgs(it.arguments || "") });
        if (it.tool_block_summary) {
          const b = d.get(bi);
          if (b && b.kind === "tools") d.set(bi, { ...b, summary: it.tool_block_summary });
        }
        break;
      }
      case "tool_result": {
        const [bi, at] = tool(d, { tool_call_id: it.tool_call_id || "", tool_name: it.tool_name || "" });
        updateCall(d, bi, at, { result: it.text || "" });
        break;
      }
      case "plan_updated":
      case "plan_mode_exited":
        // The plan as an edit left it, and plan mode going off when it was
        // accepted: a later prompt in plan mode turns it on again.
        plan(d, { plan_content: it.plan_content || "" }, it.kind);
        shownPlan = (it.plan_content || "").trim();
        if (it.kind === "plan_mode_exited") mode = "";
        break;
      case "plan_review": {
        // The thread's plan, unless the conversation shows it already.
        const content = it.plan_content || it.text || "";
        if (content.trim() === shownPlan) break;
        d.breakFlow();
        d.add({ kind: "plan", title: "Plan", content, file: it.plan_file || "" });
        break;
      }
      case "error": {
        // A run that failed (or that the user stopped) ends its turn as it
        // did live: said once, and tried again from its end when latest.
        const error = it.text || "";
        d.breakFlow();
        d.s.openReasoning = -1;
        runEnd(d, /context cancel+ed/i.test(error) ? "cancelled" : "failed", error, false);
        turnOpen = false;
        break;
      }
      default:
        if (it.text) notice(d, it.text);
    }
    // A run that never completed carries its checkpoint on its last item.
    if (it.checkpoint_id && it.kind !== "message") checkpoint(d, it);
    if (it.context_tokens) d.s.usage = { ...d.s.usage, used: it.context_tokens };
  }
  if (!running) endTurn();
  d.breakFlow();
  d.s.openReasoning = -1;
  return d.s;
}
