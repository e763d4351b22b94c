// Per-file diffs: a head with the path and the counts, then the hunks with
// added and removed lines marked. Lines are text nodes.
import type { FileDiff } from "../tools/diff";
import { Folded } from "./Folded";

const sign = { add: "+", del: "-", ctx: " " } as const;

export function FileDiffView({ f }: { f: FileDiff }) {
  const lines = f.hunks.reduce((n, h) => n + h.lines.length + 1, 0);
  const op = f.op === "add" ? "added" : f.op === "delete" ? "deleted" : f.op === "move" ? "moved to " + f.movedTo : "";
  return (
    <section class="file-diff" aria-label={"Changes to " + f.path}>
      <header class="file-diff-head">
        <span class="path">{f.path}</span>
        {op && <span class="op">{op}</span>}
        <span class="counts">
          <span class="n-add">+{f.added}</span> <span class="n-del">−{f.removed}</span>
        </span>
      </header>
      <Folded lines={lines} limit={40}>
        <pre class="diff">
          {f.hunks.map((h, hi) => (
            <>
              {h.header && <span class="hunk" key={"h" + hi}>{h.header + "\n"}</span>}
              {h.lines.map((l, li) => (
                <span class={l.kind} key={hi + ":" + li}>
                  {sign[l.kind] + l.text + "\n"}
                </span>
              ))}
            </>
          ))}
        </pre>
      </Folded>
    </section>
  );
}

export function DiffList({ files }: { files: FileDiff[] }) {
  return (
    <div class="diffs">
      {files.map((f, i) => (
        <FileDiffView f={f} key={f.path + i} />
      ))}
    </div>
  );
}
