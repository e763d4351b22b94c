// The tool-result parsers behind the notebook, PDF, diagnostics, MCP and
// web cards. The fixtures in fixtures/tool-results.json are what the engine
// sent the window for real calls (text and data of each tool_result event:
// a Jupyter server, poppler, clangd); each parser is checked on both the
// live form (with the data) and the reopened one (the text only).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parseExecution, parseExecutionOutput, parseNotebookRead, notebookSummary } from "../src/tools/notebook";
import { parsePdfResult } from "../src/tools/pdf";
import { parseDiagnostics } from "../src/tools/lsp";
import { mcpNames, parseMcpResult } from "../src/tools/mcp";
import { parsePageContents, parseSearchHits, parseSearchResults } from "../src/tools/web";
import { failureOf, imageSrc } from "../src/tools/record";
import { toolFamily } from "../src/tools/family";

const root = process.env["VORLAN_SOURCE_ROOT"] ?? path.resolve(process.cwd(), "..");
type Fixture = { name: string; text: string; data?: unknown };
const fixtures = JSON.parse(fs.readFileSync(path.join(root, "frontend/test/fixtures/tool-results.json"), "utf8")) as Record<string, Fixture>;
const fx = (k: string) => fixtures[k]!;

// Live (text and data) and reopened (text only) forms of a fixture.
const forms = (k: string): [string, string, unknown][] => [
  [k + " live", fx(k).text, fx(k).data],
  [k + " reopened", fx(k).text, undefined],
];

test("a notebook read as its cells and outputs", () => {
  for (const [label, text, data] of forms("notebook_read")) {
    const nb = parseNotebookRead(text, data);
    assert.ok(nb, label);
    assert.equal(nb!.path, "nb.ipynb");
    assert.equal(nb!.total, 7);
    assert.deepEqual(nb!.cells.map((c) => [c.index, c.type, c.executionCount]), [
      [0, "markdown", null], [1, "code", 1], [2, "code", 2], [3, "code", 3], [4, "code", 4], [5, "raw", null], [6, "code", 5],
    ], label);
    const [md, loop, list, display, err, raw, last] = nb!.cells;
    assert.equal(md!.source, "# Fixture\nWith <tags> & an image: ![x](attachment:x.png)", label);
    assert.equal(loop!.source, "for i in range(250):\n    print(i)");
    assert.equal(loop!.outputs.length, 1);
    assert.equal(loop!.outputs[0]!.kind, "stream");
    assert.equal(loop!.outputs[0]!.name, "stdout");
    assert.ok(loop!.outputs[0]!.text.startsWith("0\n1\n2\n"));
    assert.ok(loop!.outputs[0]!.text.endsWith("199\n... (truncated, 51 more lines)"), label);
    assert.equal(list!.outputs[0]!.kind, "result");
    assert.ok(list!.outputs[0]!.text.startsWith("[0,\n 1,\n"));
    assert.deepEqual(display!.outputs.map((o) => [o.kind, o.name]), [["display", "display_data"], ["rich", "image/png"], ["stream", "stderr"]], label);
    assert.equal(err!.outputs[0]!.kind, "error");
    assert.equal(err!.outputs[0]!.name, "ZeroDivisionError");
    assert.ok(err!.outputs[0]!.text.startsWith("division by zero\n"), label);
    assert.equal(raw!.source, "raw text");
    assert.deepEqual([last!.source, last!.outputs], ["x = 1", []]);
  }
});

test("a notebook's text that looks like the tool's own markers stays the cell's text", () => {
  const text = [
    "Notebook: n.ipynb (2 cells)",
    "",
    "Cell 0 [markdown]:",
    "Cell 0 [code]:",
    "Cell 5 [code]:",
    "",
    "Cell 1 [code] (execution_count=7):",
    "```",
    "print('```')",
    "```",
    "Output:",
    "  [stream/stdout]: ```",
    "Output:",
    "  [display_data has text/html]",
    "",
  ].join("\n");
  const nb = parseNotebookRead(text)!;
  assert.deepEqual(nb.cells.map((c) => [c.type, c.source]), [["markdown", "Cell 0 [code]:\nCell 5 [code]:"], ["code", "print('```')"]]);
  assert.deepEqual(nb.cells[1]!.outputs, [{ kind: "stream", name: "stdout", text: "```\nOutput:" }, { kind: "rich", name: "text/html", text: "" }]);
  assert.equal(parseNotebookRead("{\"error\": \"no such file\"}"), null);
  assert.equal(parseNotebookRead("Some other text"), null);
});

