// A live run's records ("agent:event") applied to the conversation, one
// at a time in their order.
import { plainError } from "../errorWords";
import type { StreamEvent } from "../../api/records";
import type { Draft } from "./draft";
import { blockSummary, callAt, checkpoint, compaction, decodeArgs, finalText, multiplan, notice, plan, reasoning, subagent, text, todo, tool, updateCall } from "./items";
import type { ToolCall } from "./model";

export function apply(d: Draft, ev: StreamEvent): void {
  const type = ev.type || "";
  if (type === "reasoning_start") d.s.openReasoning = -1;
  if ((ev.reasoning_updates || ev.reasoning_preview) && type !== "reasoning_delta" && type !== "reasoning_complete") reasoning(d, ev);
  if (ev.context_window_tokens) d.s.usage = { ...d.s.usage, contextWindow: ev.context_window_tokens };
  // Only the totals measure the whole window: a turn's own usage counts one
  // request, and other events carry no count at all.
  if (type === "context_token_totals" && (ev.turn_input_tokens || ev.turn_output_tokens)) {
    d.s.usage = { ...d.s.usage, used: (ev.turn_input_tokens || 0) + (ev.turn_output_tokens || 0) };
  }
  if (type === "rate_limit_retrying") {
    d.s.retry = {
      attempt: ev.rate_limit_attempt || 0,
      max: ev.rate_limit_max_retries || 0,
      delaySeconds: ev.rate_limit_delay || 0,
      error: ev.rate_limit_error || ev.error || "",
      since: ev.event_ts || 0,
    };
    return;
  }
  if (type === "outage_waiting") {
    d.s.outage = { waitSeconds: ev.outage_wait_seconds || 0, elapsedSeconds: ev.outage_elapsed || 0, since: ev.event_ts || 0 };
    return;
  }
  const progress = type === "text_delta" || type === "reasoning_delta" || type === "tool_call_start";
  if (d.s.retry && (type === "rate_limit_resolved" || progress)) d.s.retry = null;
  if (d.s.outage && (type === "outage_recovered" || progress)) d.s.outage = null;
  switch (type) {
    case "text_delta":
      if (ev.text_delta) text(d, ev.text_delta);
      break;
    case "reasoning_delta":
    case "reasoning_complete":
      reasoning(d, ev);
      break;
    case "tool_call_start":
      tool(d, ev);
      break;
    case "tool_execution_start": {
      // What runs, in every mode: without a question (auto, plan) this is
      // the only event that carries a custom call's input (a patch's text).
      const [bi, at] = tool(d, ev);
      if (ev.tool_args && Object.keys(ev.tool_args).length > 0) updateCall(d, bi, at, { args: ev.tool_args });
      break;
    }
    case "tool_call_delta": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      if (c) {
        const argsText = c.argsText + (ev.arguments_delta || "");
        updateCall(d, bi, at, { argsText, args: c.args ?? null });
      }
      break;
    }
    case "tool_call_complete":
    case "tool_confirmation_needed": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      // An access question's arguments are the paths it asks for, not the
      // call's own: they never replace the call's.
      const access = ev.type === "tool_confirmation_needed" && !!ev.tool_args?.["external_access"];
      if (ev.tool_args && !access) updateCall(d, bi, at, { args: ev.tool_args });
      else if (c && !c.args && c.argsText) updateCall(d, bi, at, { args: decodeArgs(c.argsText) });
      break;
    }
    case "tool_result": {
      const [bi, at] = tool(d, ev);
      const c = callAt(d, bi, at);
      const change: Partial<ToolCall> = { result: ev.tool_result ?? "", resultData: ev.tool_result_data };
      if (c && !c.args && c.argsText) change.args = decodeArgs(c.argsText);
      updateCall(d, bi, at, change);
      break;
    }
    case "tool_progress": {
      const [bi, at] = tool(d, ev);
      if (callAt(d, bi, at)?.result === null) updateCall(d, bi, at, { progress: ev.tool_progress || "" });
      break;
    }
    case "tool_block_summary":
      blockSummary(d, ev.tool_block_id || "", ev.tool_block_summary || "");
      break;
    case "checkpoint_created":
      if (ev.checkpoint_id) checkpoint(d, ev);
      break;
    case "checkpoint_reverted":
    case "checkpoint_reapplied": {
      const id = ev.checkpoint_id || "";
      const undone = type === "checkpoint_reverted";
      d.s.items.forEach((it, i) => {
        if (it.kind !== "checkpoint" || it.id !== id) return;
        // The call's answer may have come first and named what undo left.
        const said = it.undone === undone && it.undo === "idle" && it.undoMessage.startsWith(undone ? "Undone" : "Applied again") ? it.undoMessage : "";
        d.set(i, { ...it, undone, undo: "idle", undoMessage: said || (undone ? "Undone." : "Applied again.") });
      });
      notice(d, "Checkpoint " + id + (undone ? " undone." : " applied again."));
      break;
    }
    case "system_message":
      if (ev.system_message) notice(d, ev.system_message);
      break;
    case "compaction_started":
    case "compaction_progress":
    case "compaction_complete":
      compaction(d, ev);
      break;
    case "todo_list_created":
    case "todo_item_updated":
    case "todo_in_progress_changed":
      todo(d, ev);
      break;
    case "subagent_started":
    case "subagent_progress":
    case "subagent_completed":
      subagent(d, ev);
      break;
    case "multiplan_started":
    case "multiplan_agent_started":
    case "multiplan_agent_completed":
    case "multiplan_all_completed":
    case "multiplan_integrating":
      multiplan(d, ev);
      break;
    case "queued_nudges_changed":
      d.s.queued = ev.queued_nudges ?? [];
      break;
    case "queued_nudges_returned": {
      const back = (ev.queued_nudges ?? []).map((n) => n.message).filter((m) => m.trim() !== "");
      const gone = new Set((ev.queued_nudges ?? []).map((n) => n.id));
      d.s.queued = d.s.queued.filter((n) => !gone.has(n.id));
      if (back.length) d.s.returned = { seq: d.s.returned.seq + 1, text: back.join("\n\n") };
      break;
    }
    case "folder_shared":
      if (ev.sharing_thread_ids?.length) {
        d.breakFlow();
        d.add({ kind: "shared_folder", threads: ev.sharing_thread_ids });
      }
      break;
    case "tip":
      if (ev.tip_text) {
        d.breakFlow();
        d.add({ kind: "tip", text: ev.tip_text });
      }
      break;
    case "nudge_inserted":
      if (ev.nudge_id) d.s.queued = d.s.queued.filter((n) => n.id !== ev.nudge_id);
      if (ev.nudge_message) {
        d.breakFlow();
        d.s.openReasoning = -1;
        d.add({ kind: "user", text: ev.nudge_message, files: [] });
      }
      break;
    case "plan_updated":
    case "plan_mode_entered":
    case "plan_mode_exited":
      plan(d, ev, type);
      break;
    case "secret_request_needed":
      // Answered in its own card (Questions); nothing of it is kept here.
      break;
    case "session_title_updated":
      if (ev.session_title) d.s.title = ev.session_title;
      break;
    case "error":
      d.breakFlow();
      d.add({ kind: "error", text: ev.error ? plainError(ev.error) : "The run reported an error.", detail: ev.error || "" });
      return;
    default:
      break;
  }
  if (ev.final_text) finalText(d, ev.final_text);
  if (ev.error && type !== "error") {
    d.breakFlow();
    d.add({ kind: "error", text: ev.error, detail: "" });
  }
}
