// One tool call as a card: a renderer per tool family, each showing the
// arguments as a person reads them and the result, folded past a few lines.
// Every text here is untrusted and reaches the page as text nodes (or as
// sanitised highlighting).
import type { ToolCall, SubagentState } from "../../state/conversation";
import { toolFamily, toolTitle, type ToolFamily } from "../../tools/family";
import { wasDeclined } from "../../tools/blockLine";
import { parseShellResult, shellCommand, formatDuration } from "../../tools/shell";
import { diffsFromArgs } from "../../tools/diff";
import { parseFileBlock, splitDiagnostics, type FileCheck } from "../../tools/fileblock";
import { highlightCode, languageOfPath } from "../../markdown/highlight";
import { sanitize } from "../../markdown/sanitize";
import { DiffList } from "../DiffView";
import { Folded, lineCount } from "../Folded";
import { AnsiText, ArgsView, Result } from "./parts";
import { NotebookBody } from "./NotebookCard";
import { PdfBody } from "./PdfCard";
import { DiagnosticsBody } from "./DiagnosticsCard";
import { McpBody, mcpTitle } from "./McpCard";
import { WebBody } from "./WebCard";
import { app, questions, threadFolder } from "../../state/store";
import "./cards.css";

type Args = Record<string, unknown>;

function str(args: Args | null, ...keys: string[]): string {
  if (!args) return "";
  for (const k of keys) {
    const v = args[k];
    if (typeof v === "string" && v !== "") return v;
    if (typeof v === "number") return String(v);
  }
  return "";
}

// The one thing a call is about (its file, query, command or address).
export function subjectOf(family: ToolFamily, args: Args | null): string {
  if (family === "shell") return shellCommand(args ?? undefined);
  return str(args, "filePath", "file_path", "notebook_path", "path", "target_file", "query", "pattern", "url", "command", "task", "description");
}

// The command a call runs and the folder it runs in (the thread's).
function Command({ call }: { call: ToolCall }) {
  const command = shellCommand(call.args ?? undefined);
  if (!command) return null;
  const folder = threadFolder(app.value, app.value.activeThread);
  return (
    <>
      <pre class="shell-cmd">{"$ " + command}</pre>
      {folder && <div class="shell-folder">{"in " + folder}</div>}
    </>
  );
}

function ShellBody({ call }: { call: ToolCall }) {
  const r = call.result === null ? null : parseShellResult(call.result, call.resultData);
  return (
    <>
      <Command call={call} />
      {r === null ? (
        <pre class="tool-result shell-out running">Running…</pre>
      ) : (
        <>
          <Folded lines={lineCount(r.output)}>
            <pre class="tool-result shell-out">
              <AnsiText text={r.output} />
            </pre>
          </Folded>
          <div class="shell-meta">
            {r.exitCode !== null && <span class={"exit " + (r.exitCode === 0 ? "ok" : "bad")}>exit {r.exitCode}</span>}
            {r.durationMs !== null && <span class="duration">{formatDuration(r.durationMs)}</span>}
            {r.status && r.status !== "completed" && <span class="status">{r.status.replace(/_/g, " ")}</span>}
          </div>
        </>
      )}
    </>
  );
}

function Code({ text, path, cls }: { text: string; path: string; cls?: string }) {
  return (
    <Folded lines={lineCount(text)}>
      <pre class={"tool-result code" + (cls ? " " + cls : "")}>
        <code class="hljs" dangerouslySetInnerHTML={{ __html: sanitize(highlightCode(text, languageOfPath(path))) }} />
      </pre>
    </Folded>
  );
}

function ReadBody({ call }: { call: ToolCall }) {
  const asked = str(call.args, "filePath", "file_path", "path", "target_file", "query");
  if (call.result === null) return <pre class="tool-result running">Reading…</pre>;
  const b = parseFileBlock(call.result);
  if (!b) return <Result text={call.result} />;
  const range = b.total ? `lines ${b.start}–${b.end} of ${b.total}` : "";
  return (
    <>
      <div class="read-range">
        <span class="path">{b.path || asked}</span> {range}
      </div>
      <Code text={b.content} path={b.path || asked} />
      {b.notes && <div class="line">{b.notes}</div>}
      <Checked c={{ file: "", diagnostics: b.diagnostics, check: b.check }} />
    </>
  );
}

