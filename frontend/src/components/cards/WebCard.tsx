// The web tools: search results as titles that open in the user's browser
// (through the application), their addresses and excerpts; a read page's
// content as text under its address.
import type { ToolCall } from "../../state/conversation";
import { parsePageContents, parseSearchResults, webURL } from "../../tools/web";
import { failureOf } from "../../tools/record";
import { Folded } from "../Folded";
import { Pending, Result } from "./parts";

function Link({ url, children }: { url: string; children: preact.ComponentChildren }) {
  // The address is data, not an href: the page-wide click and Enter
  // handlers open it with OpenExternalURL.
  return url ? (
    <a class="ext" data-href={url} role="link" tabIndex={0}>
      {children}
    </a>
  ) : (
    <span>{children}</span>
  );
}

function Search({ call }: { call: ToolCall }) {
  const r = parseSearchResults(call.result, call.resultData, call.args);
  if (r.hits.length === 0) return <Result text={r.text} />;
  return (
    <Folded lines={r.hits.length * 3}>
      <ol class="web-hits">
        {r.hits.map((h, i) => (
          <li key={i} class="web-hit">
            <div class="web-title">
              <Link url={h.url}>{h.title || h.url || "No title"}</Link>
            </div>
            {h.url && <div class="web-url">{h.url}</div>}
            {h.snippet && <div class="web-snippet">{h.snippet}</div>}
          </li>
        ))}
      </ol>
    </Folded>
  );
}

function Page({ call }: { call: ToolCall }) {
  const p = parsePageContents(call.result, call.resultData, call.args);
  const url = webURL(p.url);
  return (
    <>
      {p.url && (
        <div class="web-page">
          <Link url={url}>{p.url}</Link>
        </div>
      )}
      <Result text={p.content} cls="web-content" />
    </>
  );
}

export function WebBody({ call }: { call: ToolCall }) {
  if (call.result === null) return <Pending label={call.name === "search_web" ? "Searching…" : "Fetching…"} />;
  const failed = failureOf(call.result, call.resultData);
  if (failed) return <div class="error">{failed}</div>;
  return call.name === "read_url_contents" ? <Page call={call} /> : <Search call={call} />;
}
