// Questions the run asks and waits for, by key: tool confirmations, access
// outside the project, a workspace's own language server, plan mode, plan
// acceptance, questionnaires and requests for secrets. Every thread's
// questions are kept, the open thread's and the others', each answered for
// its own thread. A question goes once answered, once the run moves past
// it, or when the run ends. Pure.
import type { StreamEvent } from "../api/records";

export type QuestionKind = "tool" | "access" | "workspaceServer" | "planEnter" | "planAccept" | "questionnaire" | "secret";

export interface Question {
  key: string;
  thread: string;
  kind: QuestionKind;
  event: StreamEvent;
}

function put(list: Question[], q: Question): Question[] {
  return [...list.filter((x) => x.key !== q.key), q];
}

export function removeQuestion(list: Question[], key: string): Question[] {
  return list.some((q) => q.key === key) ? list.filter((q) => q.key !== key) : list;
}

export function clearThread(list: Question[], thread: string): Question[] {
  return list.some((q) => q.thread === thread) ? list.filter((q) => q.thread !== thread) : list;
}

export function reduceQuestions(list: Question[], ev: StreamEvent): Question[] {
  const thread = ev.thread_id || "";
  const id = ev.tool_call_id || "";
  switch (ev.type) {
    case "tool_confirmation_needed": {
      const external = !!(ev.tool_args && ev.tool_args["external_access"]);
      return put(list, { key: "tool:" + id, thread, kind: external ? "access" : "tool", event: ev });
    }
    case "workspace_server_confirmation_needed":
      return put(list, { key: "workspace-server:" + id, thread, kind: "workspaceServer", event: ev });
    case "plan_mode_enter_requested":
      return put(list, { key: "plan-enter:" + thread, thread, kind: "planEnter", event: ev });
    case "plan_mode_exit_requested":
      return put(list, { key: "plan-accept:" + thread, thread, kind: "planAccept", event: ev });
    case "questionnaire_needed":
      return put(list, { key: "questionnaire:" + (id || thread), thread, kind: "questionnaire", event: ev });
    case "secret_request_needed":
      return put(list, { key: "secret:" + (id || thread), thread, kind: "secret", event: ev });
    case "tool_execution_start":
    case "tool_result":
      return id ? removeQuestion(removeQuestion(list, "tool:" + id), "secret:" + id) : list;
    case "plan_mode_entered":
    case "plan_mode_exited":
      return removeQuestion(removeQuestion(list, "plan-enter:" + thread), "plan-accept:" + thread);
    default:
      return list;
  }
}