// What the language server found in a file, its problems apart from a note
// on the check itself (not yet answered, or the server's own failure).
function Checked({ c }: { c: FileCheck }) {
  return (
    <>
      {c.diagnostics.length > 0 && (
        <ul class="diagnostics" aria-label={"Problems in " + (c.file || "the file")}>
          {c.diagnostics.map((d, i) => (
            <li key={i} class={d.severity === "error" ? "error" : d.severity === "warning" ? "warning" : ""}>
              {d.severity !== "diagnostic" && <span class="severity">{d.severity + ": "}</span>}
              {d.text}
            </li>
          ))}
        </ul>
      )}
      {c.check && <div class="line lsp-check">{(c.file ? c.file + ": " : "") + c.check}</div>}
    </>
  );
}

function EditBody({ call }: { call: ToolCall }) {
  const files = diffsFromArgs(call.name, call.args ?? undefined, call.argsText);
  // The language server's word on the changed files, apart from the result.
  const { rest, checks } = splitDiagnostics(call.result ?? "");
  return (
    <>
      {files.length > 0 ? <DiffList files={files} /> : <ArgsView call={call} />}
      <Result text={rest} cls="edit-result" />
      {checks.map((c, i) => (
        <Checked c={c} key={i} />
      ))}
    </>
  );
}

interface Match {
  line: string;
  content: string;
}

// grep's "file:line:content" lines grouped by file; a file search's list.
export function groupMatches(text: string): { file: string; matches: Match[] }[] {
  const groups: { file: string; matches: Match[] }[] = [];
  for (const raw of text.split("\n")) {
    if (raw.trim() === "" || raw.startsWith("[Truncated")) continue;
    const m = /^(.+?):(\d+):(.*)$/.exec(raw);
    const file = m ? m[1]! : raw;
    let g = groups[groups.length - 1];
    if (!g || g.file !== file) {
      g = { file, matches: [] };
      groups.push(g);
    }
    if (m) g.matches.push({ line: m[2]!, content: m[3]! });
  }
  return groups;
}

function SearchBody({ call }: { call: ToolCall }) {
  const text = call.result ?? "";
  const groups = /^(No matches found|The search returned no results)/.test(text) ? [] : groupMatches(text);
  return (
    <>
      <Folded lines={groups.reduce((n, g) => n + 1 + g.matches.length, 0)}>
        <ul class="matches">
          {groups.map((g, i) => (
            <li key={i}>
              <span class="path">{g.file}</span>
              {g.matches.length > 0 && (
                <ol class="lines">
                  {g.matches.map((m, j) => (
                    <li key={j}>
                      <span class="ln">{m.line}</span> <code>{m.content}</code>
                    </li>
                  ))}
                </ol>
              )}
            </li>
          ))}
        </ul>
      </Folded>
      <pre class="tool-result search-raw" hidden={groups.length > 0}>{text}</pre>
    </>
  );
}

// Images in a structured result (screenshots, notebook outputs, image
// reads): base64 PNG, JPEG, GIF or WebP data, shown from data: addresses.
export function imagesOf(data: unknown, depth = 0): string[] {
  const out: string[] = [];
  if (depth > 4 || !data || typeof data !== "object") return out;
  const rec = data as Record<string, unknown>;
  for (const [k, v] of Object.entries(rec)) {
    if (k === "text") continue; // what the model read, not a picture
    if (typeof v === "string" && v.length > 64) {
      const mime = /^iVBORw0KGgo/.test(v) ? "image/png" : /^\/9j\//.test(v) ? "image/jpeg" : /^R0lGOD/.test(v) ? "image/gif" : /^UklGR/.test(v) ? "image/webp" : "";
      if (mime && /^[A-Za-z0-9+/=\s]+$/.test(v.slice(0, 4096))) out.push(`data:${mime};base64,${v.replace(/\s/g, "")}`);
      else if (/^data:image\/(png|jpeg|gif|webp);base64,/.test(v)) out.push(v);
    } else if (typeof v === "object") {
      out.push(...imagesOf(v, depth + 1));
    }
  }
  return out;
}

function Images({ call }: { call: ToolCall }) {
  const images = imagesOf(call.resultData);
  if (images.length === 0) return null;
  return (
    <div class="tool-images">
      {images.map((src, i) => (
        <img key={i} src={src} alt={`Image ${i + 1} from ${toolTitle(call.name).toLowerCase()}`} />
      ))}
    </div>
  );
}