test("a kernel execution's sections, its failures and the other notebook tools' lines", () => {
  for (const [label, text, data] of forms("jupyter_execute")) {
    const r = parseExecution(text, data)!;
    assert.equal(r.count, 1, label);
    assert.equal(r.hasError, false);
    assert.deepEqual(r.outputs, [
      { kind: "stream", name: "stdout", text: "hi <b>" },
      { kind: "stream", name: "stderr", text: "warn" },
      { kind: "result", name: "result", text: "42" },
      { kind: "display", name: "display_data", text: "<IPython.core.display.HTML object>" },
      { kind: "rich", name: "text/html", text: "" },
    ], label);
  }
  for (const [label, text, data] of forms("jupyter_execute_error")) {
    const r = parseExecution(text, data)!;
    assert.equal(r.hasError, true, label);
    assert.equal(r.outputs.length, 1);
    assert.equal(r.outputs[0]!.name, "ZeroDivisionError");
    assert.ok(r.outputs[0]!.text.startsWith("division by zero\n\x1b[0;31m---"), label);
  }
  // A figure's image is shown from the result's addresses; one that was not
  // attached says why, and a type that is no image is named.
  for (const [label, text, data] of forms("jupyter_execute_figure")) {
    const r = parseExecution(text, data)!;
    const image = (fx("jupyter_execute_figure").data as { images: string[] }).images[0]!;
    assert.deepEqual(r.outputs, [
      { kind: "stream", name: "stdout", text: "drawing" },
      { kind: "display", name: "display_data", text: "<Figure size 640x480 with 1 Axes>" },
      // Reopened, the text alone has no image: the output is named only.
      data === undefined ? { kind: "rich", name: "image/png", text: "" } : { kind: "rich", name: "image/png", text: "", image },
      { kind: "rich", name: "image/png", text: "not attached: the image's base64 does not decode" },
      { kind: "rich", name: "image/svg+xml", text: "" },
    ], label);
  }
  // Only base64 image addresses are shown.
  const attached = "[display_data image/png: attached as image 1 after the tool results]";
  for (const images of [["data:text/html;base64,PGI+"], ['data:image/jpeg;base64,/9j/"onerror=x'], [7], []]) {
    assert.deepEqual(parseExecutionOutput(attached, images), [{ kind: "rich", name: "image/png", text: "" }], JSON.stringify(images));
  }
  assert.deepEqual(parseExecutionOutput("(no output)"), []);
  assert.equal(failureOf(fx("jupyter_execute_unconnected").text, undefined), "not connected to a Jupyter kernel; use jupyter_connect first");
  assert.equal(failureOf(fx("jupyter_execute").text, fx("jupyter_execute").data), "");
  assert.equal(failureOf('{"success": false, "error": "No running Jupyter servers found."}', undefined), "No running Jupyter servers found.");
  const lines: [string, string][] = [
    ["notebook_edit", "Replaced cell 6 of nb.ipynb (7 cells now)"],
    ["jupyter_connect", "Connected to python3 dd596e3c-5fa7-49dc-b0ab-229aaf4c5a5e at http://127.0.0.1:8899"],
    ["jupyter_restart", "Kernel restarted successfully. All variables and state have been cleared."],
  ];
  for (const [name, want] of lines) {
    for (const [label, text, data] of forms(name)) assert.equal(notebookSummary(name, text, data), want, label);
  }
});

test("PDF results: the text by page, the written file, a failure", () => {
  for (const [label, text, data] of forms("pdf_read")) {
    assert.deepEqual(parsePdfResult(text, data), {
      kind: "read",
      path: "report.pdf",
      pageCount: 2,
      text: "Report\n17 Dec 2026\n\nPage 1 of 2\n\nReport\nSome text.\n\nPage 2 of 2",
      truncated: false,
      pages: [{ page: 1, text: "Report\n17 Dec 2026\n\nPage 1 of 2" }, { page: 2, text: "Report\nSome text.\n\nPage 2 of 2" }],
    }, label);
  }
  for (const [label, text, data] of forms("pdf_create")) {
    assert.deepEqual(parsePdfResult(text, data), {
      kind: "created", path: "report.pdf", absolutePath: "/tmp/fecards-fx/ws/report.pdf", title: "Report", source: "/tmp/fecards-fx/ws/report.md", opened: false,
    }, label);
  }
  assert.deepEqual(parsePdfResult('{"error": "pdf is password protected"}'), { kind: "error", error: "pdf is password protected" });
  assert.equal(parsePdfResult("not json"), null);
});

