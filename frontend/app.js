// The front end's main module: projects, threads, the prompt box, the run
// view, questions, settings and sign-in, over the local API and the window
// events of the bridge.
import { api, on, log } from "./api.js";
import { el, clear } from "./dom.js";
import { RunView } from "./run.js";
import { Questions } from "./questions.js";
import { Settings } from "./settings.js";

const $ = (id) => document.getElementById(id);

const state = {
  settings: {},
  workspaces: [],
  activeWorkspace: "",
  threads: [],
  activeThread: "",
  running: new Set(), // thread ids with a run going
};

const promptBox = $("prompt");
const status = $("status");
const run = new RunView($("run"), { title: (t) => setTitle(t) });
const questions = new Questions($("questions"), {
  refocus: () => promptBox.focus(),
  failed: (msg) => run.error(msg),
});
const settings = new Settings({
  changed: (s) => Object.assign(state.settings, s),
  failed: (msg) => setStatus(msg),
});

function setStatus(text) {
  status.textContent = text;
}

function setTitle(text) {
  $("thread-title").textContent = text || "Untitled thread";
}

function threadTitle(t) {
  const s = (t.title || "").trim();
  return s || "Untitled thread";
}

function isRunning() {
  return state.activeThread !== "" && state.running.has(state.activeThread);
}

function updateRunControls() {
  $("stop").disabled = !isRunning();
  $("send").textContent = isRunning() ? "Queue" : "Send";
}

// ---- projects ----

function renderWorkspaces() {
  const list = $("workspaces");
  clear(list);
  for (const w of state.workspaces) {
    const b = el("button", {
      type: "button",
      "data-workspace": w.id,
      "aria-current": w.id === state.activeWorkspace ? "true" : "false",
      title: w.path,
      text: w.name || w.path,
      onclick: () => switchWorkspace(w.id),
    });
    list.appendChild(el("li", {}, b));
  }
}

async function loadWorkspaces() {
  const list = await api("ListWorkspaces");
  state.workspaces = Array.isArray(list) ? list : [];
  renderWorkspaces();
}

async function switchWorkspace(id) {
  try {
    await api("SetActiveWorkspace", { workspaceID: id });
    state.activeWorkspace = id;
    state.activeThread = "";
    run.reset();
    setTitle("No thread open");
    renderWorkspaces();
    await loadThreads();
  } catch (e) {
    setStatus(e.message);
  }
}

async function openFolder() {
  try {
    const picked = await api("PickWorkspaceFolder");
    const path = picked && picked.path ? picked.path : "";
    if (!path) return; // cancelled
    const ws = await api("AddWorkspace", { path });
    await loadWorkspaces();
    if (ws && ws.id) await switchWorkspace(ws.id);
    setStatus("Opened " + path);
  } catch (e) {
    setStatus(e.message);
  }
}

// ---- threads ----

function renderThreads() {
  const list = $("threads");
  clear(list);
  for (const t of state.threads) {
    const b = el("button", {
      type: "button",
      "data-thread": t.session_id,
      "aria-current": t.session_id === state.activeThread ? "true" : "false",
      class: state.running.has(t.session_id) ? "running" : "",
      text: threadTitle(t),
      onclick: () => openThread(t.session_id),
    });
    list.appendChild(el("li", {}, b));
  }
}

async function loadThreads() {
  if (!state.activeWorkspace) {
    state.threads = [];
    renderThreads();
    return;
  }
  const list = await api("ListThreads", { workspaceID: state.activeWorkspace, limit: 50, offset: 0 });
  // The route lists them newest first.
  const threads = Array.isArray(list) ? list : [];
  state.threads = threads;
  for (const t of threads) {
    if (t.is_running) state.running.add(t.session_id);
    if (t.is_active && !state.activeThread) state.activeThread = t.session_id;
  }
  renderThreads();
  updateRunControls();
}

async function openThread(id) {
  try {
    await api("OpenThread", { sessionID: id });
    state.activeThread = id;
    questions.clearThread(id);
    const t = state.threads.find((x) => x.session_id === id);
    setTitle(t ? threadTitle(t) : "");
    renderThreads();
    updateRunControls();
    const items = await api("LoadThreadTimeline", { sessionID: id });
    run.timeline(Array.isArray(items) ? items : []);
  } catch (e) {
    run.error(e.message);
  }
}

async function newThread() {
  if (!state.activeWorkspace) {
    setStatus("Open a folder first.");
    return;
  }
  try {
    await api("NewThread", { workspaceID: state.activeWorkspace });
    state.activeThread = "";
    run.reset();
    setTitle("");
    await loadThreads();
    const active = state.threads.find((t) => t.is_active);
    if (active) state.activeThread = active.session_id;
    renderThreads();
    updateRunControls();
    promptBox.focus();
  } catch (e) {
    setStatus(e.message);
  }
}

// ---- the prompt ----

