import { test } from "node:test";
import assert from "node:assert/strict";
import { parseShellResult, shellCommand, formatDuration } from "../src/tools/shell";
import { ansiRuns, ansiClasses } from "../src/tools/ansi";
import { parseUnifiedDiff, parseApplyPatch, diffFromEdit, diffsFromArgs } from "../src/tools/diff";
import { toolFamily, toolTitle } from "../src/tools/family";
import { blockLine } from "../src/tools/blockLine";
import { declinedWhat, groupMatches, imagesOf } from "../src/components/cards/ToolCard";
import { parseFileBlock, splitDiagnostics } from "../src/tools/fileblock";

test("the shell result without the engine's wrapper", () => {
  const cases: [string, unknown, Partial<ReturnType<typeof parseShellResult>>][] = [
    [
      '<terminal_started exit_code="0" session_id="s1" status="completed">\nhello\nworld\n</terminal_started>',
      undefined,
      { output: "hello\nworld", exitCode: 0, sessionID: "s1", status: "completed", kind: "terminal_started" },
    ],
    ['<terminal_started exit_code="2" runtime_ms="1500" session_id="s" status="completed">\nboom\n</terminal_started>', undefined, { output: "boom", exitCode: 2, durationMs: 1500 }],
    ['<terminal_started session_id="s" status="running">\nstill going\n</terminal_started>', undefined, { output: "still going", exitCode: null, status: "running" }],
    ['<terminal_killed session_id="s"/>', undefined, { output: "", kind: "terminal_killed" }],
    ["plain text, no wrapper", undefined, { output: "plain text, no wrapper", exitCode: null, kind: "" }],
    // Output that itself holds a closing tag keeps it; only the last one closes.
    ['<terminal_started exit_code="0" session_id="s" status="completed">\necho </terminal_started>\n</terminal_started>', undefined, { output: "echo </terminal_started>" }],
    // The structured result keeps the colours the text lost.
    ['<terminal_started exit_code="1" session_id="s" status="completed">\nred\n</terminal_started>', { output: "\x1b[31mred\x1b[0m\n", exit_code: 1 }, { output: "\x1b[31mred\x1b[0m", exitCode: 1 }],
  ];
  for (const [text, data, want] of cases) {
    const got = parseShellResult(text, data);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k as keyof typeof got], v, text + " " + k);
  }
  assert.equal(shellCommand({ command: "make test" }), "make test");
  assert.equal(shellCommand({ cmd: ["ls", "-l"] }), "ls -l");
  assert.deepEqual([formatDuration(250), formatDuration(1500), formatDuration(42000), formatDuration(125000)], ["250 ms", "1.5 s", "42 s", "2 min 5 s"]);
});

test("ANSI colours become styled runs; other escapes are dropped", () => {
  const runs = ansiRuns("plain \x1b[1;31mbold red\x1b[0m \x1b[92mbright\x1b[39m\x1b]0;title\x07 \x1b[2Kend\x1b[38;5;4mblue\x1b[38;2;1;2;3mtrue");
  assert.deepEqual(
    runs.map((r) => [r.text, ansiClasses(r)]),
    [
      ["plain ", ""],
      ["bold red", "ansi-fg1 ansi-bold"],
      [" ", ""],
      ["bright", "ansi-fg10"],
      [" end", ""],
      ["bluetrue", "ansi-fg4"],
    ],
  );
});

test("a git patch as per-file diffs", () => {
  const patch = [
    "diff --git a/notes.txt b/notes.txt",
    "index 1..2 100644",
    "--- a/notes.txt",
    "+++ b/notes.txt",
    "@@ -1,2 +1,2 @@",
    " keep",
    "-alpha",
    "+beta",
    "\\ No newline at end of file",
    "diff --git a/new.c b/new.c",
    "new file mode 100644",
    "--- /dev/null",
    "+++ b/new.c",
    "@@ -0,0 +1 @@",
    "+int x;",
    "diff --git a/old.c b/old.c",
    "deleted file mode 100644",
    "--- a/old.c",
    "+++ /dev/null",
    "@@ -1 +0,0 @@",
    "-int y;",
    "",
  ].join("\n");
  const files = parseUnifiedDiff(patch);
  assert.deepEqual(files.map((f) => [f.path, f.op, f.added, f.removed]), [["notes.txt", "update", 1, 1], ["new.c", "add", 1, 0], ["old.c", "delete", 0, 1]]);
  assert.deepEqual(files[0]!.hunks[0]!.lines, [{ kind: "ctx", text: "keep" }, { kind: "del", text: "alpha" }, { kind: "add", text: "beta" }]);
});

