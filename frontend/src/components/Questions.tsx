// The questions the runs wait for, one card each. The newest card takes the
// focus and is scrolled to, with the call it asks about; Enter approves and
// Escape denies while it has the focus. A card of a thread that is not open
// says which thread asks; every answer goes to its own thread.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Question } from "../state/questions";
import type { Conversation } from "../state/conversation";
import { threadFolder, type AppModel } from "../state/store";
import { answer, focusPrompt, openThread } from "../state/actions";
import { answersFor } from "../state/answerRoutes";
import { confirmationView, type ConfirmView } from "../tools/confirmation";
import { toolTitle } from "../tools/family";
import { DiffList } from "./DiffView";
import { Markdown } from "./Markdown";
import { threadTitle } from "./Sidebar";
import { begin, end } from "../state/pending";

function argsSummary(args: Record<string, unknown> | undefined): string {
  if (!args) return "";
  for (const k of ["filePath", "file_path", "path", "from_path", "query", "command", "url"]) {
    const v = args[k];
    if (typeof v === "string" && v) return v.split("\n")[0]!;
  }
  return "";
}

// The call a question is about, as the open thread's transcript holds it:
// its tool and what it was asked to do.
export function callSummary(c: Conversation, id: string): string {
  if (!id) return "";
  const at = c.toolAt[id];
  const item = at === undefined ? undefined : c.items[at];
  if (!item || item.kind !== "tools") return "";
  const call = item.calls.find((x) => x.id === id || x.callID === id);
  if (!call) return "";
  const what = argsSummary(call.args ?? undefined);
  return toolTitle(call.name).toLowerCase() + (what ? " " + what : "");
}

