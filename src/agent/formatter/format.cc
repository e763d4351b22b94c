// The entry points: dispatch by tool name, the todo reminder, the size cap
// and failed calls.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/formatter/renderers.h"
#include "base/gostr.h"

namespace vorlan::agent::formatter {
namespace {

constexpr size_t kMaxOutput = 200000;
// A cut within this many bytes of the cap ends at a line feed instead.
constexpr size_t kLineSearch = 1000;

using Renderer = std::string (*)(const Json&);

const std::unordered_map<std::string_view, Renderer>& renderers() {
  // Never destroyed: a tool worker detached by a cancelled batch may format
  // its result while the process exits.
  static const auto* table = new std::unordered_map<std::string_view, Renderer>{
      {"read_file", formatReadFile},
      {"directory_tree", formatDirectoryTree},
      {"filename_search", formatFilenameSearch},
      {"grep", formatGrep},
      {"move_file", formatMoveFile},
      {"delete_file", formatDeleteFile},
      {"find_replace_in_file", formatFindReplace},
      {"notebook_read", formatNotebookRead},
      {"shell", formatStartTerminal},
      {"start_terminal", formatStartTerminal},
      {"shell_input", formatSendTerminalInput},
      {"shell_tty_input", formatSendTerminalInput},
      {"send_terminal_input", formatSendTerminalInput},
      {"shell_read", formatReadTerminal},
      {"read_terminal", formatReadTerminal},
      {"shell_kill", formatKillTerminal},
      {"kill_terminal", formatKillTerminal},
      {"wait", formatWait},
      {"edit", formatCodeEdit},
      {"code_edit", formatCodeEdit},
      {"apply_patch", formatApplyPatch},
      {"apply_patch2", formatApplyPatch},
      {"edit_plan", formatPlanningResult},
      {"enter_plan_mode", formatPlanningResult},
      {"exit_plan_mode", formatPlanningResult},
      {"ask_user_question", formatQuestionnaire},
      {"create_todo_list", formatTodoResult},
      {"add_to_todo_list", formatTodoResult},
      {"update_todo_list_task", formatTodoResult},
      {"delete_todo_list_item", formatTodoResult},
      {"read_url_contents", formatReadURLContents},
      {"search_web", formatSearchWeb},
      {"tool_multistep_scripting", formatScriptResult},
      {"tool_run_multitool_script", formatScriptResult},
  };
  return *table;
}

// The capture's fields without the image itself.
std::string formatImageCapture(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  Rewrites rw;
  if (auto uri = result.find("data_uri"); uri != result.end()) rw.omit.insert(&*uri);
  return formatJSONRewritten(result, &rw);
}

constexpr size_t kMaxImageBase64 = 20u << 20;

// An image block the model can be shown, as its data URI; empty otherwise.
std::string imageBlockDataURI(const Json& block) {
  if (!block.is_object()) return "";
  auto type = block.find("type");
  auto data = block.find("data");
  auto mime = block.find("mimeType");
  if (type == block.end() || !type->is_string() || *type != "image") return "";
  if (data == block.end() || !data->is_string() || mime == block.end() || !mime->is_string()) return "";
  const std::string& m = mime->get_ref<const std::string&>();
  if (m != "image/png" && m != "image/jpeg" && m != "image/gif" && m != "image/webp") return "";
  const std::string& d = data->get_ref<const std::string&>();
  if (d.empty() || d.size() > kMaxImageBase64) return "";
  for (char c : d) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return "";
  }
  return "data:" + m + ";base64," + d;
}

std::string attachedImageNote(size_t base64Bytes) {
  return fmt::format("[{} bytes of base64: the image is attached after the tool results]", base64Bytes);
}

// Every text in v that is one of the attached images' base64 is written as
// the note (a server's structured content may repeat its image blocks).
void replaceAttachedData(const Json& v, const std::unordered_set<std::string_view>& attached, Rewrites& rw,
                         int depth = 0) {
  if (depth > 64) return;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (attached.contains(s)) rw.replace.emplace(&v, attachedImageNote(s.size()));
  } else if (v.is_array() || v.is_object()) {
    for (const Json& child : v) replaceAttachedData(child, attached, rw, depth + 1);
  }
}

