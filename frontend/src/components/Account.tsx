// The account pane: who is signed in and to which team, with Sign out; or
// Sign in, and while a sign-in waits the address to open (to copy, for a
// browser that did not open) with Cancel; and the last sign-in's error.
import { useState } from "preact/hooks";
import type { AppModel } from "../state/store";
import { signIn } from "../state/actions";
import { accountView, cancelSignIn, copyText, signOut } from "../state/account";

function WaitingSignIn({ url }: { url: string }) {
  const [copied, setCopied] = useState("");
  return (
    <div class="sign-in-wait">
      <p id="auth-state">Waiting for you to sign in in your browser…</p>
      {url ? (
        <>
          <p class="muted">If no browser opened, open this address yourself:</p>
          <div class="row">
            <input id="sign-in-url" type="text" readonly value={url} aria-label="Sign-in address" onFocus={(e) => e.currentTarget.select()} />
            <button
              type="button"
              id="copy-sign-in-url"
              onClick={() => void copyText(url).then((ok) => setCopied(ok ? "Copied." : "Could not copy; select the address instead."))}
            >
              Copy
            </button>
          </div>
          <span id="copy-state" role="status" class="muted">
            {copied}
          </span>
        </>
      ) : (
        <p class="muted">The sign-in started before this page loaded; cancel it to start again.</p>
      )}
      <div class="row">
        <button type="button" id="cancel-sign-in" onClick={() => void cancelSignIn()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export function Account({ m }: { m: AppModel }) {
  const v = accountView(m.auth, m.authError);
  return (
    <section class="pane" id="account" aria-labelledby="account-title">
      <h2 id="account-title">Account</h2>
      {v.kind === "checking" && <p id="auth-state">Checking sign-in…</p>}
      {v.kind === "signed-in" && (
        <>
          <p id="auth-state">{v.user ? "Signed in as " + v.user : "Connected with a key"}</p>
          {v.team && <p id="auth-team">{"Team: " + v.team}</p>}
          <button type="button" id="sign-out" onClick={() => void signOut()}>
            Sign out
          </button>
        </>
      )}
      {v.kind === "waiting" && <WaitingSignIn url={v.url} />}
      {v.kind === "signed-out" && (
        <>
          <p id="auth-state">Not signed in</p>
          {v.error && (
            <p id="auth-error" class="error" role="alert">
              {v.error}
            </p>
          )}
          <button type="button" id="sign-in" onClick={() => void signIn()}>
            Sign in
          </button>
        </>
      )}
    </section>
  );
}
