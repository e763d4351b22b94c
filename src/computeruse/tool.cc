/*
 * Turns a table of tool descriptions into the schemas offered to a model, and routes a call by
 * tool name to a handler function. The specs feed Definitions while the handler table answers Has
 * and Exec, so a name must stand in both. Exec passes the Tool itself to the handler; its methods
 * make the automation root, clipboard provider and capture folder on first need under mu_. The
 * coordinate space sits behind its own lock and is copied in and out whole. Options are applied in
 * New, before the tool reaches a caller.
 */
#include "computeruse/tool.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/vfs.h"
#include "computeruse/handlers.h"
#include "glimt/clipboard/clipboard.h"
#include "tools/definition.h"

namespace vorlan::computeruse {

namespace {

// One argument of a tool. The table fills these by position, and the first three fields share a
// type, so swapping two of them would still compile. The pointers are not owned; they refer to
// string literals, which live as long as the process.
struct propertySpec {
  const char* name;
  const char* kind;  // "string", "integer", "boolean", "array", "steps"
  const char* description;
  // Allowed values, empty for no restriction. propertySchema reads this for the plain kinds and
  // ignores it for "array" and "steps".
  std::vector<const char*> enumValues;
};

// One tool as the model sees it. An empty properties list means the tool takes no arguments.
struct toolSpec {
  const char* name;
  const char* description;
  std::vector<propertySpec> properties;
};

// The model-facing tools in the order they are offered.
const std::vector<toolSpec>& toolSpecs() {
  // A local static is built on the first call, so the initialiser of kTablesBuilt can rely on it
  // whatever the order of other globals. A tool added here needs an entry in handlerTable under
  // the same spelling; otherwise it would be offered, yet Has would deny it and Exec would answer
  // "unknown tool".
  static const std::vector<toolSpec> specs = {
    {"os_run_applescript", "Run an AppleScript (macOS only) and return its result",
     {{"script", "string", "AppleScript source to execute", {}}}},
    {"os_focus_app", "Bring an application to the foreground by name (e.g., 'Safari')",
     {{"name", "string", "Application name to activate", {}}}},
    {"os_get_frontmost_app", "Get the name and handle of the frontmost application",
     {}},
    {"os_list_apps", "List visible running applications with window handles",
     {}},
    {"os_window_list", "List window titles; optionally scoped to an app name",
     {{"app_name", "string", "Optional application name to scope window listing", {}}}},
    {"os_key_type", "Type literal text into the active application",
     {{"text", "string", "Text to type", {}}}},
    {"os_key_combo", "Press a key combo like Cmd+Shift+P; pass keys array e.g., ['cmd','shift','p']",
     {{"keys", "array", "Array of keys/modifiers (cmd, ctrl, alt/option, shift, enter, tab, esc, etc.)", {}}}},
    {"os_key_sequence", "Execute a sequence of key actions (type text or key combos) with optional delays",
     {{"steps", "steps", "Steps of key actions to execute in order", {}}}},
    {"os_mouse_move", "Move mouse cursor to coordinates in the current coordinate space. A point off the screen is clamped to the nearest point on it, and the result says so (\"clamped\")",
     {{"x", "integer", "X coordinate", {}},
      {"y", "integer", "Y coordinate", {}}}},
    {"os_mouse_click", "Click mouse at current cursor position; choose button and double-click option",
     {{"button", "string", "left|right|middle", {}},
      {"double", "boolean", "Whether to double-click", {}}}},
    {"os_mouse_scroll", "Scroll the mouse wheel by deltas (dx, dy)",
     {{"dx", "integer", "Horizontal scroll delta", {}},
      {"dy", "integer", "Vertical scroll delta", {}}}},
    {"os_screenshot_desktop", "Capture a screenshot of the desktop; optional region rectangle. The screenshot is downscaled and injected as a vision image for the model. Use os_translate_image_point to convert image coordinates to screen coordinates.",
     {{"region_x", "integer", "Region x", {}},
      {"region_y", "integer", "Region y", {}},
      {"region_width", "integer", "Region width", {}},
      {"region_height", "integer", "Region height", {}}}},
    {"os_screenshot_app", "Capture a screenshot of the current active application window. The screenshot is downscaled and injected as a vision image. More targeted than os_screenshot_desktop.",
     {}},
    {"os_get_display_bounds", "Get primary display bounds (x,y,width,height)",
     {}},
    {"os_wait_for_app", "Wait until an application appears in the running app list",
     {{"name", "string", "App name or substring to wait for", {}},
      {"timeout_ms", "integer", "Timeout in milliseconds (default 15000)", {}},
      {"interval_ms", "integer", "Polling interval in milliseconds (default 500)", {}}}},
    {"os_wait_for_window", "Wait until a window title appears; optionally scoped to an app name",
     {{"app_name", "string", "Optional app name to scope window search", {}},
      {"title_contains", "string", "Substring to match in window title", {}},
      {"timeout_ms", "integer", "Timeout in milliseconds (default 15000)", {}},
      {"interval_ms", "integer", "Polling interval in milliseconds (default 500)", {}}}},
    {"os_capture_window", "Capture a specific window by handle. The screenshot is downscaled and injected as a vision image.",
     {{"handle", "integer", "Window handle to capture", {}}}},
    {"os_color_at", "Read the pixel color at a coordinate in the current coordinate space",
     {{"x", "integer", "X coordinate", {}},
      {"y", "integer", "Y coordinate", {}}}},
    {"os_get_coordinate_space", "Read the current coordinate space. Screen space uses absolute screen coordinates. Window space uses coordinates relative to the selected window's top-left corner.",
     {}},
    {"os_switch_to_screen_space", "Exit window space and return to absolute screen coordinates",
     {}},
    {"os_switch_to_active_window_space", "Switch the coordinate space to the current active window. After this, x/y inputs for pointer and capture-region tools are interpreted relative to that window's top-left corner.",
     {}},
    {"os_switch_to_window_space", "Switch the coordinate space to a specific window by handle",
     {{"handle", "integer", "Window handle to use as the coordinate space origin", {}}}},
    {"os_translate_image_point", "Translate a point from a delivered screenshot image back to an absolute screen coordinate using the capture sidecar metadata. Use this for precise click grounding after a fresh capture.",
     {{"path", "string", "Path returned by a capture tool", {}},
      {"x", "integer", "Delivered-image x-coordinate to translate", {}},
      {"y", "integer", "Delivered-image y-coordinate to translate", {}}}},
    {"os_mouse_drag", "Drag the mouse from one point to another with the left button using the current coordinate space, paced like a hand (press, a few motions, release), so a window manager moves a window dragged by its title bar. Points off the screen are clamped (\"clamped\"); \"reached_end\" says whether the pointer ended at the destination",
     {{"from_x", "integer", "Start x", {}},
      {"from_y", "integer", "Start y", {}},
      {"to_x", "integer", "Destination x", {}},
      {"to_y", "integer", "Destination y", {}}}},
    {"os_mouse_down", "Press and hold a mouse button without releasing it",
     {{"button", "string", "left|right|middle", {}}}},
    {"os_mouse_up", "Release a previously held mouse button",
     {{"button", "string", "left|right|middle", {}}}},
    {"os_get_mouse_position", "Read the current pointer position",
     {}},
    {"os_tap_keys", "Tap one or more keys as a key chord. Prefer this for keyboard shortcuts such as cmd+space, cmd+c, ctrl+l.",
     {{"keys", "array", "Keys to tap simultaneously", {}}}},
    {"os_press_keys", "Press one or more keys without releasing them. Use only for custom key-down choreography.",
     {{"keys", "array", "Keys to press", {}}}},
    {"os_release_keys", "Release one or more keys previously pressed with os_press_keys",
     {{"keys", "array", "Keys to release", {}}}},
    {"os_move_window", "Move a window to a new screen coordinate",
     {{"handle", "integer", "Window handle", {}},
      {"x", "integer", "Target x", {}},
      {"y", "integer", "Target y", {}}}},
    {"os_resize_window", "Resize a window by handle",
     {{"handle", "integer", "Window handle", {}},
      {"width", "integer", "Width", {}},
      {"height", "integer", "Height", {}}}},
    {"os_minimize_window", "Minimize a window by handle",
     {{"handle", "integer", "Window handle", {}}}},
    {"os_restore_window", "Restore a minimized window by handle",
     {{"handle", "integer", "Window handle", {}}}},
    {"os_clipboard_copy", "Copy text into the system clipboard",
     {{"text", "string", "Text to copy", {}}}},
    {"os_clipboard_paste", "Paste text from the system clipboard",
     {}},
    {"os_clipboard_clear", "Clear the system clipboard",
     {}},
    {"os_ax_get_permission_readiness", "Check accessibility and screen recording permission state. Use this on macOS before AX-backed metadata tools.",
     {}},
    {"os_ax_search_elements", "Search AX elements within a scope using bounded criteria. Returns matches with refs and metadata.",
     {{"scope", "string", "AX search scope", {"focused_window", "frontmost_application"}},
      {"role", "string", "Optional AX role filter such as AXButton or AXTextField", {}},
      {"subrole", "string", "Optional AX subrole filter", {}},
      {"title_contains", "string", "Optional substring in AX title", {}},
      {"value_contains", "string", "Optional substring in AX value", {}},
      {"description_contains", "string", "Optional substring in AX description", {}},
      {"action", "string", "Optional AX action to require", {"AXPress", "AXRaise", "AXShowMenu", "AXConfirm", "AXPick"}},
      {"limit", "integer", "Maximum number of matches", {}},
      {"max_depth", "integer", "Maximum descendant depth to search", {}}}},
    {"os_ax_focused_window", "Read AX-backed metadata for the currently focused window",
     {}},
    {"os_ax_focused_element", "Read AX-backed metadata for the currently focused UI element",
     {}},
    {"os_ax_element_at_point", "Read AX-backed metadata for the UI element at x/y in the current coordinate space",
     {{"x", "integer", "Target x-coordinate", {}},
      {"y", "integer", "Target y-coordinate", {}}}},
    {"os_ax_perform_action", "Perform an AX action on the currently focused element",
     {{"action", "string", "AX action to perform", {"AXPress", "AXRaise", "AXShowMenu", "AXConfirm", "AXPick"}}}},
    {"os_ax_window_snapshot", "Enumerate a window's accessible UI tree and return structured markdown with element IDs and screen regions",
     {{"handle", "integer", "Window handle to inspect. Use 0 for the active window.", {}}}},
    {"os_ax_act_on_element", "Act on an element from os_ax_window_snapshot using its stable element ID",
     {{"snapshot_id", "string", "Snapshot ID from os_ax_window_snapshot", {}},
      {"element_id", "string", "Element ID such as el-007", {}},
      {"action", "string", "Action to perform", {"click", "double_click", "right_click", "focus", "show_menu"}}}},

  };
  return specs;
}

// Builds the JSON schema of one argument. "array" and "steps" have shapes of their own; another
// kind is written out unchanged as the schema's type, so a new kind must either be a JSON Schema
// type name or get its own branch.
tools::Json propertySchema(const propertySpec& p) {
  // Copied into a std::string so that the comparisons below look at the characters; == between two
  // const char* would compare addresses.
  const std::string kind = p.kind;
  if (kind == "array") {
    // The element type is fixed to string, which suits key names: ["cmd","shift","p"] fits this
    // schema.
    return tools::Json{{"type", "array"}, {"description", p.description}, {"items", {{"type", "string"}}}};
  }
  if (kind == "steps") {
    // All three step fields are required but may be null, so a step names the ones it does not
    // use. Typing "hi" with no delay is {"text":"hi","keys":null,"delay_ms":null}.
    tools::Json step = tools::ObjectSchema(
        tools::Json{{"text", {{"type", {"string", "null"}}, {"description", "Literal text to type"}}},
                    {"keys",
                     {{"type", {"array", "null"}},
                      {"items", {{"type", "string"}}},
                      {"description", "Key combo to press"}}},
                    {"delay_ms",
                     {{"type", {"integer", "null"}}, {"description", "Optional delay after this step"}}}},
        tools::Json{"text", "keys", "delay_ms"});
    return tools::Json{{"type", "array"}, {"description", p.description}, {"items", std::move(step)}};
  }
  tools::Json out{{"type", kind}, {"description", p.description}};
  // The enum key is left out when there are no values, because an empty enum in JSON Schema would
  // match nothing.
  if (!p.enumValues.empty()) {
    tools::Json values = tools::Json::array();
    for (const char* v : p.enumValues) values.push_back(v);
    out["enum"] = std::move(values);
  }
  return out;
}

// Converts the specs into tool definitions once per process, keeping their order. The static's
// initialisation is thread-safe, and callers get a reference to a list that stays constant.
const std::vector<tools::ToolDefinition>& definitionList() {
  static const std::vector<tools::ToolDefinition> defs = [] {
    std::vector<tools::ToolDefinition> out;
    for (const toolSpec& t : toolSpecs()) {
      // Started as an explicit object, and required as an explicit array, so that a tool without
      // arguments gets {} and [] instead of null for both.
      tools::Json properties = tools::Json::object();
      tools::Json required = tools::Json::array();
      for (const propertySpec& p : t.properties) {
        properties[p.name] = propertySchema(p);
        // Every property is listed as required, including those whose description says "Optional":
        // os_window_list ends up with required ["app_name"]. The schema therefore expects a value
        // for each argument, and the word in the description only guides what the model puts
        // there.
        required.push_back(p.name);
      }
      out.push_back(tools::DefineTool(t.name, t.description,
                                      tools::ObjectSchema(std::move(properties), std::move(required)),
                                      true));
    }
    return out;
  }();
  return defs;
}

// Maps each tool name to the function that runs it. The map sorts by name, so the order in which
// tools are offered comes from toolSpecs and not from here. The transparent std::less<> lets a
// lookup use other string types without building a std::string.
const std::map<std::string, ExecFunc, std::less<>>& handlerTable() {
  static const std::map<std::string, ExecFunc, std::less<>> table = [] {
    std::map<std::string, ExecFunc, std::less<>> out;
    // Entries are plain assignments, so a name repeated further down would silently replace the
    // earlier handler instead of causing an error.
    out["os_run_applescript"] = &execRunAppleScript;
    out["os_focus_app"] = &execFocusWindow;
    out["os_get_frontmost_app"] = &execGetActiveWindow;
    out["os_list_apps"] = &execListWindows;
    // Shares its handler with os_list_apps. Exec passes the tool name along with the arguments, so
    // a shared handler is able to tell which tool was called.
    out["os_window_list"] = &execListWindows;
    out["os_key_type"] = &execTypeText;
    out["os_key_combo"] = &execTapKeys;
    out["os_key_sequence"] = &execKeySequence;
    out["os_mouse_move"] = &execMouseMove;
    out["os_mouse_click"] = &execMouseClick;
    out["os_mouse_scroll"] = &execMouseScroll;
    out["os_screenshot_desktop"] = &execCaptureScreen;
    out["os_screenshot_app"] = &execCaptureActiveWindow;
    out["os_get_display_bounds"] = &execGetScreenSize;
    out["os_wait_for_app"] = &execWaitForApp;
    out["os_wait_for_window"] = &execWaitForWindow;
    out["os_capture_window"] = &execCaptureWindow;
    out["os_color_at"] = &execColorAt;
    out["os_get_coordinate_space"] = &execGetCoordinateSpace;
    out["os_switch_to_screen_space"] = &execSwitchToScreenSpace;
    out["os_switch_to_active_window_space"] = &execSwitchToActiveWindowSpace;
    out["os_switch_to_window_space"] = &execSwitchToWindowSpace;
    out["os_translate_image_point"] = &execTranslateImagePoint;
    out["os_mouse_drag"] = &execMouseDrag;
    out["os_mouse_down"] = &execMouseDown;
    out["os_mouse_up"] = &execMouseUp;
    out["os_get_mouse_position"] = &execGetMousePosition;
    // Same handler as os_key_combo; both take a single "keys" array, so a change to execTapKeys
    // affects the two tools alike.
    out["os_tap_keys"] = &execTapKeys;
    out["os_press_keys"] = &execPressKeys;
    out["os_release_keys"] = &execReleaseKeys;
    out["os_move_window"] = &execMoveWindow;
    out["os_resize_window"] = &execResizeWindow;
    out["os_minimize_window"] = &execMinimizeWindow;
    out["os_restore_window"] = &execRestoreWindow;
    out["os_clipboard_copy"] = &execClipboardCopy;
    out["os_clipboard_paste"] = &execClipboardPaste;
    out["os_clipboard_clear"] = &execClipboardClear;
    out["os_ax_get_permission_readiness"] = &execGetPermissionReadiness;
    out["os_ax_search_elements"] = &execSearchAXElements;
    out["os_ax_focused_window"] = &execGetFocusedWindowMetadata;
    out["os_ax_focused_element"] = &execGetFocusedElementMetadata;
    out["os_ax_element_at_point"] = &execGetElementAtPointMetadata;
    out["os_ax_perform_action"] = &execPerformAXElementAction;
    out["os_ax_window_snapshot"] = &execGetWindowAccessibilitySnapshot;
    out["os_ax_act_on_element"] = &execActOnWindowAccessibilityElement;
    return out;
  }();
  return table;
}

// Built before any tool exists and read-only afterwards.
[[maybe_unused]] const bool kTablesBuilt = (definitionList(), handlerTable(), true);

}  // namespace

// The lambda is not mutable, so its captured fn is const and is copied into the tool instead of
// moved. One Option can thus be applied to several tools, each with its own copy. Writing the
// private field is possible through the friend declaration in the class.
Option WithPermissionRetryFunc(PermissionRetryFunc fn) {
  return [fn = std::move(fn)](Tool& t) { t.permissionRetry_ = fn; };
}

// Only stores the context and a factory. NewDefault is wrapped in a lambda so that it runs at the
// first initNut call and not during construction.
Tool::Tool(context::AppContextPtr appContext)
    : appContext_(std::move(appContext)), nutFactory_([] { return glimt::NewDefault(); }) {}

// Options run in the order given, so when two set the same field the later one wins. They write to
// the tool without a lock, which works because no other thread has the pointer until it is
// returned.
std::shared_ptr<Tool> New(context::AppContextPtr appContext, std::vector<Option> options) {
  auto tool = std::make_shared<Tool>(std::move(appContext));
  for (auto& option : options) {
    // An empty option is skipped; calling an empty std::function would throw
    // std::bad_function_call.
    if (option) option(*tool);
  }
  return tool;
}

// Returns a copy, so a caller may reorder or edit its list without touching the one shared by all
// tools in the process.
std::vector<tools::ToolDefinition> Tool::Definitions() { return definitionList(); }

// Asks the same table that Exec dispatches from, so a name accepted here is one Exec can run.
bool Tool::Has(const std::string& name) { return handlerTable().contains(name); }

// Sorts a tool into one of three effect classes by name alone; the arguments play no part. An
// unknown name gives nullopt, which is distinct from None, the answer for a known tool that is in
// neither group below.
std::optional<tools::ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  // A script can run commands itself, so it gets its own class. It is not in kInput, and without
  // this line it would fall through to None.
  if (name == "os_run_applescript") return tools::ToolEffects::Commands();
  // Keys, clicks and pastes land in whatever window has the focus, a
  // terminal included.
  static const std::set<std::string, std::less<>> kInput = {
      "os_focus_app",       "os_key_type",        "os_key_combo",     "os_key_sequence",  "os_tap_keys",
      "os_press_keys",      "os_release_keys",    "os_mouse_move",    "os_mouse_click",   "os_mouse_scroll",
      "os_mouse_drag",      "os_mouse_down",      "os_mouse_up",      "os_clipboard_paste", "os_ax_perform_action",
      "os_ax_act_on_element"};
  // Names not listed fall through to None, so a new tool that sends input must be added to kInput
  // by hand. For example os_clipboard_paste reports Terminals, while os_clipboard_copy, which only
  // fills the clipboard, reports None.
  if (kInput.contains(name)) return tools::ToolEffects::Terminals();
  return tools::ToolEffects::None();
}

