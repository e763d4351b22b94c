// Starting points for an empty thread.
export function SuggestedTasks() {
  return null;
}
