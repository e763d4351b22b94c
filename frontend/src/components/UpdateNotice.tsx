// The quiet notice of an update the application found: what is offered,
// "Update and restart" with the download's progress, and a way to put the
// notice away until the next announcement.
import { useEffect } from "preact/hooks";
import { update, noticeHidden, noticeShown, listenForUpdateNotice, progressText, updateAndRestart } from "../state/update";
import "./misc.css";

export function UpdateNotice() {
  useEffect(listenForUpdateNotice, []);
  const s = update.value;
  if (!noticeShown(s, noticeHidden.value)) return null;
  const r = "result" in s ? s.result : null;
  const latest = r?.latest_version || "";
  const current = r?.current_version || "";
  return (
    <section id="update-notice" class="notice" data-state={s.kind} aria-label="Update">
      {(s.kind === "available" || s.kind === "install-failed") && (
        <>
          <p id="update-notice-text" role="status">
            {"Vorlan " + latest + " is available" + (current ? " (you have " + current + ")." : ".")}
          </p>
          {s.kind === "install-failed" && (
            <p id="update-notice-error" class="error" role="alert">
              {"The update failed: " + s.error}
            </p>
          )}
          <div class="notice-actions">
            <button type="button" id="update-restart" class="primary" onClick={() => void updateAndRestart()}>
              {s.kind === "install-failed" ? "Try again" : "Update and restart"}
            </button>
            <button type="button" id="update-later" onClick={() => (noticeHidden.value = true)}>
              Later
            </button>
          </div>
        </>
      )}
      {s.kind === "installing" && (
        <>
          <p id="update-notice-text" role="status">
            {"Downloading Vorlan " + latest + "…"}
          </p>
          <progress id="update-notice-progress" max={100} value={s.progress && s.progress.total > 0 ? s.progress.percentage : undefined} />
          <span id="update-notice-progress-text" class="muted">
            {progressText(s.progress)}
          </span>
        </>
      )}
      {s.kind === "installed" && (
        <>
          <p id="update-notice-text" role="status">
            {"Vorlan " + latest + " is staged. " + s.message}
          </p>
          <div class="notice-actions">
            <button type="button" id="update-later" onClick={() => (noticeHidden.value = true)}>
              Close
            </button>
          </div>
        </>
      )}
    </section>
  );
}