export function SubagentView({ s }: { s: SubagentState }) {
  const state = s.done ? (s.timedOut ? "timed out" : s.success ? "done" : "failed") : s.status || "running";
  return (
    <div class={"subagent" + (s.done ? "" : " live")} data-subagent={s.id}>
      <div class="subagent-head">
        <span class="subagent-label">{s.label || s.type || "Sub-agent"}</span>
        <span class={"subagent-state " + state.replace(/\s/g, "-")}>{state}</span>
        {s.tokens > 0 && <span class="tokens">{s.tokens.toLocaleString("en")} tokens</span>}
        {s.toolCalls > 0 && <span class="tokens">{s.toolCalls} tool calls</span>}
      </div>
      <div class="subagent-task">{s.task}</div>
      {!s.done && s.currentTool && <div class="subagent-tool">Running {s.currentTool}</div>}
      {s.filesRead.length > 0 && <div class="subagent-files">Read: {s.filesRead.join(", ")}</div>}
      {s.filesEdited.length > 0 && <div class="subagent-files">Edited: {s.filesEdited.join(", ")}</div>}
      {s.output && <Result text={s.output} cls="subagent-output" />}
    </div>
  );
}

function Body({ family, call }: { family: ToolFamily; call: ToolCall }) {
  switch (family) {
    case "shell":
      return <ShellBody call={call} />;
    case "read":
      return <ReadBody call={call} />;
    case "edit":
      return <EditBody call={call} />;
    case "search":
      return <SearchBody call={call} />;
    case "tree":
      return <Result text={call.result ?? ""} cls="tree" />;
    case "notebook":
      return <NotebookBody call={call} />;
    case "pdf":
      return <PdfBody call={call} />;
    case "lsp":
      return <DiagnosticsBody call={call} />;
    case "mcp":
      return <McpBody call={call} />;
    case "web":
      return <WebBody call={call} />;
    case "subagent":
      // The sub-agent's own card below says what it was asked and what it
      // did; the call's arguments and its result record repeat that.
      if (call.subagents.length > 0) return null;
      return (
        <>
          <ArgsView call={call} />
          <Result text={call.result ?? ""} />
        </>
      );
    default:
      return (
        <>
          <ArgsView call={call} />
          <Images call={call} />
          <Result text={call.result ?? ""} />
        </>
      );
  }
}

// What the user turned down, as they saw it asked: the command, or the tool
// and what it would have touched; "" when the call was not declined.
export function declinedWhat(call: ToolCall): string {
  if (!wasDeclined(call)) return "";
  const family = toolFamily(call.name);
  if (family === "shell") return shellCommand(call.args ?? undefined) || toolTitle(call.name).toLowerCase();
  return (toolTitle(call.name).toLowerCase() + " " + subjectOf(family, call.args)).trim();
}

export function ToolCard({ call }: { call: ToolCall }) {
  const family = toolFamily(call.name);
  const title = toolTitle(call.name);
  const subject = family === "shell" || family === "edit" ? "" : subjectOf(family, call.args);
  const pending = call.result === null;
  const declined = declinedWhat(call);
  // Asked and not yet answered: the question below shows the command or
  // the change (so it is drawn once), and the card says it waits, not that
  // it runs.
  const asking = pending && questions.value.some((q) => (q.kind === "tool" || q.kind === "access") && (q.key === "tool:" + call.id || q.key === "tool:" + call.callID));
  if (asking) {
    return (
      <div class={"tool tool-" + family + " pending asking"} data-tool-call={call.id} data-family={family}>
        <div class="tool-head">
          <span class="tool-name">{title}</span>
          {subject && <span class="tool-subject">{subject}</span>}
        </div>
        <p class="tool-result waiting">Waiting for your answer…</p>
      </div>
    );
  }
  if (declined)
    return (
      <div class={"tool tool-" + family + " declined"} data-tool-call={call.id} data-family={family}>
        <div class="tool-head">
          <span class="tool-name">{title}</span>
        </div>
        <p class="tool-result declined-text">{"You declined: " + declined}</p>
      </div>
    );
  return (
    <div class={"tool tool-" + family + (pending ? " pending" : "")} data-tool-call={call.id} data-family={family}>
      <div class="tool-head">
        <span class="tool-name">{title}</span>
        {family === "mcp" && <span class="tool-subject">{mcpTitle(call)}</span>}
        {subject && <span class="tool-subject">{subject}</span>}
      </div>
      <Body family={family} call={call} />
      {call.subagents.map((s) => (
        <SubagentView s={s} key={s.id} />
      ))}
    </div>
  );
}