// An MCP result without the base64 of the images the model gets as images,
// written from the result itself: such results run to megabytes.
std::string formatMCPResult(const Json& result) {
  auto content = result.is_object() ? result.find("content") : result.end();
  if (content == result.end() || !content->is_array()) return formatJSON(result);
  Rewrites rw;
  std::unordered_set<std::string_view> attached;
  for (const Json& block : *content) {
    if (imageBlockDataURI(block).empty()) continue;
    const Json& data = block["data"];
    const std::string& d = data.get_ref<const std::string&>();
    attached.insert(d);
    rw.replace.emplace(&data, attachedImageNote(d.size()));
  }
  if (auto structured = result.find("structured"); structured != result.end() && !attached.empty()) {
    replaceAttachedData(*structured, attached, rw);
  }
  return formatJSONRewritten(result, &rw);
}

bool isEditTool(std::string_view name) {
  return name == "edit" || name == "code_edit" || name == "apply_patch" || name == "apply_patch2";
}

// A byte cut: it may split a UTF-8 sequence, and the request writer repairs
// that as Go would.
void capOutput(std::string& text) {
  if (text.size() <= kMaxOutput) return;
  size_t cut = kMaxOutput;
  if (size_t nl = text.rfind('\n', kMaxOutput - 1); nl != std::string::npos && nl > kMaxOutput - kLineSearch)
    cut = nl;
  text.resize(cut);
  text += fmt::format("\n\n[Output truncated at {} chars]", kMaxOutput);
}

}  // namespace

std::vector<std::string> MCPImageDataURIs(const Json& result) {
  std::vector<std::string> out;
  if (!result.is_object()) return out;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return out;
  for (const Json& block : *content) {
    if (std::string uri = imageBlockDataURI(block); !uri.empty()) out.push_back(std::move(uri));
  }
  return out;
}

namespace {

// A cell's images go to the model as images; the text names them.
std::string formatJupyterExecute(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  Rewrites rw;
  if (auto images = result.find("images"); images != result.end()) rw.omit.insert(&*images);
  return formatJSONRewritten(result, &rw);
}

}  // namespace

bool IsImageCaptureTool(std::string_view toolName) {
  return toolName == "os_screenshot_desktop" || toolName == "os_screenshot_app" ||
         toolName == "os_capture_window" || toolName == "screenshot_browser";
}

std::string FormatToolResult(std::string_view toolName, const Json& result, bool hasTodoList) {
  std::string text = RenderToolResult(toolName, result, hasTodoList);
  capOutput(text);
  return text;
}

std::string RenderToolResult(std::string_view toolName, const Json& result, bool hasTodoList) {
  if (result.is_null()) return "{}";
  const auto& table = renderers();
  auto it = table.find(toolName);
  std::string text = IsImageCaptureTool(toolName)  ? formatImageCapture(result)
                     : toolName.starts_with("mcp_") ? formatMCPResult(result)
                     : toolName == "jupyter_execute" ? formatJupyterExecute(result)
                     : it == table.end()            ? formatJSON(result)
                                                    : it->second(result);
  if (hasTodoList && isEditTool(toolName) && getBool(result, "success") && IsMap(result)) {
    text += "\n\n[Reminder: If this edit completes a todo item, mark it as completed and mark the next item as "
            "in_progress now.]";
  }
  return text;
}

std::string FormatError(const base::Error& err) { return "{\"error\": " + base::GoQuote(err.Message()) + "}"; }

std::string FormatError(const base::Error* err) {
  if (!err) return "{\"error\": \"unknown error\"}";
  return FormatError(*err);
}

}  // namespace vorlan::agent::formatter
