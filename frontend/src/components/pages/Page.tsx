// The frame every management page is drawn in: its heading (focusable,
// and focused once the page is drawn, unless the focus is already on the
// page), the way back to the thread, and the page's own content. Escape
// anywhere on the page goes back, unless a control on it used the key
// first. A page opened at one of its parts focuses that part in its own
// effect, which runs after this one.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { closePage } from "../../state/pages";
import "./pages.css";

export function PageFrame({ id, title, actions, children }: { id: string; title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  const frame = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!frame.current?.contains(document.activeElement)) document.getElementById("page-title")?.focus();
  }, []);
  return (
    <section
      ref={frame}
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
