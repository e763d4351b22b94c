// The side panel holding the embedded browser view.
export function BrowserPanel() {
  return null;
}
