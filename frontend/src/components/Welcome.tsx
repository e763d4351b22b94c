// The first start's welcome: what the program does, how to connect a model
// service (sign in, or an inference address and key, the values in force
// shown), and opening a project; "Get started" ends it for good.
import { useRef } from "preact/hooks";
import type { AppModel } from "../state/store";
import { openFolder, saveAgentConfig } from "../state/actions";
import { completeOnboarding, saveKey } from "../state/account";
import { changedConfig, sourceText } from "../state/settings";
import { Account } from "./Account";
import { KeyField } from "./KeyField";

function OwnService({ m }: { m: AppModel }) {
  const address = useRef<HTMLInputElement>(null);
  const key = useRef<HTMLInputElement>(null);
  const source = sourceText(m.agentConfig, "inference_base_url");
  return (
    <form
      id="welcome-service"
      key={m.agentConfig ? "loaded" : "loading"}
      onSubmit={(e) => {
        e.preventDefault();
        const typedKey = key.current?.value ?? "";
        if (key.current) key.current.value = "";
        const typed = { inference_base_url: address.current?.value ?? "" };
        // A key alone is no change of the address to report.
        if (typedKey.trim() === "" || Object.keys(changedConfig(m.agentConfig, typed)).length > 0) void saveAgentConfig(typed);
        void saveKey(typedKey);
      }}
    >
      <label>
        Inference address{" "}
        <input id="welcome-inference-url" type="url" spellcheck={false} ref={address} defaultValue={m.agentConfig?.inference_base_url ?? ""} />{" "}
        <small id="welcome-inference-url-source" class="source">
          {source}
        </small>
      </label>
      <KeyField id="welcome-key" keySet={!!m.auth?.authenticated} inputRef={key} />
      <div class="row">
        <button type="submit" id="welcome-save">
          Save
        </button>
        <span id="welcome-config-state" role="status">
          {m.configState}
        </span>
        <span id="welcome-key-state" role="status">
          {m.keyState}
        </span>
      </div>
    </form>
  );
}

export function Welcome({ m }: { m: AppModel }) {
  const project = m.workspaces.find((w) => w.id === m.activeWorkspace);
  return (
    <main id="welcome" aria-labelledby="welcome-title">
      <div class="welcome-column">
        <h1 id="welcome-title">Welcome to Vorlan</h1>
        <p>
          Vorlan is a coding assistant that works in a project folder you choose. You write what you want done; it reads and searches your
          files, edits them, runs commands and shows every step as it happens. It asks before risky steps, and each change is a checkpoint you
          can look at and undo.
        </p>
        <section class="welcome-step" aria-labelledby="welcome-connect">
          <h2 id="welcome-connect">1. Connect a model service</h2>
          <p>Sign in with your account, or use a service of your own: its address and key.</p>
          <Account m={m} />
          <details class="pane" id="welcome-own">
            <summary>Use your own model service</summary>
            <OwnService m={m} />
          </details>
        </section>
        <section class="welcome-step" aria-labelledby="welcome-project">
          <h2 id="welcome-project">2. Open a project</h2>
          <p>Vorlan works only in folders you open. You can open more later from the sidebar.</p>
          <div class="row">
            <button type="button" id="welcome-open-folder" onClick={() => void openFolder()}>
              Open a folder…
            </button>
            <span id="welcome-project-name">{project ? "Project: " + (project.name || project.path) : "No project open yet"}</span>
          </div>
        </section>
        <div class="row welcome-end">
          <button type="button" id="get-started" class="primary" onClick={() => void completeOnboarding()}>
            Get started
          </button>
          {m.onboardingError && (
            <span id="onboarding-error" class="error" role="alert">
              {m.onboardingError}
            </span>
          )}
        </div>
      </div>
    </main>
  );
}
