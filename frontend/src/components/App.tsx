// The window: the sidebar, the conversation with its questions and prompt
// (or a management page in its place), the terminal panel, the side panel
// and the status bar; over them the changes view and the command palette. A thread with a window of its own is shown there, not
// here.
import { app, conversation, questions, isRunning, type AppModel } from "../state/store";
import { toggleSidebar, togglePanel } from "../state/actions";
import { Sidebar } from "./Sidebar";
import { Conversation } from "./Conversation";
import { Questions, callSummary } from "./Questions";
import { composer } from "../state/composerActions";
import { Prompt } from "./Prompt";
import { StatusBar } from "./StatusBar";
import { SidePanel } from "./SidePanel";
import { Welcome } from "./Welcome";
import { Palette } from "./Palette";
import { TaskDiff } from "./TaskDiff";
import { detachThread, reattachThread, threadsUI } from "../state/threads";
import { page } from "../state/pages";
import { PageView } from "./pages/PageView";
import { TerminalPanel } from "./TerminalPanel";
import { UpdateNotice } from "./UpdateNotice";
import { BrowserPanel, BrowserToggle } from "./BrowserPanel";
import { browser } from "../state/browserView";
import { SuggestedTasks } from "./SuggestedTasks";
import { ThreadWhere } from "./LaunchChooser";

// Each part reads the signals it shows, so a streamed delta re-renders the
// conversation and the status bar, not the sidebar.
export function ThreadTitle() {
  const m = app.value;
  const c = conversation.value;
  const thread = m.threads.find((t) => t.session_id === m.activeThread);
  // The list's title is the one a rename changed.
  const title = thread?.title.trim() || c.title || (m.activeThread ? "Untitled thread" : "No thread open");
  return (
    <h1 id="thread-title" title={title}>
      {title}
    </h1>
  );
}

export function LiveConversation() {
  const c = conversation.value;
  return (
    <>
      {c.items.length === 0 && <SuggestedTasks />}
      <Conversation items={c.items} retry={c.retry} outage={c.outage} />
    </>
  );
}

export function LivePrompt({ m, running }: { m: AppModel; running: boolean }) {
  const c = conversation.value;
  return <Prompt m={m} c={composer.value} running={running} queued={c.queued} returned={c.returned} />;
}

function LiveStatusBar() {
  const m = app.value;
  return <StatusBar m={m} usage={conversation.value.usage} running={isRunning(m)} />;
}

function LiveSidePanel() {
  return <SidePanel items={conversation.value.items} />;
}

export function LiveQuestions() {
  return <Questions list={questions.value} m={app.value} reasonOf={(q) => callSummary(conversation.value, q.event.tool_call_id || "")} />;
}

// Opens the open thread in a window of its own; a failure is said beside it.
function DetachControls({ m }: { m: AppModel }) {
  const ui = threadsUI.value;
  if (!m.activeThread) return null;
  return (
    <>
      {ui.detachError && (
        <span id="detach-error" class="error" role="alert">
          {ui.detachError}
        </span>
      )}
      {!ui.detached.has(m.activeThread) && (
        <button type="button" class="icon" id="detach-thread" title="Open this thread in a window of its own" onClick={() => void detachThread(m.activeThread)}>
          Open in new window
        </button>
      )}
    </>
  );
}

// In place of a thread that has a window of its own.
function DetachedHere({ m }: { m: AppModel }) {
  return (
    <section id="detached-here" aria-label="Thread in its own window">
      <p>This thread is open in a window of its own.</p>
      <div class="row">
        <button type="button" id="show-detached" onClick={() => void detachThread(m.activeThread)}>
          Show its window
        </button>
        <button type="button" id="reattach-thread" onClick={() => void reattachThread(m.activeThread)}>
          Bring it back here
        </button>
      </div>
    </section>
  );
}

export function App() {
  const m = app.value;
  const running = isRunning(m);
  if (m.onboarding === "needed") {
    return (
      <div id="app" class="onboarding">
        <Welcome m={m} />
        <LiveStatusBar />
      </div>
    );
  }
  const detached = m.activeThread !== "" && threadsUI.value.detached.has(m.activeThread);
  const current = page.value;
  if (current !== "thread") {
    return (
      <div id="app" class={(m.sidebarOpen ? "" : "no-sidebar") + (browser.value.open ? " with-browser" : "")}>
        <Sidebar m={m} />
        <main id="main" aria-labelledby="page-title">
          <UpdateNotice />
          <PageView name={current} />
        </main>
        <BrowserPanel />
        <LiveStatusBar />
        <Palette />
      </div>
    );
  }
  return (
    <div id="app" class={(m.sidebarOpen ? "" : "no-sidebar ") + (m.panelOpen ? "with-panel" : "") + (browser.value.open ? " with-browser" : "")}>
      <Sidebar m={m} />
      <main id="main" aria-labelledby="thread-title">
        <header id="thread-head">
          <button type="button" class="icon" id="toggle-sidebar" aria-expanded={m.sidebarOpen} aria-controls="sidebar" title="Sidebar (Ctrl+B); F6 moves between the window's parts" onClick={toggleSidebar}>
            ☰
          </button>
          <ThreadTitle />
          <ThreadWhere />
          <DetachControls m={m} />
          <BrowserToggle />
          <button type="button" class="icon" id="toggle-panel" aria-expanded={m.panelOpen} aria-controls="side-panel" title="Changes and plan (Ctrl+J)" onClick={togglePanel}>
            Side panel
          </button>
        </header>
        <UpdateNotice />
        {detached ? (
          <DetachedHere m={m} />
        ) : (
          <>
            <LiveConversation />
            <LiveQuestions />
            <LivePrompt m={m} running={running} />
          </>
        )}
        <TerminalPanel />
        <TaskDiff />
      </main>
      {m.panelOpen && <LiveSidePanel />}
      <BrowserPanel />
      <LiveStatusBar />
      <Palette />
    </div>
  );
}
