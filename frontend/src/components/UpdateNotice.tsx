// The quiet notice of an update the application found.
export function UpdateNotice() {
  return null;
}
