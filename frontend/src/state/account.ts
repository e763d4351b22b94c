// The account: ending a waiting sign-in, signing out, a key the user types
// instead of signing in, and the first start's welcome. A typed key goes
// from its field straight into the one call that saves it: it is never put
// in the store, shown, or given to the log.
import { bound, route } from "../api/client";
import type { DesktopAuthStatus } from "../api/records";
import { patchApp } from "./store";

export type AccountView =
  | { kind: "checking" }
  | { kind: "signed-in"; user: string; team: string }
  | { kind: "waiting"; url: string }
  | { kind: "signed-out"; error: string };

// What the account pane shows for a status and the page's own last error.
export function accountView(s: DesktopAuthStatus | null, pageError: string): AccountView {
  if (!s) return pageError ? { kind: "signed-out", error: pageError } : { kind: "checking" };
  if (s.authenticated) {
    const team = (s.team_name || s.team_slug || s.team_id || "").trim();
    return { kind: "signed-in", user: (s.user_id || "").trim(), team };
  }
  if (s.login_in_progress) return { kind: "waiting", url: (s.login_url || "").trim() };
  return { kind: "signed-out", error: pageError || (s.error || "").trim() };
}

export async function cancelSignIn(): Promise<void> {
  const r = await bound("CancelLogin");
  if (!r.ok) patchApp({ authError: r.error.message });
}

export async function signOut(): Promise<void> {
  const r = await bound("Logout");
  // The application announces the empty status itself ("auth:changed").
  if (!r.ok) patchApp({ authError: r.error.message });
}

// Saves a typed key; false when it was not saved. The caller clears the
// field either way.
export async function saveKey(key: string): Promise<boolean> {
  if (key.trim() === "") return false;
  const r = await bound("SetInferenceKey", key);
  patchApp({ keyState: r.ok ? "Key saved." : r.error.message });
  return r.ok;
}

// A text onto the clipboard: the asynchronous clipboard where the page may
// use it, else a selected text area.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

// ---- the first start ----

export async function loadOnboarding(): Promise<void> {
  const r = await bound("NeedsOnboarding");
  // Without an answer the window is not held behind the welcome.
  patchApp({ onboarding: r.ok && r.value === true ? "needed" : "done" });
}

export async function completeOnboarding(): Promise<void> {
  const r = await route("CompleteOnboarding");
  if (!r.ok) return patchApp({ onboardingError: r.error.message });
  patchApp({ onboarding: "done", onboardingError: "" });
}