test("an apply_patch patch as per-file diffs, moves and adds included", () => {
  const files = parseApplyPatch(
    ["*** Begin Patch", "*** Update File: src/a.ts", "*** Move to: src/b.ts", "@@ function f()", " ctx", "-old", "+new", "*** Add File: docs/n.md", "+# N", "+text", "*** Delete File: gone.txt", "*** End Patch", ""].join("\n"),
  );
  assert.deepEqual(files.map((f) => [f.path, f.op, f.movedTo, f.added, f.removed]), [
    ["src/a.ts", "move", "src/b.ts", 1, 1],
    ["docs/n.md", "add", "", 2, 0],
    ["gone.txt", "delete", "", 0, 0],
  ]);
  assert.equal(files[0]!.hunks[0]!.header, "function f()");
});

test("an edit's old and new text as a diff, and which arguments make one", () => {
  const f = diffFromEdit("n.txt", "a\nb\nc\n", "a\nB\nc\n");
  assert.deepEqual([f.added, f.removed], [1, 1]);
  assert.deepEqual(f.hunks[0]!.lines.map((l) => l.kind + l.text), ["ctxa", "delb", "addB", "ctxc"]);
  assert.equal(diffsFromArgs("edit", { filePath: "n.txt", oldString: "alpha", newString: "beta" })[0]!.path, "n.txt");
  assert.equal(diffsFromArgs("apply_patch", { input: "*** Begin Patch\n*** Add File: x\n+1\n*** End Patch" })[0]!.op, "add");
  assert.deepEqual(diffsFromArgs("edit", { filePath: "n.txt" }), []);
  assert.equal(diffsFromArgs("apply_patch", undefined, "*** Begin Patch\n*** Update File: y\n@@\n-a\n+b\n*** End Patch")[0]!.path, "y");
  assert.deepEqual(diffsFromArgs("apply_patch", undefined, "not a patch"), []);
});

test("tool names find their family", () => {
  const cases: [string, string][] = [
    ["shell", "shell"], ["shell_read", "shell"], ["read_file", "read"], ["apply_patch", "edit"], ["edit", "edit"],
    ["grep", "search"], ["filename_search", "search"], ["directory_tree", "tree"], ["notebook_edit_cell", "notebook"],
    ["read_pdf", "pdf"], ["take_screenshot", "image"], ["mcp__github__list_issues", "mcp"], ["search_web", "web"],
    ["create_todo_list", "todo"], ["exit_plan_mode", "plan"], ["spawn_subagent", "subagent"], ["frobnicate", "other"],
  ];
  for (const [name, fam] of cases) assert.equal(toolFamily(name), fam, name);
});

test("grep lines group by file; images are found in results", () => {
  assert.deepEqual(groupMatches("a.c:1:int x;\na.c:9:x++;\nb.c:2:y\n\n[Truncated: showing 3 of 9 matches.]"), [
    { file: "a.c", matches: [{ line: "1", content: "int x;" }, { line: "9", content: "x++;" }] },
    { file: "b.c", matches: [{ line: "2", content: "y" }] },
  ]);
  assert.deepEqual(groupMatches("src/x.ts\nsrc/y.ts"), [{ file: "src/x.ts", matches: [] }, { file: "src/y.ts", matches: [] }]);
  const png = "iVBORw0KGgo" + "A".repeat(80);
  assert.deepEqual(imagesOf({ screenshot: { data: png }, text: "iVBORw0KGgo" + "B".repeat(80) }), ["data:image/png;base64," + png]);
  assert.deepEqual(imagesOf({ url: "javascript:alert(1)" + "x".repeat(80) }), []);
});

test("a quoted file: its path, range, content and notes, the diagnostics apart", () => {
  const cases: [string, Partial<NonNullable<ReturnType<typeof parseFileBlock>>> | null][] = [
    ["```notes.txt:1-2/2\nalpha\nbeta\n```", { path: "notes.txt", start: 1, end: 2, total: 2, content: "alpha\nbeta", notes: "", diagnostics: [] }],
    ["```a.ts:3-3/90\nx\n```\n\n[Truncated: showing lines 3-3 of 90 total.]", { path: "a.ts", content: "x", notes: "[Truncated: showing lines 3-3 of 90 total.]" }],
    [
      "```a.c:1-1/1\nint x\n```\n\n<diagnostics>\nversion: 2\n1. [error] line 1: expected ';'\n2. [warning] line 3:5-9: unused x (source: ts)\n   related: b.ts:1:4 - declared here\n</diagnostics>",
      {
        content: "int x",
        diagnostics: [
          { severity: "error", text: "line 1: expected ';'" },
          { severity: "warning", text: "line 3:5-9: unused x (source: ts)\nrelated: b.ts:1:4 - declared here" },
        ],
        notes: "",
        check: "",
      },
    ],
    // The language server's own state is no problem of the file.
    [
      "```a.py:1-1/1\nx\n```\n\n<diagnostics>\nerror: start pyright: executable file not found in $PATH\n</diagnostics>",
      { diagnostics: [], check: "The language server could not check the file: start pyright: executable file not found in $PATH." },
    ],
    [
      "```a.py:1-1/1\nx\n```\n\n<diagnostics>\npending: not answered for this text yet by pyright\n1. [error] m\n</diagnostics>",
      { diagnostics: [{ severity: "error", text: "m" }], check: "The language server (pyright) has not checked this text yet." },
    ],
    ["```a.ts:1-1/1\nx\n```\n\n<diagnostics>\nversion: 7\ndiagnostics: none\n</diagnostics>", { diagnostics: [], check: "The language server found no problems." }],
    // Content holding a fence of its own: only the last one closes.
    ["````doc.md:1-3/3\n```\ncode\n```\n````", { path: "doc.md", content: "```\ncode\n```" }],
    ["```empty.txt:1-0/0\n```", { path: "empty.txt", content: "" }],
    ["no fence here", null],
    ["```open fence\nnever closed", null],
  ];
  for (const [text, want] of cases) {
    const got = parseFileBlock(text);
    if (want === null) {
      assert.equal(got, null, text);
      continue;
    }
    assert.ok(got, text);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got![k as keyof typeof got], v, text + " " + k);
  }
});

