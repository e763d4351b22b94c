// Tab past the window's last control comes back to its first (and Shift+Tab
// before the first goes to the last), as in a native window: the web view
// would otherwise take one stop of its own there, which shows no focus.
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
