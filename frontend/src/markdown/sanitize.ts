// The last step before HTML reaches the page: DOMPurify with an allow-list of
// what Markdown and highlighting make. Links lose their address attribute
// (the page never follows one); the address moves to data-href, and a click
// opens it in the user's browser through the application.
import DOMPurify from "dompurify";

const allowedTags = [
  "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "ol", "li",
  "strong", "em", "s", "del", "code", "pre", "span", "div", "a", "button", "table", "thead",
  "tbody", "tr", "th", "td",
];
const allowedAttrs = ["class", "href", "type", "aria-label", "start", "align"];

let ready = false;

// The configuration is set once: passed on each call, DOMPurify would build
// its tables again every time.
function setUp(): void {
  if (ready) return;
  ready = true;
  DOMPurify.setConfig({ ALLOWED_TAGS: allowedTags, ALLOWED_ATTR: allowedAttrs, ALLOW_DATA_ATTR: false });
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "A") {
      const a = node as Element;
      const href = (a.getAttribute("href") ?? "").trim();
      a.removeAttribute("href");
      if (/^(https?:|mailto:)/i.test(href)) {
        a.setAttribute("data-href", href);
        a.setAttribute("class", "ext");
        a.setAttribute("role", "link");
        a.setAttribute("tabindex", "0");
      }
    }
    if (node.nodeName === "BUTTON") {
      const b = node as Element;
      if (b.getAttribute("class") !== "copy") b.remove();
      else b.setAttribute("type", "button");
    }
  });
}

export function sanitize(html: string): string {
  setUp();
  return DOMPurify.sanitize(html);
}