// Looks the name up and calls its handler on the calling thread. No lock is held here, so handlers
// can call the lazy makers, which take mu_ themselves. The arguments are not checked against the
// schema at this point; the handler receives them as they came.
base::Result<tools::Json> Tool::Exec(const std::string& name, tools::Json args) {
  const auto& table = handlerTable();
  auto it = table.find(name);
  if (it == table.end()) return base::Fail(base::Error("unknown tool: " + name));
  return it->second(*this, name, args);
}

// Has an effect only until initNut has stored a root, since the stored one is returned from then
// on without asking the factory. The function must not be empty, because initNut calls it
// unchecked.
void Tool::setNutFactory(std::function<std::shared_ptr<glimt::Nut>()> f) {
  std::lock_guard lock(mu_);
  nutFactory_ = std::move(f);
}

// Returns the shared automation root, making it on first use. The factory runs with mu_ held, so
// racing callers wait and get the same root. std::mutex is not recursive, so a factory must not
// call back into initNut, initClipboard, ensureArtifactDir or setNutFactory. A null from the
// factory is returned but not kept, and the next call tries again.
std::shared_ptr<glimt::Nut> Tool::initNut() {
  std::lock_guard lock(mu_);
  if (!nut_) {
    nut_ = nutFactory_();
    // The pace is set once, while the lock is still held, so no caller can get the root and type
    // before it applies. A root without a keyboard is accepted and skips this.
    if (nut_ && nut_->Keyboard) nut_->Keyboard->SetAutoDelay(kKeyboardPace);
  }
  return nut_;
}

