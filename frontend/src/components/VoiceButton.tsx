// The prompt box's microphone button: press to speak, press again to stop;
// the transcript is written into the box as it comes. A missing or blocked
// microphone is said beside the button.
import { useRef } from "preact/hooks";
import { voice, startVoice, finishVoice } from "../state/voice";
import "./misc.css";

// The prompt box is the prompt's own; the transcript is written as typing
// would write it, so the prompt's own state follows.
function boxOf(button: HTMLElement | null): HTMLTextAreaElement | null {
  return button?.closest("form")?.querySelector<HTMLTextAreaElement>("textarea#prompt") ?? null;
}

export function VoiceButton() {
  const button = useRef<HTMLButtonElement>(null);
  const v = voice.value;
  const recording = v.phase === "recording";
  const busy = v.phase === "starting" || v.phase === "finishing";
  const click = () => {
    if (recording) return void finishVoice();
    if (v.phase !== "idle") return;
    void startVoice({
      read: () => boxOf(button.current)?.value ?? "",
      write: (text) => {
        const box = boxOf(button.current);
        if (!box) return;
        box.value = text;
        box.setSelectionRange(text.length, text.length);
        box.dispatchEvent(new Event("input", { bubbles: true }));
      },
    });
  };
  const label = recording ? "Stop and transcribe" : v.phase === "starting" ? "Starting the microphone…" : v.phase === "finishing" ? "Transcribing…" : "Speak";
  return (
    <>
      <button
        type="button"
        id="voice"
        ref={button}
        class={"voice" + (recording ? " recording" : "")}
        data-phase={v.phase}
        data-heard={v.heard}
        aria-pressed={recording}
        // Not disabled while busy, so the focus stays on it.
        aria-disabled={busy}
        title={recording ? "Stop recording and put the words in the box" : "Speak your prompt"}
        onClick={click}
      >
        <span class="mic" aria-hidden="true" />
        {label}
      </button>
      {v.message && (
        <span id="voice-message" class="error voice-message" role="alert">
          {v.message}
        </span>
      )}
    </>
  );
}
