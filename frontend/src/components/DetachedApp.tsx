// A thread's window of its own: its title, the way back to the main
// window, and the thread's conversation, questions and prompt box.
import { app, conversation, isRunning } from "../state/store";
import { threadsUI } from "../state/threads";
import { reattachHere } from "../state/detached";
import { LiveConversation, LivePrompt, LiveQuestions } from "./App";

function Title() {
  const own = threadsUI.value.own;
  const title = own?.title.trim() || conversation.value.title || "Untitled thread";
  return (
    <h1 id="thread-title" title={title}>
      {title}
    </h1>
  );
}

export function DetachedApp() {
  const m = app.value;
  const ui = threadsUI.value;
  return (
    <div id="app" class="detached-window">
      <main id="main" aria-labelledby="thread-title">
        <header id="thread-head">
          <Title />
          {ui.detachError && (
            <span id="detach-error" class="error" role="alert">
              {ui.detachError}
            </span>
          )}
          <button type="button" class="icon" id="reattach-thread" title="Close this window and show the thread in the main window" onClick={() => void reattachHere()}>
            Back to main window
          </button>
        </header>
        <LiveConversation />
        <LiveQuestions />
        <LivePrompt m={m} running={isRunning(m)} />
      </main>
    </div>
  );
}
