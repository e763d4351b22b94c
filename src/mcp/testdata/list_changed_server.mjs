// An MCP server over stdio on the pinned SDK: it offers "first", and 200 ms
// after initialize registers "second", so the SDK sends tools/list_changed.
// Usage: node list_changed_server.mjs <node_modules>
const [, , modules] = process.argv;
const sdk = `${modules}/@modelcontextprotocol/sdk/dist/esm`;
const { McpServer } = await import(`${sdk}/server/mcp.js`);
const { StdioServerTransport } = await import(`${sdk}/server/stdio.js`);

const server = new McpServer({ name: "list-changed", version: "1.0.0" });
const text = (t) => ({ content: [{ type: "text", text: t }] });
server.registerTool("first", { description: "the first tool" }, async () => text("first"));
server.server.oninitialized = () => {
  setTimeout(() => {
    server.registerTool("second", { description: "the second tool" }, async () => text("second"));
  }, 200);
};
await server.connect(new StdioServerTransport());