function Card(props: {
  q: Question;
  m: AppModel;
  title: string;
  children?: ComponentChildren;
  actions: ComponentChildren;
  onEnter: () => void;
  onEscape: () => void;
  focus?: string;
}) {
  const node = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const n = node.current;
    if (!n) return;
    // The first thing to answer: a form's first field, else Approve.
    const first =
      (props.focus && n.querySelector<HTMLElement>(props.focus)) ||
      n.querySelector<HTMLElement>("fieldset input, .q-secrets input, .approve") ||
      n.querySelector<HTMLElement>("button, input, textarea, select");
    (first ?? n).focus({ preventScroll: true });
    // The call it asks about comes into view in the transcript, the card in
    // its list.
    const id = props.q.event.tool_call_id;
    if (id && props.q.thread === props.m.activeThread) {
      document.querySelector(`#run [data-tool-call="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "nearest" });
    }
    n.scrollIntoView({ block: "nearest" });
    // A card that goes while it has the focus hands it to the prompt.
    return () => {
      if (!n.contains(document.activeElement)) return;
      begin("focus");
      setTimeout(() => {
        const a = document.activeElement;
        if (!a || a === document.body || !a.isConnected) focusPrompt();
        end("focus");
      }, 0);
    };
  }, [props.q.key]);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onEscape();
    } else if (e.key === "Enter" && !e.shiftKey) {
      const t = e.target;
      if (t instanceof HTMLButtonElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement) {
        e.stopPropagation();
        return; // the focused control acts for itself
      }
      e.preventDefault();
      e.stopPropagation();
      props.onEnter();
    }
  };
  const other = props.q.thread !== "" && props.q.thread !== props.m.activeThread;
  const asking = other ? props.m.threads.find((t) => t.session_id === props.q.thread) : undefined;
  return (
    <div
      class={"question" + (other ? " other-thread" : "")}
      tabIndex={-1}
      role="group"
      aria-label={props.title}
      data-question={props.q.key}
      data-thread={props.q.thread}
      ref={node}
      onKeyDown={onKey}
    >
      {other && (
        <div class="q-thread">
          {"Asked by " + (asking ? threadTitle(asking) : "another thread") + " "}
          <button type="button" class="link q-open" onClick={() => void openThread(props.q.thread)}>
            Open it
          </button>
        </div>
      )}
      <div class="q-title">{props.title}</div>
      {props.children}
      <div class="actions">{props.actions}</div>
    </div>
  );
}

function Approve({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" class="approve" onClick={onClick}>
      {label}
    </button>
  );
}

function Deny({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" class="deny" onClick={onClick}>
      {label}
    </button>
  );
}

function ConfirmBody({ view }: { view: ConfirmView }) {
  switch (view.kind) {
    case "shell":
      return (
        <div class="q-shell">
          <pre class="q-command">{"$ " + view.command}</pre>
          {view.folder && <div class="q-folder">{"in " + view.folder}</div>}
        </div>
      );
    case "diff":
      return (
        <div class="q-diff">
          <DiffList files={view.files} />
        </div>
      );
    case "move":
      return (
        <div class="q-move" role="group" aria-label={"Moves " + view.from + " to " + view.to}>
          <span class="from">{view.from}</span>
          <span aria-hidden="true">{" → "}</span>
          <span class="to">{view.to}</span>
        </div>
      );
    case "delete":
      return <div class="q-delete">{"Deletes " + view.path}</div>;
    case "args":
      return (
        <dl class="q-args">
          {view.fields.map((f) => (
            <div key={f.key} class="q-arg">
              <dt>{f.key}</dt>
              <dd>{f.block ? <pre>{f.value}</pre> : f.value}</dd>
            </div>
          ))}
        </dl>
      );
  }
}

function ToolQuestion({ q, m }: { q: Question; m: AppModel }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const send = (yes: boolean) => () => answer(q.key, () => answersFor(q.thread).tool(id, yes));
  const view = confirmationView(ev.tool_name || "", ev.tool_args, threadFolder(m, q.thread));
  return (
    <Card
      q={q}
      m={m}
      title="Allow this tool call?"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <Approve label="Approve" onClick={send(true)} />
          <Deny label="Deny" onClick={send(false)} />
          <span class="muted keys">Enter approves · Esc denies</span>
        </>
      }
    >
      {/* What the call does is the body's to show, once. */}
      <div class="q-tool">
        <b>{toolTitle(ev.tool_name || "")}</b>
      </div>
      <ConfirmBody view={view} />
    </Card>
  );
}

// Answered as a tool confirmation naming the question's id. Enter, like
// Escape, denies: running the repository's code takes a click.
function WorkspaceServerQuestion({ q, m }: { q: Question; m: AppModel }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const args = ev.tool_args ?? {};
  const send = (yes: boolean) => () => answer(q.key, () => answersFor(q.thread).tool(id, yes));
  return (
    <Card
      q={q}
      m={m}
      title="Run the workspace's own language server?"
      onEnter={send(false)}
      onEscape={send(false)}
      focus=".deny"
      actions={
        <>
          <Approve label="Allow for this workspace" onClick={send(true)} />
          <Deny label="Deny" onClick={send(false)} />
        </>
      }
    >
      <div>{"The workspace provides its own " + String(ev.tool_name || "language server") + ". Starting it runs the repository's code:"}</div>
      <div class="q-tool">{String(args["command"] ?? "")}</div>
      <div class="q-workspace">{"Workspace: " + String(args["workspace"] ?? "")}</div>
    </Card>
  );
}

// The reason is the call that needs the paths: the tool and what it was
// asked to do, from the call as the transcript holds it.
function AccessQuestion({ q, m, reason }: { q: Question; m: AppModel; reason: string }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const raw = ev.tool_args?.["external_paths"];
  const paths = Array.isArray(raw) ? raw.map(String) : [];
  const session = useRef<HTMLInputElement>(null);
  const send = (yes: boolean) => () =>
    answer(q.key, () => answersFor(q.thread).access(id, yes, yes && !!session.current?.checked, paths));
  return (
    <Card
      q={q}
      m={m}
      title="Allow access outside the project?"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <Approve label="Allow" onClick={send(true)} />
          <Deny label="Deny" onClick={send(false)} />
        </>
      }
    >
      <div>{toolTitle(ev.tool_name || "") + " needs paths outside the project:"}</div>
      <ul class="q-paths">
        {paths.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <div class="q-reason">{"Why: " + (reason || toolTitle(ev.tool_name || "").toLowerCase() + " needs these paths for its call.")}</div>
      <label>
        <input type="checkbox" class="q-session" ref={session} /> Allow for this session
      </label>
    </Card>
  );
}

function PlanEnterQuestion({ q, m }: { q: Question; m: AppModel }) {
  const send = (yes: boolean) => () => answer(q.key, () => answersFor(q.thread).planEnter(yes));
  return (
    <Card
      q={q}
      m={m}
      title="The agent wants to plan first."
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <Approve label="Enter plan mode" onClick={send(true)} />
          <Deny label="Stay" onClick={send(false)} />
        </>
      }
    >
      <div class="muted">In plan mode the agent reads and plans; it changes nothing until you accept its plan.</div>
    </Card>
  );
}

function PlanAcceptQuestion({ q, m }: { q: Question; m: AppModel }) {
  const feedback = useRef<HTMLTextAreaElement>(null);
  const clearWin = useRef<HTMLInputElement>(null);
  const send = (yes: boolean) => () =>
    answer(q.key, () => answersFor(q.thread).planAccept(yes, feedback.current?.value ?? "", yes && !!clearWin.current?.checked));
  return (
    <Card
      q={q}
      m={m}
      title="Accept the plan?"
      focus=".approve"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <Approve label="Accept plan" onClick={send(true)} />
          <Deny label="Revise" onClick={send(false)} />
        </>
      }
    >
      {q.event.plan_file && <div class="q-plan-file muted">{q.event.plan_file}</div>}
      <div class="q-plan md">
        <Markdown text={q.event.plan_content || ""} />
      </div>
      <textarea rows={2} class="q-feedback" placeholder="Feedback (optional)" aria-label="Feedback" ref={feedback} />
      <label>
        <input type="checkbox" class="q-clear" ref={clearWin} /> Start the work with a clear window
      </label>
    </Card>
  );
}

function QuestionnaireQuestion({ q, m }: { q: Question; m: AppModel }) {
  const qs = q.event.questionnaire_questions ?? [];
  const [name] = useState(() => "q-" + Math.random().toString(36).slice(2));
  const form = useRef<HTMLDivElement>(null);
  const results = () =>
    qs.map((item, i) => {
      const fs = form.current?.querySelector(`[data-index="${i}"]`);
      const chosen = fs ? [...fs.querySelectorAll<HTMLInputElement>("input.opt:checked")].map((x) => x.value) : [];
      const custom = fs?.querySelector<HTMLInputElement>("input.custom")?.value ?? "";
      return { question_text: item.text || "", selected_option: chosen.join(", "), custom_input: custom };
    });
  const submit = () => answer(q.key, () => answersFor(q.thread).questionnaire(results()));
  const skip = () => answer(q.key, () => answersFor(q.thread).questionnaire([]));
  return (
    <Card
      q={q}
      m={m}
      title="The agent has questions"
      onEnter={submit}
      onEscape={skip}
      actions={
        <>
          <Approve label="Answer" onClick={submit} />
          <Deny label="Skip" onClick={skip} />
        </>
      }
    >
      <div ref={form}>
        {qs.map((item, i) => {
          const options = item.options ?? [];
          return (
            <fieldset data-index={i} key={i}>
              <legend>{(item.header ? item.header + ": " : "") + (item.text || "")}</legend>
              {item.multi_select && options.length > 0 && <div class="muted">Choose any number.</div>}
              {options.map((o) => (
                <label key={o.label}>
                  <input type={item.multi_select ? "checkbox" : "radio"} class="opt" name={name + i} value={String(o.label || "")} />{" "}
                  {String(o.label || "")}
                  {o.description ? <span class="line">{" — " + o.description}</span> : null}
                </label>
              ))}
              <input
                type="text"
                class="custom"
                placeholder={options.length ? "Other answer" : "Your answer"}
                aria-label={options.length ? "Other answer" : "Your answer"}
              />
            </fieldset>
          );
        })}
      </div>
    </Card>
  );
}

// One password field per asked secret. The values are read from the fields
// once, when sent, and the fields are emptied then; nothing of them is kept
// in the page's state, logged or shown.
function SecretQuestion({ q, m }: { q: Question; m: AppModel }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const fields = ev.secret_fields ?? [];
  const form = useRef<HTMLFormElement>(null);
  const inputs = () => [...(form.current?.querySelectorAll<HTMLInputElement>("input.secret") ?? [])];
  const submit = () => {
    const values: Record<string, string> = {};
    for (const input of inputs()) {
      const key = input.dataset["secret"] ?? "";
      if (key) values[key] = input.value;
      input.value = "";
    }
    answer(q.key, () => answersFor(q.thread).secrets(id, values, false));
  };
  const decline = () => {
    for (const input of inputs()) input.value = "";
    answer(q.key, () => answersFor(q.thread).secrets(id, null, true));
  };
  return (
    <Card
      q={q}
      m={m}
      title="The agent asks for secrets"
      onEnter={submit}
      onEscape={decline}
      actions={
        <>
          <Approve label="Send" onClick={submit} />
          <Deny label="Decline" onClick={decline} />
        </>
      }
    >
      {ev.secret_message && <div class="q-secret-message">{ev.secret_message}</div>}
      <form
        class="q-secrets"
        ref={form}
        autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {fields.map((f) => (
          <label key={f.name} class="q-secret">
            <span class="q-secret-name">{f.name}</span>
            {f.description && <span class="muted">{" — " + f.description}</span>}
            {f.env_file && <span class="muted">{" (also in " + f.env_file + ")"}</span>}
            <input
              type="password"
              class="secret"
              data-secret={f.name}
              autocomplete="off"
              spellcheck={false}
              aria-label={f.name}
            />
          </label>
        ))}
      </form>
      <div class="muted">The values go to the agent's tool only; they are not shown, saved or logged.</div>
    </Card>
  );
}

export function Questions({ list, m, reasonOf }: { list: Question[]; m: AppModel; reasonOf: (q: Question) => string }) {
  return (
    <div id="questions" aria-label="Questions" role="region">
      {list.map((q) => {
        switch (q.kind) {
          case "tool":
            return <ToolQuestion q={q} m={m} key={q.key} />;
          case "access":
            return <AccessQuestion q={q} m={m} reason={reasonOf(q)} key={q.key} />;
          case "workspaceServer":
            return <WorkspaceServerQuestion q={q} m={m} key={q.key} />;
          case "planEnter":
            return <PlanEnterQuestion q={q} m={m} key={q.key} />;
          case "planAccept":
            return <PlanAcceptQuestion q={q} m={m} key={q.key} />;
          case "questionnaire":
            return <QuestionnaireQuestion q={q} m={m} key={q.key} />;
          case "secret":
            return <SecretQuestion q={q} m={m} key={q.key} />;
        }
      })}
    </div>
  );
}
