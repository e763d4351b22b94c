// Where an answer goes: to the thread whose run asked, by name (the bound
// "…ForThread" operations), whichever thread the application or another
// window has open meanwhile. Secrets always go as a bound call: their values
// are never part of a route's logged body or an error.
import { bound, route, type Result } from "../api/client";
import type { QuestionnaireAnswer } from "../api/records";

type Sent = Promise<Result<unknown>>;

export interface ThreadAnswers {
  tool(id: string, approved: boolean): Sent;
  access(id: string, confirmed: boolean, allowForSession: boolean, paths: string[]): Sent;
  planEnter(confirmed: boolean): Sent;
  planAccept(accepted: boolean, feedback: string, clearWindow: boolean): Sent;
  questionnaire(results: QuestionnaireAnswer[]): Sent;
  secrets(id: string, values: Record<string, string> | null, cancelled: boolean): Sent;
}

export function answersFor(thread: string): ThreadAnswers {
  if (thread === "") {
    // A question whose record named no thread: only the application's
    // active thread can have asked it.
    return {
      tool: (id, confirmed) => route("SendToolConfirmation", { confirmed, toolCallID: id }),
      access: (id, confirmed, allowForSession, paths) =>
        route("SendExternalAccessConfirmation", { confirmed, allowForSession, paths, toolCallID: id }),
      planEnter: (confirmed) => route("SendPlanModeConfirmation", { confirmed }),
      planAccept: (accepted, feedback, clearWindow) => route("SendPlanAcceptance", { accepted, feedback, clearWindow }),
      questionnaire: (results) => route("SendQuestionnaireResponse", { results }),
      secrets: (id, values, cancelled) => bound("SendSecretResponse", id, values, cancelled),
    };
  }
  return {
    tool: (id, approved) => bound("SendToolConfirmationForThread", thread, approved, id),
    access: (id, confirmed, allowForSession, paths) =>
      bound("SendExternalAccessConfirmationForThread", thread, confirmed, allowForSession, paths, id),
    planEnter: (confirmed) => bound("SendPlanModeConfirmationForThread", thread, confirmed),
    planAccept: (accepted, feedback, clearWindow) => bound("SendPlanAcceptanceForThread", thread, accepted, feedback, clearWindow),
    questionnaire: (results) => bound("SendQuestionnaireResponseForThread", thread, results),
    secrets: (id, values, cancelled) => bound("SendSecretResponseForThread", thread, id, values, cancelled),
  };
}
