(() => {
  const CANDIDATES = 'a[href], button, input, select, textarea, summary, details, canvas, iframe, video, [role], [contenteditable="true"], [tabindex]';
  const TAGS = new Set(['button', 'input', 'select', 'textarea', 'summary', 'details', 'canvas', 'iframe', 'video']);
  const ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem', 'menuitemcheckbox', 'menuitemradio',
    'option', 'switch', 'slider', 'textbox', 'combobox', 'listbox', 'searchbox', 'spinbutton']);
  const ATTRS = ['aria-label', 'placeholder', 'type', 'role', 'name', 'value', 'title', 'alt', 'tabindex'];
  const SPECIALS = ' #;?%&,.+*~"\':!^$[]()=>|/';
  const DIGITS = '0123456789';

  // A cut of at most n UTF-16 units that never splits a surrogate pair.
  const cut = (s, n) => {
    if (s.length <= n) return s;
    let end = n;
    const c = s.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end--;
    return s.slice(0, end);
  };

  // A base-10 integer as a whole: an optional sign and digits.
  const wholeNumber = (s) => {
    let i = (s[0] === '+' || s[0] === '-') ? 1 : 0;
    if (i >= s.length) return null;
    for (let j = i; j < s.length; j++) if (DIGITS.indexOf(s[j]) < 0) return null;
    return parseInt(s, 10);
  };

  const isInteractive = (el) => {
    const tag = el.tagName.toLowerCase();
    if (tag === 'a' && el.hasAttribute('href')) return true;
    if (TAGS.has(tag)) return true;
    const role = el.getAttribute('role');
    if (role !== null && ROLES.has(role.toLowerCase())) return true;
    if (el.isContentEditable) return true;
    const tabindex = el.getAttribute('tabindex');
    if (tabindex !== null) {
      const n = wholeNumber(tabindex);
      if (n !== null && n >= 0) return true;
    }
    if (typeof el.onclick === 'function') return true;
    const onclick = el.getAttribute('onclick');
    if (onclick !== null && onclick !== '') return true;
    const style = window.getComputedStyle(el);
    return !!style && style.cursor === 'pointer';
  };

  const seen = new Set();
  const candidates = [];
  const add = (el) => {
    if (!el || el.nodeType !== 1 || seen.has(el)) return;
    seen.add(el);
    candidates.push(el);
  };
  document.querySelectorAll(CANDIDATES).forEach(add);
  for (const el of document.querySelectorAll('*')) {
    if (isInteractive(el)) add(el);
    if (el.shadowRoot) {
      for (const inner of el.shadowRoot.querySelectorAll('*')) {
        if (isInteractive(inner)) add(inner);
      }
    }
  }

  const isVisible = (el) => {
    const style = window.getComputedStyle(el);
    if (!style) return false;
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    let opacity = parseFloat(style.opacity);
    if (isNaN(opacity)) opacity = 1;
    if (!(opacity > 0)) return false;
    const r = el.getBoundingClientRect();
    return r.width > 1 && r.height > 1;
  };

  const escapeId = (id) => {
    if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(id);
    let out = '';
    for (const ch of id) out += (SPECIALS.indexOf(ch) >= 0 ? '\\' : '') + ch;
    return out;
  };

  const selectorOf = (el) => {
    const parts = [];
    let cur = el;
    for (let level = 0; cur && cur.nodeType === 1 && level < 8; level++) {
      const tag = cur.tagName.toLowerCase();
      if (cur.id) {
        parts.unshift(tag + '#' + escapeId(cur.id));
        break;
      }
      let n = 1;
      for (let s = cur.previousElementSibling; s; s = s.previousElementSibling) {
        if (s.tagName === cur.tagName) n++;
      }
      parts.unshift(tag + ':nth-of-type(' + n + ')');
      cur = cur.parentElement;
    }
    return parts.join(' > ');
  };

  const textOf = (el) => {
    const sources = [el.innerText, el.value, el.getAttribute('aria-label'), el.getAttribute('placeholder')];
    for (const s of sources) {
      if (s !== undefined && s !== null && String(s) !== '') return cut(String(s).trim(), 200);
    }
    return '';
  };

  const depthOf = (el) => {
    let depth = 0;
    for (let p = el.parentElement; p && depth < 6; p = p.parentElement) depth++;
    return depth;
  };

  const elements = [];
  for (const el of candidates) {
    if (elements.length >= 200) break;
    if (!isVisible(el)) continue;
    const attrs = {};
    for (const name of ATTRS) {
      const v = el.getAttribute(name);
      if (v !== null && v !== '') attrs[name] = v;
    }
    const r = el.getBoundingClientRect();
    elements.push({
      selector: selectorOf(el),
      tag: el.tagName.toLowerCase(),
      text: textOf(el),
      depth: depthOf(el),
      attrs: attrs,
      rect: { x: r.x, y: r.y, width: r.width, height: r.height },
    });
  }
  const body = document.body ? cut(document.body.innerText || '', 4000) : '';
  return JSON.stringify({ url: String(document.location), title: document.title, text: body, elements: elements });
})
