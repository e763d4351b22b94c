// The prompt box: Enter sends, Shift+Enter makes a new line; while a run goes
// a prompt is queued for it, and Stop (or Escape) cancels the run.
import { useRef } from "preact/hooks";
import type { AppModel } from "../state/store";
import { cancelRun, focusPrompt, send } from "../state/actions";

export function Prompt({ m, running }: { m: AppModel; running: boolean }) {
  const box = useRef<HTMLTextAreaElement>(null);
  const submit = async () => {
    const el = box.current;
    if (!el) return;
    const text = el.value;
    if (text.trim() === "") return;
    if (await send(text)) {
      el.value = "";
      // A question the run asked meanwhile has the focus already (Enter
      // answers it); the prompt takes it only otherwise.
      if (!document.activeElement?.closest(".question")) focusPrompt();
    } else {
      el.focus();
    }
  };
  return (
    <form
      id="prompt-form"
      aria-label="Prompt"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <textarea
        id="prompt"
        ref={box}
        rows={3}
        placeholder="Ask Vorlan… (Enter sends, Shift+Enter for a new line)"
        aria-label="Prompt"
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void submit();
          }
        }}
      />
      <div class="row">
        <button type="submit" id="send">
          {running ? "Queue" : "Send"}
        </button>
        <button type="button" id="stop" disabled={!running} onClick={cancelRun}>
          Stop
        </button>
        <span id="prompt-error" role="alert">
          {m.promptError?.message ?? ""}
        </span>
      </div>
    </form>
  );
}
