// The MCP page's form: what it refuses before anything is sent, what a save
// sends (masked secrets back as they came, so the application keeps them;
// only the chosen transport's fields), and how a listed row reads.
import { test } from "node:test";
import assert from "node:assert/strict";
import type { McpServerEntry } from "../src/api/pages/mcp";
import { changePairs, configFromForm, emptyForm, mcpForm, openAddForm, updateForm, formFromEntry, maskedValue, oauthStatusText, serverState, targetText, toolCountText, transportOf, validateForm } from "../src/state/mcp";
import type { McpForm } from "../src/state/mcp";

const listed: McpServerEntry = {
  name: "files",
  config: { transport: "stdio", command: "node", args: ["server.js", "--root", "/tmp/a b"], env: { TOKEN: maskedValue, MODE: maskedValue } },
  enabled: true,
  connected: true,
  tool_names: ["read", "write"],
};

const remote: McpServerEntry = {
  name: "remote",
  config: { transport: "streamable", url: "https://mcp.example/mcp", headers: { Authorization: maskedValue } },
  enabled: false,
  connected: false,
  oauth_status: "token expired (refreshable)",
};

function form(patch: Partial<McpForm>): McpForm {
  return { ...emptyForm(), ...patch };
}

test("the form refuses bad input field by field, naming what is wrong", () => {
  const existing = ["files", "remote"];
  const stdio = { name: "new", command: "node" };
  const http = { name: "new", transport: "streamable" as const, url: "http://127.0.0.1:3001/mcp" };
  const cases: [string, McpForm, Record<string, string>][] = [
    ["a good local server", form(stdio), {}],
    ["a good address", form(http), {}],
    ["an empty name", form({ ...stdio, name: "  " }), { name: "Give the server a name." }],
    ["a name with a slash", form({ ...stdio, name: "a/b" }), { name: "A server name cannot contain “/”." }],
    ["a name that exists", form({ ...stdio, name: " files " }), { name: "A server named “files” already exists: edit it, or choose another name." }],
    ["an empty command", form({ ...stdio, command: " " }), { command: "A local server needs the command that starts it." }],
    ["an empty address", form({ ...http, url: "" }), { url: "An HTTP server needs its address." }],
    ["an address without its scheme", form({ ...http, url: "mcp.example.com/mcp" }), { url: "The address must start with http:// or https://, as in https://example.com/mcp." }],
    ["an address of another scheme", form({ ...http, url: "ftp://mcp.example.com" }), { url: "The address must start with http:// or https://, as in https://example.com/mcp." }],
    ["an address without a host", form({ ...http, url: "http://" }), { url: "This address cannot be read: check the host name." }],
    ["a variable without a name", form({ ...stdio, env: [{ key: "", value: "x" }] }), { env: "Each environment variable needs a name." }],
    ["a variable name with =", form({ ...stdio, env: [{ key: "A=B", value: "x" }] }), { env: "The variable name “A=B” cannot hold spaces or “=”." }],
    ["a variable given twice", form({ ...stdio, env: [{ key: "A", value: "1" }, { key: " A", value: "2" }] }), { env: "The environment variable “A” is given twice." }],
    ["a header name with a space", form({ ...http, headers: [{ key: "X Key", value: "1" }] }), { headers: "The header name “X Key” may hold only letters, digits and - _ . characters." }],
    ["a header twice in other cases", form({ ...http, headers: [{ key: "X-Key", value: "1" }, { key: "x-key", value: "2" }] }), { headers: "The header “x-key” is given twice." }],
    ["an empty row is no complaint", form({ ...stdio, env: [{ key: "", value: "" }] }), {}],
    ["a masked value moved to another name", form({ ...stdio, env: [{ key: "OTHER", value: maskedValue }], maskedKeys: { env: ["TOKEN"], headers: [] } }), { env: "The stored value of “OTHER” belongs to another name: type its value again." }],
    ["the other transport's fields are not checked", form({ ...stdio, url: "nope", headers: [{ key: "", value: "x" }] }), {}],
    ["several at once", form({ name: "", command: "" }), { name: "Give the server a name.", command: "A local server needs the command that starts it." }],
  ];
  for (const [name, f, want] of cases) assert.deepEqual(validateForm(f, existing), want, name);
});

