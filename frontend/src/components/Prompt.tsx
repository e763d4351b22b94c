// The prompt box: Enter sends, Shift+Enter makes a new line; while a run goes
// a prompt is queued for it (the queue shows above the box), and Stop (or
// Escape) cancels the run. Messages the run gave back unread return to the
// box, before what is typed there.
import { useEffect, useRef } from "preact/hooks";
import type { AppModel } from "../state/store";
import type { QueuedNudgeView } from "../api/records";
import type { ReturnedPrompt } from "../state/conversation";
import { cancelRun, focusPrompt, send } from "../state/actions";

export function Prompt({ m, running, queued = [], returned }: { m: AppModel; running: boolean; queued?: QueuedNudgeView[]; returned?: ReturnedPrompt }) {
  const box = useRef<HTMLTextAreaElement>(null);
  // Each return is a record of its own (another thread's conversation
  // starts its count again), so the box takes each one once.
  const taken = useRef(returned);
  useEffect(() => {
    const el = box.current;
    if (!el || !returned || returned === taken.current) return;
    taken.current = returned;
    if (returned.text === "") return;
    el.value = el.value.trim() === "" ? returned.text : returned.text + "\n\n" + el.value;
    el.focus();
  }, [returned]);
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
      {queued.length > 0 && (
        <ul id="queued" class="queued" aria-label="Queued messages">
          {queued.map((n) => (
            <li key={n.id}>{n.message}</li>
          ))}
        </ul>
      )}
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
