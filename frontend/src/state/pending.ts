// What the page still has to do for the state it holds, kept on the root
// element for whoever drives the page from outside (the tests): data-renders
// counts the renders drawn, data-pending names what is outstanding — a render
// scheduled and not yet drawn, the effects of a drawn one, a wait for the
// next render, a focus still to move, a call to the application not yet
// answered. With nothing outstanding, the page shows all that the steps so far
// caused. The page itself never reads these.
export type Outstanding = "render" | "effects" | "afterRender" | "focus" | "call";

const counts = new Map<Outstanding, number>();
let renders = 0;

const root = (): DOMStringMap | null => (typeof document === "undefined" ? null : document.documentElement.dataset);

function show(): void {
  const d = root();
  if (!d) return;
  const busy = [...counts].filter(([, n]) => n > 0).map(([k, n]) => `${k}:${n}`).join(" ");
  if (busy) d["pending"] = busy;
  else delete d["pending"];
}

export function begin(kind: Outstanding): void {
  counts.set(kind, (counts.get(kind) ?? 0) + 1);
  show();
}

export function end(kind: Outstanding): void {
  counts.set(kind, Math.max(0, (counts.get(kind) ?? 0) - 1));
  show();
}

export function outstanding(kind: Outstanding): number {
  return counts.get(kind) ?? 0;
}

// After each render is drawn.
export function drawn(): void {
  renders++;
  const d = root();
  if (d) d["renders"] = String(renders);
}
