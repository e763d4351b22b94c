// A failed run's error in plain words. The engine's text (which names the
// turn, the attempts, the address, the socket's own words and the caller's
// stack) stays with it, under Details; these say what happened and what it
// means for the user.

// An HTTP status as the engine writes it: "(status 503)" or, after the
// request's address, `"…/responses": 400 Bad Request`.
const status = (codes: string) => new RegExp(`(?:status |": )(${codes})\\b`, "i");

const words: [RegExp, (m: RegExpExecArray) => string][] = [
  [/connection refused/i, () => "The model service could not be reached (connection refused)."],
  [/no such host|could not resolve|name resolution|name or service not known/i, () => "The model service could not be reached (its address was not found)."],
  [/connection reset|broken pipe|unexpected eof|connection closed/i, () => "The connection to the model service broke off."],
  [/deadline exceeded|timed? ?out/i, () => "The model service did not answer in time."],
  [status("401|403"), (m) => `The model service refused the request (status ${m[1]}): sign in again.`],
  [/status 429\b|": 429\b|rate.?limit/i, () => "The model service is limiting requests; try again in a while."],
  [status("5\\d\\d"), (m) => `The model service failed (status ${m[1]}).`],
  [/prompt (is )?too long|context (length|window) exceeded|maximum context/i, () => "The conversation is too long for the model's context window."],
  [status("4\\d\\d"), (m) => `The model service refused the request (status ${m[1]}).`],
];

// The engine's text without the stack it appends to a failed model call:
// that names the engine's own functions, not what happened.
export function withoutStack(text: string): string {
  return text.split("\nStack trace:")[0]!;
}

// The plain words for an engine error, or its text when it is of no known
// kind.
export function plainError(text: string): string {
  const said = withoutStack(text);
  for (const [re, say] of words) {
    const m = re.exec(said);
    if (m) return say(m);
  }
  return said;
}
