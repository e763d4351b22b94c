// The front end's rendering, measured in headless chromium through
// playwright-core, against the floor: the same items written once as
// pre-rendered static HTML with the same style sheet.
//   node frontend_render_peer.mjs PLAYWRIGHT_DIR CDP_HTTP DIST_DIR ITEMS DELTAS
// Prints one JSON object. A stand-in for the application answers the page's
// routes from memory (the thread of ITEMS timeline items); the stream
// reaches the page through the same window-event hook the bridge gives it.
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const [pwDir, cdpHTTP, dist, itemsArg, deltasArg] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(pwDir);
const nItems = Number(itemsArg || 10000);
const nDeltas = Number(deltasArg || 5000);
const samples = 5;

function timeline(n) {
  const items = [];
  for (let i = 0; items.length < n; i++) {
    const k = i % 10;
    if (k === 0) items.push({ id: "u" + i, kind: "message", role: "user", text: `Step ${i}: fix the parser and run the tests` });
    else if (k === 1 || k === 6)
      items.push({ id: "a" + i, kind: "message", role: "assistant", text: `## Step ${i}\n\nThe **parser** drops the last token; here is the fix:\n\n\`\`\`ts\nexport function last(xs: number[]): number {\n  return xs[xs.length - 1] ?? 0;\n}\n\`\`\`\n\nThen I run \`make test\`.` });
    else if (k === 2 || k === 4) {
      const id = "c" + i;
      const name = k === 2 ? "read_file" : "shell";
      const args = k === 2 ? { query: `src/parser${i}.ts` } : { command: "make test" };
      items.push({ id: id + "a", kind: "tool_call", tool_call_id: id, tool_name: name, arguments: JSON.stringify(args) });
      items.push({
        id: id + "b",
        kind: "tool_result",
        tool_call_id: id,
        tool_name: name,
        text: k === 2 ? "```src/parser.ts\nexport function parse(s: string) {\n  return s.split(' ');\n}\n```" : '<terminal_started exit_code="0" session_id="s" status="completed">\n3 passed\n</terminal_started>',
      });
    } else if (k === 8) {
      const id = "e" + i;
      items.push({ id: id + "a", kind: "tool_call", tool_call_id: id, tool_name: "edit", arguments: JSON.stringify({ filePath: "src/parser.ts", oldString: "return s.split(' ');\n", newString: "return s.trim().split(/\\s+/);\n" }) });
      items.push({ id: id + "b", kind: "tool_result", tool_call_id: id, tool_name: "edit", text: "Code artefact applied successfully to src/parser.ts" });
    } else if (k === 9) items.push({ id: "r" + i, kind: "reasoning", text: "Check the tokenizer's last state." });
  }
  return items.slice(0, n);
}