test("editing a listed server passes its own name, and saving it unchanged sends the masked values back", () => {
  for (const e of [listed, remote]) {
    const f = formFromEntry(e);
    assert.deepEqual(validateForm(f, ["files", "remote"]), {}, e.name);
    const sent = configFromForm(f);
    const want = { ...e.config };
    if (!e.enabled) want.disabled = true;
    assert.deepEqual(sent, want, e.name);
  }
  // A typed value replaces the masked one; the untouched one stays masked.
  const f = formFromEntry(listed);
  f.env = f.env.map((p) => (p.key === "TOKEN" ? { key: "TOKEN", value: " new " } : p));
  assert.deepEqual(configFromForm(f).env, { MODE: maskedValue, TOKEN: "new" });
});

test("a save sends only the chosen transport's fields, trimmed, without empty rows or arguments", () => {
  const f = form({
    name: "x",
    command: " npx ",
    args: "-y\n\n  @scope/server  \n--flag value\n",
    env: [{ key: " KEY ", value: " v " }, { key: "", value: "" }],
    url: "https://left.over",
    headers: [{ key: "H", value: "1" }],
  });
  assert.deepEqual(configFromForm(f), { transport: "stdio", command: "npx", args: ["-y", "@scope/server", "--flag value"], env: { KEY: "v" } });
  assert.deepEqual(configFromForm({ ...f, transport: "streamable", url: " http://h/mcp " }), { transport: "streamable", url: "http://h/mcp", headers: { H: "1" } });
  assert.deepEqual(configFromForm(form({ command: "c", disabled: true })), { transport: "stdio", command: "c", disabled: true });
});

test("how a row reads: transport, state, target, tools and sign-in", () => {
  const transports: [McpServerEntry["config"], string][] = [
    [{ transport: "sse", url: "u" }, "streamable"],
    [{ transport: "HTTP", url: "u" }, "streamable"],
    [{ url: "u" }, "streamable"],
    [{ command: "c" }, "stdio"],
    [{}, "stdio"],
  ];
  for (const [c, want] of transports) assert.equal(transportOf(c), want, JSON.stringify(c));

  const base = { name: "s", config: {}, enabled: true, connected: false };
  assert.deepEqual(serverState({ ...base, connected: true, error: "old" }), { kind: "connected", text: "Connected" });
  assert.deepEqual(serverState({ ...base, error: "spawn node ENOENT" }), { kind: "failed", text: "Failed" });
  assert.deepEqual(serverState(base), { kind: "idle", text: "Not connected" });
  assert.deepEqual(serverState({ ...base, enabled: false, connected: true }), { kind: "off", text: "Off" });

  assert.equal(targetText(listed.config), "node server.js --root /tmp/a b");
  assert.equal(targetText(remote.config), "https://mcp.example/mcp");
  assert.deepEqual([toolCountText(listed), toolCountText(remote), toolCountText({ ...base, tool_names: ["a"] })], ["2 tools", "0 tools", "1 tool"]);
  assert.deepEqual(
    ["authenticated", "token expired (refreshable)", "token expired", "not authenticated", "", "something new"].map((s) => oauthStatusText({ ...base, oauth_status: s })),
    ["Signed in", "Sign-in expired; it renews on the next connection", "Sign-in expired", "Not signed in", "", "something new"],
  );
});

test("quick edits of the rows each land on the form as it is, not as it was drawn", () => {
  mcpForm.value = emptyForm();
  changePairs("env", (rows) => [...rows, { key: "", value: "" }]);
  // Two inputs before the page draws again: the second must not undo the first.
  changePairs("env", (rows) => rows.map((r, i) => (i === 0 ? { ...r, key: "A" } : r)));
  changePairs("env", (rows) => rows.map((r, i) => (i === 0 ? { ...r, value: "1" } : r)));
  changePairs("headers", (rows) => [...rows, { key: "H", value: "2" }]);
  assert.deepEqual(mcpForm.value?.env, [{ key: "A", value: "1" }]);
  assert.deepEqual(mcpForm.value?.headers, [{ key: "H", value: "2" }]);
  // Asking for the add form again keeps what was typed.
  updateForm({ name: "typed" });
  openAddForm();
  assert.equal(mcpForm.value?.name, "typed");
  mcpForm.value = null;
});
