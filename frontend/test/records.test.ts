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

// The application's (not its tests') files under dir with that ending.
function walk(dir: string, out: string[] = [], ending = ".cc"): string[] {
  for (const e of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out, ending);
    else if (e.name.endsWith(ending) && !/_test\.cc$|_test_support\.h$|_testing\.h$/.test(e.name)) out.push(p);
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
  const heads = [/VORLAN_DESKTOP_FIELDS\((\w+)\)\s*\{/g, /std::same_as<std::remove_const_t<R>,\s*(\w+)>\s*void (?:Orch)?Fields\(R& v, F& f\)\s*\{/g];
  for (const file of walk("src/desktop")) {
    const text = read(file);
    for (const head of heads) {
      for (const m of text.matchAll(head)) {
        const body = braced(text, m.index! + m[0].length - 1);
        // A list that names both spellings, f("yaml_key", "jsonKey", ...),
        // sends the second.
        const keys = [...body.matchAll(/(?:\bf\(|JsonMember\(f,\s*)"([^"]+)"(?:,\s*"([^"]+)")?/g)].map((k) => k[2] ?? k[1]!);
        lists.set(m[1]!, keys);
      }
    }
  }
  return lists;
}

// records.ts and each page's file under api/pages/.
function apiFiles(first: string): string {
  const pages = fs.readdirSync(path.join(root, "frontend/src/api/pages")).filter((n) => n.endsWith(".ts")).sort();
  return [read(first), ...pages.map((n) => read("frontend/src/api/pages/" + n))].join("\n");
}

// The bodies of every interface whose name ends so (Routes: Routes and
// each page's McpRoutes, SkillsRoutes…).
function blocksEnding(text: string, suffix: string): string {
  return [...text.matchAll(new RegExp(`export interface \\w*${suffix}\\b[^{]*\\{`, "g"))].map((m) => braced(text, m.index! + m[0].length - 1)).join("\n");
}

function tsWireInterfaces(): Map<string, string[]> {
  const text = apiFiles("frontend/src/api/records.ts");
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

test("every route the client names exists in the application", () => {
  const routes = apiFiles("frontend/src/api/routes.ts");
  const names = (body: string) => [...body.matchAll(/^ {2}(\w+): \{/gm)].map((m) => m[1]!);
  const table = read("src/desktop/app/api_routes.cc");
  for (const r of names(blocksEnding(routes, "Routes"))) assert.ok(table.includes(`"/api/${r}"`), `route ${r} is not in the route table`);
});

// A bound operation's arguments as kinds, in order: "text", "bool", "int",
// "texts", "records" (a list of objects) or "object".
type Kind = "text" | "bool" | "int" | "texts" | "records" | "object";

// The page's side: the positional tuple of each operation in routes.ts.
function tsBoundArgs(): Map<string, Kind[]> {
  const body = blocksEnding(apiFiles("frontend/src/api/routes.ts"), "BoundOperations");
  const out = new Map<string, Kind[]>();
  for (const m of body.matchAll(/^ {2}(\w+): \{\s*args: \[([^\]]*(?:\][^\]]*)*?)\];/gm)) {
    const parts = m[2]!.trim() === "" ? [] : m[2]!.split(/,(?![^<]*>)/).map((p) => p.replace(/^\s*\w+\??:\s*/, "").trim());
    out.set(
      m[1]!,
      parts.map((ty): Kind => {
        if (ty === "string") return "text";
        if (ty === "boolean") return "bool";
        if (ty === "number") return "int";
        if (ty === "string[]") return "texts";
        if (/^\w+\[\]$/.test(ty)) return "records";
        return "object";
      }),
    );
  }
  return out;
}

// The application's side: how each binding reads its arguments, from the
// bindings' sources. A binding registered from a table (a loop over names)
// is read from the loop's lambda for its column of the table.
function cppBoundArgs(name: string, src: string): Kind[] | null {
  const readerKinds: Record<string, Kind> = { Text: "text", Bool: "bool", Int: "int", Texts: "texts" };
  const fromBody = (body: string): Kind[] | null => {
    const seq = [...body.matchAll(/\bin\.(Text|Bool|Int|Texts|Records<\w+>)\(\)/g)].map((m): Kind => readerKinds[m[1]!] ?? "records");
    if (seq.length > 0) return seq;
    const at: Kind[] = [];
    for (const m of body.matchAll(/\b(Text|Bool|Int|Texts)Arg\(args, (\d+)/g)) at[Number(m[2])] = readerKinds[m[1]!]!;
    for (const m of body.matchAll(/\bsecretAnswer\(args, (\d+)/g)) {
      const i = Number(m[1]);
      [at[i], at[i + 1], at[i + 2]] = ["text", "object", "bool"];
    }
    for (const m of body.matchAll(/\bnudgeList\(args, (\d+)/g)) at[Number(m[1])] = "records";
    // The browser view's rectangle: four integers from the index given.
    for (const m of body.matchAll(/\brect\(args, "\w+", (\d+)\)/g)) for (let k = 0; k < 4; k++) at[Number(m[1]) + k] = "int";
    if (at.length > 0) return [...at].every((k) => k !== undefined) ? at : null;
    // NoResult(fn): a binding that reads no arguments.
    if (/^t\["\w+"\] = NoResult\(/.test(body)) return [];
    return /\(const base::Json&\)/.test(body.slice(0, 200)) ? [] : null;
  };
  const bodyFrom = (i: number) => {
    const next = src.indexOf("t[", i + 2);
    return src.slice(i, next < 0 ? undefined : next);
  };
  const direct = src.indexOf(`t["${name}"]`);
  if (direct >= 0) return fromBody(bodyFrom(direct));
  // {"Name", &App::...} (or a part's &Part::...) in a list of pairs: the
  // loop's t[name].
  const pair = src.search(new RegExp(`[^\\w]\\{"${name}", &\\w+::`));
  const loop = pair < 0 ? -1 : src.indexOf("t[name]", pair);
  if (loop >= 0) return fromBody(bodyFrom(loop));
  // Struct{"A", ..., "B", ...}: the column's field in the struct, then t[s.<field>].
  const lit = [...src.matchAll(/(\w+)\{("[^{}]*)\}/g)].find((m) => m[2]!.includes(`"${name}"`));
  if (!lit) return null;
  const column = [...lit[2]!.matchAll(/"(\w+)"/g)].findIndex((m) => m[1] === name);
  const def = braced(src, src.indexOf(`struct ${lit[1]} {`));
  const field = [...def.matchAll(/const char\* (\w+);/g)][column]?.[1];
  if (!field) return null;
  const use = src.indexOf(`t[s.${field}]`, lit.index);
  return use < 0 ? null : fromBody(bodyFrom(use));
}

test("every bound operation the client names is bound, with the arguments the application reads", () => {
  const src = walk("src/desktop/app").filter((f) => /bindings\.cc$/.test(f)).map(read).join("\n");
  const ops = tsBoundArgs();
  assert.ok(ops.size >= 40, "routes.ts types the bound operations");
  for (const [name, args] of ops) {
    const cpp = cppBoundArgs(name, src);
    assert.ok(cpp, `bound operation ${name} is not bound, or its arguments cannot be read`);
    assert.deepEqual(args, cpp, `arguments of ${name}`);
  }
});

test("the window events the page listens to are ones the application emits", () => {
  const events = apiFiles("frontend/src/api/events.ts");
  const names = [...blocksEnding(events, "Events").matchAll(/^\s*"([\w:-]+)":/gm)].map((m) => m[1]!);
  // The names are in the envelope's table and in the headers of the packages
  // that emit their own.
  const cpp = [...walk("src/desktop"), ...walk("src/desktop", [], ".h")].map(read).join("\n");
  for (const n of names) assert.ok(cpp.includes(`"${n}"`), `no part of the application emits ${n}`);
});

// A palette entry whose action the page does not perform would answer "is
// not available"; every action the application's table hands the page has
// its case in performClientAction.
test("every client action of the application's palette is one the page performs", () => {
  const table = read("src/desktop/app/command_palette.cc");
  const start = table.indexOf("kClientActions");
  const actions = new Set([...braced(table, start).matchAll(/\{"[^"]+",\s*"([^"]+)"\}/g)].map((m) => m[1]!));
  actions.add("open-thread"); // the recent threads' entries
  assert.ok(actions.size >= 15, "the action table was read");
  const palette = read("frontend/src/state/palette.ts");
  const handled = new Set([...braced(palette, palette.indexOf("export async function performClientAction")).matchAll(/case "([^"]+)":/g)].map((m) => m[1]!));
  assert.deepEqual([...actions].filter((a) => !handled.has(a)), []);
});
