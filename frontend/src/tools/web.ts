// The web tools' results. search_web's results are a numbered list, one
// result a line with its excerpt indented under it:
//   1. [Title](https://example.org/page)
//       excerpt text
// read_url_contents gives the page's content as text.
import { recOf, strField } from "./record";

export interface SearchHit {
  title: string;
  url: string; // "" unless a web address: only those become links
  snippet: string;
}

export interface SearchResults {
  query: string;
  hits: SearchHit[];
  text: string; // the results as given, for a list the parser does not know
}

const hitLine = /^\s*(\d+)\. \[(.*)\]\((.*)\)\s*$/;

export function webURL(u: string): string {
  const t = u.trim();
  return /^https?:\/\/[^\s]+$/i.test(t) ? t : "";
}

export function parseSearchHits(text: string): SearchHit[] {
  const hits: SearchHit[] = [];
  let cur: { hit: SearchHit; lines: string[] } | null = null;
  const done = () => {
    if (cur) cur.hit.snippet = cur.lines.join(" ").trim();
  };
  for (const line of text.split("\n")) {
    const m = hitLine.exec(line);
    if (m) {
      done();
      cur = { hit: { title: m[2]!.trim(), url: webURL(m[3]!), snippet: "" }, lines: [] };
      hits.push(cur.hit);
    } else if (cur && line.trim() !== "") {
      cur.lines.push(line.trim());
    }
  }
  done();
  return hits;
}

export function parseSearchResults(text: string | null, data?: unknown, args?: Record<string, unknown> | null): SearchResults {
  const r = recOf(null, data);
  const query = strField(r, "query") || (typeof args?.["query"] === "string" ? (args["query"] as string) : "");
  // The event's data holds the results unformatted; the text is what the
  // model read ("No results found" when there were none).
  const body = typeof r?.["results"] === "string" ? (r["results"] as string) : text ?? "";
  return { query, hits: parseSearchHits(body), text: body };
}

export interface PageContents {
  url: string;
  format: string;
  content: string;
}

export function parsePageContents(text: string | null, data?: unknown, args?: Record<string, unknown> | null): PageContents {
  const r = recOf(null, data);
  const url = strField(r, "url") || (typeof args?.["url"] === "string" ? (args["url"] as string) : "");
  // Without the data the text is the content itself, whatever it looks like.
  const content = r ? strField(r, "content") : text ?? "";
  return { url, format: strField(r, "format") || (typeof args?.["format"] === "string" ? (args["format"] as string) : ""), content };
}