test("diagnostics: place, severity and message, in file order", () => {
  for (const [label, text, data] of forms("lsp_diagnostics")) {
    assert.deepEqual(parseDiagnostics(text, data), {
      path: "/tmp/fecards-fx/ws/bad.c",
      available: true,
      checker: "",
      items: [{ line: 1, column: 21, severity: "error", message: "Use of undeclared identifier 'x'", source: "clang", code: "undeclared_var_use" }],
    }, label);
  }
  const d = parseDiagnostics(JSON.stringify({
    path: "a.ts", available: true, diagnostics_source: "typescript_check",
    diagnostics: [
      { message: "b", range: { start_line: 9, start_char: 2 }, severity: 2 },
      { message: "<img src=x onerror=alert(1)>", range: { start_line: 3, start_char: 1 }, code: 2304 },
      "not a diagnostic",
    ],
  }))!;
  assert.deepEqual(d.items.map((i) => [i.line, i.severity, i.message, i.code]), [[3, "", "<img src=x onerror=alert(1)>", "2304"], [9, "warning", "b", ""]]);
  assert.equal(d.checker, "typescript_check");
  assert.equal(parseDiagnostics('{"path": "x.rb", "available": false, "diagnostics": []}')!.available, false);
  // Other language-server tools' results are not diagnostics.
  assert.equal(parseDiagnostics('{"locations": []}'), null);
});

const tinyPNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

test("MCP results: text and image blocks, names from the result or the tool's name", () => {
  // As the MCP client hands a call's result to the model (the engine writes
  // the record as JSON; the data is the record itself).
  const record = {
    content: [
      { type: "text", text: "two issues <script>x</script>" },
      { type: "image", data: tinyPNG, mimeType: "image/png" },
      { type: "image", data: "PHN2Zz48L3N2Zz4=", mimeType: "image/svg+xml" },
      { type: "resource", resource: { uri: "file:///r.txt", text: "inside" } },
    ],
    is_error: false,
    server: "github",
    tool: "list_issues",
  };
  for (const [label, text, data] of [["live", JSON.stringify(record), record], ["reopened", JSON.stringify(record), undefined]] as const) {
    const r = parseMcpResult("mcp_github_list_issues", text, data)!;
    assert.equal(r.server, "github", label);
    assert.equal(r.tool, "list_issues");
    assert.deepEqual(r.blocks.map((b) => b.kind), ["text", "image", "other", "resource"]);
    assert.deepEqual(r.blocks[0], { kind: "text", text: "two issues <script>x</script>" });
    assert.deepEqual(r.blocks[1], { kind: "image", src: "data:image/png;base64," + tinyPNG, mime: "image/png" });
  }
  const structured = parseMcpResult("mcp_s_t", '{"is_error":true,"server":"s","structured":{"n":1},"tool":"t"}')!;
  assert.deepEqual([structured.isError, structured.structured], [true, '{\n  "n": 1\n}']);
  assert.deepEqual(mcpNames("mcp__linear__create_issue"), { server: "linear", tool: "create_issue" });
  assert.deepEqual(mcpNames("mcp_linear_create_issue"), { server: "", tool: "linear_create_issue" });
  assert.equal(parseMcpResult("mcp_x_y", "plain text from somewhere"), null);
  for (const name of ["mcp_github_list_issues", "mcp__x__y"]) assert.equal(toolFamily(name), "mcp", name);
  for (const name of ["jupyter_execute", "notebook_read", "pdf_create", "lsp_diagnostics"]) assert.notEqual(toolFamily(name), "other", name);
});

test("only base64 PNG, JPEG, GIF and WebP become image addresses", () => {
  const cases: [string, string, boolean][] = [
    ["image/png", tinyPNG, true],
    ["IMAGE/JPEG", "/9j/4AAQ", true],
    ["image/svg+xml", "PHN2Zz48L3N2Zz4=", false],
    ["text/html", "PGI+", false],
    ["image/png", "abc\"onerror=alert(1)", false],
    ["image/png", "", false],
  ];
  for (const [mime, data, ok] of cases) assert.equal(imageSrc(mime, data) !== "", ok, mime + " " + data);
});

test("web search results as titles, addresses and excerpts", () => {
  // The Parallel search list as the web tool writes it.
  const text = "1. [No title](https://a.example)\n\n2. [Second [draft]](https://b.example/x_(y))\n    one two\n\n3. [Evil](javascript:alert(1))\n    only";
  assert.deepEqual(parseSearchHits(text), [
    { title: "No title", url: "https://a.example", snippet: "" },
    { title: "Second [draft]", url: "https://b.example/x_(y)", snippet: "one two" },
    { title: "Evil", url: "", snippet: "only" },
  ]);
  const live = parseSearchResults(text, { query: "q", results: text }, { query: "q" });
  assert.deepEqual([live.query, live.hits.length], ["q", 3]);
  const none = parseSearchResults("No results found", undefined, { query: "q" });
  assert.deepEqual([none.hits, none.text], [[], "No results found"]);
  // A page's content is shown as it came, even when it looks like JSON.
  assert.deepEqual(parsePageContents('{"error": "a page about errors"}', undefined, { url: "https://x.example" }), {
    url: "https://x.example", format: "", content: '{"error": "a page about errors"}',
  });
  assert.equal(parsePageContents("# Page", { url: "u", format: "markdown", content: "# Page" }).format, "markdown");
});