test("cards are titled in words, never by the engine's tool names", () => {
  const names = ["shell", "read_file", "apply_patch", "write_file", "grep", "glob", "directory_tree", "search_web", "read_url_contents",
    "shell_kill", "start_terminal", "jupyter_execute", "notebook_read", "pdf_create", "lsp_diagnostics", "start_subagent", "todo_write", "exit_plan_mode"];
  for (const name of names) {
    const title = toolTitle(name);
    assert.doesNotMatch(title, /_/, name);
    assert.notEqual(title.toLowerCase(), name, name);
  }
  assert.equal(toolTitle("shell"), "Command");
  assert.equal(toolTitle("read_file"), "Read file");
  assert.equal(toolTitle("run_checks"), "Run checks", "a tool of no known kind reads as its name in words");
});

test("an edit's diagnostics by file, apart from its result, a server's state as a note", () => {
  const text = "Done\n\n<diagnostics>\nfile: /w/a.go\n1. [error] undefined: x\n</diagnostics>\n\n<diagnostics>\nfile: /w/b.py\n" +
    "pending: not answered for this text yet by pyright\n</diagnostics>\n\n<diagnostics>\nfile: /w/c.ts\nerror: server did not start\n</diagnostics>";
  assert.deepEqual(splitDiagnostics(text), {
    rest: "Done",
    checks: [
      { file: "/w/a.go", diagnostics: [{ severity: "error", text: "undefined: x" }], check: "" },
      { file: "/w/b.py", diagnostics: [], check: "The language server (pyright) has not checked this text yet." },
      { file: "/w/c.ts", diagnostics: [], check: "The language server could not check the file: server did not start." },
    ],
  });
  assert.deepEqual(splitDiagnostics("Edited a.txt"), { rest: "Edited a.txt", checks: [] });
});

test("a declined call reads as what the user declined, live and reopened", () => {
  const refusal = { status: "rejected", message: "Tool execution was rejected by user" };
  const call = (name: string, args: Record<string, unknown>, result: string | null, resultData?: unknown) =>
    ({ id: "c", callID: "c", name, argsText: "", args, result, resultData, subagents: [] });
  assert.equal(declinedWhat(call("shell", { command: "rm -rf build" }, "rejected", refusal)), "rm -rf build");
  // A reopened thread has the engine's text only.
  assert.equal(declinedWhat(call("edit", { filePath: "notes.txt" }, JSON.stringify(refusal))), "edit notes.txt");
  assert.equal(declinedWhat(call("read_file", { query: "notes.txt" }, JSON.stringify(refusal))), "read file notes.txt");
  assert.equal(declinedWhat(call("shell", { command: "ls" }, '{"status":"completed"}')), "");
  assert.equal(declinedWhat(call("shell", { command: "ls" }, null)), "");
});

test("a finished block of calls as one line of what was done", () => {
  const call = (name: string, args: Record<string, unknown> | null, argsText = "") =>
    ({ id: name, callID: name, name, argsText, args, result: "ok", resultData: undefined, subagents: [] });
  const patch = "*** Begin Patch\n*** Update File: calc.py\n@@\n-a\n+b\n*** End Patch\n";
  assert.equal(
    blockLine([call("read_file", { query: "calc.py" }), call("apply_patch", null, patch), call("shell", { command: "python3   test_calc.py" })]),
    "Read calc.py · edited calc.py · ran python3 test_calc.py",
  );
  // What the user declined did not happen, and the line says so.
  const declined = { ...call("shell", { command: "rm -f README.md" }), result: '{"status":"rejected","message":"Tool execution was rejected by user"}' };
  assert.equal(blockLine([call("read_file", { query: "README.md" }), declined]), "Read README.md · declined to run rm -f README.md");
  // The same step twice is said once; a long command is cut.
  const long = "x".repeat(100);
  assert.equal(blockLine([call("grep", { pattern: "TODO" }), call("grep", { pattern: "TODO" }), call("shell", { command: long })]), "Searched for TODO · ran " + "x".repeat(59) + "…");
  assert.equal(blockLine([call("mystery_tool", { path: "a.txt" })]), "Used mystery tool on a.txt");
});
