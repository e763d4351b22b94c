// The one way the page reaches the application: routes under /api/ with
// fetch, bound operations with vorlan.call, window events with vorlan.on.
// Every call gives a Result; a failure carries a message in plain words and
// the text the application returned, for the details view.
import type { BoundName, BoundOperations, RouteName, Routes } from "./routes";
import type { EventName, WindowEvents } from "./events";
import { begin, end } from "../state/pending";
import { failure, type ApiError, type Result } from "./result";

export { failure, plainWords, type ApiError, type Result } from "./result";

interface Bridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(name: string, fn: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    vorlan?: Bridge;
  }
}

export async function route<K extends RouteName>(name: K, body?: Routes[K]["body"]): Promise<Result<Routes[K]["reply"]>> {
  begin("call");
  try {
    return await routeCall(name, body);
  } finally {
    end("call");
  }
}

async function routeCall<K extends RouteName>(name: K, body?: Routes[K]["body"]): Promise<Result<Routes[K]["reply"]>> {
  let resp: Response;
  try {
    resp = await fetch("/api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
    });
  } catch (e) {
    return { ok: false, error: failure(name, e instanceof Error ? e.message : String(e)) };
  }
  const text = await resp.text();
  let value: unknown = null;
  if (text.trim() !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      return { ok: false, error: failure(name, resp.ok ? "the answer is not JSON" : text) };
    }
  }
  const err = errorOf(value);
  if (!resp.ok || err !== null) {
    return { ok: false, error: failure(name, err ?? (text.trim() || "status " + resp.status)) };
  }
  return { ok: true, value: value as Routes[K]["reply"] };
}

function errorOf(value: unknown): string | null {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const e = (value as { error?: unknown }).error;
    if (typeof e === "string") return e;
  }
  return null;
}

export async function bound<K extends BoundName>(
  name: K,
  ...args: BoundOperations[K]["args"]
): Promise<Result<BoundOperations[K]["reply"]>> {
  const bridge = window.vorlan;
  if (!bridge) return { ok: false, error: failure(name, "the window's bridge is missing") };
  begin("call");
  try {
    return { ok: true, value: (await bridge.call(name, ...args)) as BoundOperations[K]["reply"] };
  } catch (e) {
    return { ok: false, error: failure(name, e instanceof Error ? e.message : String(e)) };
  } finally {
    end("call");
  }
}

// Listens to a window event; a no-op without the bridge.
export function on<K extends EventName>(name: K, fn: (payload: WindowEvents[K]) => void): () => void {
  const bridge = window.vorlan;
  if (!bridge || typeof bridge.on !== "function") return () => {};
  return bridge.on(name, (p) => {
    if (p && typeof p === "object") fn(p as WindowEvents[K]);
  });
}

// A line for the application's log. Never given secrets.
export function log(level: "info" | "warn" | "error", message: string): void {
  void route("LogFromFrontend", { level, message });
}

// Addresses from untrusted text open in the user's browser, never in the page.
export function openExternal(url: string): void {
  if (!/^(https?:|mailto:)/i.test(url)) return;
  void route("OpenExternalURL", { url });
}
