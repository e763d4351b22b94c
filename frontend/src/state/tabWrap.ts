// The keyboard's ways around the window. Tab past the window's last control
// comes back to its first (and Shift+Tab before the first goes to the last),
// as in a native window: the web view would otherwise take one stop of its
// own there, which shows no focus. F6 and Shift+F6 move between the
// window's parts (the sidebar, the thread's header, the conversation, the
// prompt box, the side panel; a page's head and body in place of the
// thread's), as GTK windows and browsers do, so the header is a key away
// from the sidebar's long list.
const tabbable = 'a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])';

function reachable(e: HTMLElement): boolean {
  if (e.tabIndex < 0 || (e as HTMLButtonElement).disabled || e.closest("[hidden], [inert]")) return false;
  if (e.getClientRects().length === 0) return false;
  return getComputedStyle(e).visibility !== "hidden";
}

export function wrapTab(e: KeyboardEvent): boolean {
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return false;
  const list = [...document.querySelectorAll<HTMLElement>(tabbable)].filter(reachable);
  if (list.length === 0) return false;
  const active = document.activeElement;
  const at = e.shiftKey ? list[0] : list[list.length - 1];
  if (active !== at && !(active === document.body || active === null)) return false;
  e.preventDefault();
  (e.shiftKey ? list[list.length - 1] : list[0])!.focus();
  return true;
}

// The window's parts in the order F6 visits them; those not drawn are
// passed over.
const regions = ["#sidebar", "#thread-head", ".page-head", "#run", ".page-body", "#prompt-form", "#side-panel", "#browser-panel"];

function shownRegions(): HTMLElement[] {
  return regions
    .map((sel) => document.querySelector<HTMLElement>(sel))
    .filter((r): r is HTMLElement => r !== null && !r.closest("[hidden]") && r.getClientRects().length > 0);
}

// Where the focus goes in a part: the part itself when it takes the focus
// (the conversation does), else its first control.
function entry(region: HTMLElement): HTMLElement | null {
  if (region.tabIndex >= 0) return region;
  return [...region.querySelectorAll<HTMLElement>(tabbable)].find(reachable) ?? null;
}

export function moveRegion(e: KeyboardEvent): boolean {
  if (e.key !== "F6" || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return false;
  const list = shownRegions().filter((r) => entry(r) !== null);
  if (list.length === 0) return false;
  const here = list.findIndex((r) => r.contains(document.activeElement));
  const step = e.shiftKey ? -1 : 1;
  const next = here < 0 ? (e.shiftKey ? list.length - 1 : 0) : (here + step + list.length) % list.length;
  e.preventDefault();
  entry(list[next]!)!.focus();
  return true;
}
