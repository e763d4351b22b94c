// What a person would find wrong with the window as drawn, shared by the
// front end's tests in chromium (drive.mjs, on every state a scenario
// saves) and in the real WebKitGTK window (src/desktop's window fixture).
// The file is one function expression, evaluated in the page; called with
// { within: selector } it reports only what concerns that element's inside.
// It answers a list of sentences, empty when nothing is wrong:
//   overlap        two controls drawn over one another (a popup, a menu or a
//                  dialog over the page is a layer of its own and meant to
//                  cover what is under it);
//   over a title   a control and the text of a heading, title or label drawn
//                  over one another;
//   clipped        a control cut off by a box that hides its overflow;
//   outside        a control, or text, past the window's edge;
//   text clipped   text cut off by a box that hides its overflow (an
//                  ellipsis counts, unless a title around it holds every
//                  word of the text);
//   text overflows text drawn past the edge of its own box.
// What a scrolled box cuts off can be scrolled to, so it does not count; a
// box only cuts off what it contains (an absolutely placed popup escapes
// the boxes between it and its containing block).
(function layoutProblems(options) {
  const within = options && options.within ? document.querySelector(options.within) : null;
  const interactive =
    "button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=menuitem], [role=option], [role=tab], [role=switch], [tabindex]:not([tabindex='-1'])";
  const layers = "[role=menu], [role=dialog], [role=alertdialog], [role=listbox], [role=tooltip], #palette, #task-diff, .xterm";
  const titled =
    "h1, h2, h3, h4, h5, h6, [role=heading], label, legend, caption, figcaption, [class*=title], [class*=label], [class*=heading]";
  const slack = 1.5;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const window_ = { left: 0, top: 0, right: vw, bottom: vh };

  const styles = new Map();
  const style = (e) => {
    let s = styles.get(e);
    if (!s) styles.set(e, (s = getComputedStyle(e)));
    return s;
  };
  const shownCache = new Map();
  // Drawn at all: no box of its chain is hidden, transparent or not shown.
  const shown = (e) => {
    if (!e || e === document.documentElement) return true;
    let v = shownCache.get(e);
    if (v === undefined) {
      const s = style(e);
      v = s.display !== "none" && s.visibility !== "hidden" && s.opacity !== "0" && shown(e.parentElement);
      shownCache.set(e, v);
    }
    return v;
  };
  // Text for screen readers only: a box of a pixel or less that hides its
  // overflow, or clipped away.
  const readerOnly = (e) => {
    for (let n = e; n && n !== document.body; n = n.parentElement) {
      const s = style(n);
      if (s.clip !== "auto" && s.position === "absolute") return true;
      if (s.clipPath && s.clipPath !== "none" && /inset\(50%|circle\(0/.test(s.clipPath)) return true;
      const r = n.getBoundingClientRect();
      if (r.width <= 1 && r.height <= 1 && s.overflow !== "visible") return true;
    }
    return false;
  };
  const words = (s) => s.trim().replace(/\s+/g, " ").slice(0, 40);
  const name = (e) => {
    const label = words(e.getAttribute("aria-label") || e.textContent || e.getAttribute("placeholder") || "");
    const cls = typeof e.className === "string" && e.className.trim() ? "." + e.className.trim().split(/\s+/)[0] : "";
    return e.tagName.toLowerCase() + (e.id ? "#" + e.id : cls) + (label ? " “" + label + "”" : "");
  };
  const scrolls = (s, axis) => /auto|scroll/.test(axis === "x" ? s.overflowX : s.overflowY);
  const hides = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
  const positioned = (s) => s.position !== "static" || s.transform !== "none" || s.filter !== "none";
  // The boxes that can cut e off, nearest first: each ancestor in its chain
  // of containing blocks that does not let its overflow show.
  const clippers = (e) => {
    const out = [];
    let cur = style(e).position;
    for (let n = e.parentElement; n && n !== document.documentElement; n = n.parentElement) {
      const s = style(n);
      if (cur === "fixed" && s.transform === "none" && s.filter === "none" && !/paint|layout|strict|content/.test(s.contain)) continue;
      if (cur === "absolute" && !positioned(s)) continue;
      if (hides(s)) out.push(n);
      cur = s.position;
    }
    return out;
  };
  // The box inside a box's borders, where its content is drawn.
  const inner = (n) => {
    const r = n.getBoundingClientRect();
    const s = style(n);
    const f = (v) => parseFloat(v) || 0;
    return {
      left: r.left + f(s.borderLeftWidth),
      top: r.top + f(s.borderTopWidth),
      right: r.right - f(s.borderRightWidth),
      bottom: r.bottom - f(s.borderBottomWidth),
    };
  };
  const inside = (r, b) => r.left >= b.left - slack && r.right <= b.right + slack && r.top >= b.top - slack && r.bottom <= b.bottom + slack;
  const cut = (r, b) => ({ left: Math.max(r.left, b.left), top: Math.max(r.top, b.top), right: Math.min(r.right, b.right), bottom: Math.min(r.bottom, b.bottom) });
  const area = (r) => Math.max(0, r.right - r.left) * Math.max(0, r.bottom - r.top);
  const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
  // The part of r that is drawn, after every box that cuts it and the
  // window.
  const visible = (r, boxes) => boxes.reduce((v, n) => cut(v, inner(n)), cut(r, window_));
  // Why r, drawn in a box of the chain `boxes`, cannot be seen whole: the
  // box that cuts it, "the window", or null. A scrolled box that cuts it
  // lets it be scrolled to.
  // A fold (a box a collapsed control opens: aria-expanded=false,
  // aria-controls naming it or a box around it) cuts its content off on
  // purpose.
  const folds = new Set(
    [...document.querySelectorAll("[aria-expanded=false][aria-controls]")].flatMap((c) => c.getAttribute("aria-controls").split(/\s+/)),
  );
  const folded = (n) => {
    for (let a = n; a && a !== document.body; a = a.parentElement) if (a.id && folds.has(a.id)) return true;
    return false;
  };
  const cutBy = (r, boxes) => {
    for (const n of boxes) {
      const b = inner(n);
      if (inside(r, b)) continue;
      if (folded(n)) return null;
      const s = style(n);
      const outX = r.left < b.left - slack || r.right > b.right + slack;
      const outY = r.top < b.top - slack || r.bottom > b.bottom + slack;
      if ((!outX || scrolls(s, "x")) && (!outY || scrolls(s, "y"))) return null;
      return n;
    }
    return inside(r, window_) ? null : "the window";
  };
  const concerns = (n) => !within || within.contains(n);
  const layerOf = (e) => e.closest(layers);
  const problems = [];

  // ---- controls ----
  // A box focusable only so that the keyboard can scroll it (the
  // conversation, a log) is a region, not a control: what floats over it
  // covers its content, and its own controls are checked themselves.
  const region = (e) => {
    if (e.matches("button, a[href], input, select, textarea, summary, [role]:not([role=log]):not([role=region])")) return false;
    const s = style(e);
    return scrolls(s, "x") || scrolls(s, "y");
  };
  const controls = [...document.querySelectorAll(interactive)].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width >= 1 && r.height >= 1 && shown(e) && !readerOnly(e) && !region(e);
  });
  const drawn = controls.map((e) => {
    const boxes = clippers(e);
    return { e, boxes, rect: e.getBoundingClientRect(), seen: visible(e.getBoundingClientRect(), boxes), layer: layerOf(e) };
  });
  // A control cut off is one fault, not also one of its text.
  const cutControls = [];
  for (const c of drawn) {
    if (!concerns(c.e)) continue;
    const by = cutBy(c.rect, c.boxes);
    if (by) cutControls.push(c.e);
    if (by === "the window") problems.push("outside the window: " + name(c.e));
    else if (by) problems.push("clipped: " + name(c.e) + " by " + name(by));
  }
  for (let i = 0; i < drawn.length; i++) {
    for (let j = i + 1; j < drawn.length; j++) {
      const a = drawn[i];
      const b = drawn[j];
      if (!concerns(a.e) && !concerns(b.e)) continue;
      if (a.layer !== b.layer || a.e.contains(b.e) || b.e.contains(a.e)) continue;
      if (area(a.seen) > 0 && area(b.seen) > 0 && overlaps(a.seen, b.seen)) problems.push("overlap: " + name(a.e) + " and " + name(b.e));
    }
  }

  // ---- text ----
  // The box whose edges text is drawn within: the nearest that is not an
  // inline box (nor a mere grouping without a box of its own).
  const blockOf = (e) => {
    for (let n = e; n && n !== document.body; n = n.parentElement) {
      const d = style(n).display;
      if (d !== "contents" && d !== "inline") return n;
    }
    return document.body;
  };
  const skip = "script, style, noscript, template, textarea, option, svg, .xterm-helpers, .xterm-accessibility";
  const walker = document.createTreeWalker(within || document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: (t) => (t.nodeValue.trim() === "" || t.parentElement.closest(skip) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  const range = document.createRange();
  // The box around the words of a text node, without the spaces between
  // them (null for a text of too many words to measure one by one).
  const inkOf = (t) => {
    const found = [...t.nodeValue.matchAll(/\S+/g)];
    if (found.length > 5000) return null;
    const w = document.createRange();
    let ink = null;
    for (const m of found) {
      w.setStart(t, m.index);
      w.setEnd(t, m.index + m[0].length);
      for (const r of w.getClientRects()) {
        if (r.width < 0.5) continue;
        ink = ink ? { left: Math.min(ink.left, r.left), top: Math.min(ink.top, r.top), right: Math.max(ink.right, r.right), bottom: Math.max(ink.bottom, r.bottom) } : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }
    }
    return ink;
  };
  const seenTitles = [];
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const parent = t.parentElement;
    if (!shown(parent) || cutControls.some((c) => c.contains(parent))) continue;
    range.selectNodeContents(t);
    const r = range.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || readerOnly(parent)) continue;
    const text = "“" + words(t.nodeValue) + "”";
    const box = blockOf(parent);
    const b = inner(box);
    const s = style(box);
    // An ellipsis is drawn for the least overflow; elsewhere a pixel of a
    // glyph past the edge is not seen.
    const ellipsis = hides(s) && s.textOverflow === "ellipsis";
    const edge = ellipsis ? 0.01 : slack;
    let outX = r.left < b.left - edge || r.right > b.right + edge;
    let outY = r.top < b.top - slack || r.bottom > b.bottom + slack;
    // The spaces where a line wraps hang past its end and draw nothing: a
    // text that seems to stick out is measured again word by word (not one
    // an ellipsis cuts: the words past it have no boxes of their own).
    if ((outX || outY) && !ellipsis) {
      const ink = inkOf(t);
      if (ink) {
        outX = ink.left < b.left - slack || ink.right > b.right + slack;
        outY = ink.top < b.top - slack || ink.bottom > b.bottom + slack;
      }
    }
    const scrolled = (!outX || scrolls(s, "x")) && (!outY || scrolls(s, "y"));
    if ((outX || outY) && !scrolled) {
      if (hides(s) && folded(box)) continue;
      if (!hides(s)) problems.push("text overflows its box: " + text + " in " + name(box));
      else if (ellipsis && outX && !outY) {
        const whole = parent.closest("[title]");
        const said = whole ? whole.getAttribute("title") : "";
        const all = (t.nodeValue.match(/[\p{L}\p{N}][\p{L}\p{N}._/-]*/gu) || []).every((w) => said.includes(w));
        if (!whole || !all) problems.push("text cut short: " + text + " in " + name(box));
      } else problems.push("text clipped: " + text + " by " + name(box));
      continue;
    }
    const by = cutBy(outX || outY ? cut(r, b) : r, clippers(box));
    if (by === "the window") problems.push("text outside the window: " + text);
    else if (by) problems.push("text clipped: " + text + " by " + name(by));
    if (parent.closest(titled)) {
      const boxes = parent === box && hides(s) ? [box, ...clippers(box)] : clippers(parent);
      seenTitles.push({ t, parent, boxes, layer: layerOf(parent) });
    }
  }
  for (const { t, parent, boxes, layer } of seenTitles) {
    range.selectNodeContents(t);
    const lines = [...range.getClientRects()].map((r) => visible(r, boxes)).filter((r) => area(r) > 0);
    for (const c of drawn) {
      if (c.layer !== layer || c.e.contains(parent) || area(c.seen) === 0) continue;
      if (lines.some((l) => overlaps(l, c.seen))) problems.push("over a title: " + name(c.e) + " and “" + words(t.nodeValue) + "” in " + name(parent));
    }
  }
  return problems;
})
