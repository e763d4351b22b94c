// What every call gives back: a value, or an error in plain words with the
// application's own text for the details view. Shared by the client and the
// pages' own calls; it names nothing else.

export interface OK {
  ok: true;
}

export interface ApiError {
  message: string; // what the user reads
  detail: string; // the operation and the application's own text
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: ApiError };

export function failure(operation: string, text: string): ApiError {
  const t = text.trim();
  return { message: plainWords(t), detail: operation + ": " + t };
}

// The application's error text, first letter raised; an empty or
// transport-level failure gets a sentence of its own.
export function plainWords(text: string): string {
  const t = text.trim();
  if (t === "") return "The application did not say what went wrong.";
  if (/^(Failed to fetch|NetworkError|Load failed)/i.test(t)) return "The application did not answer.";
  return t;
}
