// The browser panel, docked beside the conversation or below it: the
// view's controls (the address bar, back, reload, snapshot and close), the
// last snapshot, the agent's browser tool calls of the open thread, and the
// slot the application draws the native view over, which it is told of
// whenever the slot moves or changes size.
import { useEffect, useRef } from "preact/hooks";
import { conversation } from "../state/store";
import { browser, browserActions, closeBrowser, goBack, openAddress, placeView, reload, syncBrowser, takeFocusRequest, takeSnapshot, toggleBrowser } from "../state/browserView";
import "./misc.css";

// The thread head's button.
export function BrowserToggle() {
  const open = browser.value.open;
  return (
    <button type="button" class="icon" id="toggle-browser" aria-expanded={open} aria-controls="browser-panel" title="The browser view" onClick={toggleBrowser}>
      Browser
    </button>
  );
}

export function BrowserPanel() {
  const b = browser.value;
  const actions = browserActions(conversation.value.items);
  const finished = actions.filter((a) => a.done).length;
  // Each finished browser tool call may have opened or moved the view.
  useEffect(() => {
    if (finished > 0) void syncBrowser();
  }, [finished]);
  const input = useRef<HTMLInputElement>(null);
  // Text the user is typing is kept; otherwise the bar shows the view's
  // address as it changes (back, the agent's navigation).
  const typing = useRef(false);
  useEffect(() => {
    if (b.open && takeFocusRequest()) input.current?.focus();
  }, [b.open]);
  useEffect(() => {
    if (input.current && !typing.current) input.current.value = b.url;
  }, [b.url]);
  // The native view stands over the slot: it follows each change of the
  // slot's place (a resize, the sidebar or side panel shown or hidden).
  const slot = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!b.open || !b.viewMade || !slot.current) return;
    void placeView();
    const watch = new ResizeObserver(() => void placeView());
    watch.observe(slot.current);
    watch.observe(document.documentElement);
    return () => watch.disconnect();
  });
  if (!b.open) return null;
  return (
    <aside id="browser-panel" aria-labelledby="browser-title">
      <div class="browser-row">
        <h2 id="browser-title">Browser</h2>
        <form
          id="browser-form"
          class="browser-bar"
          onSubmit={(e) => {
            e.preventDefault();
            void openAddress(input.current?.value ?? "").then((opened) => {
              if (opened) typing.current = false;
            });
          }}
        >
          <label class="visually-hidden" for="browser-address">
            Address
          </label>
          <input
            id="browser-address"
            ref={input}
            type="text"
            inputMode="url"
            spellcheck={false}
            autoComplete="off"
            placeholder="https://…"
            aria-invalid={b.error !== ""}
            aria-describedby={b.error ? "browser-error" : "browser-status"}
            defaultValue={b.url}
            onInput={() => (typing.current = true)}
          />
          <button type="submit" id="browser-open" class="primary" aria-disabled={b.busy}>
            Open
          </button>
        </form>
        <div class="browser-tools">
          <button type="button" id="browser-back" disabled={!b.viewMade} onClick={() => void goBack()}>
            ← Back
          </button>
          <button type="button" id="browser-reload" disabled={!b.viewMade} onClick={() => void reload()}>
            Reload
          </button>
          <button type="button" id="browser-snapshot" disabled={!b.viewMade} aria-disabled={b.busy} onClick={() => void takeSnapshot()}>
            Snapshot
          </button>
          <button type="button" id="browser-close" title="Close the browser view" onClick={() => void closeBrowser()}>
            Close
          </button>
        </div>
      </div>
      <div class="browser-row browser-info">
        <div class="browser-texts">
          {b.error && (
            <p id="browser-error" class="error" role="alert">
              {b.error}
            </p>
          )}
          <p id="browser-status" class="muted" role="status">
            {b.viewMade ? "Showing " + (b.url || "a page") + "." : "No page open. Type an address to show it here."}
            {b.note ? " " + b.note : ""}
          </p>
          {actions.length > 0 && (
            <ol id="browser-actions" class="browser-actions" aria-label="The agent's browser">
              {actions.map((a) => (
                <li key={a.id} data-done={a.done ? "true" : "false"}>
                  <span class="action-name">{a.name}</span>
                  {a.detail && <span class="action-detail">{" " + a.detail}</span>}
                </li>
              ))}
            </ol>
          )}
        </div>
        {b.snapshot && <img id="browser-shot" src={b.snapshot} alt={"Snapshot of " + (b.url || "the browser view")} />}
      </div>
      <div id="browser-slot" ref={slot} aria-hidden="true" data-view={b.viewMade ? "shown" : "none"}>
        {!b.viewMade && <span class="muted">The page shows here.</span>}
      </div>
    </aside>
  );
}
