// Pieces the tool cards share: a folded result, the arguments as a list,
// ANSI-coloured text. All of them show their text as text nodes.
import type { ToolCall } from "../../state/conversation";
import { ansiRuns, ansiClasses } from "../../tools/ansi";
import { Folded, lineCount } from "../Folded";

export function Result({ text, cls }: { text: string; cls?: string }) {
  return (
    <Folded lines={lineCount(text)}>
      <pre class={"tool-result" + (cls ? " " + cls : "")}>{text}</pre>
    </Folded>
  );
}

export function AnsiText({ text }: { text: string }) {
  return (
    <>
      {ansiRuns(text).map((run, i) => {
        const c = ansiClasses(run);
        return c ? (
          <span class={c} key={i}>
            {run.text}
          </span>
        ) : (
          run.text
        );
      })}
    </>
  );
}

export function ArgsView({ call }: { call: ToolCall }) {
  const args = call.args;
  if (!args) return call.argsText ? <pre class="tool-args">{call.argsText}</pre> : null;
  const entries = Object.entries(args);
  if (entries.length === 0) return null;
  return (
    <dl class="tool-args">
      {entries.map(([k, v]) => {
        const text = typeof v === "string" ? v : JSON.stringify(v, null, 2);
        const long = text.includes("\n") || text.length > 80;
        return (
          <div class="arg" key={k}>
            <dt>{k}</dt>
            <dd>
              {long ? (
                <Folded lines={lineCount(text)} limit={8}>
                  <pre>{text}</pre>
                </Folded>
              ) : (
                text
              )}
            </dd>
          </div>
        );
      })}
    </dl>
  );
}

// What a card shows while its call runs.
export function Pending({ label }: { label: string }) {
  return <pre class="tool-result running">{label}</pre>;
}
