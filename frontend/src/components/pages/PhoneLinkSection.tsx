// The phone link's section of the settings page: the switch that keeps the
// desktop reachable from the phone, and the link's status with its recent
// log lines as the application reports them.
import { useEffect } from "preact/hooks";
import { phoneLink, loadPhoneLink, setPhoneLink, splitLogLine, statusLine } from "../../state/phoneLink";
import "../misc.css";

export function PhoneLinkSection() {
  useEffect(() => void loadPhoneLink(), []);
  const st = phoneLink.value;
  const s = st.status;
  const logs = s?.logs ?? [];
  return (
    <div id="phone-link" class="settings-block" role="group" aria-labelledby="phone-link-title">
      <h3 id="phone-link-title">Phone link</h3>
      <p class="muted">While it is on, this desktop keeps a connection to your account so that your phone can see its threads, send prompts and answer questions.</p>
      <div class="switch-row">
        <button
          type="button"
          id="phone-link-switch"
          class={"switch" + (s?.enabled ? " on" : "")}
          role="switch"
          aria-checked={!!s?.enabled}
          aria-labelledby="phone-link-label"
          aria-describedby="phone-link-status"
          // Kept enabled while saving, so the focus stays on it.
          disabled={!s}
          aria-disabled={st.saving}
          onClick={() => {
            if (!st.saving) void setPhoneLink(!s?.enabled);
          }}
        >
          <span class="knob" aria-hidden="true" />
        </button>
        <span id="phone-link-label">Reach this desktop from my phone</span>
      </div>
      <div id="phone-link-panel" class="link-panel" data-connected={s?.connected ? "true" : "false"} data-event={s?.last_event || ""}>
        <p id="phone-link-status" role="status">
          <span class={"dot" + (s?.connected ? " on" : "")} aria-hidden="true" />
          {statusLine(s)}
        </p>
        {st.error && (
          <p id="phone-link-error" class="error" role="alert">
            {st.error}
          </p>
        )}
        {logs.length > 0 && (
          <ol id="phone-link-log" class="link-log" aria-label="Recent link activity">
            {logs.slice(-12).map((line, i) => {
              const l = splitLogLine(line);
              return (
                <li key={i}>
                  <time>{l.time}</time> {l.text}
                </li>
              );
            })}
          </ol>
        )}
      </div>
    </div>
  );
}
