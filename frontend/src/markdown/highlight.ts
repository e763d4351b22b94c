// highlight.js with the common languages only. Code past the size limit is
// shown plain: highlighting a megabyte on the main thread would stall the
// view.
import hljs from "highlight.js/lib/core";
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

const languages = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml, cmake, ini, plaintext };
for (const [name, lang] of Object.entries(languages)) hljs.registerLanguage(name, lang);
hljs.registerAliases(["sh", "shell", "zsh", "console"], { languageName: "bash" });
hljs.registerAliases(["js", "mjs", "jsx"], { languageName: "javascript" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["rs"], { languageName: "rust" });
hljs.registerAliases(["yml"], { languageName: "yaml" });
hljs.registerAliases(["h", "hpp", "cc", "cxx", "c++"], { languageName: "cpp" });
hljs.registerAliases(["toml"], { languageName: "ini" });
hljs.registerAliases(["text", "txt"], { languageName: "plaintext" });

const limit = 64 * 1024;

export function escapeHTML(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// HTML of the code: hljs's spans over escaped text, or the escaped text.
export function highlightCode(code: string, lang: string): string {
  const l = lang.toLowerCase();
  if (l && code.length <= limit && hljs.getLanguage(l)) {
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
  return ext && hljs.getLanguage(ext) ? ext : "";
}

// Each language's grammar is compiled on its first use, which costs a frame
// tens of milliseconds when the first code block of a stream arrives. In the
// page they are compiled ahead, one per idle moment after start.
function warmUp(): void {
  const names = Object.keys(languages);
  const next = (deadline: IdleDeadline) => {
    while (names.length > 0 && deadline.timeRemaining() > 8) hljs.highlight("x", { language: names.shift()!, ignoreIllegals: true });
    if (names.length > 0) requestIdleCallback(next);
  };
  requestIdleCallback(next);
}
if (typeof requestIdleCallback === "function") warmUp();
