// The skills page's form, list and installs, and the suggested tasks'
// loading, against a stand-in for the application (fetch for routes, the
// bridge for bound operations and events).
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  emptySkillsView,
  finishedAttempt,
  groupSkills,
  installRequest,
  installSkill,
  installedText,
  newlyInstalled,
  setForm,
  skillFolder,
  skills,
  type InstallAttempt,
} from "../src/state/skills";
import { activeWorkspacePath, loadSuggested, onSuggestedUpdated, suggested, taskGlyph, usableTasks } from "../src/state/suggested";
import type { AppModel } from "../src/state/store";

test("the form sends a trimmed command and its scope, and names the field that is wrong", () => {
  const cases: [string, { command: string; scope: "local" | "project" | "global" | "custom"; folder: string }, unknown][] = [
    ["a command, this project", { command: "  npx skills add o/r  ", scope: "local", folder: "/ignored" }, { command: "npx skills add o/r", scope: "local" }],
    ["every project", { command: "o/r", scope: "global", folder: "" }, { command: "o/r", scope: "global" }],
    ["the configuration's folder", { command: "o/r", scope: "project", folder: "" }, { command: "o/r", scope: "project" }],
    ["another folder", { command: "o/r", scope: "custom", folder: " /srv/x " }, { command: "o/r", scope: "custom:/srv/x" }],
    ["blank command", { command: " \n ", scope: "local", folder: "" }, "command"],
    ["blank command, another folder", { command: "", scope: "custom", folder: "/srv/x" }, "command"],
    ["no folder", { command: "o/r", scope: "custom", folder: "  " }, "folder"],
    ["a relative folder", { command: "o/r", scope: "custom", folder: "srv/x" }, "folder"],
  ];
  for (const [name, form, want] of cases) {
    const got = installRequest(form);
    if (typeof want === "string") {
      assert.ok("error" in got, name);
      assert.equal(got.field, want, name);
      assert.notEqual(got.error, "", name);
    } else {
      assert.deepEqual(got, want, name);
    }
  }
});

test("skills are grouped by scope in the application's order and shown by their shortest folder", () => {
  const list = [
    { name: "a", description: "", scope: "REPO", dir: "/w/.agent/skills/a", relative_dir: ".agent/skills/a" },
    { name: "b", description: "", scope: "REPO", dir: "/w/.agent/skills/b", relative_dir: " " },
    { name: "c", description: "", scope: "USER", dir: "/home/u/.vorlan/skills/c" },
  ];
  const groups = groupSkills(list);
  assert.deepEqual(
    groups.map((g) => [g.scope, g.label, g.skills.map((s) => s.name)]),
    [
      ["REPO", "Project", ["a", "b"]],
      ["USER", "User", ["c"]],
    ],
  );
  assert.deepEqual(list.map(skillFolder), [".agent/skills/a", "/w/.agent/skills/b", "/home/u/.vorlan/skills/c"]);
});

test("an install's answer becomes its attempt: the lines, the skills and the folder, or the error alone", () => {
  const a: InstallAttempt = { id: 1, command: "o/r", scope: "local", state: "running", lines: [], installed: [], into: "", error: "" };
  const done = finishedAttempt(a, {
    ok: true,
    value: {
      installed: [{ name: "x", dir: "/w/.agent/skills/x" }, { name: "y", dir: "/w/.agent/skills/y" }],
      status_lines: ["Cloning repository...", "remote: Counting objects:  50% (1/2)\rremote: Counting objects: 100% (2/2), done.", "\r \r"],
      scope: "local",
      cwd: "/w",
    },
  });
  assert.equal(done.state, "done");
  assert.deepEqual(done.lines, ["Cloning repository...", "remote: Counting objects: 100% (2/2), done."], "git's progress as redrawn in place");
  assert.equal(done.into, "/w");
  assert.equal(installedText(done), "Installed x and y.");
  const none = finishedAttempt(a, { ok: true, value: { installed: null, scope: "local", cwd: "/w" } });
  assert.deepEqual([none.lines, installedText(none)], [[], "Nothing was installed."]);
  assert.equal(installedText({ ...done, installed: [{ name: "p", dir: "1" }, { name: "q", dir: "2" }, { name: "r", dir: "3" }] }), "Installed p, q and r.");
  const failed = finishedAttempt(a, { ok: false, message: "no skills found in ." });
  assert.deepEqual([failed.state, failed.error, failed.installed], ["failed", "no skills found in .", []]);
  // Only the newest successful install marks skills in the list.
  assert.deepEqual([...newlyInstalled([failed, done, { ...done, installed: [{ name: "old", dir: "/old" }] }])], ["/w/.agent/skills/x", "/w/.agent/skills/y"]);
});

interface Sent {
  path: string;
  body: unknown;
}

// fetch for the routes: each route's answers in turn, each as status and
// JSON; every request kept.
function fakeRoutes(answers: Record<string, [number, unknown][]>): Sent[] {
  const sent: Sent[] = [];
  globalThis.fetch = (async (url: string, init?: { body?: string }) => {
    const path = String(url);
    sent.push({ path, body: JSON.parse(init?.body ?? "{}") });
    const next = answers[path]?.shift();
    if (!next) throw new Error("unexpected request " + path);
    const [status, value] = next;
    return new Response(JSON.stringify(value), { status });
  }) as typeof fetch;
  return sent;
}

