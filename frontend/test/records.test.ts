// The page's record types against the application's field lists: every
// interface marked "wire: Name" in src/api/records.ts has exactly the JSON
// keys the application's record Name writes, and every route and bound
// operation the client names exists in the application's tables. A field
// renamed on one side fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const root = process.env["VORLAN_SOURCE_ROOT"] ?? path.resolve(process.cwd(), "..");
const read = (p: string) => fs.readFileSync(path.join(root, p), "utf8");

function walk(dir: string, out: string[] = []): string[] {
  for (const e of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (e.name.endsWith(".cc") && !e.name.endsWith("_test.cc")) out.push(p);
  }
  return out;
}

// The body of the braces that open at `from` (the first "{" at or after it).
function braced(text: string, from: number): string {
  const open = text.indexOf("{", from);
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return text.slice(open + 1, i);
  }
  return "";
}

function cppFieldLists(): Map<string, string[]> {
  const lists = new Map<string, string[]>();
  const heads = [/VORLAN_DESKTOP_FIELDS\((\w+)\)\s*\{/g, /std::same_as<std::remove_const_t<R>,\s*(\w+)>\s*void Fields\(R& v, F& f\)\s*\{/g];
  for (const file of walk("src/desktop")) {
    const text = read(file);
    for (const head of heads) {
      for (const m of text.matchAll(head)) {
        const body = braced(text, m.index! + m[0].length - 1);
        const keys = [...body.matchAll(/(?:\bf\(|JsonMember\(f,\s*)"([^"]+)"/g)].map((k) => k[1]!);
        lists.set(m[1]!, keys);
      }
    }
  }
  return lists;
}

function tsWireInterfaces(): Map<string, string[]> {
  const text = read("frontend/src/api/records.ts");
  const out = new Map<string, string[]>();
  for (const m of text.matchAll(/\/\*\* wire: (\w+) \*\/\s*export interface \w+ \{/g)) {
    const body = braced(text, m.index! + m[0].length - 1);
    const keys = [...body.matchAll(/^\s*(\w+)\??:/gm)].map((k) => k[1]!);
    out.set(m[1]!, keys);
  }
  return out;
}

test("each record type has the application's keys, no more, no fewer", () => {
  const cpp = cppFieldLists();
  const ts = tsWireInterfaces();
  assert.ok(ts.size >= 15, "records.ts marks its wire types");
  for (const [name, keys] of ts) {
    const want = cpp.get(name);
    assert.ok(want, `the application has no field list for ${name}`);
    assert.deepEqual([...keys].sort(), [...want!].sort(), name);
  }
});

test("every route and bound operation the client names exists in the application", () => {
  const routes = read("frontend/src/api/routes.ts");
  const block = (name: string) => braced(routes, routes.indexOf("export interface " + name));
  const names = (body: string) => [...body.matchAll(/^ {2}(\w+): \{/gm)].map((m) => m[1]!);
  const table = read("src/desktop/app/api_routes.cc");
  for (const r of names(block("Routes"))) assert.ok(table.includes(`"/api/${r}"`), `route ${r} is not in the route table`);
  const bindings = walk("src/desktop/app").filter((f) => /bindings\.cc$/.test(f)).map(read).join("\n");
  for (const b of names(block("BoundOperations"))) assert.ok(bindings.includes(`t["${b}"]`), `bound operation ${b} is not bound`);
});

test("the window events the page listens to are ones the application emits", () => {
  const events = read("frontend/src/api/events.ts");
  const names = [...braced(events, events.indexOf("export interface WindowEvents")).matchAll(/^\s*"([\w:-]+)":/gm)].map((m) => m[1]!);
  const cpp = walk("src/desktop").map(read).join("\n") + read("src/desktop/app/envelope.h");
  for (const n of names) assert.ok(cpp.includes(`"${n}"`), `no part of the application emits ${n}`);
});
