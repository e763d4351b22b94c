// The Markdown pipeline before sanitising (the sanitiser runs in the
// browsers' tests): markup in the text stays text, only web and mail
// addresses become links, nothing loads, long and broken input renders.
import { test } from "node:test";
import assert from "node:assert/strict";
import { referencesOf, renderMarkdown, splitBlocks, splitBlocksAfter, type BlockReferences, type Blocks } from "../src/markdown/markdown";
import { highlightCode, languageOfPath } from "../src/markdown/highlight";

test("hostile text renders as text", () => {
  const cases: [string, RegExp][] = [
    ["<script>alert(1)</script>", /&lt;script&gt;alert\(1\)&lt;\/script&gt;/],
    ["<img src=x onerror=alert(1)>", /&lt;img src=x onerror=alert\(1\)&gt;/],
    ["[click](javascript:alert(1))", /\[click\]\(javascript:alert\(1\)\)/],
    ["[x](JaVaScRiPt:alert(1))", /\[x\]/],
    ["[x](data:text/html;base64,PHNjcmlwdD4=)", /\[x\]/],
    ["![pic](http://example.invalid/a.png)", /!<a href="http:\/\/example.invalid\/a.png">pic<\/a>/],
    ['<a href="http://x" onclick="y">z</a>', /&lt;a href=&quot;.*&quot; onclick=&quot;y&quot;&gt;z&lt;\/a&gt;/],
  ];
  for (const [src, want] of cases) {
    const html = renderMarkdown(src);
    assert.match(html, want, src);
    assert.doesNotMatch(html, /<script|<img|href="(javascript|data):|<[^>]*\son\w+=/i, src);
  }
});

test("web addresses become links; code is highlighted and escaped", () => {
  const html = renderMarkdown("See https://example.invalid/doc.\n\n```js\nconst a = '<b>';\n```");
  assert.match(html, /<a href="https:\/\/example.invalid\/doc">https:\/\/example.invalid\/doc<\/a>\./);
  assert.match(html, /<span class="hljs-keyword">const<\/span> a = <span class="hljs-string">&#x27;&lt;b&gt;&#x27;<\/span>|<span class="hljs-keyword">const<\/span> a = <span class="hljs-string">'&lt;b&gt;'<\/span>/);
  assert.match(html, /<button type="button" class="copy"/);
});

test("an unbalanced fence runs to the end and a megabyte line renders", () => {
  const open = renderMarkdown("before\n\n```python\nx = 1\n<script>");
  assert.match(open, /<pre><code class="hljs">/);
  assert.match(open, /&lt;script&gt;/);
  const long = "a".repeat(1 << 20);
  const html = renderMarkdown("```\n" + long + "\n```");
  assert.ok(html.includes(long));
  assert.equal(highlightCode("<" + long, "js"), "&lt;" + long, "past the limit code is only escaped");
});

test("blocks are markdown-it's top-level blocks: fences and lists stay whole, a list under a line of text is its own", () => {
  const cases: [string, string[]][] = [
    ["a\n\nb", ["a", "b"]],
    ["```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```", "z"]],
    ["```\nopen\n\nstill", ["```\nopen\n\nstill"]],
    ["1. one\n\n2. two\n\n   more\n\nafter", ["1. one\n\n2. two\n\n   more", "after"]],
    ["~~~\n```\n~~~\n\nq", ["~~~\n```\n~~~", "q"]],
    ["Steps:\n1. first\n\n2. second", ["Steps:", "1. first\n\n2. second"]],
    ["## Plan\n- a\n\n- b", ["## Plan", "- a\n\n- b"]],
    ["[d]: https://example.invalid\n\ntext", ["[d]: https://example.invalid", "text"]],
  ];
  for (const [src, want] of cases) assert.deepEqual(splitBlocks(src), want, JSON.stringify(src));
  // Rendering block by block gives the whole text's HTML.
  const text = "# T\n\npara **b**\n\n- x\n\n- y\n\n```c\nint a;\n```\n\nend";
  assert.equal(splitBlocks(text).map((b) => renderMarkdown(b)).join(""), renderMarkdown(text));
});

test("a code block still streaming is shown plain and highlighted once it closes", () => {
  const spans = /<span class="hljs-/;
  const cases: [string, boolean][] = [
    ["```ts\nconst a = 1;", false],
    ["```ts\nconst a = 1;\n\n", false],
    ["```ts\n", false],
    ["```ts\nconst a = 1;\n```", true],
    ["```ts\nconst a = 1;\n```\n\nafter", true],
    ["````ts\nconst a = 1;\n```", false], // a shorter fence does not close it
    ["~~~ts\nconst a = 1;\n```", false],
    ["> ```ts\n> const a = 1;\n> ```", true],
    ["- item\n\n  ```ts\n  const a = 1;\n  ```", true],
  ];
  for (const [src, highlighted] of cases) {
    const html = renderMarkdown(src);
    assert.match(html, /<pre><code class="hljs">/, JSON.stringify(src));
    assert.equal(spans.test(html), highlighted, JSON.stringify(src));
  }
  assert.match(renderMarkdown("```html\n<b>x</b>"), /&lt;b&gt;x&lt;\/b&gt;/, "plain code is escaped");
});

test("each language and alias highlights, with the languages its grammar embeds", () => {
  const cases: [string, string, RegExp][] = [
    ["ts", "const a: number = 1;", /hljs-keyword">const/],
    ["py", "def f(): pass", /hljs-keyword">def/],
    ["sh", "if true; then echo; fi", /hljs-keyword">if/],
    ["C++", "int main() { return 0; }", /hljs-type">int|hljs-keyword">int/],
    ["html", "<script>const x = 1;</script>", /hljs-keyword">const/],
    ["toml", "[a]\nb = 1", /hljs-section/],
  ];
  for (const [lang, code, want] of cases) assert.match(highlightCode(code, lang), want, lang);
  assert.equal(highlightCode("<x>", "nosuchlanguage"), "&lt;x&gt;");
});

test("the language of a file from its name", () => {
  assert.deepEqual(["a.ts", "b.py", "CMakeLists.txt", "x.unknownext", "Makefile"].map(languageOfPath), ["ts", "py", "cmake", "", "bash"]);
});

test("blocks cut again from the second-to-last are those of the whole text, at every step of a stream", () => {
  const text = [
    "# Title", "", "1. first", "", "2. second", "   more", "", "```ts", "const a = 1;", "", "const b = 2;", "```", "",
    "- a", "", "  indented", "", "", "Last *paragraph*", "~~~", "open fence", "", "still open",
  ].join("\n");
  // Every prefix, and deltas of a few characters, as a stream sends them.
  for (const step of [1, 3, 7]) {
    let prev: Blocks | null = null;
    for (let n = 0; n <= text.length; n += step) {
      const got = splitBlocksAfter(prev, text.slice(0, n));
      assert.deepEqual(got.blocks, splitBlocks(text.slice(0, n)), `step ${step} at ${n}`);
      got.blocks.forEach((b, i) => assert.equal(text.slice(got.starts[i]!, got.starts[i]! + b.length), b));
      prev = got;
    }
  }
  // A text that is not a continuation is cut from the start.
  const a = splitBlocksAfter(null, "one\n\ntwo\n\nthree");
  assert.deepEqual(splitBlocksAfter(a, "other\n\ntext").blocks, ["other", "text"]);
});

// The message as the page draws it while it streams: the blocks cut again
// after each delta, each rendered alone against the message's references.
function streamedRenders(text: string, step: number): [string, string][] {
  const out: [string, string][] = [];
  let prev: Blocks | null = null;
  let refs: BlockReferences | null = null;
  for (let n = 0; ; n = Math.min(text.length, n + step)) {
    const part = text.slice(0, n);
    prev = splitBlocksAfter(prev, part);
    refs = referencesOf(prev.blocks, refs);
    out.push([part, prev.blocks.map((b) => renderMarkdown(b, refs!.all)).join("")]);
    if (n === text.length) return out;
  }
}

test("streaming and finished Markdown render as the whole text rendered once, construct by construct", () => {
  const cases: [string, string][] = [
    ["reference links defined further down", 'See [docs][d] and [the guide].\n\nMore text.\n\n[d]: https://example.invalid/docs\n[the guide]: https://example.invalid/guide "Guide"'],
    ["a reference defined twice: the first wins", "[x][a]\n\n[a]: https://example.invalid/one\n\n[a]: https://example.invalid/two"],
    ["indented code with blank lines", "Code:\n\n    line one\n\n\n    line two\n\nafter"],
    ["fenced code with blank lines", "```py\na = 1\n\n\nb = 2\n```\n\nend"],
    ["a loose list with a continuation paragraph", "- one\n\n- two\n\n  still two\n\n- three\n\nafter"],
    ["an ordered list from 3", "3. c\n\n4. d\n\n   more of d"],
    ["a table with alignment", "| left | mid | right |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n\nbelow"],
    ["setext headings", "Title\n=====\n\nSub\n---\n\ntext"],
    ["nested quotes", "> outer\n> > inner\n>\n> back\n\n> second"],
    ["code in a list item", "1. run:\n\n   ```sh\n   make\n\n   make test\n   ```\n\n2. done"],
    ["an ordered list right under a line of text", "Steps:\n1. first\n\n2. second"],
    ["a bullet list right under a line of text", "Do this:\n- one\n\n- two\n\nafter"],
    ["a continuation under a list under text", "Do this:\n- item\n\n    more of item"],
    ["a continuation paragraph of an item under text", "Then:\n1. one\n\n   still one\n\n2. two"],
    ["a list under a heading", "## Plan\n- a\n\n- b"],
    ["a list under a heading, then text", "# Done\n1. x\n2. y\n\nAll good."],
    ["a list after a paragraph and a blank line", "Intro.\n\n- a\n\n  b\n- c"],
    ["a nested list with blank lines", "- a\n\n  - a1\n\n  - a2\n\n- b"],
    ["a quote holding a list", "> Note:\n> - a\n>\n> - b\n\nend"],
    ["a paragraph then indented code", "Run it:\n\n    make\n\n    make test\n\ndone"],
    ["a paragraph's lazy line and a thematic break", "one\ntwo\n***\nthree"],
    ["a table right under text", "Totals:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |"],
    ["a fence right under text inside a list", "- build:\n  ```\n  make\n\n  ```\n- ship"],
    ["blank lines with spaces between items", "- a\n   \n- b\n \n- c"],
    ["carriage returns", "Steps:\r\n1. first\r\n\r\n2. second\r\n"],
  ];
  for (const [name, text] of cases) {
    for (const step of [1, 5]) {
      for (const [part, html] of streamedRenders(text, step)) assert.equal(html, renderMarkdown(part), `${name}, step ${step}, at ${JSON.stringify(part)}`);
    }
  }
  // What the cases are about shows in the finished text.
  assert.match(renderMarkdown(cases[0]![1]), /<a href="https:\/\/example.invalid\/guide" title="Guide">the guide<\/a>/);
  assert.equal((renderMarkdown(cases[2]![1]).match(/<pre>/g) ?? []).length, 1);
  assert.match(renderMarkdown(cases[6]![1]), /<th class="align-left">left<\/th>\s*<th class="align-center">mid<\/th>\s*<th class="align-right">right<\/th>/);
  assert.match(renderMarkdown(cases[6]![1]), /<td class="align-right">3<\/td>/);
  assert.doesNotMatch(renderMarkdown(cases[6]![1]), /style=/);
});
