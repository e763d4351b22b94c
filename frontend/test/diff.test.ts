// The unified-diff reader against real git and diff -u output: every file
// the tools name comes back once, with the counts git itself reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseUnifiedDiff } from "../src/tools/diff";

function sh(cwd: string, cmd: string, args: string[]): string {
  const r = spawnSync(cmd, args, { cwd, encoding: "utf8" });
  // diff exits 1 when the files differ.
  if (r.error || (r.status !== 0 && !(cmd === "diff" && r.status === 1))) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

function write(dir: string, files: Record<string, string>): void {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
}

const git = (dir: string, ...args: string[]) => sh(dir, "git", ["-c", "user.name=t", "-c", "user.email=t@e", "-c", "core.quotepath=off", ...args]);

// [path, op, movedTo, added, removed] of each file.
const summary = (patch: string) => parseUnifiedDiff(patch).map((f) => [f.path, f.op, f.movedTo, f.added, f.removed]);

test("git diff: changed, added, deleted, renamed and newline-less files each once, with git's own counts", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "diff-git-"));
  git(dir, "init", "-q", ".");
  write(dir, { "one.txt": "a\nb\nc\n", "gone.txt": "x\ny\n", "ren.txt": "same\ntext\nhere\n", "tail.txt": "end" });
  git(dir, "add", "-A");
  git(dir, "commit", "-qm", "first");
  write(dir, { "one.txt": "a\nB\nc\nd\n", "new dir/added.txt": "new\nfile", "tail.txt": "end\nmore" });
  fs.rmSync(path.join(dir, "gone.txt"));
  git(dir, "mv", "ren.txt", "moved.txt");
  git(dir, "add", "-A");
  const patch = git(dir, "diff", "--cached", "-M");
  // git's count per file: "added removed path" (a rename as "old => new").
  const counts = git(dir, "diff", "--cached", "-M", "--numstat")
    .trim()
    .split("\n")
    .map((l) => l.split("\t"))
    .map(([a, r, p]) => [p!.includes(" => ") ? p!.split(" => ")[0]! : p!, Number(a), Number(r)]);
  const got = parseUnifiedDiff(patch);
  assert.deepEqual(got.map((f) => [f.path, f.added, f.removed]).sort(), counts.sort());
  assert.deepEqual(summary(patch).sort(), [
    ["gone.txt", "delete", "", 0, 2],
    ["new dir/added.txt", "add", "", 2, 0],
    ["one.txt", "update", "", 2, 1],
    ["ren.txt", "move", "moved.txt", 0, 0],
    ["tail.txt", "update", "", 2, 1],
  ]);
  // The marker for a missing last line feed is no line of the file.
  const tail = got.find((f) => f.path === "tail.txt")!;
  assert.deepEqual(tail.hunks[0]!.lines.map((l) => l.kind + ":" + l.text), ["del:end", "add:end", "add:more"]);
});

test("diff -u of several files: each file apart, its paths as diff wrote them", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "diff-u-"));
  write(dir, { "o/f1": "1\n2\n3\n", "n/f1": "1\n3\n4\n", "o/f2": "p\n", "n/f2": "q", "o/f3": "keep\n", "n/f3": "keep\nmore\n" });
  const plain = ["f1", "f2", "f3"].map((f) => sh(dir, "diff", ["-u", `o/${f}`, `n/${f}`])).join("");
  assert.deepEqual(summary(plain), [
    ["n/f1", "update", "", 1, 1],
    ["n/f2", "update", "", 1, 1],
    ["n/f3", "update", "", 1, 0],
  ]);
  // diff -ruN of two folders: its "diff -ruN" lines between the files, and
  // the file only one side has.
  write(dir, { "n/only": "fresh\n" });
  const recursive = sh(dir, "diff", ["-ruN", "o", "n"]);
  assert.deepEqual(summary(recursive).map(([p, , , a, r]) => [p, a, r]), [
    ["n/f1", 1, 1],
    ["n/f2", 1, 1],
    ["n/f3", 1, 0],
    ["n/only", 1, 0],
  ]);
});

test("a patch cut short keeps every file, the broken one as the lines it has", () => {
  const whole = [
    "diff --git a/a.txt b/a.txt",
    "--- a/a.txt",
    "+++ b/a.txt",
    "@@ -1,3 +1,3 @@",
    " one",
    "-two",
    // cut here: the hunk promised a third line
    "diff --git a/b.txt b/b.txt",
    "--- a/b.txt",
    "+++ b/b.txt",
    "@@ -1 +1 @@",
    "-x",
    "+y",
    "",
  ].join("\n");
  assert.deepEqual(summary(whole), [
    ["a.txt", "update", "", 0, 1],
    ["b.txt", "update", "", 1, 1],
  ]);
  assert.deepEqual(summary(""), []);
});
