// Long output folded past a few lines; the whole text stays in the page
// (find and copy see it), the fold is only its height.
import type { ComponentChildren } from "preact";
import { useId, useState } from "preact/hooks";

export function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

export function Folded({ lines, limit = 12, children, cls }: { lines: number; limit?: number; children: ComponentChildren; cls?: string }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const long = lines > limit;
  return (
    <div id={id} class={"fold" + (long && !open ? " folded" : "") + (cls ? " " + cls : "")}>
      {children}
      {long && (
        <button type="button" class="fold-toggle" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
          {open ? "Show less" : `Show all ${lines} lines`}
        </button>
      )}
    </div>
  );
}
