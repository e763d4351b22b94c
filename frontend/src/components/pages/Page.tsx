// The frame every management page is drawn in: its heading (focusable, so
// opening a page moves the focus there), the way back to the thread, and
// the page's own content. Escape anywhere on the page goes back, unless a
// control on it used the key first.
import type { ComponentChildren } from "preact";
import { closePage } from "../../state/pages";
import "./pages.css";

export function PageFrame({ id, title, actions, children }: { id: string; title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section
      id={id}
      class="page"
      aria-labelledby="page-title"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.defaultPrevented) {
          e.preventDefault();
          closePage();
        }
      }}
    >
      <header class="page-head">
        <button type="button" class="icon" id="page-back" title="Back to the thread (Escape)" onClick={closePage}>
          ← Back
        </button>
        <h1 id="page-title" tabIndex={-1}>
          {title}
        </h1>
        {actions}
      </header>
      <div class="page-body">{children}</div>
    </section>
  );
}
