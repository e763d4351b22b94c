// The conversation: items in order, following the newest unless the user
// scrolled up (then a "Jump to latest" button). Long threads are
// virtualised: past a few hundred items only those near the visible part
// are in the page, between two spacers sized from measured (or estimated)
// heights.
import { useLayoutEffect, useRef, useState, useEffect } from "preact/hooks";
import type { Item as ItemT, OutageState, RetryState } from "../state/conversation";
import { Item } from "./Item";

export const virtualFrom = 300;
const estimate = 90;
const overscan = 800;

interface Range {
  start: number;
  end: number;
}

function offsets(items: ItemT[], heights: Map<number, number>): number[] {
  const out = new Array<number>(items.length + 1);
  out[0] = 0;
  for (let i = 0; i < items.length; i++) out[i + 1] = out[i]! + (heights.get(items[i]!.key) ?? estimate);
  return out;
}

function visible(off: number[], top: number, height: number): Range {
  const n = off.length - 1;
  let lo = 0;
  let hi = n;
  const from = top - overscan;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (off[mid + 1]! <= from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  const to = top + height + overscan;
  while (end < n && off[end]! < to) end++;
  return { start: lo, end: Math.max(end, Math.min(n, lo + 1)) };
}

export function retryText(r: RetryState): string {
  const of = r.attempt ? ` ${r.attempt}${r.max ? " of " + r.max : ""}` : "";
  const wait = r.delaySeconds ? ` in ${r.delaySeconds} s` : "";
  return `The model request failed: retrying${of}${wait}…`;
}

export function outageText(o: OutageState): string {
  const wait = o.waitSeconds ? ` in ${o.waitSeconds} s` : "";
  const since = o.elapsedSeconds ? ` (failing for ${o.elapsedSeconds} s)` : "";
  return `No model is answering: trying again${wait}${since}…`;
}

export function Conversation({ items, retry, outage }: { items: ItemT[]; retry?: RetryState | null; outage?: OutageState | null }) {
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [showJump, setShowJump] = useState(false);
  const heights = useRef(new Map<number, number>());
  const [, setTick] = useState(0);
  const [view, setView] = useState({ top: 0, height: 800 });
  const virtual = items.length > virtualFrom;

  const atBottom = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight < 48;

  // Only a move up leaves the newest card: content that grew under a scroll
  // the view made itself is no reason to stop following.
  const lastTop = useRef(0);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop;
    if (atBottom(el)) following.current = true;
    else if (top < lastTop.current - 4) following.current = false;
    lastTop.current = top;
    if (following.current) setShowJump(false);
    if (virtual) setView({ top: el.scrollTop, height: el.clientHeight });
  };

  // Following: the scroll moves in the frame that drew the change (renders
  // run in an animation frame, main.tsx), so the layout it needs is that
  // frame's own; a scroll left to the next frame would lay out and paint a
  // second frame for each render.
  useLayoutEffect(() => {
    const el = scroller.current;
    // A move up whose scroll event has not been handled yet (a render in
    // the same frame as the key or wheel) still leaves the newest card:
    // scrolling back down here would undo it.
    if (following.current && el && !atBottom(el) && el.scrollTop < lastTop.current - 4) {
      following.current = false;
      lastTop.current = el.scrollTop;
    }
    // Nothing below the view (a short conversation, another thread shown
    // in this one's place): following again, and no way to jump.
    if (!following.current && el && atBottom(el)) {
      following.current = true;
      lastTop.current = el.scrollTop;
    }
    if (!following.current) {
      if (items.length > 0 && !showJump) setShowJump(true);
      return;
    }
    if (showJump) setShowJump(false);
    if (el) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
  });

  // Heights of the items on screen, for the spacers.
  const observer = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (!virtual) return;
    observer.current = new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) {
        const key = Number((e.target as HTMLElement).dataset["key"]);
        const h = (e.target as HTMLElement).offsetHeight;
        if (h > 0 && heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      if (changed) setTick((t) => t + 1);
    });
    return () => observer.current?.disconnect();
  }, [virtual]);

  const jump = () => {
    const el = scroller.current;
    following.current = true;
    setShowJump(false);
    if (el) {
      el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
    }
    if (el && virtual) setView({ top: el.scrollHeight, height: el.clientHeight });
  };

  let body;
  if (!virtual) {
    body = items.map((it) => <Item it={it} key={it.key} />);
  } else {
    const off = offsets(items, heights.current);
    const total = off[items.length]!;
    const h = scroller.current?.clientHeight || view.height;
    const top = following.current ? Math.max(0, total - h) : view.top;
    const r = visible(off, top, h);
    body = (
      <>
        <div class="spacer" style={{ height: off[r.start] + "px" }} aria-hidden="true" />
        {items.slice(r.start, r.end).map((it) => (
          <div
            class="vitem"
            data-key={it.key}
            key={it.key}
            ref={(n) => {
              if (n && observer.current) observer.current.observe(n);
            }}
          >
            <Item it={it} />
          </div>
        ))}
        <div class="spacer" style={{ height: total - off[r.end]! + "px" }} aria-hidden="true" />
      </>
    );
  }

  return (
    <div class="conversation-wrap">
      <div id="run" ref={scroller} role="log" aria-live="polite" aria-label="Conversation" tabIndex={0} onScroll={onScroll}>
        <div class="column">
          {body}
          {retry && (
            <div class="retrying" role="status" title={retry.error}>
              {retryText(retry)}
            </div>
          )}
          {outage && (
            <div class="retrying outage" role="status">
              {outageText(outage)}
            </div>
          )}
        </div>
      </div>
      {showJump && (
        <button type="button" class="jump" onClick={jump}>
          Jump to latest ↓
        </button>
      )}
    </div>
  );
}