async function send() {
  const text = promptBox.value;
  if (text.trim() === "") return;
  $("prompt-error").textContent = "";
  const queued = isRunning();
  try {
    await api("SendPrompt", {
      prompt: text,
      threadID: state.activeThread,
      workspaceID: state.activeWorkspace,
      launchSettings: {
        mode: state.settings.mode || "",
        model: state.settings.model || "",
        reasoning_effort: state.settings.reasoning_effort || "",
      },
    });
  } catch (e) {
    // The text stays in the box for another try.
    $("prompt-error").textContent = e.message;
    run.error(e.message);
    promptBox.focus();
    return;
  }
  promptBox.value = "";
  if (!queued) run.user(text);
  if (!state.activeThread) {
    await loadThreads().catch(() => {});
    const active = state.threads.find((t) => t.is_active);
    if (active) state.activeThread = active.session_id;
  }
  if (state.activeThread) state.running.add(state.activeThread);
  renderThreads();
  updateRunControls();
  // A question the run asked while the thread list loaded has the focus
  // already (Enter answers it); the prompt takes it only otherwise.
  if (!(document.activeElement && document.activeElement.closest(".question"))) promptBox.focus();
}

const cancelAsked = new Set();

function cancelRun() {
  if (state.activeThread) cancelAsked.add(state.activeThread);
  api("CancelRun").catch((e) => run.error(e.message));
}

promptBox.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
});
$("prompt-form").addEventListener("submit", (e) => {
  e.preventDefault();
  send();
});
$("stop").addEventListener("click", cancelRun);
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && !e.defaultPrevented && isRunning()) {
    e.preventDefault();
    cancelRun();
  }
});
$("open-folder").addEventListener("click", openFolder);
$("new-thread").addEventListener("click", newThread);

// ---- window events ----

on("agent:event", (ev) => {
  if (!ev || typeof ev !== "object") return;
  const thread = ev.thread_id || "";
  if (thread && !state.running.has(thread) && ev.type !== "tool_block_summary" && ev.type !== "checkpoint_reverted") {
    state.running.add(thread);
    renderThreads();
  }
  // A first prompt made a new thread: its run's events name it.
  if (thread && !state.activeThread && ev.event_seq && (!ev.workspace_id || ev.workspace_id === state.activeWorkspace)) {
    state.activeThread = thread;
    renderThreads();
  }
  if (thread && thread !== state.activeThread) return;
  questions.handle(ev);
  run.push(ev);
  updateRunControls();
});

on("agent:finished", (p) => {
  const thread = (p && p.thread_id) || "";
  state.running.delete(thread);
  questions.clearThread(thread);
  const cancelled = cancelAsked.delete(thread);
  if (thread === state.activeThread) {
    run.finished(p, cancelled);
    promptBox.focus();
  }
  renderThreads();
  updateRunControls();
  loadThreads().catch(() => {});
});

on("auth:changed", (s) => showAuth(s));
on("theme:changed", (t) => applyTheme(t && (t.resolved || t.mode)));

// ---- sign-in and theme ----

function showAuth(s) {
  const signedIn = !!(s && s.authenticated);
  $("auth-state").textContent = signedIn
    ? "Signed in" + (s.team_name ? " · " + s.team_name : "")
    : s && s.login_in_progress
      ? "Signing in…"
      : s && s.error
        ? "Not signed in: " + s.error
        : "Not signed in";
  $("sign-in").hidden = signedIn;
}

$("sign-in").addEventListener("click", () => {
  api("StartLogin")
    .then((s) => showAuth(s))
    .catch((e) => ($("auth-state").textContent = e.message));
});

function applyTheme(mode) {
  const dark = mode === "dark" || (mode !== "light" && window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.toggle("dark", dark);
}

// ---- start ----

async function start() {
  log("info", "front end loaded");
  api("GetDesktopSettings")
    .then((s) => applyTheme(s && s.theme_mode))
    .catch(() => applyTheme("system"));
  api("GetAuthStatus")
    .then(showAuth)
    .catch((e) => ($("auth-state").textContent = e.message));
  try {
    const boot = await api("Bootstrap");
    state.settings = Object.assign({}, boot.settings || {});
    state.workspaces = Array.isArray(boot.workspaces) ? boot.workspaces : [];
    state.activeWorkspace = boot.active_workspace_id || "";
    renderWorkspaces();
    const ws = state.workspaces.length;
    setStatus("Bootstrap answered: " + ws + " workspace(s), model " + (state.settings.model || "none"));
    document.body.dataset.bootstrap = "ok";
    await settings.load(state.settings);
    await loadThreads();
    if (boot.active_thread_id && state.threads.some((t) => t.session_id === boot.active_thread_id)) {
      await openThread(boot.active_thread_id);
    }
  } catch (e) {
    setStatus("Bootstrap failed: " + e.message);
    document.body.dataset.bootstrap = "failed";
  }
  updateRunControls();
  promptBox.focus();
  document.body.dataset.ready = "true";
  log("info", "front end ready");
}

start();
