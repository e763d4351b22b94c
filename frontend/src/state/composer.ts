// What the prompt box holds besides its text: the attachments for the next
// send, the file-mention popup, the ghost-text suggestion and the run
// switches that travel with the next prompt. Pure: the actions of
// composerActions.ts call the application and put the answers here.

// An image is sent as a data URL (its thumbnail too); any other file as a
// path the application attaches by name.
export interface Attachment {
  id: string;
  kind: "image" | "file";
  name: string;
  path: string; // empty for a pasted image
  dataURL: string; // images only, once read
  state: "loading" | "ready" | "failed";
  error: string;
}

// The mention being typed: "@" and the query before the caret, at start.
export interface MentionState {
  start: number; // index of the "@"
  query: string;
  results: string[];
  active: number; // the highlighted result
  state: "searching" | "ready" | "failed";
  message: string; // why there is no list
}

// One suggestion, for the text it was asked for.
export interface Prediction {
  base: string;
  token: string;
  suggestion: string;
}

export interface Composer {
  attachments: Attachment[];
  mention: MentionState | null;
  mentioned: string[]; // files chosen from the popup, drawn as chips in the text
  prediction: Prediction | null;
  multiPlan: boolean;
  autoAcceptPlans: boolean;
  // The text the box takes once (another thread's draft coming back); a
  // new record each time (seq counts them).
  restored: { seq: number; text: string };
}

export function emptyComposer(): Composer {
  return { attachments: [], mention: null, mentioned: [], prediction: null, multiPlan: false, autoAcceptPlans: false, restored: { seq: 0, text: "" } };
}

// What a thread keeps of its prompt box while another thread is shown.
export interface Draft {
  text: string;
  attachments: Attachment[];
  mentioned: string[];
}

// The drafts after the box moves from one thread to another: the one left
// keeps what the box held (nothing is kept of an empty box), the one shown
// takes its own out. carried: the box's draft goes on as the shown
// thread's (a first prompt made that thread).
export function moveDraft(
  drafts: ReadonlyMap<string, Draft>,
  from: string,
  to: string,
  box: Draft,
  carried: boolean,
): { drafts: Map<string, Draft>; shown: Draft | null } {
  const next = new Map(drafts);
  if (carried) {
    next.delete(to);
    return { drafts: next, shown: null };
  }
  if (box.text.trim() === "" && box.attachments.length === 0) next.delete(from);
  else next.set(from, box);
  const shown = next.get(to) ?? { text: "", attachments: [], mentioned: [] };
  next.delete(to);
  return { drafts: next, shown };
}

// The application refuses to read back an image larger than this; the page
// refuses a pasted one of that size before reading it.
export const imageSizeLimit = 20 * 1024 * 1024;

const imageExt = /\.(png|jpe?g|gif|webp|svg|bmp|tiff?|ico)$/i;

export function isImagePath(path: string): boolean {
  return imageExt.test(path);
}

export function baseName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

// The mention under the caret: an "@" at the start or after white space,
// then no white space up to the caret.
export function mentionAt(text: string, caret: number): { start: number; query: string } | null {
  const before = text.slice(0, caret);
  const m = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!m) return null;
  return { start: before.length - m[2]!.length - 1, query: m[2]! };
}

// The text with the mention at start (its "@query") replaced by the chosen
// file, and where the caret goes.
export function chooseMention(text: string, start: number, caret: number, file: string): { text: string; caret: number } {
  const inserted = "@" + file + " ";
  const rest = text.slice(caret).replace(/^ /, "");
  return { text: text.slice(0, start) + inserted + rest, caret: start + inserted.length };
}

export interface Segment {
  kind: "text" | "mention";
  text: string;
}

// The text cut into plain runs and the chosen mentions, for the layer
// drawn under the box (the mentions as chips). A mention counts only where
// "@file" stands alone: at the start or after white space, and followed by
// white space or the end.
export function segments(text: string, mentioned: string[]): Segment[] {
  const out: Segment[] = [];
  const files = [...new Set(mentioned)].filter((f) => f !== "").sort((a, b) => b.length - a.length);
  let plain = "";
  let i = 0;
  while (i < text.length) {
    if (text[i] === "@" && (i === 0 || /\s/.test(text[i - 1]!))) {
      const hit = files.find((f) => text.startsWith(f, i + 1) && (i + 1 + f.length === text.length || /\s/.test(text[i + 1 + f.length]!)));
      if (hit) {
        if (plain) out.push({ kind: "text", text: plain });
        plain = "";
        out.push({ kind: "mention", text: "@" + hit });
        i += hit.length + 1;
        continue;
      }
    }
    plain += text[i];
    i++;
  }
  if (plain) out.push({ kind: "text", text: plain });
  return out;
}

// Whether a draft is worth a prediction request; the application asks the
// model only for the same drafts.
export function wantsPrediction(text: string): boolean {
  const t = text.trim();
  return t.length > 7 && !t.startsWith("/");
}

// The suggestion to show after the box's text: only while the text is the
// one it was asked for (typing on dismisses it).
export function shownSuggestion(current: string, p: Prediction | null): string {
  return p && p.suggestion !== "" && current === p.base ? p.suggestion : "";
}

// What SendPrompt takes from the attachments: the images' data URLs and
// the other files' paths, in the order they were added. Attachments not
// ready (still loading or failed) are not sent.
export function sendable(list: Attachment[]): { images: string[]; filePaths: string[] } {
  const images: string[] = [];
  const filePaths: string[] = [];
  for (const a of list) {
    if (a.state !== "ready") continue;
    if (a.kind === "image" && a.dataURL) images.push(a.dataURL);
    else if (a.kind === "file" && a.path) filePaths.push(a.path);
  }
  return { images, filePaths };
}