test("an install: bad input asks nothing; a failure keeps the command and its error; a success clears it and lists again", async () => {
  skills.value = emptySkillsView();
  let sent = fakeRoutes({});
  assert.equal(await installSkill(), false);
  assert.equal(skills.value.formField, "command");
  setForm({ command: "o/r", scope: "custom" });
  assert.equal(await installSkill(), false);
  assert.equal(skills.value.formField, "folder");
  assert.deepEqual(sent, [], "the form's own checks ask nothing");
  assert.equal(skills.value.attempts.length, 0);

  setForm({ command: " /nowhere ", scope: "local" });
  sent = fakeRoutes({ "/api/InstallSkill": [[500, { error: "invalid source directory: /nowhere" }]] });
  assert.equal(await installSkill(), false);
  assert.deepEqual(sent, [{ path: "/api/InstallSkill", body: { command: "/nowhere", scope: "local" } }]);
  assert.equal(skills.value.form.command, " /nowhere ", "the command stays to be corrected");
  assert.deepEqual(
    skills.value.attempts.map((a) => [a.state, a.command, a.error]),
    [["failed", "/nowhere", "invalid source directory: /nowhere"]],
  );

  setForm({ command: "o/r" });
  sent = fakeRoutes({
    "/api/InstallSkill": [[200, { installed: [{ name: "x", dir: "/w/.agent/skills/x" }], status_lines: ["Copying x..."], scope: "local", cwd: "/w" }]],
    "/api/ListSkills": [[200, [{ name: "x", description: "d", scope: "REPO", dir: "/w/.agent/skills/x" }]]],
  });
  const going = installSkill();
  // While it runs, a second submit asks nothing.
  assert.equal(skills.value.attempts[0]!.state, "running");
  assert.equal(await installSkill(), false);
  assert.equal(await going, true);
  assert.deepEqual(
    sent.map((s) => s.path),
    ["/api/InstallSkill", "/api/ListSkills"],
  );
  assert.equal(skills.value.form.command, "");
  assert.deepEqual(
    skills.value.attempts.map((a) => [a.state, a.lines]),
    [
      ["done", ["Copying x..."]],
      ["failed", []],
    ],
    "the earlier failure is kept below the newer install",
  );
  assert.deepEqual(
    skills.value.list.map((s) => s.name),
    ["x"],
  );
});

test("suggested tasks without a prompt are dropped, a missing title is the prompt, icons fall back", () => {
  assert.deepEqual(
    usableTasks([
      { title: " Fix ", prompt: " fix it ", icon: "Wrench" },
      { title: "Empty", prompt: "  ", icon: "" },
      { title: "", prompt: "write docs", icon: "file-text" },
    ]),
    [
      { title: "Fix", prompt: "fix it", icon: "Wrench" },
      { title: "write docs", prompt: "write docs", icon: "file-text" },
    ],
  );
  assert.deepEqual(usableTasks(null), []);
  assert.equal(taskGlyph("Wrench"), taskGlyph("wrench"));
  assert.equal(taskGlyph("file-text"), taskGlyph("FileText"));
  assert.equal(taskGlyph("<img>"), taskGlyph("sparkles"));
  const m = { workspaces: [{ id: "ws_1", name: "w", path: " /w ", created_unix: 0 }], activeWorkspace: "ws_1" } as unknown as AppModel;
  assert.equal(activeWorkspacePath(m), "/w");
  assert.equal(activeWorkspacePath({ ...m, activeWorkspace: "" }), "");
});

test("the first ask for a project starts its refresh; its update asks again without one; a late answer for another project is dropped", async () => {
  const calls: unknown[][] = [];
  const pending: ((v: unknown) => void)[] = [];
  (globalThis as { window?: unknown }).window = {
    vorlan: {
      call: (name: string, ...args: unknown[]) => {
        calls.push([name, ...args]);
        return new Promise((resolve) => pending.push(resolve));
      },
      on: () => () => {},
    },
  };
  const answer = async (v: unknown) => {
    pending.shift()!(v);
    await new Promise((r) => setTimeout(r, 0));
  };
  const first = loadSuggested("/a");
  await answer([{ title: "A1", prompt: "do a1", icon: "" }]);
  await first;
  assert.deepEqual(suggested.value.tasks.map((t) => t.title), ["A1"]);

  onSuggestedUpdated({ workspace_path: "/elsewhere" });
  assert.equal(calls.length, 1, "an update of another project asks nothing");
  onSuggestedUpdated({ workspace_path: "/a" });
  await answer([{ title: "A2", prompt: "do a2", icon: "" }]);
  assert.deepEqual(suggested.value.tasks.map((t) => t.title), ["A2"]);

  // Switching projects while /a's answer is on its way.
  const again = loadSuggested("/a");
  const other = loadSuggested("/b");
  await answer([{ title: "stale", prompt: "x", icon: "" }]);
  await answer([{ title: "B1", prompt: "do b1", icon: "" }]);
  await Promise.all([again, other]);
  assert.deepEqual([suggested.value.path, suggested.value.tasks.map((t) => t.title)], ["/b", ["B1"]]);
  assert.deepEqual(calls, [
    ["GetSuggestedTasks", "/a", true],
    ["GetSuggestedTasks", "/a", false],
    ["GetSuggestedTasks", "/a", false],
    ["GetSuggestedTasks", "/b", true],
  ]);
});
