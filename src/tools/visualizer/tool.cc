/*
 * Offers one tool, show_widget, whose html argument is itself the content to show. Exec only
 * checks that the html is a string with something in it and answers with a fixed text; it neither
 * keeps the html nor passes it on. The authoring rules live in the description, which is written
 * for the model and takes its list of script hosts from ScriptCDNHosts.
 */
#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/definition.h"
#include "tools/visualizer/visualizer.h"

namespace vorlan::tools::visualizer {

// Bare host names; the description puts the scheme in front of each. The list is built on the
// first call and the reference stays valid afterwards.
const std::vector<std::string>& ScriptCDNHosts() {
  static const std::vector<std::string> kHosts = {"cdnjs.cloudflare.com", "cdn.jsdelivr.net",
                                                  "unpkg.com", "esm.sh"};
  return kHosts;
}

namespace {

std::string widgetDescription() {
  std::string hosts;
  for (const std::string& h : ScriptCDNHosts()) {
    // The separator goes before each host except the first, so none is left at the end.
    if (!hosts.empty()) hosts += ", ";
    hosts += "https://" + h;
  }
  // This is a fmt format string whose single {} takes the hosts. A literal brace added to the text
  // must be doubled.
  return fmt::format(
      "Render an interactive HTML/CSS/JS widget inline in the chat: charts, diagrams, calculators, "
      "data cards, "
      "interactive explainers. The html streams into a sandboxed frame token by token, and its "
      "scripts run once "
      "streaming has finished.\n\n"
      "Use it when the user asks to show, chart, diagram, visualize or illustrate something, and "
      "proactively "
      "where a visual genuinely helps (architecture diagrams, data comparisons, calculators, flow "
      "and process "
      "diagrams). Never use it for decoration.\n\n"
      "Rules:\n"
      "- Pass a raw fragment: no <html>, <head> or <body> tags.\n"
      "- Order: a short <style> block first, then the content, then the <script> last.\n"
      "- Prefer inline style attributes to style blocks, so the content looks right while it "
      "streams.\n"
      "- Use CSS variables for theming (such as --color-text-primary and "
      "--color-background-secondary) so the "
      "widget follows light and dark mode.\n"
      "- No HTML or CSS comments, no emoji, no gradients, drop shadows, blur, glow or neon "
      "effects.\n"
      "- No fixed positioning, no <form> tags, no nested scrolling areas.\n"
      "- No font size below 11px; only the font weights 400 and 500.\n"
      "- External libraries only from these script CDNs: {}.\n"
      "- sendPrompt(text) sends a follow-up message to the chat; openLink(url) opens an external "
      "link.\n"
      "- Put all explanatory text in your reply, outside the tool call.",
      hosts);
}

}  // namespace

std::shared_ptr<Tool> New() { return std::make_shared<Tool>(); }

std::vector<ToolDefinition> Tool::Definitions() {
  Json props = {
      {"html",
       {{"type", "string"},
        {"description",
         "Raw HTML fragment with inline CSS and vanilla JS. No <html>/<head>/<body> wrappers."}}}};
  return {DefineTool("show_widget", widgetDescription(),
                     ObjectSchema(std::move(props), Json::array({"html"})), true)};
}

bool Tool::Has(const std::string& name) { return name == "show_widget"; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name != "show_widget") return base::Fail("unknown tool: {}", name);
  std::string html;
  // Arguments that are no object, a missing key and a value of another type all leave html empty,
  // so they share the error below.
  if (args.is_object()) {
    auto it = args.find("html");
    if (it != args.end() && it->is_string()) html = it->get<std::string>();
  }
  // Trimming serves the test alone: html made of spaces and newlines is refused like an empty one.
  if (base::TrimSpace(html).empty())
    return base::Fail("html argument is required and must not be empty");
  // The result is a bare JSON string and not an object, so code that reads it must not look up
  // keys in it.
  return Json("Widget rendered successfully.");
}

}  // namespace vorlan::tools::visualizer
