// A tool's structured result. Live events carry it beside the text; a
// reopened thread has only the text, which for most tools is that same
// value written as JSON by the engine's formatter. Either way the card reads
// the value, never markup.

export type Rec = Record<string, unknown>;

export function isRec(v: unknown): v is Rec {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

// The value the result stands for: the event's data when it has one, else
// the text read as JSON (an object or a string), else undefined.
export function resultValue(text: string | null, data: unknown): unknown {
  if (data !== undefined && data !== null) return data;
  if (text === null) return undefined;
  const t = text.trimStart();
  if (t[0] !== "{" && t[0] !== "\"") return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export function recOf(text: string | null, data: unknown): Rec | null {
  const v = resultValue(text, data);
  return isRec(v) ? v : null;
}

export function strField(r: Rec | null, key: string): string {
  const v = r?.[key];
  return typeof v === "string" ? v : "";
}

export function numField(r: Rec | null, key: string): number | null {
  const v = r?.[key];
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// An image given as base64 data and a declared type, as a data: address the
// page may show; anything but PNG, JPEG, GIF or WebP base64 is refused.
const imageTypes = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

export function imageSrc(mime: string, data: string): string {
  const m = mime.toLowerCase().trim();
  const d = data.replace(/\s+/g, "");
  if (!imageTypes.has(m) || d === "" || !/^[A-Za-z0-9+/]+={0,2}$/.test(d)) return "";
  return `data:${m};base64,${d}`;
}

// A failed call's message: the engine writes a failure as {"error": "…"},
// and some tools answer {"success": false, "error": "…"}.
export function failureOf(text: string | null, data: unknown): string {
  const r = recOf(text, data);
  if (!r || typeof r["error"] !== "string") return "";
  return r["success"] === true ? "" : (r["error"] as string);
}
