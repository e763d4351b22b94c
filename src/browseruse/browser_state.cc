/*
 * Takes the picture of the focused page, numbers its elements and renders the result as text.
 * GetBrowserStateSummary evaluates the extraction script, decodes its JSON strictly and falls back
 * to three simple reads when the result is unusable. It then replaces the numbering and selector
 * set and, if asked, takes a screenshot with the elements outlined; the summary is stored last.
 * BrowserStateText renders that stored summary while SelectorForIndex reads the numbering, so the
 * two can differ after a failed screenshot.
 */
#include "browseruse/browser_state.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "base/gostr.h"
#include "base/json.h"
#include "base/utf8.h"
#include "browseruse/browser_session.h"
#include "browseruse/reply_values.h"

namespace vorlan::browseruse {

namespace {

// Counted in bytes, without the three dots that sanitizeText adds, so a shortened text can take up
// to 203.
constexpr size_t kSanitizedBytes = 200;
constexpr int kShotWidth = 1280;
constexpr int kShotHeight = 720;

// Shared by every mismatch in the payload's shape; only text that is not JSON at all yields the
// parser's own error.
const base::Error kNotPayload("not a browser state payload");

// A null field reads as an empty string, while a value of another type is an error, so a number is
// never turned into text.
base::Result<std::string> stringField(const base::Json& v, const char* key) {
  const base::Json& f = replies::Field(v, key);
  if (f.is_null()) return std::string();
  if (!f.is_string()) return base::Fail(kNotPayload);
  return f.get<std::string>();
}

// Null reads as 0; integers and fractions are both accepted.
base::Result<double> numberField(const base::Json& v, const char* key) {
  const base::Json& f = replies::Field(v, key);
  if (f.is_null()) return 0.0;
  if (!f.is_number()) return base::Fail(kNotPayload);
  return f.get<double>();
}

// Decodes one element and fails as a whole on any field of the wrong type. Index and IsNew keep
// their defaults here, because they depend on the element's place in the list and on the previous
// extraction.
base::Result<IndexedElement> decodeElement(const base::Json& v) {
  if (!v.is_object()) return base::Fail(kNotPayload);
  IndexedElement el;
  auto selector = stringField(v, "selector");
  auto tag = stringField(v, "tag");
  auto text = stringField(v, "text");
  if (!selector || !tag || !text) return base::Fail(kNotPayload);
  el.Selector = *selector;
  el.Tag = *tag;
  el.Text = *text;
  const base::Json& depth = replies::Field(v, "depth");
  if (!depth.is_null()) {
    auto d = replies::AsInt(depth);
    // Checked before the cast, since a depth such as 3000000000 does not fit an int and would
    // become a different number.
    if (!d || *d < INT32_MIN || *d > INT32_MAX) return base::Fail(kNotPayload);
    el.Depth = static_cast<int>(*d);
  }
  const base::Json& attrs = replies::Field(v, "attrs");
  if (!attrs.is_null()) {
    if (!attrs.is_object()) return base::Fail(kNotPayload);
    for (const auto& [k, val] : attrs.items()) {
      if (!val.is_string()) return base::Fail(kNotPayload);
      el.Attrs[k] = val.get<std::string>();
    }
  }
  // Without a rect the box keeps its default; within one, a null side counts as 0.
  const base::Json& rect = replies::Field(v, "rect");
  if (!rect.is_null()) {
    if (!rect.is_object()) return base::Fail(kNotPayload);
    auto x = numberField(rect, "x");
    auto y = numberField(rect, "y");
    auto w = numberField(rect, "width");
    auto h = numberField(rect, "height");
    if (!x || !y || !w || !h) return base::Fail(kNotPayload);
    el.Bounding = BoundingBox{*x, *y, *w, *h};
  }
  return el;
}

}  // namespace

// All or nothing: one bad element discards the URL, title and text too, and the caller then uses
// its fallback reads. Valid JSON that is not an object, such as [1,2], is refused as well.
base::Result<browserStatePayload> ParseBrowserStatePayload(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(kNotPayload);
  browserStatePayload payload;
  auto url = stringField(*parsed, "url");
  auto title = stringField(*parsed, "title");
  auto body = stringField(*parsed, "text");
  if (!url || !title || !body) return base::Fail(kNotPayload);
  payload.URL = *url;
  payload.Title = *title;
  payload.Text = *body;
  const base::Json& elements = replies::Field(*parsed, "elements");
  if (!elements.is_null()) {
    if (!elements.is_array()) return base::Fail(kNotPayload);
    for (const auto& e : elements) {
      auto el = decodeElement(e);
      if (!el) return base::Fail(el.error());
      payload.Elements.push_back(std::move(*el));
    }
  }
  return payload;
}

base::Json IndexedElementsJSON(const std::vector<IndexedElement>& elements) {
  base::Json out = base::Json::array();
  for (const auto& el : elements) {
    // Created as an object so that an element without attributes is written as {} and not as null.
    base::Json attrs = base::Json::object();
    for (const auto& [k, v] : el.Attrs) attrs[k] = v;
    out.push_back(base::Json{{"index", el.Index},
                             {"selector", el.Selector},
                             {"tag", el.Tag},
                             {"text", el.Text},
                             {"depth", el.Depth},
                             {"attrs", std::move(attrs)},
                             {"rect", {{"x", el.Bounding.X}, {"y", el.Bounding.Y},
                                       {"width", el.Bounding.Width}, {"height", el.Bounding.Height}}},
                             {"is_new", el.IsNew}});
  }
  return out;
}

// Trimming comes after the replacement and before the size check, so whitespace at the ends does
// not use up the limit. Runs of spaces inside the text are kept.
std::string sanitizeText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  s = base::TrimSpace(s);
  if (s.size() <= kSanitizedBytes) return s;
  // Back up to the start of the character that would be split.
  size_t end = kSanitizedBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // With 199 one-byte letters and then a two-byte character, byte 200 is a continuation byte; the
  // cut moves back to 199 and the whole character is dropped.
  return s.substr(0, end) + "...";
}

