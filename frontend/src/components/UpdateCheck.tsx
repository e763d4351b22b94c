// The update-check window ("/?update-check=true"): the check's answer, and
// for an offered update its download and staging with the progress; nothing
// of the main window.
import { update, checkForUpdate, performUpdate, progressText } from "../state/update";

export function UpdateCheck() {
  const s = update.value;
  const current = "result" in s ? s.result.current_version : "";
  const latest = "result" in s ? s.result.latest_version : "";
  return (
    <main id="update-check" data-state={s.kind} aria-labelledby="update-title">
      <h1 id="update-title">Check for Updates</h1>
      {s.kind === "checking" && (
        <p id="update-status" role="status">
          Checking for updates…
        </p>
      )}
      {s.kind === "failed" && (
        <>
          <p id="update-status" class="error" role="alert">
            {"Could not check for updates: " + s.error}
          </p>
          <button type="button" id="check-again" onClick={() => void checkForUpdate()}>
            Check again
          </button>
        </>
      )}
      {s.kind === "up-to-date" && (
        <>
          <p id="update-status" role="status">
            {"Vorlan " + current + " is up to date."}
          </p>
          <button type="button" id="check-again" onClick={() => void checkForUpdate()}>
            Check again
          </button>
        </>
      )}
      {(s.kind === "available" || s.kind === "install-failed") && (
        <>
          <p id="update-status" role="status">
            {"Vorlan " + latest + " is available. You have " + current + "."}
          </p>
          {s.kind === "install-failed" && (
            <p id="update-error" class="error" role="alert">
              {"The update failed: " + s.error}
            </p>
          )}
          <button type="button" id="perform-update" class="primary" onClick={() => void performUpdate()}>
            {s.kind === "install-failed" ? "Try again" : "Download and install"}
          </button>
        </>
      )}
      {s.kind === "installing" && (
        <>
          <p id="update-status" role="status">
            {"Installing Vorlan " + latest + "…"}
          </p>
          <progress id="update-progress" max={100} value={s.progress && s.progress.total > 0 ? s.progress.percentage : undefined} />
          <p id="update-progress-text" class="muted">
            {progressText(s.progress)}
          </p>
        </>
      )}
      {s.kind === "installed" && (
        <>
          <p id="update-status" role="status">
            {"Vorlan " + latest + " is downloaded."}
          </p>
          <p id="update-message">{s.message}</p>
        </>
      )}
    </main>
  );
}
