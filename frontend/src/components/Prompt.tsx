// The prompt box: Enter sends, Shift+Enter makes a new line; "@" searches
// the project's files (arrows choose, Enter or Tab takes one, shown as a
// chip in the text); a suggestion of how the text goes on shows greyed after
// it (Tab takes it, typing on dismisses it); attachments come from the
// picker, a drop on the box or a pasted image. While a run goes a prompt is
// queued for it (the queue shows above the box, each message editable), and
// Stop (or Escape) cancels the run. Messages the run gave back unread return
// to the box, before what is typed there.
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppModel } from "../state/store";
import type { QueuedNudgeView } from "../api/records";
import type { ReturnedPrompt } from "../state/conversation";
import { cancelRun, focusPrompt, send } from "../state/actions";
import { segments, sendable, shownSuggestion, type Attachment, type Composer } from "../state/composer";
import {
  acceptPrediction,
  attachPastedImage,
  boxShowing,
  draftSent,
  closeMention,
  dismissPrediction,
  editQueued,
  followMention,
  loadPlanSwitches,
  moveMention,
  pickAttachments,
  pickMention,
  removeAttachment,
  removeQueued,
  setBoxReader,
  textChanged,
} from "../state/composerActions";
import { RunSettings } from "./RunSettings";
import { VoiceButton } from "./VoiceButton";
import "./prompt.css";

function QueuedChip({ n }: { n: QueuedNudgeView }) {
  const [editing, setEditing] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  const save = async () => {
    const text = input.current?.value ?? n.message;
    if (await editQueued(n.id, text)) setEditing(false);
  };
  if (editing) {
    return (
      <li class="chip queued-chip editing" data-nudge={n.id}>
        <textarea
          class="queued-edit"
          rows={2}
          aria-label="Queued message"
          defaultValue={n.message}
          ref={input}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void save();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setEditing(false);
              focusPrompt();
            }
          }}
        />
        <button type="button" class="queued-save" aria-label="Save the queued message" title="Save (Enter)" onClick={() => void save()} />
      </li>
    );
  }
  return (
    <li class="chip queued-chip" data-nudge={n.id}>
      {n.message}
      <button type="button" class="queued-edit-button" aria-label="Edit the queued message" title="Edit" onClick={() => setEditing(true)} />
      <button type="button" class="queued-remove" aria-label="Remove the queued message" title="Remove" onClick={() => void removeQueued(n.id)} />
    </li>
  );
}

function AttachmentChip({ a }: { a: Attachment }) {
  return (
    <li class={"chip attachment " + a.state} data-attachment={a.name} title={a.path || a.name}>
      {a.kind === "image" && a.dataURL && <img class="thumb" src={a.dataURL} alt="" />}
      <span class="att-name">{a.name}</span>
      {a.state === "loading" && <span class="muted"> reading…</span>}
      {a.state === "failed" && <span class="att-error">{" " + a.error}</span>}
      <button type="button" class="att-remove" aria-label={"Remove " + a.name} title="Remove" onClick={() => removeAttachment(a.id)} />
    </li>
  );
}

function MentionPopup({ c, onPick }: { c: Composer; onPick: (file: string) => void }) {
  const m = c.mention;
  if (!m) return null;
  return (
    <div id="mentions" class="mentions" role="listbox" aria-label="Files">
      {m.state === "searching" && m.results.length === 0 && <div class="muted mention-state">Searching…</div>}
      {m.results.length === 0 && m.message && <div class={"mention-state " + (m.state === "failed" ? "failed" : "muted")}>{m.message}</div>}
      {m.results.map((f, i) => (
        <div
          key={f}
          id={"mention-" + i}
          role="option"
          class={"mention" + (i === m.active ? " active" : "")}
          aria-selected={i === m.active}
          onMouseDown={(e) => {
            e.preventDefault(); // the box keeps the focus
            onPick(f);
          }}
        >
          {f}
        </div>
      ))}
    </div>
  );
}

