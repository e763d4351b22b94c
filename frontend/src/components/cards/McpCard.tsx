// An MCP tool's result: its text blocks as text, its images as images, the
// rest (resources, structured values) as what they are.
import type { ToolCall } from "../../state/conversation";
import { mcpNames, parseMcpResult } from "../../tools/mcp";
import { failureOf } from "../../tools/record";
import { ArgsView, Pending, Result } from "./parts";

export function McpBody({ call }: { call: ToolCall }) {
  const failed = call.result === null ? "" : failureOf(call.result, call.resultData);
  const r = call.result === null || failed ? null : parseMcpResult(call.name, call.result, call.resultData);
  return (
    <>
      <ArgsView call={call} />
      {call.result === null ? (
        <Pending label={call.progress ? `Working: ${call.progress}` : "Waiting for the server…"} />
      ) : failed ? (
        <div class="error">{failed}</div>
      ) : !r ? (
        <Result text={call.result} />
      ) : (
        <div class={"mcp-result" + (r.isError ? " mcp-error" : "")}>
          {r.isError && <div class="error">The server reported an error.</div>}
          {r.blocks.map((b, i) =>
            b.kind === "text" ? (
              <Result text={b.text} key={i} cls="mcp-text" />
            ) : b.kind === "image" ? (
              <div class="tool-images" key={i}>
                <img src={b.src} alt={`Image ${i + 1} from ${r.tool}`} />
              </div>
            ) : b.kind === "resource" ? (
              <div class="mcp-resource" key={i}>
                <span class="path">{b.uri}</span>
                {b.text && <Result text={b.text} />}
              </div>
            ) : (
              <Result text={b.json} key={i} cls="mcp-other" />
            ),
          )}
          {r.structured && <Result text={r.structured} cls="mcp-structured" />}
          {r.blocks.length === 0 && !r.structured && <div class="line">No content.</div>}
        </div>
      )}
    </>
  );
}

// The head's words for an MCP call: its tool, then its server.
export function mcpTitle(call: ToolCall): string {
  const r = call.result === null ? null : parseMcpResult(call.name, call.result, call.resultData);
  const n = r ?? mcpNames(call.name);
  return n.server ? `${n.tool} · ${n.server}` : n.tool;
}
