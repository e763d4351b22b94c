import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { branchNameProblem, launchConfigFromForm, preselectedEnvironment, whereItRuns, type LaunchForm } from "../src/state/launch";
import type { DesktopLaunchOptions } from "../src/api/records";

// Names git takes and names it refuses; each is asked of git itself too,
// so the page's check cannot drift from what git does.
const taken = ["main", "vorlan/fix-the-login-3k2j9a", "feature/a.b", "x@y", "a-b_c", "UPPER/lower", "ünïcode"];
const refused = [
  "has space",
  "-starts-dash",
  "a..b",
  "a~b",
  "a^b",
  "a:b",
  "a?b",
  "a*b",
  "a[b",
  "a\\b",
  "ends.",
  "ends/",
  "/starts",
  "a//b",
  ".hidden",
  "a/.hidden",
  "x.lock",
  "a/x.lock/b",
  "a@{b",
  "@",
  "tab\there",
];

test("the branch check agrees with git check-ref-format --branch", () => {
  const git = (name: string) => spawnSync("git", ["check-ref-format", "--branch", name], { encoding: "utf8" }).status === 0;
  for (const name of taken) {
    assert.equal(branchNameProblem(name), "", name);
    assert.ok(git(name), "git takes " + name);
  }
  for (const name of refused) {
    const why = branchNameProblem(name);
    assert.match(why, /^Git does not take “.*” as a branch name: .+\.$/s, name);
    // git reads a leading "-" as an option and expands "@" to the branch
    // checked out, so both are refused before git sees them.
    if (!name.startsWith("-") && name !== "@") assert.ok(!git(name), "git refuses " + name);
  }
  assert.equal(branchNameProblem(""), "Name the branch the worktree is made on.");
});

const options: DesktopLaunchOptions = {
  default_base_branch: "main",
  base_branch_options: ["main", "origin/main"],
  remote_available: true,
  remote_environment_options: [
    { label: "Ubuntu", value: "@quon/ubuntu", category: "default" },
    { label: "web", value: "web", category: "custom", default: true },
  ],
};

test("the form becomes the launch configuration, or says what is wrong", () => {
  const form = (f: Partial<LaunchForm>): LaunchForm => ({ location: "local", baseBranch: "main", branch: "", environment: "", ...f });
  const cases: [string, LaunchForm, DesktopLaunchOptions | null, unknown][] = [
    ["local carries nothing else", form({ branch: "x", environment: "web" }), options, { ok: true, config: { location: "local" } }],
    [
      "worktree with its base and trimmed branch",
      form({ location: "worktree", branch: " vorlan/x " }),
      options,
      { ok: true, config: { location: "worktree", branch: "vorlan/x", base_branch: "main" } },
    ],
    ["worktree without a base", form({ location: "worktree", branch: "b", baseBranch: "" }), options, { ok: true, config: { location: "worktree", branch: "b" } }],
    ["worktree, empty branch", form({ location: "worktree", branch: "  " }), options, { ok: false, error: "Name the branch the worktree is made on.", field: "branch" }],
    [
      "remote with an offered environment",
      form({ location: "remote", environment: "web" }),
      options,
      { ok: true, config: { location: "remote", environment: "web", base_branch: "main" } },
    ],
    ["remote, environment not offered", form({ location: "remote", environment: "nope" }), options, { ok: false, error: "Choose one of the environments offered.", field: "environment" }],
    [
      "remote without a linked project",
      form({ location: "remote", environment: "web" }),
      { remote_available: false },
      { ok: false, error: "This project has no cloud project linked, so it cannot run remotely.", field: "environment" },
    ],
  ];
  for (const [name, f, o, want] of cases) assert.deepEqual(launchConfigFromForm(f, o), want, name);
  const bad = launchConfigFromForm(form({ location: "worktree", branch: "bad..name" }), options);
  assert.equal(bad.ok, false);
  assert.equal(!bad.ok && bad.field, "branch");
});

test("the preselected environment is the default-marked one, else the first", () => {
  assert.equal(preselectedEnvironment(options), "web");
  assert.equal(preselectedEnvironment({ ...options, remote_environment_options: options.remote_environment_options!.map((o) => ({ ...o, default: false })) }), "@quon/ubuntu");
  assert.equal(preselectedEnvironment({ remote_available: false }), "");
  assert.equal(preselectedEnvironment(null), "");
});

test("where a thread runs, in a few words", () => {
  const cases: [Parameters<typeof whereItRuns>[0], string][] = [
    [undefined, ""],
    [{ location: "local" }, ""],
    [{ location: " Worktree ", branch: "vorlan/x" }, "worktree · vorlan/x"],
    [{ location: "worktree" }, "worktree"],
    [{ location: "remote", environment: "@quon/ubuntu" }, "remote · @quon/ubuntu"],
    [{ location: "remote" }, "remote"],
  ];
  for (const [cfg, want] of cases) assert.equal(whereItRuns(cfg), want, JSON.stringify(cfg));
});