export function Prompt({
  m,
  c,
  running,
  queued = [],
  returned,
}: {
  m: AppModel;
  c: Composer;
  running: boolean;
  queued?: QueuedNudgeView[];
  returned?: ReturnedPrompt;
}) {
  const box = useRef<HTMLTextAreaElement>(null);
  const mirror = useRef<HTMLDivElement>(null);
  const [text, setText] = useState("");
  useEffect(() => setBoxReader(() => box.current?.value ?? ""), []);
  const setBox = (value: string, caret = value.length) => {
    const el = box.current;
    if (!el) return;
    el.value = value;
    el.setSelectionRange(caret, caret);
    setText(value);
  };
  // Each return is a record of its own (another thread's conversation
  // starts its count again), so the box takes each one once.
  const taken = useRef(returned);
  useEffect(() => {
    const el = box.current;
    if (!el || !returned || returned === taken.current) return;
    taken.current = returned;
    if (returned.text === "") return;
    setBox(el.value.trim() === "" ? returned.text : returned.text + "\n\n" + el.value);
    el.focus();
  }, [returned]);
  // Another thread's draft: the box takes it once.
  const restored = useRef(c.restored);
  useEffect(() => {
    if (c.restored === restored.current) return;
    restored.current = c.restored;
    setBox(c.restored.text);
  }, [c.restored]);
  const changed = () => {
    const el = box.current;
    if (!el) return;
    setText(el.value);
    followMention(el.value, el.selectionStart ?? el.value.length);
    textChanged(el.value, el.selectionEnd === el.value.length);
  };
  const caretMoved = () => {
    const el = box.current;
    if (el) followMention(el.value, el.selectionStart ?? el.value.length);
  };
  useEffect(() => void loadPlanSwitches(), [m.activeThread]);
  const loading = c.attachments.some((a) => a.state === "loading");
  const submit = async () => {
    const el = box.current;
    if (!el || loading) return;
    const value = el.value;
    const attached = sendable(c.attachments);
    if (value.trim() === "" && attached.images.length === 0) return;
    dismissPrediction("sent");
    closeMention();
    const from = m.activeThread;
    const showing = boxShowing();
    if (await send(value, attached)) {
      if (draftSent(from, showing, value)) setBox("");
      // A question the run asked meanwhile has the focus already (Enter
      // answers it); the prompt takes it only otherwise.
      if (!document.activeElement?.closest(".question")) focusPrompt();
    } else {
      el.focus();
    }
  };
  const take = (file: string) => {
    const el = box.current;
    if (!el) return;
    const next = pickMention(el.value, el.selectionStart ?? el.value.length, file);
    if (next) setBox(next.text, next.caret);
    el.focus();
  };
  const ghost = shownSuggestion(text, c.prediction);
  const mention = c.mention;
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
        <ul id="queued" class="queued chips" aria-label="Queued messages">
          {queued.map((n) => (
            <QueuedChip n={n} key={n.id} />
          ))}
        </ul>
      )}
      {c.attachments.length > 0 && (
        <ul id="attachments" class="chips" aria-label="Attachments">
          {c.attachments.map((a) => (
            <AttachmentChip a={a} key={a.id} />
          ))}
        </ul>
      )}
      <div class="box" data-drop="prompt">
        <div class="box-mirror" ref={mirror} aria-hidden="true" data-drop="prompt">
          {segments(text, c.mentioned).map((s, i) => (s.kind === "mention" ? <span class="mention-chip" key={i}>{s.text}</span> : s.text))}
          {ghost && <span class="ghost">{ghost}</span>}
          {"\u200b"}
        </div>
        <textarea
          id="prompt"
          ref={box}
          rows={3}
          data-drop="prompt"
          placeholder="Ask Vorlan… (Enter sends, Shift+Enter for a new line, @ mentions a file)"
          aria-label="Prompt"
          aria-autocomplete="list"
          aria-controls={mention ? "mentions" : undefined}
          aria-activedescendant={mention && mention.results.length ? "mention-" + mention.active : undefined}
          onInput={changed}
          onClick={caretMoved}
          onScroll={(e) => {
            if (mirror.current) mirror.current.scrollTop = e.currentTarget.scrollTop;
          }}
          onKeyUp={(e) => {
            if (e.key === "ArrowLeft" || e.key === "ArrowRight" || e.key === "Home" || e.key === "End") caretMoved();
          }}
          onBlur={() => closeMention()}
          onPaste={(e) => {
            const files = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith("image/"));
            if (files.length === 0) return;
            e.preventDefault();
            for (const f of files) void attachPastedImage(f);
          }}
          onKeyDown={(e) => {
            if (e.isComposing) return;
            if (mention && mention.results.length > 0) {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                moveMention(e.key === "ArrowDown" ? 1 : -1);
                return;
              }
              if ((e.key === "Enter" && !e.shiftKey) || e.key === "Tab") {
                e.preventDefault();
                take(mention.results[mention.active]!);
                return;
              }
            }
            if (mention && e.key === "Escape") {
              e.preventDefault();
              closeMention();
              return;
            }
            if (ghost && e.key === "Tab" && !e.shiftKey) {
              e.preventDefault();
              const next = acceptPrediction();
              if (next !== null) {
                setBox(next);
                textChanged(next, true);
              }
              return;
            }
            if (ghost && e.key === "Escape") {
              e.preventDefault();
              dismissPrediction("escape");
              return;
            }
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <MentionPopup c={c} onPick={take} />
      </div>
      <div class="row">
        <button type="button" id="attach" title="Attach files" onClick={() => void pickAttachments()}>
          Attach…
        </button>
        <VoiceButton />
        <button type="submit" id="send" disabled={loading}>
          {running ? "Queue" : "Send"}
        </button>
        <button type="button" id="stop" class="stop" disabled={!running} onClick={cancelRun}>
          Stop
        </button>
        <span id="prompt-error" role="alert">
          {m.promptError?.message ?? ""}
        </span>
      </div>
      <RunSettings m={m} c={c} />
    </form>
  );
}
