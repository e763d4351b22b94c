// The front end's files import one another without a circle: a file never
// reaches itself through its imports, type-only imports included (a circle
// of types is a circle of meaning: neither file can be read without the
// other). A circle fails here with its files in order.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const root = process.env["VORLAN_SOURCE_ROOT"] ?? path.resolve(process.cwd(), "..");
const src = path.join(root, "frontend", "src");

function files(dir: string, out: string[] = []): string[] {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) files(p, out);
    else if (/\.tsx?$/.test(e.name)) out.push(p);
  }
  return out;
}

// Every module a file names: static imports and re-exports (type-only or
// not) and dynamic import() calls.
export function importedNames(text: string): string[] {
  const names: string[] = [];
  const forms = [/^\s*(?:import|export)\s[^;]*?\sfrom\s*["']([^"']+)["']/gms, /^\s*import\s*["']([^"']+)["']/gm, /\bimport\(\s*["']([^"']+)["']\s*\)/g];
  for (const form of forms) for (const m of text.matchAll(form)) names.push(m[1]!);
  return names;
}

function resolve(from: string, name: string): string | null {
  if (!name.startsWith(".")) return null;
  const base = path.resolve(path.dirname(from), name);
  for (const p of [base, base + ".ts", base + ".tsx", path.join(base, "index.ts"), path.join(base, "index.tsx")]) {
    if (fs.existsSync(p) && fs.statSync(p).isFile()) return p;
  }
  return null;
}

// The circles of a graph, one per strongly connected part (Tarjan), each as
// a path from a file back to itself.
export function circles(graph: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const parts: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const part: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      part.push(w);
    } while (w !== v);
    if (part.length > 1 || (graph.get(v) ?? []).includes(v)) parts.push(part);
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  // One path around each part: breadth-first from its first file back to it.
  return parts.map((part) => {
    const inPart = new Set(part);
    const start = [...part].sort()[0]!;
    const before = new Map<string, string>();
    const queue = [start];
    while (queue.length) {
      const v = queue.shift()!;
      for (const w of graph.get(v) ?? []) {
        if (!inPart.has(w)) continue;
        if (w === start) {
          const loop = [start];
          for (let u = v; u !== start; u = before.get(u)!) loop.splice(1, 0, u);
          return [...loop, start];
        }
        if (!before.has(w)) {
          before.set(w, v);
          queue.push(w);
        }
      }
    }
    return [start, start];
  });
}

test("the import reader sees every form of import and the finder every circle", () => {
  assert.deepEqual(
    importedNames(['import { a } from "./a";', "import type {", "  B,", '} from "./b";', 'export * from "./c";', 'import "./d.css";', 'const e = await import("./e");'].join("\n")).sort(),
    ["./a", "./b", "./c", "./d.css", "./e"],
  );
  const g = new Map([
    ["a", ["b"]],
    ["b", ["c"]],
    ["c", ["a", "d"]],
    ["d", []],
    ["e", ["e"]],
  ]);
  assert.deepEqual(circles(g).map((c) => c.join(" -> ")).sort(), ["a -> b -> c -> a", "e -> e"]);
  assert.deepEqual(circles(new Map([["a", ["b"]], ["b", []]])), []);
});

test("no file of the front end reaches itself through its imports", () => {
  const graph = new Map<string, string[]>();
  for (const f of files(src)) {
    const deps = importedNames(fs.readFileSync(f, "utf8"))
      .map((n) => resolve(f, n))
      .filter((p): p is string => p !== null && /\.tsx?$/.test(p));
    graph.set(f, [...new Set(deps)]);
  }
  assert.ok(graph.size > 50, "the front end's sources were not found under " + src);
  const found = circles(graph).map((c) => c.map((f) => path.relative(src, f)).join(" -> "));
  assert.deepEqual(found, []);
});
