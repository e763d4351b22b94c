// The pinned MCP SDK client's side of bench/mcp_bench.cc. Prints one JSON
// line {"seconds": s}; the clock starts after the SDK is loaded.
//   node mcp_bench_peer.mjs reload <n> <server-everything script>
//     n stdio server-everything children with this process's environment,
//     each connected (initialize) and listed (tools/list) in parallel;
//     closed after the clock stops.
//   node mcp_bench_peer.mjs echo <url> <calls> <parallel>
//     one streamable-HTTP session, connected before the clock starts, then
//     <calls> "echo" calls with at most <parallel> in flight.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VORLAN_NPM_MODULES || path.join(here, "..", ".deps", "npm", "node_modules");
const sdk = `${modules}/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(`${sdk}/index.js`);
const { StdioClientTransport } = await import(`${sdk}/stdio.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/streamableHttp.js`);

const [, , mode, ...args] = process.argv;
const newClient = () => new Client({ name: "vorlan-bench-peer", version: "0" });

if (mode === "reload") {
  const n = Number(args[0]);
  const script = args[1];
  const clients = [];
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: n }, async () => {
      const c = newClient();
      clients.push(c);
      // The whole environment, as the tool set passes it (less credentials):
      // the SDK's default keeps only a few variables, and a variable such as
      // NODE_EXTRA_CA_CERTS changes how long node takes to start.
      const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("VORLAN_AUTH_")));
      await c.connect(new StdioClientTransport({ command: "node", args: [script, "stdio"], env, stderr: "pipe" }));
      const { tools } = await c.listTools();
      if (!tools.some((t) => t.name === "echo")) throw new Error("no echo tool");
    }),
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await Promise.all(clients.map((c) => c.close()));
  process.stdout.write(JSON.stringify({ seconds }) + "\n");
} else if (mode === "echo") {
  const [url, calls, parallel] = [args[0], Number(args[1]), Number(args[2])];
  const c = newClient();
  await c.connect(new StreamableHTTPClientTransport(new URL(url)));
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: parallel }, async () => {
      while (next < calls) {
        const i = next++;
        const r = await c.callTool({ name: "echo", arguments: { message: `m${i}` } });
        if (r.content[0].text !== `Echo: m${i}`) throw new Error("bad echo");
      }
    }),
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await c.close();
  process.stdout.write(JSON.stringify({ seconds }) + "\n");
  process.exit(0);
} else {
  throw new Error(`unknown mode ${mode}`);
}
