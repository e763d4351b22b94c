// The terminal part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
import type { TerminalSnapshot } from "../records";

/** wire: CompactionResult */
export interface CompactionResult {
  before_messages: number;
  after_messages: number;
  before_tokens: number;
  after_tokens: number;
}

// The answer of a bound operation that reports through the window too.
export interface CallResult {
  call_id: string;
  result: unknown;
  error?: string;
}

export interface TerminalRoutes {
  ReadFromTerminal: { body: { streamID: string }; reply: TerminalSnapshot };
  // data is the key strokes as xterm encodes them, byte for byte.
  WriteToTerminal: { body: { streamID: string; data: string }; reply: { ok: boolean } };
  ResizeTerminal: { body: { streamID: string; cols: number; rows: number }; reply: { ok: boolean } };
  ForceCompaction: { body: Record<string, never>; reply: CompactionResult };
}

export interface TerminalBoundOperations {}

export interface TerminalEvents {
  "shell:call-result": CallResult;
}