// BrowserSession's state operations.

std::string BrowserSession::safeEvaluateString(const base::Context& ctx, Page& page, const std::string& expression) {
  // Any failure becomes an empty string, so the fallback always yields a payload, if perhaps a
  // blank one.
  auto got = page.Evaluate(ctx, expression);
  if (!got) return "";
  return base::TrimSpace(*got);
}

// Reads three values one by one and leaves Elements empty, so a picture built this way offers
// nothing to select by number.
browserStatePayload BrowserSession::fallbackBrowserStatePayload(const base::Context& ctx, Page& page) {
  browserStatePayload payload;
  payload.URL = safeEvaluateString(ctx, page, "window.location.href");
  payload.Title = safeEvaluateString(ctx, page, "document.title");
  // The guard covers a document without a body; slice counts UTF-16 units, not bytes.
  payload.Text = safeEvaluateString(ctx, page, "(document.body && document.body.innerText || '').slice(0, 4000)");
  return payload;
}

// Copies the targets, so a stored summary does not change when the manager later learns of a new
// title or address. Without a manager the list is empty.
std::vector<Target> BrowserSession::sessionManagerTargets() const {
  std::vector<Target> tabs;
  if (!sessionManager_) return tabs;
  for (const auto& t : sessionManager_->GetAllPageTargets()) {
    if (t) tabs.push_back(*t);
  }
  return tabs;
}

