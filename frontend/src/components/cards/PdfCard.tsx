// The PDF tools: the text read from a document (by page when the call asked
// for pages), or the document written.
import type { ToolCall } from "../../state/conversation";
import { parsePdfResult } from "../../tools/pdf";
import { failureOf } from "../../tools/record";
import { Folded, lineCount } from "../Folded";
import { Pending, Result } from "./parts";

export function PdfBody({ call }: { call: ToolCall }) {
  if (call.result === null) return <Pending label={call.name === "pdf_create" ? "Writing the PDF…" : "Reading the PDF…"} />;
  const failed = failureOf(call.result, call.resultData);
  if (failed) return <div class="error">{failed}</div>;
  const r = parsePdfResult(call.result, call.resultData);
  if (!r) return <Result text={call.result} />;
  if (r.kind === "error") return <div class="error">{r.error}</div>;
  if (r.kind === "created") {
    return (
      <div class="pdf-created">
        <div>
          Wrote <span class="path">{r.path}</span>
          {r.title && <> · “{r.title}”</>}
        </div>
        {r.source && (
          <div class="line">
            from <span class="path">{r.source}</span>
            {r.opened ? " · opened in the browser" : ""}
          </div>
        )}
      </div>
    );
  }
  const pages = r.pages.length > 0 ? r.pages : null;
  const lines = pages ? pages.reduce((n, p) => n + 1 + lineCount(p.text), 0) : lineCount(r.text);
  return (
    <>
      <div class="pdf-head">
        <span class="path">{r.path}</span>
        {r.pageCount !== null && <> · {r.pageCount === 1 ? "1 page" : r.pageCount + " pages"}</>}
        {r.truncated && <span class="status"> · text cut short</span>}
      </div>
      <Folded lines={lines}>
        {pages ? (
          <div class="pdf-pages">
            {pages.map((p) => (
              <section class="pdf-page" key={p.page} aria-label={"Page " + p.page}>
                <div class="pdf-page-no">Page {p.page}</div>
                <pre class="tool-result pdf-text">{p.text}</pre>
              </section>
            ))}
          </div>
        ) : (
          <pre class="tool-result pdf-text">{r.text}</pre>
        )}
      </Folded>
    </>
  );
}
