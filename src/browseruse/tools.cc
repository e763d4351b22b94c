#include "browseruse/tools.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vorlan::browseruse {

namespace {

struct ActionParam {
  const char* name;
  const char* type;  // a JSON-schema type; "array" means an array of strings
  bool required = false;
};

tools::ToolDefinition action(const char* name, const char* description,
                             std::initializer_list<ActionParam> params) {
  tools::ToolDefinition def;
  def.name = name;
  def.description = description;
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  if (params.size() > 0) {
    base::Json properties = base::Json::object();
    base::Json required = base::Json::array();
    for (const ActionParam& p : params) {
      base::Json prop = {{"type", p.type}};
      if (std::string(p.type) == "array") prop["items"] = {{"type", "string"}};
      properties[p.name] = std::move(prop);
      if (p.required) required.push_back(p.name);
    }
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
  }
  def.parameters = std::move(schema);
  return def;
}

constexpr bool kReq = true;

}  // namespace

std::vector<tools::ToolDefinition> DefaultTools() {
  return {
      action("search", "Search the web with a given engine and query",
             {{"query", "string", kReq}, {"engine", "string"}}),
      action("navigate", "Navigate to a URL in the current tab or a new tab",
             {{"url", "string", kReq}, {"new_tab", "boolean"}}),
      action("go_back", "Go back in browser history", {}),
      action("wait", "Wait for a number of seconds", {{"seconds", "number"}}),
      action("click", "Click an element by index or coordinate",
             {{"index", "integer"}, {"coordinate_x", "integer"}, {"coordinate_y", "integer"}}),
      action("input", "Input text into an element by index",
             {{"index", "integer", kReq}, {"text", "string", kReq}, {"clear", "boolean"}}),
      action("upload_file", "Upload a file to a file input element by index",
             {{"index", "integer", kReq}, {"path", "string", kReq}}),
      action("switch", "Switch to a tab by id", {{"tab_id", "string", kReq}}),
      action("close", "Close a tab by id", {{"tab_id", "string", kReq}}),
      action("extract", "Extract structured information from the page",
             {{"query", "string", kReq},
              {"extract_links", "boolean"},
              {"start_from_char", "integer"},
              {"output_schema", "object"}}),
      action("search_page", "Search for text or pattern in the current page",
             {{"pattern", "string", kReq},
              {"regex", "boolean"},
              {"case_sensitive", "boolean"},
              {"context_chars", "integer"},
              {"css_scope", "string"},
              {"max_results", "integer"}}),
      action("find_elements", "Find elements by CSS selector",
             {{"selector", "string", kReq},
              {"attributes", "array"},
              {"max_results", "integer"},
              {"include_text", "boolean"}}),
      action("scroll", "Scroll the page",
             {{"down", "boolean"}, {"pages", "number"}, {"index", "integer"}}),
      action("send_keys", "Send key presses", {{"keys", "string", kReq}}),
      action("find_text", "Scroll to text on the page", {{"text", "string", kReq}}),
      action("screenshot", "Capture a screenshot of the current page", {{"file_name", "string"}}),
      action("dropdown_options", "Get dropdown options by element index",
             {{"index", "integer", kReq}}),
      action("select_dropdown", "Select dropdown option by text",
             {{"index", "integer", kReq}, {"text", "string", kReq}}),
      action("write_file", "Write a file to the filesystem",
             {{"file_name", "string", kReq},
              {"content", "string", kReq},
              {"append", "boolean"},
              {"trailing_newline", "boolean"},
              {"leading_newline", "boolean"}}),
      action("replace_file", "Replace a string in a file",
             {{"file_name", "string", kReq}, {"old_str", "string", kReq},
              {"new_str", "string", kReq}}),
      action("read_file", "Read a file from the filesystem", {{"file_name", "string", kReq}}),
      action("evaluate", "Run JavaScript in the page context", {{"code", "string", kReq}}),
      action("done", "Finish the task",
             {{"text", "string"},
              {"success", "boolean"},
              {"files_to_display", "array"},
              {"data", "object"}}),
  };
}

}  // namespace vorlan::browseruse
