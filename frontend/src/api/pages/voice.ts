// The voice part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
import { failure, type Result } from "../result";

export interface VoiceRoutes {
  StartRealtimeTranscription: { body: Record<string, never>; reply: { ok: true } };
  AppendRealtimeTranscriptionAudio: { body: { audio: string }; reply: { ok: true } };
  CommitRealtimeTranscription: { body: Record<string, never>; reply: { ok: true } };
  StopRealtimeTranscription: { body: Record<string, never>; reply: { ok: true } };
}

export interface VoiceBoundOperations {}

// A message of the transcription service, as it sent it.
export interface TranscriptionEvent {
  type?: string;
  delta?: string;
  transcript?: string;
  item_id?: string;
  [key: string]: unknown;
}

export interface VoiceEvents {
  "voice:transcription-ready": Record<string, never>;
  "voice:transcription-event": TranscriptionEvent;
  "voice:transcription-error": { message: string };
  "voice:transcription-closed": Record<string, never>;
}

// Posts one recorded clip to the one-shot transcription route and hands on
// the text as the service streams it (server-sent events of text deltas,
// or a plain text answer).
export async function transcribeClip(clip: Blob, fileName: string, onText: (text: string, final: boolean) => void): Promise<Result<void>> {
  const form = new FormData();
  form.append("file", clip, fileName);
  let resp: Response;
  try {
    resp = await fetch("/api/TranscribePromptAudio", { method: "POST", body: form });
  } catch (e) {
    return { ok: false, error: failure("TranscribePromptAudio", e instanceof Error ? e.message : String(e)) };
  }
  if (!resp.ok) {
    const text = await resp.text();
    let message = text;
    try {
      const j = JSON.parse(text) as { error?: unknown };
      if (typeof j.error === "string") message = j.error;
    } catch {
      // the text as it came
    }
    return { ok: false, error: failure("TranscribePromptAudio", message || "status " + resp.status) };
  }
  const sse = (resp.headers.get("Content-Type") || "").includes("text/event-stream");
  const reader = resp.body?.getReader();
  if (!reader) return { ok: true, value: undefined };
  const decoder = new TextDecoder();
  let pending = "";
  let plain = "";
  for (;;) {
    const { value, done } = await reader.read();
    pending += decoder.decode(value ?? new Uint8Array(), { stream: !done });
    if (sse) {
      let cut: number;
      while ((cut = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, cut).replace(/\r$/, "");
        pending = pending.slice(cut + 1);
        const got = sseText(line);
        if (got) onText(got.text, got.final);
      }
    } else {
      plain += pending;
      pending = "";
    }
    if (done) break;
  }
  if (!sse && plain.trim() !== "") onText(plain.trim(), true);
  return { ok: true, value: undefined };
}

// The text of one event-stream line of the transcription service.
export function sseText(line: string): { text: string; final: boolean } | null {
  if (!line.startsWith("data:")) return null;
  const data = line.slice(5).trim();
  if (data === "" || data === "[DONE]") return null;
  try {
    const ev = JSON.parse(data) as { type?: string; delta?: unknown; text?: unknown };
    if (ev.type === "transcript.text.delta" && typeof ev.delta === "string") return { text: ev.delta, final: false };
    if (ev.type === "transcript.text.done" && typeof ev.text === "string") return { text: ev.text, final: true };
    return null;
  } catch {
    return { text: data, final: false };
  }
}
