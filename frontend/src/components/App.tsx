// The window: the sidebar, the conversation with its questions and prompt,
// the side panel and the status bar.
import { app, conversation, questions, isRunning, type AppModel } from "../state/store";
import { toggleSidebar, togglePanel } from "../state/actions";
import { Sidebar, threadTitle } from "./Sidebar";
import { Conversation } from "./Conversation";
import { Questions, callSummary } from "./Questions";
import { composer } from "../state/composerActions";
import { Prompt } from "./Prompt";
import { StatusBar } from "./StatusBar";
import { SidePanel } from "./SidePanel";
import { Welcome } from "./Welcome";

// Each part reads the signals it shows, so a streamed delta re-renders the
// conversation and the status bar, not the sidebar.
function ThreadTitle() {
  const m = app.value;
  const c = conversation.value;
  const thread = m.threads.find((t) => t.session_id === m.activeThread);
  const title = c.title || (thread ? threadTitle(thread) : m.activeThread ? "Untitled thread" : "No thread open");
  return <h1 id="thread-title">{title}</h1>;
}

function LiveConversation() {
  const c = conversation.value;
  return <Conversation items={c.items} retry={c.retry} outage={c.outage} />;
}

function LivePrompt({ m, running }: { m: AppModel; running: boolean }) {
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

function LiveQuestions() {
  return <Questions list={questions.value} m={app.value} reasonOf={(q) => callSummary(conversation.value, q.event.tool_call_id || "")} />;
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
  return (
    <div id="app" class={(m.sidebarOpen ? "" : "no-sidebar ") + (m.panelOpen ? "with-panel" : "")}>
      <Sidebar m={m} />
      <main id="main" aria-labelledby="thread-title">
        <header id="thread-head">
          <button type="button" class="icon" id="toggle-sidebar" aria-expanded={m.sidebarOpen} aria-controls="sidebar" title="Sidebar (Ctrl+B)" onClick={toggleSidebar}>
            ☰
          </button>
          <ThreadTitle />
          <button type="button" class="icon" id="toggle-panel" aria-expanded={m.panelOpen} aria-controls="side-panel" title="Changes and plan (Ctrl+J)" onClick={togglePanel}>
            Changes
          </button>
        </header>
        <LiveConversation />
        <LiveQuestions />
        <LivePrompt m={m} running={running} />
      </main>
      {m.panelOpen && <LiveSidePanel />}
      <LiveStatusBar />
    </div>
  );
}
