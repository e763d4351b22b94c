// An MCP tool's result: {"server", "tool", "is_error", and "content" (the
// server's content blocks) or "structured"}. The model-facing name is
// "mcp_<server>_<tool>" with both parts made safe, so the server and tool
// come from the result when it has them; names written "mcp__server__tool"
// split at the double underscores.
import { isRec, recOf, strField, imageSrc } from "./record";

export type McpBlock =
  | { kind: "text"; text: string }
  | { kind: "image"; src: string; mime: string }
  | { kind: "resource"; uri: string; text: string }
  | { kind: "other"; type: string; json: string };

export interface McpResult {
  server: string;
  tool: string;
  isError: boolean;
  blocks: McpBlock[];
  structured: string; // the structured value as indented JSON, or ""
}

export function mcpNames(name: string): { server: string; tool: string } {
  const parts = name.split("__");
  if (parts[0] === "mcp" && parts.length >= 3 && parts[1] !== "") return { server: parts[1]!, tool: parts.slice(2).join("__") };
  return { server: "", tool: name.replace(/^mcp_/, "") };
}

function blockOf(b: Record<string, unknown>): McpBlock {
  const type = strField(b, "type");
  if (type === "text") return { kind: "text", text: strField(b, "text") };
  if (type === "image") {
    const mime = strField(b, "mimeType");
    const src = imageSrc(mime, strField(b, "data"));
    if (src) return { kind: "image", src, mime };
  }
  if (type === "resource" && isRec(b["resource"])) {
    const r = b["resource"];
    return { kind: "resource", uri: strField(r, "uri"), text: strField(r, "text") };
  }
  if (type === "resource_link") return { kind: "resource", uri: strField(b, "uri"), text: strField(b, "name") };
  // Audio, an image of a type the page does not show, anything newer.
  const shown: Record<string, unknown> = { ...b };
  if (typeof shown["data"] === "string" && (shown["data"] as string).length > 200) shown["data"] = `(${(shown["data"] as string).length} characters of data)`;
  return { kind: "other", type, json: JSON.stringify(shown, null, 2) };
}

export function parseMcpResult(name: string, text: string | null, data?: unknown): McpResult | null {
  const r = recOf(text, data);
  const names = mcpNames(name);
  if (!r || (!("content" in r) && !("structured" in r) && !("server" in r))) return null;
  return {
    server: strField(r, "server") || names.server,
    tool: strField(r, "tool") || names.tool,
    isError: r["is_error"] === true,
    blocks: Array.isArray(r["content"]) ? (r["content"] as unknown[]).filter(isRec).map(blockOf) : [],
    structured: "structured" in r ? JSON.stringify(r["structured"], null, 2) : "",
  };
}
