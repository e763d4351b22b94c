// Voice input for the prompt box: the microphone's sound goes, as 16-bit
// PCM at 24 kHz in base64, to the realtime transcription session the
// application holds (its routes), and the service's transcript comes back
// as "voice:transcription-event" and is written into the box as it grows.
// When the service offers no realtime session, the sound is recorded as one
// clip and sent to the one-shot transcription route when recording stops.
// The pure parts (the transcript's growth, the sound's conversion, the
// messages for a missing microphone) are tested on their own.
import { signal } from "@preact/signals";
import { on, route } from "../api/client";
import { transcribeClip, type TranscriptionEvent } from "../api/pages/voice";

export type VoicePhase = "idle" | "starting" | "recording" | "finishing";

export interface VoiceState {
  phase: VoicePhase;
  message: string; // why voice input stopped or could not start
  heard: number; // parts of sound recorded or sent so far
}

export const voice = signal<VoiceState>({ phase: "idle", message: "", heard: 0 });

function patch(p: Partial<VoiceState>): void {
  voice.value = { ...voice.value, ...p };
}

// ---- the transcript ----

export interface Transcript {
  done: string; // the finished parts
  partial: string; // the part still being heard
}

export function joinText(a: string, b: string): string {
  if (a === "") return b;
  if (b === "") return a;
  return /\s$/.test(a) || /^\s/.test(b) ? a + b : a + " " + b;
}

export function afterTranscriptionEvent(t: Transcript, ev: TranscriptionEvent): Transcript {
  switch (ev.type) {
    case "conversation.item.input_audio_transcription.delta":
      return { ...t, partial: t.partial + (typeof ev.delta === "string" ? ev.delta : "") };
    case "conversation.item.input_audio_transcription.completed": {
      const said = typeof ev.transcript === "string" ? ev.transcript.trim() : t.partial.trim();
      return { done: joinText(t.done, said), partial: "" };
    }
    default:
      return t;
  }
}

export function isFinal(ev: TranscriptionEvent): boolean {
  return ev.type === "conversation.item.input_audio_transcription.completed";
}

// The box's text: what was there when recording began, then what was said.
export function boxText(base: string, t: Transcript): string {
  return joinText(base.replace(/\s+$/, ""), joinText(t.done, t.partial.trim()));
}

// ---- the sound ----

export const sampleRate = 24000;

// Float samples at `from` Hz to 16-bit samples at `to` Hz (each output
// sample the mean of the input samples it covers).
export function toPCM16(input: Float32Array, from: number, to = sampleRate): Int16Array {
  const ratio = from / to;
  const n = Math.floor(input.length / ratio);
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    const start = Math.floor(i * ratio);
    const end = Math.max(start + 1, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let j = start; j < end && j < input.length; j++) sum += input[j]!;
    const v = Math.max(-1, Math.min(1, sum / (end - start)));
    out[i] = v < 0 ? Math.round(v * 0x8000) : Math.round(v * 0x7fff);
  }
  return out;
}