// The provider is made apart from the automation root, so clipboard use through it does not call
// the root's factory. It is kept after the first call, and later calls return the same shared
// pointer.
base::Result<std::shared_ptr<glimt::provider::ClipboardProvider>> Tool::initClipboard() {
  std::lock_guard lock(mu_);
  if (!clip_) clip_ = glimt::clipboard::NewSystemProvider();
  return clip_;
}

// Returns the capture folder, creating it on first use; with a home of /h that is /h/captures. An
// empty artifactDir_ means "not made yet", and once it is set the path comes back without another
// file system call.
base::Result<std::string> Tool::ensureArtifactDir() {
  std::lock_guard lock(mu_);
  if (!artifactDir_.empty()) return artifactDir_;
  const std::string dir = agentfs::VorlanHome() + "/captures";
  if (auto r = base::NewOsFs()->MkdirAll(dir, 0755); !r) return base::Fail(r.error());
  // Recorded only after MkdirAll has succeeded. Setting it earlier would make a later call return
  // a folder that was never created.
  artifactDir_ = dir;
  return artifactDir_;
}

// Returns a copy, so the caller can go on using the mode and window together after the lock is
// released, even if another call switches the space meanwhile. coordMu_ is mutable so that this
// const method can lock it.
CoordinateState Tool::coordinateState() const {
  std::lock_guard lock(coordMu_);
  return coords_;
}

// Replaces mode and window in one step, so they must be passed as a matching pair. Reading the
// state, changing it and setting it again takes the lock twice; a switch made by another thread in
// between would be overwritten.
void Tool::setCoordinateState(CoordinateState state) {
  std::lock_guard lock(coordMu_);
  coords_ = std::move(state);
}

}  // namespace vorlan::computeruse
