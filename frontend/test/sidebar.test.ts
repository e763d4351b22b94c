// The sidebar's thread rows: two threads of one title read apart by when
// they ran and the workspace they ran in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { threadMeta, threadTitle } from "../src/components/Sidebar";
import type { ThreadEntry } from "../src/api/records";

const now = Date.parse("2026-12-17T12:00:00Z");
const row = (extra: Partial<ThreadEntry>): ThreadEntry => ({ session_id: "s", title: "Fix the build", cwd: "/w", date: "", launch_config: { location: "local" }, ...extra });

test("a row's line says when the thread ran (its end, else its start, else its date) and its workspace", () => {
  const cases: [string, Partial<ThreadEntry>, string][] = [
    ["ended", { end_unix: now / 1000 - 300, started_unix: now / 1000 - 90000, workspace_name: "api" }, "5 min ago · api"],
    ["started only", { started_unix: now / 1000 - 2 * 86400, workspace_name: "web" }, "2 days ago · web"],
    ["the date text", { date: "2026-12-16T11:00:00Z" }, "yesterday"],
    ["nothing known", { workspace_name: " web " }, "web"],
    ["a clock behind the file", { end_unix: now / 1000 + 60 }, "just now"],
  ];
  for (const [name, extra, want] of cases) assert.equal(threadMeta(row(extra), now), want, name);
  assert.equal(threadTitle(row({ title: "  " })), "Untitled thread");
});