base::Result<BrowserStateSummary> BrowserSession::GetBrowserStateSummary(const base::Context& ctx, bool screenshot) {
  if (AgentFocusTarget.empty()) return base::Fail(base::Error("no current page"));
  Page page(this, AgentFocusTarget);
  auto raw = page.Evaluate(ctx, std::string(kExtractStateScript));
  // A script that throws inside the page is an unusable result, like one
  // that returns something else.
  if (!raw && !base::Is(raw.error(), kJavaScriptException)) return base::Fail(raw.error());
  // Stays unset when the script threw, returned blank text or returned something that does not
  // decode; all three lead to the fallback. Other evaluation errors have already been returned.
  std::optional<browserStatePayload> payload;
  if (raw) {
    std::string text = base::TrimSpace(*raw);
    if (!text.empty()) {
      if (auto decoded = ParseBrowserStatePayload(text)) payload = std::move(*decoded);
    }
  }
  if (!payload) payload = fallbackBrowserStatePayload(ctx, page);

  // Collected in locals because the loop still compares with the previous extraction's selectors;
  // filling lastSelectors_ directly would make a repeated selector look old within its own
  // picture.
  std::map<int, IndexedElement> byIndex;
  std::set<std::string> selectors;
  std::vector<IndexedElement> elements;
  for (size_t i = 0; i < payload->Elements.size(); ++i) {
    IndexedElement el = std::move(payload->Elements[i]);
    el.Selector = base::TrimSpace(el.Selector);
    if (el.Selector.empty()) continue;
    // The number is the place in the script's list, so a skipped element leaves a gap: if the
    // second of three has a blank selector, the others are 1 and 3.
    el.Index = static_cast<int>(i + 1);
    el.IsNew = !lastSelectors_.contains(el.Selector);
    selectors.insert(el.Selector);
    byIndex[el.Index] = el;
    elements.push_back(std::move(el));
  }
  // Replaced before the screenshot, so numbers refer to this extraction even if the capture fails.
  // After a fallback both are empty, and every element of the next picture counts as new.
  elementsByIndex_ = std::move(byIndex);
  lastSelectors_ = std::move(selectors);

  BrowserStateSummary summary;
  summary.URL = payload->URL;
  summary.Title = payload->Title;
  summary.PageText = payload->Text;
  summary.Tabs = sessionManagerTargets();
  summary.Elements = std::move(elements);

  // Remembers whether the highlight script succeeded, so that removal runs only after a drawing
  // and is shared by the failure and success paths.
  bool drawn = false;
  auto removeOverlay = [&] {
    if (drawn) (void)page.Evaluate(ctx, std::string(kRemoveHighlightScript));
  };
  if (screenshot) {
    if (!summary.Elements.empty()) {
      // A failed highlight is not an error; the screenshot is then taken without outlines.
      drawn = page.Evaluate(ctx, std::string(kHighlightScript), {IndexedElementsJSON(summary.Elements)}).has_value();
    }
    auto shot = page.Screenshot(ctx, "webp", std::nullopt, kShotWidth, kShotHeight);
    if (!shot) {
      removeOverlay();
      return base::Fail(shot.error());
    }
    summary.Screenshot = std::move(*shot);
  }
  // Stored only once the capture has succeeded, which keeps the previous text on failure.
  lastBrowserState_ = summary;
  removeOverlay();
  return summary;
}

// Renders the stored summary without contacting the browser; it is empty until the first
// successful picture.
std::string BrowserSession::BrowserStateText() const {
  if (!lastBrowserState_) return "";
  const BrowserStateSummary& s = *lastBrowserState_;
  std::string out = "Current URL: " + s.URL + "\n";
  if (!s.Tabs.empty()) {
    out += "Open Tabs:\n";
    for (const auto& t : s.Tabs) out += fmt::format("- [{}] {}\n", t.targetId, base::TrimSpace(t.title));
  }
  out += "Interactive Elements:\n";
  for (const auto& el : s.Elements) {
    std::string text = el.Text;
    if (text.empty()) {
      if (auto it = el.Attrs.find("aria-label"); it != el.Attrs.end()) text = it->second;
    }
    // An element at depth 2 with number 4 gives two tabs, then *[4]<input>Search</input>, the star
    // marking a new one. A negative depth is raised to 0, as the cast to size_t would turn it into
    // a huge count.
    out += fmt::format("{}{}{}]<{}>{}</{}>\n", std::string(static_cast<size_t>(std::max(el.Depth, 0)), '\t'),
                       el.IsNew ? "*[" : "[", el.Index, el.Tag, sanitizeText(text), el.Tag);
  }
  if (!s.PageText.empty()) out += "Page Text:\n" + base::TrimSpace(s.PageText) + "\n";
  return out;
}

// Gives nothing for a number the latest extraction did not assign, including the gaps left by
// blank selectors.
std::optional<std::string> BrowserSession::SelectorForIndex(int index) const {
  auto it = elementsByIndex_.find(index);
  if (it == elementsByIndex_.end()) return std::nullopt;
  return it->second.Selector;
}

}  // namespace vorlan::browseruse