// Little-endian bytes of the samples, in base64.
export function pcmBase64(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  for (let i = 0; i < samples.length; i++) {
    const v = samples[i]!;
    bytes[2 * i] = v & 0xff;
    bytes[2 * i + 1] = (v >> 8) & 0xff;
  }
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// ---- the microphone ----

export function microphoneMessage(err: unknown): string {
  const name = err && typeof err === "object" && "name" in err ? String((err as { name: unknown }).name) : "";
  switch (name) {
    case "NotFoundError":
    case "OverconstrainedError":
    case "DevicesNotFoundError":
      return "No microphone was found. Connect one and try again.";
    case "NotAllowedError":
    case "PermissionDeniedError":
    case "SecurityError":
      return "Vorlan may not use the microphone. Allow it in the system's settings and try again.";
    case "NotReadableError":
    case "TrackStartError":
      return "The microphone is busy or not working.";
    default:
      return "The microphone could not be opened" + (err instanceof Error && err.message ? ": " + err.message : ".");
  }
}

// ---- the session ----

// The box the transcript goes into: its text now, and how to replace it.
export interface VoiceTarget {
  read(): string;
  write(text: string): void;
}

interface Capture {
  stream: MediaStream;
  context: AudioContext;
  node: ScriptProcessorNode;
  source: MediaStreamAudioSourceNode;
}

let capture: Capture | null = null;
let clip: { recorder: MediaRecorder; parts: Blob[]; stream: MediaStream } | null = null;
let target: VoiceTarget | null = null;
let base = "";
let transcript: Transcript = { done: "", partial: "" };
let sending: Promise<unknown> = Promise.resolve();
let finishTimer: ReturnType<typeof setTimeout> | undefined;
let listening = false;
export const finishLimitMs = 20000;

function listen(): void {
  if (listening) return;
  listening = true;
  on("voice:transcription-event", (ev) => {
    if (voice.value.phase === "idle" || !target) return;
    transcript = afterTranscriptionEvent(transcript, ev);
    target.write(boxText(base, transcript));
    if (isFinal(ev) && voice.value.phase === "finishing") void end("");
  });
  on("voice:transcription-error", (e) => {
    if (voice.value.phase === "idle") return;
    void end("Voice input stopped: " + (e.message || "the transcription failed."));
  });
  on("voice:transcription-closed", () => {
    if (voice.value.phase === "recording" || voice.value.phase === "finishing") void end(voice.value.phase === "recording" ? "Voice input stopped: the transcription service closed the session." : "");
  });
}

function stopCapture(): void {
  const c = capture;
  capture = null;
  if (!c) return;
  c.node.onaudioprocess = null;
  c.source.disconnect();
  c.node.disconnect();
  for (const t of c.stream.getTracks()) t.stop();
  void c.context.close();
}

async function end(message: string): Promise<void> {
  clearTimeout(finishTimer);
  stopCapture();
  if (clip) {
    const c = clip;
    clip = null;
    c.recorder.stop();
    for (const t of c.stream.getTracks()) t.stop();
  }
  const was = voice.value.phase;
  voice.value = { phase: "idle", message, heard: 0 };
  if (was !== "idle") await route("StopRealtimeTranscription");
}

export async function startVoice(into: VoiceTarget): Promise<void> {
  if (voice.value.phase !== "idle") return;
  listen();
  patch({ phase: "starting", message: "", heard: 0 });
  const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  if (!media || typeof media.getUserMedia !== "function") {
    voice.value = { phase: "idle", message: "This window cannot use a microphone.", heard: 0 };
    return;
  }
  let stream: MediaStream;
  try {
    stream = await media.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  } catch (e) {
    voice.value = { phase: "idle", message: microphoneMessage(e), heard: 0 };
    return;
  }
  target = into;
  base = into.read();
  transcript = { done: "", partial: "" };
  const started = await route("StartRealtimeTranscription");
  if (!started.ok) {
    if (typeof MediaRecorder === "undefined") {
      for (const t of stream.getTracks()) t.stop();
      voice.value = { phase: "idle", message: "Voice input could not start: " + started.error.message, heard: 0 };
      return;
    }
    const recorder = new MediaRecorder(stream);
    clip = { recorder, parts: [], stream };
    const held = clip;
    recorder.ondataavailable = (e) => {
      if (e.data.size === 0) return;
      held.parts.push(e.data);
      patch({ heard: held.parts.length });
    };
    recorder.start(250);
    patch({ phase: "recording" });
    return;
  }
  sending = Promise.resolve();
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const node = context.createScriptProcessor(4096, 1, 1);
  node.onaudioprocess = (e) => {
    const audio = pcmBase64(toPCM16(e.inputBuffer.getChannelData(0), context.sampleRate));
    // One after another: the service hears the sound in order.
    sending = sending.then(() => route("AppendRealtimeTranscriptionAudio", { audio }));
    patch({ heard: voice.value.heard + 1 });
  };
  source.connect(node);
  node.connect(context.destination);
  capture = { stream, context, node, source };
  patch({ phase: "recording" });
}

// The sound so far is sent and committed; the box gets the final text when
// the service answers (or the session ends).
export async function finishVoice(): Promise<void> {
  if (voice.value.phase !== "recording") return;
  patch({ phase: "finishing" });
  if (clip) return finishClip(clip);
  stopCapture();
  await sending;
  const r = await route("CommitRealtimeTranscription");
  if (!r.ok) return end("Voice input stopped: " + r.error.message);
  finishTimer = setTimeout(() => void end(""), finishLimitMs);
}

// The clip's sound, once the recorder has handed over its last part, goes
// to the one-shot route; its text streams into the box.
async function finishClip(c: NonNullable<typeof clip>): Promise<void> {
  clip = null;
  const stopped = new Promise((ok) => (c.recorder.onstop = ok));
  c.recorder.stop();
  await stopped;
  for (const t of c.stream.getTracks()) t.stop();
  const type = c.recorder.mimeType || "audio/webm";
  const name = "prompt." + (type.includes("ogg") ? "ogg" : type.includes("mp4") ? "m4a" : "webm");
  const r = await transcribeClip(new Blob(c.parts, { type }), name, (text, final) => {
    transcript = final ? { done: joinText(transcript.done, text.trim()), partial: "" } : { ...transcript, partial: transcript.partial + text };
    target?.write(boxText(base, transcript));
  });
  voice.value = { phase: "idle", message: r.ok ? "" : "Voice input failed: " + r.error.message, heard: 0 };
}
