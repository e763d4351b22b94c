// The picture of the focused tab that the browser-use step loop reads before
// each step: URL, title, tabs, the numbered visible interactive elements,
// the page's text and, on request, a WebP screenshot with the elements
// outlined. BrowserSession::GetBrowserStateSummary takes it with one script
// evaluation (the scripts are extract_state.js, highlight.js and
// remove_highlight.js beside this file, compiled in).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "browseruse/page.h"
#include "browseruse/session_manager.h"

namespace vorlan::browseruse {

struct IndexedElement {
  int Index = 0;
  std::string Selector;
  std::string Tag;
  std::string Text;
  int Depth = 0;
  std::map<std::string, std::string> Attrs;
  BoundingBox Bounding;
  bool IsNew = false;
};

struct BrowserStateSummary {
  std::string URL;
  std::string Title;
  std::vector<Target> Tabs;
  std::vector<IndexedElement> Elements;
  std::string PageText;
  std::string Screenshot;  // Base64 WebP; empty when none was taken
};

// What the extraction script returns.
struct browserStatePayload {
  std::string URL;
  std::string Title;
  std::string Text;
  std::vector<IndexedElement> Elements;
};

// Decodes the extraction script's JSON text; an error when it is not that
// payload.
base::Result<browserStatePayload> ParseBrowserStatePayload(std::string_view text);
// The element records as the highlight script reads them.
base::Json IndexedElementsJSON(const std::vector<IndexedElement>& elements);
// Newlines and tabs as spaces, trimmed; beyond 200 bytes cut at the last
// character boundary within them, then "...".
std::string sanitizeText(std::string_view text);

// The compiled-in scripts.
extern const std::string_view kExtractStateScript;
extern const std::string_view kHighlightScript;
extern const std::string_view kRemoveHighlightScript;

}  // namespace vorlan::browseruse
