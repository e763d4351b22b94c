// The account pane's view of a status, and the update window's states: what
// the user is shown for each answer the application can give.
import { test } from "node:test";
import assert from "node:assert/strict";
import { accountView } from "../src/state/account";
import { afterCheck, afterProgress, progressText, type UpdateState } from "../src/state/update";
import type { DesktopAuthStatus, UpdateCheckResult } from "../src/api/records";

const none: DesktopAuthStatus = { authenticated: false, login_in_progress: false };

test("the account pane: checking, signed in with the team, waiting with its address, signed out with the error", () => {
  const cases: [string, DesktopAuthStatus | null, string, ReturnType<typeof accountView>][] = [
    ["no answer yet", null, "", { kind: "checking" }],
    ["no answer, the call failed", null, "The application did not answer.", { kind: "signed-out", error: "The application did not answer." }],
    ["signed in to a team", { ...none, authenticated: true, user_id: " u-1 ", team_name: "Team One", team_id: "t-1" }, "", { kind: "signed-in", user: "u-1", team: "Team One" }],
    ["a team known by its short name only", { ...none, authenticated: true, user_id: "u", team_slug: "one" }, "", { kind: "signed-in", user: "u", team: "one" }],
    ["a typed key: no user, no team", { ...none, authenticated: true }, "", { kind: "signed-in", user: "", team: "" }],
    ["waiting, with the address", { ...none, login_in_progress: true, login_url: "https://a.example/cli/login?x=1" }, "", { kind: "waiting", url: "https://a.example/cli/login?x=1" }],
    ["waiting, started before this page (no address)", { ...none, login_in_progress: true }, "", { kind: "waiting", url: "" }],
    ["the sign-in failed", { ...none, error: "Login callback missing required token or user id." }, "", { kind: "signed-out", error: "Login callback missing required token or user id." }],
    ["the page's own error goes first", { ...none, error: "old" }, "Failed to open browser: no launcher", { kind: "signed-out", error: "Failed to open browser: no launcher" }],
    ["signed out, nothing wrong", none, "", { kind: "signed-out", error: "" }],
  ];
  for (const [name, status, pageError, want] of cases) assert.deepEqual(accountView(status, pageError), want, name);
});

const offered: UpdateCheckResult = { current_version: "0.0.15", latest_version: "0.0.16", should_update: true, download_url: "https://d.example/v.zip" };

test("a check's answer: an update is offered only with something to download", () => {
  assert.equal(afterCheck(offered).kind, "available");
  assert.equal(afterCheck({ ...offered, should_update: false }).kind, "up-to-date");
  assert.equal(afterCheck({ ...offered, download_url: " " }).kind, "up-to-date");
  assert.equal(afterCheck({ current_version: "0.0.15", latest_version: "", should_update: false }).kind, "up-to-date");
  assert.deepEqual(afterCheck(null), { kind: "failed", error: "The application sent no answer." });
});

test("progress moves only an install that runs; an error report ends it", () => {
  const installing: UpdateState = { kind: "installing", result: offered, progress: null };
  const p = { phase: "downloading", downloaded: 512, total: 1024, percentage: 50 };
  assert.deepEqual(afterProgress(installing, p), { ...installing, progress: p });
  const idle: UpdateState = { kind: "up-to-date", result: offered };
  assert.equal(afterProgress(idle, p), idle);
  assert.deepEqual(afterProgress(installing, { phase: "error", downloaded: 0, total: 0, percentage: 0, message: "download failed with status 404", level: "error" }), {
    kind: "install-failed",
    result: offered,
    error: "download failed with status 404",
  });
});

test("the progress line: a share of a known length, bytes of an unknown one, the staging message", () => {
  const cases: [Parameters<typeof progressText>[0], string][] = [
    [null, "Starting the download…"],
    [{ phase: "downloading", downloaded: 0, total: 2097152, percentage: 0, message: "Starting desktop update download.", level: "info" }, "0% of 2.0 MB"],
    [{ phase: "downloading", downloaded: 1572864, total: 2097152, percentage: 75.9 }, "75% of 2.0 MB"],
    [{ phase: "downloading", downloaded: 3145728, total: -1, percentage: 0 }, "3.0 MB downloaded"],
    [{ phase: "installing", downloaded: 0, total: 0, percentage: 100, message: "Download complete. Staging update for restart." }, "Download complete. Staging update for restart."],
  ];
  for (const [p, want] of cases) assert.equal(progressText(p), want);
});
