// The voice part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.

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