const escapeHTML = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// The floor: every item once as plain HTML, no script.
function floorHTML(items) {
  const body = items
    .map((it) => {
      if (it.kind === "message") return `<div class="${it.role === "user" ? "turn-user" : "assistant"}"><p>${escapeHTML(it.text)}</p></div>`;
      if (it.kind === "reasoning") return `<details class="reasoning"><summary>Reasoning</summary><pre>${escapeHTML(it.text)}</pre></details>`;
      if (it.kind === "tool_call") return `<div class="tool"><span class="tool-name">${escapeHTML(it.tool_name)}</span><pre class="tool-args">${escapeHTML(it.arguments)}</pre>`;
      return `<pre class="tool-result">${escapeHTML(it.text)}</pre></div>`;
    })
    .join("\n");
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="app.css"></head><body><div id="run" style="height:100%;overflow:auto"><div class="column">${body}</div></div></body></html>`;
}

const items = timeline(nItems);
let threadItems = items;
const floor = floorHTML(items);
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".otf": "font/otf", ".ttf": "font/ttf" };
const answers = {
  Bootstrap: () => ({
    state: {},
    settings: { mode: "auto", model: "bench-model", reasoning_effort: "" },
    workspaces: [{ id: "w", name: "bench", path: "/bench", created_unix: 0 }],
    active_workspace_id: "w",
    active_thread_id: "t",
    threads: [],
  }),
  ListThreads: () => [{ session_id: "t", title: "A long thread", cwd: "/bench", date: "2026-01-01T00:00:00Z", launch_config: { location: "local" }, is_active: true }],
  LoadThreadTimeline: () => threadItems,
  GetAvailableModels: () => [],
  GetAgentConfig: () => ({}),
  // The prompt box's model list reads the saved agents; the application
  // answers a list (the catch-all's object would not be one).
  OrchListAgents: () => [],
  GetDesktopSettings: () => ({ theme_mode: "light" }),
  GetAuthStatus: () => ({ authenticated: true, login_in_progress: false }),
};
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  if (url.pathname.startsWith("/api/")) {
    const fn = answers[url.pathname.slice(5)];
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(fn ? fn() : { ok: true }));
    return;
  }
  if (url.pathname === "/empty.html") {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
    return;
  }
  if (url.pathname === "/floor.html") {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(floor);
    return;
  }
  const file = path.join(dist, url.pathname === "/" ? "index.html" : path.normalize(url.pathname).replace(/^\/+/, ""));
  if (!file.startsWith(dist) || !fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

// The page's window-event hook, as the bridge gives it.
const hook = `window.__listeners = {};
window.vorlan = { call: () => Promise.reject(new Error("no bridge")), on: (n, f) => { (window.__listeners[n] ||= []).push(f); return () => {}; }, emit: () => {} };`;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The connection and the server close on every path: playwright removes
// its artifacts folder in TMPDIR only then, and contexts a failed step left
// open go with the connection.
let browser;
try {
  browser = await chromium.connectOverCDP(cdpHTTP);
  const bcdp = await browser.newBrowserCDPSession();

  // The renderers' CPU time so far, by process id.
  async function rendererCPU() {
    const info = await bcdp.send("SystemInfo.getProcessInfo");
    return new Map(info.processInfo.filter((p) => p.type === "renderer").map((p) => [p.id, p.cpuTime]));
  }

  // The process that renders the page: the one a mark the page sets comes
  // from in the browser's trace; 0 when none does.
  async function pageProcess(page) {
    const events = [];
    const collect = (e) => events.push(...e.value);
    bcdp.on("Tracing.dataCollected", collect);
    const done = new Promise((r) => bcdp.once("Tracing.tracingComplete", r));
    await bcdp.send("Tracing.start", { traceConfig: { includedCategories: ["blink.user_timing"] }, transferMode: "ReportEvents" });
    const name = "which-process-" + Math.random().toString(36).slice(2);
    await page.evaluate((n) => performance.mark(n), name);
    await bcdp.send("Tracing.end");
    await done;
    bcdp.off("Tracing.dataCollected", collect);
    return events.find((e) => e.name === name)?.pid ?? 0;
  }

  // The memory of the page's own renderer: the one its mark came from, else
  // the one that worked most since `before` (the page's context starts other
  // renderers too, one for the blank page before the navigation, and
  // renderers of closed contexts may linger: picked by work alone, one of
  // those came out now and then). rss counts the shared pages of chromium's
  // code and data files, the same in every renderer; private is the
  // process's own (anonymous) memory.
  function pageRenderer(pagePid, before, after) {
    let best = pagePid;
    let most = -1;
    for (const [pid, cpu] of pagePid ? [] : after) {
      const worked = cpu - (before.get(pid) ?? 0);
      if (worked > most) [best, most] = [pid, worked];
    }
    try {
      const status = fs.readFileSync(`/proc/${best}/status`, "utf8");
      const kb = (k) => Number((new RegExp(k + ":\\s+(\\d+) kB").exec(status) || [0, 0])[1]);
      return { rss: kb("VmRSS") / 1024, private: kb("RssAnon") / 1024 };
    } catch {
      return { rss: 0, private: 0 };
    }
  }

  async function open(url, ready) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(hook);
    const cpuBefore = await rendererCPU();
    const t0 = Date.now();
    await page.goto(url);
    await page.waitForFunction(ready, null, { timeout: 120000 });
    // Idle: the main thread has a free moment after the content is there.
    const idle = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestIdleCallback(() => r(performance.now()), { timeout: 30000 }))));
    const paint = await page.evaluate(() => {
      const e = performance.getEntriesByName("first-contentful-paint")[0];
      return e ? e.startTime : 0;
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const mem = pageRenderer(await pageProcess(page), cpuBefore, await rendererCPU());
    const nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
    if (process.env.SHOT) await page.screenshot({ path: process.env.SHOT + "-" + new URL(url).pathname.replace(/\W/g, "") + ".png" });
    await context.close();
    return { paint, idle, wall: Date.now() - t0, heapMB: metrics.JSHeapUsedSize / 1048576, rss: mem.rss, private: mem.private, nodes };
  }

  const out = { items: nItems, deltas: nDeltas };
  const runOpen = async (url, ready) => {
    const runs = [];
    for (let i = 0; i < samples; i++) runs.push(await open(url, ready));
    return {
      paint_ms: median(runs.map((r) => r.paint)),
      idle_ms: median(runs.map((r) => r.idle)),
      heap_mb: median(runs.map((r) => r.heapMB)),
      renderer_rss_mb: median(runs.map((r) => r.rss)),
      renderer_private_mb: median(runs.map((r) => r.private)),
      dom_elements: median(runs.map((r) => r.nodes)),
    };
  };
  // The process's own floor: a renderer showing an empty page.
  out.empty = await runOpen(base + "/empty.html", () => document.body !== null);
  out.floor = await runOpen(base + "/floor.html", () => document.querySelectorAll("#run .column > *").length > 0);
  out.ours = await runOpen(base + "/", () => document.querySelectorAll("#run .column .turn-user").length > 0);

  // The stream: deltas 14 ms apart into one growing Markdown message with code.
  {
    threadItems = [];
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(hook);
    await page.goto(base + "/");
    await page.waitForFunction(() => document.body.dataset.ready === "true", null, { timeout: 60000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const before = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    if (process.env.PROFILE) await cdp.send("Profiler.enable"), await cdp.send("Profiler.start");
    const r = await page.evaluate(async (n) => {
      const doc = [];
      for (let i = 0; doc.join("").length < n * 12; i++) {
        doc.push(`Paragraph ${i} explains **what** changed and \`why\`, with a [link](https://example.invalid/${i}).\n\n`);
        if (i % 3 === 0) doc.push("```ts\nfunction step" + i + "(x: number): number {\n  return x * " + i + ";\n}\n```\n\n");
      }
      const text = doc.join("");
      const size = Math.ceil(text.length / n);
      const longTasks = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration))).observe({ type: "longtask" });
      let frames = 0;
      let streaming = true;
      const count = () => {
        frames++;
        if (streaming) requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
      const send = window.__listeners["agent:event"][0];
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        send({ type: "text_delta", thread_id: "t", event_seq: i + 1, text_delta: text.slice(i * size, (i + 1) * size) });
        const due = t0 + (i + 1) * 14;
        await new Promise((res) => setTimeout(res, Math.max(0, due - performance.now())));
      }
      await new Promise((res) => requestAnimationFrame(() => res()));
      streaming = false;
      const ms = performance.now() - t0;
      return { ms, frames, longTasks, chars: document.querySelector("#run .assistant").textContent.length };
    }, nDeltas);
    if (process.env.PROFILE) {
      const { profile } = await cdp.send("Profiler.stop");
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const dt = profile.timeDeltas;
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const k = n.callFrame.functionName + " " + n.callFrame.url.split("/").pop() + ":" + n.callFrame.lineNumber;
        self.set(k, (self.get(k) || 0) + (dt[i] || 0) / 1000);
      });
      console.error([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => v.toFixed(0) + " " + k).join("\n"));
    }
    const after = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const expected = Math.round(r.ms / (1000 / 60));
    out.stream = {
      duration_ms: r.ms,
      frames: r.frames,
      frames_dropped: Math.max(0, expected - r.frames),
      long_tasks: r.longTasks.length,
      longest_task_ms: r.longTasks.length ? Math.max(...r.longTasks) : 0,
      main_thread_ms: (after.TaskDuration - before.TaskDuration) * 1000,
      main_thread_share: ((after.TaskDuration - before.TaskDuration) * 1000) / r.ms,
      chars: r.chars,
    };
    await context.close();
  }
  process.stdout.write(JSON.stringify(out) + "\n");
} finally {
  await browser?.close();
  server.close();
}
