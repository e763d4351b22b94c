// Assistant text as Markdown: markdown-it with raw HTML off (markup in the
// text stays text), links limited to web and mail addresses, images off (the
// page loads nothing from outside), code blocks highlighted by highlight.js
// with a copy button. The HTML made here still goes through sanitize.ts
// before it reaches the page.
import MarkdownIt from "markdown-it";
import { highlightCode } from "./highlight";

const md = new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false });
md.disable(["image"]);
md.validateLink = (url: string) => /^(https?:|mailto:|#)/i.test(url.trim());

md.renderer.rules.fence = (tokens, idx) => {
  const t = tokens[idx]!;
  const lang = t.info.trim().split(/\s+/)[0] ?? "";
  const code = highlightCode(t.content, lang);
  const label = lang ? `<span class="code-lang">${md.utils.escapeHtml(lang)}</span>` : "";
  return (
    `<div class="code-block">${label}<button type="button" class="copy" aria-label="Copy code">Copy</button>` +
    `<pre><code class="hljs">${code}</code></pre></div>\n`
  );
};
md.renderer.rules.code_block = md.renderer.rules.fence;

export function renderMarkdown(src: string): string {
  return md.render(src);
}

// The text cut into top-level blocks at blank lines outside code fences, so
// a growing message re-renders only its last block. A fence left open runs
// to the end, as markdown-it reads it.
export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  const lines = text.split("\n");
  let cur: string[] = [];
  let fence: string | null = null;
  const flush = () => {
    if (cur.length && cur.some((l) => l.trim() !== "")) blocks.push(cur.join("\n"));
    cur = [];
  };
  for (const line of lines) {
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence === null) {
      if (m) {
        fence = m[1]!;
      } else if (line.trim() === "") {
        flush();
        continue;
      }
      cur.push(line);
    } else {
      cur.push(line);
      if (m && m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) fence = null;
    }
  }
  flush();
  return mergeListBlocks(blocks);
}

// A list whose items are apart by blank lines stays one block, so its
// numbering and looseness come out as in the whole text.
function mergeListBlocks(blocks: string[]): string[] {
  const out: string[] = [];
  const listStart = /^ {0,3}([-*+]|\d{1,9}[.)])\s/;
  const indented = /^( {2,}|\t)/;
  for (const b of blocks) {
    const prev = out[out.length - 1];
    if (prev !== undefined && listStart.test(prev) && (listStart.test(b) || indented.test(b))) {
      out[out.length - 1] = prev + "\n\n" + b;
    } else {
      out.push(b);
    }
  }
  return out;
}
