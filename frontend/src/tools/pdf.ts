// The PDF tools' results: pdf_read's text (and its pages when asked for),
// pdf_create's written file.
import { isRec, numField, recOf, strField } from "./record";

export interface PdfRead {
  kind: "read";
  path: string;
  pageCount: number | null;
  text: string;
  truncated: boolean;
  pages: { page: number; text: string }[];
}

export interface PdfCreated {
  kind: "created";
  path: string; // as the workspace names it
  absolutePath: string;
  title: string;
  source: string; // the Markdown it was made from
  opened: boolean;
}

export type PdfResult = PdfRead | PdfCreated | { kind: "error"; error: string };

export function parsePdfResult(text: string | null, data?: unknown): PdfResult | null {
  const r = recOf(text, data);
  if (!r) return null;
  if (typeof r["error"] === "string") return { kind: "error", error: r["error"] };
  if (typeof r["output_path"] === "string") {
    return {
      kind: "created",
      path: strField(r, "output_path"),
      absolutePath: strField(r, "absolute_path"),
      title: strField(r, "title"),
      source: strField(r, "markdown_path"),
      opened: r["opened_in_browser"] === true,
    };
  }
  if (typeof r["text"] !== "string") return null;
  const pages = Array.isArray(r["pages"])
    ? (r["pages"] as unknown[]).filter(isRec).map((p) => ({ page: numField(p, "page") ?? 0, text: strField(p, "text") }))
    : [];
  return {
    kind: "read",
    path: strField(r, "path") || strField(r, "absolute_path"),
    pageCount: numField(r, "page_count"),
    text: strField(r, "text"),
    truncated: r["truncated"] === true,
    pages,
  };
}
