// highlight.js with the common languages only. Code past the size limit is
// shown plain: highlighting a megabyte on the main thread would stall the
// view.
import hljs from "highlight.js/lib/core";
import type { LanguageFn } from "highlight.js";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import cmake from "highlight.js/lib/languages/cmake";
import ini from "highlight.js/lib/languages/ini";
import plaintext from "highlight.js/lib/languages/plaintext";

// Grammars are registered on first use: each definition builds its tables
// when registered, and most threads use a few languages of these.
const grammars: Record<string, LanguageFn> = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml, cmake, ini, plaintext };
const aliases: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", console: "bash",
  js: "javascript", mjs: "javascript", jsx: "javascript",
  ts: "typescript", tsx: "typescript",
  html: "xml", svg: "xml",
  py: "python", rs: "rust", yml: "yaml",
  h: "cpp", hpp: "cpp", cc: "cpp", cxx: "cpp", "c++": "cpp",
  toml: "ini", text: "plaintext", txt: "plaintext",
};

// Grammars that embed others (templates, inline styles and scripts).
const embeds: Record<string, string[]> = { javascript: ["css", "xml"], typescript: ["css", "xml"], markdown: ["xml"], xml: ["css", "javascript"] };

// The registered name of a language or alias, registering its grammar (and
// those it embeds) on first use; "" for a language not among these.
function language(name: string): string {
  const l = name.toLowerCase();
  const id = Object.hasOwn(grammars, l) ? l : Object.hasOwn(aliases, l) ? aliases[l]! : "";
  if (id && !hljs.getLanguage(id)) {
    hljs.registerLanguage(id, grammars[id]!);
    for (const e of embeds[id] ?? []) language(e);
  }
  return id;
}

const limit = 64 * 1024;

export function escapeHTML(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// HTML of the code: hljs's spans over escaped text, or the escaped text.
export function highlightCode(code: string, lang: string): string {
  const l = lang ? language(lang) : "";
  if (l && code.length <= limit) {
    try {
      return hljs.highlight(code, { language: l, ignoreIllegals: true }).value;
    } catch {
      // fall through to plain text
    }
  }
  return escapeHTML(code);
}

// The language of a file by its name, for read results and diffs.
export function languageOfPath(path: string): string {
  const m = /\.([A-Za-z0-9+]+)$/.exec(path);
  const ext = m ? m[1]!.toLowerCase() : "";
  if (/(^|\/)(CMakeLists\.txt)$/.test(path)) return "cmake";
  if (/(^|\/)Makefile$/.test(path)) return "bash";
  return ext && language(ext) ? ext : "";
}

// A grammar is compiled on its first highlight, which costs a frame tens of
// milliseconds. A code block that is still streaming is shown plain and asks
// for its language here, so the grammar is compiled in an idle moment before
// the block closes and is highlighted; only the languages a thread uses are
// compiled.
const compiled = new Set<string>();
export function prepareLanguage(lang: string): void {
  const l = lang ? language(lang) : "";
  if (!l || compiled.has(l)) return;
  compiled.add(l);
  const compile = () => void hljs.highlight("x", { language: l, ignoreIllegals: true });
  if (typeof requestIdleCallback === "function") requestIdleCallback(compile, { timeout: 2000 });
  else compile();
}
