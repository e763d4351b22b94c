// The questions the run waits for, one card each. The card takes the focus;
// Enter approves and Escape denies while it has it.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Question } from "../state/questions";
import { answer, answers, focusPrompt } from "../state/actions";

function argsSummary(args: Record<string, unknown> | undefined): string {
  if (!args) return "";
  for (const k of ["filePath", "file_path", "path", "query", "command", "url"]) {
    const v = args[k];
    if (typeof v === "string" && v) return v;
  }
  return "";
}

function Card(props: {
  q: Question;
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
    const first = (props.focus && n.querySelector<HTMLElement>(props.focus)) || n.querySelector<HTMLElement>("button, input, textarea, select");
    (first ?? n).focus();
    // A card that goes while it has the focus hands it to the prompt.
    return () => {
      if (!n.contains(document.activeElement)) return;
      setTimeout(() => {
        const a = document.activeElement;
        if (!a || a === document.body || !a.isConnected) focusPrompt();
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
  return (
    <div class="question" tabIndex={-1} role="group" aria-label={props.title} data-question={props.q.key} ref={node} onKeyDown={onKey}>
      <div class="q-title">{props.title}</div>
      {props.children}
      <div class="actions">{props.actions}</div>
    </div>
  );
}

function ToolQuestion({ q }: { q: Question }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const send = (yes: boolean) => () => answer(q.key, () => answers.tool(id, yes));
  const summary = argsSummary(ev.tool_args);
  return (
    <Card
      q={q}
      title="Allow this tool call?"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <button type="button" class="approve" onClick={send(true)}>Approve</button>
          <button type="button" class="deny" onClick={send(false)}>Deny</button>
        </>
      }
    >
      <div class="q-tool">
        <b>{ev.tool_name || "tool"}</b>
        {summary ? " " + summary : ""}
      </div>
      <pre class="q-args">{ev.tool_args ? JSON.stringify(ev.tool_args, null, 2) : ""}</pre>
    </Card>
  );
}

// Answered as a tool confirmation naming the question's id. Enter, like
// Escape, denies: running the repository's code takes a click.
function WorkspaceServerQuestion({ q }: { q: Question }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const args = ev.tool_args ?? {};
  const send = (yes: boolean) => () => answer(q.key, () => answers.tool(id, yes));
  return (
    <Card
      q={q}
      title="Run the workspace's own language server?"
      onEnter={send(false)}
      onEscape={send(false)}
      focus=".deny"
      actions={
        <>
          <button type="button" class="approve" onClick={send(true)}>Allow for this workspace</button>
          <button type="button" class="deny" onClick={send(false)}>Deny</button>
        </>
      }
    >
      <div>{"The workspace provides its own " + String(ev.tool_name || "language server") + ". Starting it runs the repository's code:"}</div>
      <div class="q-tool">{String(args["command"] ?? "")}</div>
      <div class="q-workspace">{"Workspace: " + String(args["workspace"] ?? "")}</div>
    </Card>
  );
}

function AccessQuestion({ q }: { q: Question }) {
  const ev = q.event;
  const id = ev.tool_call_id || "";
  const raw = ev.tool_args?.["external_paths"];
  const paths = Array.isArray(raw) ? raw.map(String) : [];
  const session = useRef<HTMLInputElement>(null);
  const send = (yes: boolean) => () => answer(q.key, () => answers.access(id, yes, yes && !!session.current?.checked, paths));
  return (
    <Card
      q={q}
      title="Allow access outside the project?"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <button type="button" class="approve" onClick={send(true)}>Allow</button>
          <button type="button" class="deny" onClick={send(false)}>Deny</button>
        </>
      }
    >
      <div>{(ev.tool_name || "A tool") + " wants to reach outside the project:"}</div>
      <ul>
        {paths.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <label>
        <input type="checkbox" class="q-session" ref={session} /> Allow for this session
      </label>
    </Card>
  );
}

function PlanEnterQuestion({ q }: { q: Question }) {
  const send = (yes: boolean) => () => answer(q.key, () => answers.planEnter(yes));
  return (
    <Card
      q={q}
      title="The agent wants to plan first."
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <button type="button" class="approve" onClick={send(true)}>Enter plan mode</button>
          <button type="button" class="deny" onClick={send(false)}>Stay</button>
        </>
      }
    />
  );
}

function PlanAcceptQuestion({ q }: { q: Question }) {
  const feedback = useRef<HTMLTextAreaElement>(null);
  const clearWin = useRef<HTMLInputElement>(null);
  const send = (yes: boolean) => () =>
    answer(q.key, () => answers.planAccept(yes, feedback.current?.value ?? "", yes && !!clearWin.current?.checked));
  return (
    <Card
      q={q}
      title="Accept the plan?"
      focus=".approve"
      onEnter={send(true)}
      onEscape={send(false)}
      actions={
        <>
          <button type="button" class="approve" onClick={send(true)}>Accept plan</button>
          <button type="button" class="deny" onClick={send(false)}>Revise</button>
        </>
      }
    >
      <pre class="q-plan">{q.event.plan_content || ""}</pre>
      <textarea rows={2} class="q-feedback" placeholder="Feedback (optional)" aria-label="Feedback" ref={feedback} />
      <label>
        <input type="checkbox" class="q-clear" ref={clearWin} /> Start the work with a clear window
      </label>
    </Card>
  );
}

function QuestionnaireQuestion({ q }: { q: Question }) {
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
  const submit = () => answer(q.key, () => answers.questionnaire(results()));
  const skip = () => answer(q.key, () => answers.questionnaire([]));
  return (
    <Card
      q={q}
      title="The agent has questions"
      onEnter={submit}
      onEscape={skip}
      actions={
        <>
          <button type="button" class="approve" onClick={submit}>Answer</button>
          <button type="button" class="deny" onClick={skip}>Skip</button>
        </>
      }
    >
      <div ref={form}>
        {qs.map((item, i) => (
          <fieldset data-index={i} key={i}>
            <legend>{(item.header ? item.header + ": " : "") + (item.text || "")}</legend>
            {(item.options ?? []).map((o) => (
              <label key={o.label}>
                <input type={item.multi_select ? "checkbox" : "radio"} class="opt" name={name + i} value={String(o.label || "")} />{" "}
                {String(o.label || "")}
                {o.description ? <span class="line">{" — " + o.description}</span> : null}
              </label>
            ))}
            <input type="text" class="custom" placeholder="Other answer" aria-label="Other answer" />
          </fieldset>
        ))}
      </div>
    </Card>
  );
}

export function Questions({ list }: { list: Question[] }) {
  return (
    <div id="questions" aria-label="Questions" role="region">
      {list.map((q) => {
        switch (q.kind) {
          case "tool":
            return <ToolQuestion q={q} key={q.key} />;
          case "access":
            return <AccessQuestion q={q} key={q.key} />;
          case "workspaceServer":
            return <WorkspaceServerQuestion q={q} key={q.key} />;
          case "planEnter":
            return <PlanEnterQuestion q={q} key={q.key} />;
          case "planAccept":
            return <PlanAcceptQuestion q={q} key={q.key} />;
          case "questionnaire":
            return <QuestionnaireQuestion q={q} key={q.key} />;
        }
      })}
    </div>
  );
}
