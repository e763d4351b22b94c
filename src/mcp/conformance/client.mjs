// The client command the conformance suite runs for each scenario: the real
// client, through vorlan-scripted-run --mcp with sign-in, against the
// scenario's server (the last argument). A fresh home names the server in
// .vorlan/mcp.json; a scripted model calls the scenario's tool, when it has
// one; the sign-in's browser is browser.mjs.
//
// Environment: VORLAN_SCRIPTED_RUN (the program), MCP_CONFORMANCE_SCENARIO,
// MCP_CONFORMANCE_CONTEXT (JSON: pre-registered client credentials).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const serverURL = process.argv[process.argv.length - 1];
const scenario = process.env.MCP_CONFORMANCE_SCENARIO || "";
const context = process.env.MCP_CONFORMANCE_CONTEXT ? JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT) : {};

// The tool each scenario's server offers, and its arguments.
const calls = {
  tools_call: ["add_numbers", { a: 5, b: 3 }],
  "sse-retry": ["test_reconnection", {}],
  "elicitation-sep1034-client-defaults": ["test_client_elicitation_defaults", {}],
};
const [tool, args] = calls[scenario] || (scenario.startsWith("auth/") ? ["test-tool", {}] : [null, null]);

// A loopback port for the sign-in's callback, so scenarios can run side by
// side. It comes from below the kernel's ephemeral range: a port bind(0)
// handed out and closed again can go to another program's connection or
// server before the sign-in listens on it.
const bindable = (port) => new Promise((resolve) => {
  const s = createServer();
  s.once("error", () => resolve(false));
  s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
});
let low = 32768;
try {
  low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
} catch {}
if (low <= 10001) low = 32768;  // an unusual range: none is safe; pick below the usual one
let port = 0;
for (let attempt = 0; attempt < 100 && !port; attempt++) {
  const p = 10000 + Math.floor(Math.random() * (low - 10000));
  if (await bindable(p)) port = p;
}
if (!port) throw new Error("no free loopback port for the sign-in's callback");

const root = mkdtempSync(join(tmpdir(), "vorlan-conformance-"));
const home = join(root, "home");
const workspace = join(root, "workspace");
mkdirSync(join(home, ".vorlan"), { recursive: true });
mkdirSync(workspace, { recursive: true });
// The suite's stand-in for a client metadata document; used only where the
// authorization server takes one.
const oauth = { redirect_uri: `http://127.0.0.1:${port}/oauth/callback`,
                client_metadata_url: "https://conformance-test.local/client-metadata.json" };
if (context.client_id) oauth.client_id = context.client_id;
if (context.client_secret) oauth.client_secret = context.client_secret;
writeFileSync(join(home, ".vorlan", "mcp.json"),
              JSON.stringify({ mcpServers: { conf: { url: serverURL, oauth } } }, null, 2));

const name = tool ? `mcp_conf_${tool.toLowerCase().replace(/[^a-z0-9_]+/g, "_")}` : null;
const turns = [];
if (name) {
  turns.push({ output: [{ type: "function_call", call_id: "call_conf", name, arguments: args, confirm: "approve" }] });
}
turns.push({ output: [{ type: "message", text: ["done"] }] });
const script = join(root, "script.json");
writeFileSync(script, JSON.stringify({ prompt: `conformance scenario ${scenario}`, turns }));

const child = spawn(process.env.VORLAN_SCRIPTED_RUN,
                    ["--workspace", workspace, "--script", script, "--home", home, "--mcp", "--mcp-sign-in",
                     "--mcp-browser", `${process.execPath} ${join(here, "browser.mjs")}`],
                    { stdio: ["ignore", "inherit", "inherit"] });
// The client's own log goes to the scenario's saved stderr, for a failure's
// reader; the home then goes.
child.on("exit", (code, signal) => {
  try {
    process.stderr.write(`--- ${join(home, ".vorlan", "mcp.log")}\n` + readFileSync(join(home, ".vorlan", "mcp.log"), "utf8"));
  } catch {}
  rmSync(root, { recursive: true, force: true });
  process.exit(signal ? 1 : code ?? 1);
});
