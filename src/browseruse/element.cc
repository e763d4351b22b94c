/*
 * Drives one page element, and the mouse, through DevTools commands on a page session. An element
 * is held by its backend node id; methods that need a node id or a script object ask the browser
 * for a new one on each call, from getNodeID() to resolveObjectID() to callOn(). Hover and Click
 * instead take the element's quads and send mouse events to a point in the viewport. Each step
 * returns early with the error of the command that failed, so later commands are not sent.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "browseruse/page.h"
#include "browseruse/reply_values.h"

namespace vorlan::browseruse {

namespace {

using replies::AsDouble;
using replies::AsInt;
using replies::Field;

// Runs with the element as this. With clear false the text is appended: "ab" filled with "c" gives
// "abc". Assigning value from script fires no events by itself, so input and change are dispatched
// by hand, bubbling so that listeners on ancestors hear them too.
constexpr const char* kFillFunction =
    "function(value, clear) { if (clear) { this.value = ''; } this.focus(); this.value = clear ? value : "
    "(this.value || '') + value; this.dispatchEvent(new Event('input', {bubbles:true})); "
    "this.dispatchEvent(new Event('change', {bubbles:true})); }";
constexpr const char* kClickFunction = "function() { this.click(); }";
constexpr const char* kScrollIntoViewFunction =
    "function() { this.scrollIntoView({block:'center', inline:'center'}); }";

// The mean of a quad's four corners; nullopt unless its first eight entries
// are numbers.
std::optional<std::pair<double, double>> quadCentre(const base::Json& quad) {
  if (!quad.is_array() || quad.size() < 8) return std::nullopt;
  double x = 0, y = 0;
  // Entries alternate x and y. Corners (10,20), (110,20), (110,70), (10,70) sum to 240 and 180,
  // which gives the centre (60, 45).
  for (size_t i = 0; i < 8; ++i) {
    auto v = AsDouble(quad[i]);
    if (!v) return std::nullopt;
    (i % 2 == 0 ? x : y) += *v;
  }
  return std::make_pair(x / 4, y / 4);
}

// Width first, height second, asked for on each call, so a resized window is taken into account.
base::Result<std::pair<double, double>> viewport(BrowserSession* browser, const base::Context& ctx,
                                                 const std::string& sessionId) {
  auto metrics = replies::Send(browser, ctx, "Page.getLayoutMetrics", std::nullopt, sessionId);
  if (!metrics) return base::Fail(metrics.error());
  auto size = replies::ViewportSize(*metrics);
  if (!size) return base::Fail(base::Error("layout viewport missing"));
  return *size;
}

}  // namespace

base::Result<base::Json> Element::send(const base::Context& ctx, const std::string& method,
                                       const std::optional<base::Json>& params) const {
  return replies::Send(browser_, ctx, method, params, sessionID_);
}

// Calls a function with the element as this. The object id is filled in here, so callers pass only
// the declaration, arguments and options. An exception thrown by the script arrives inside a
// successful reply; it is turned into an error here, and callers need not look for it.
base::Result<base::Json> Element::callOn(const base::Context& ctx, base::Json params) const {
  auto objectId = resolveObjectID(ctx);
  if (!objectId) return base::Fail(objectId.error());
  params["objectId"] = *objectId;
  auto reply = send(ctx, "Runtime.callFunctionOn", params);
  if (!reply) return reply;
  if (auto thrown = replies::ScriptException(*reply)) return base::Fail(*thrown);
  return reply;
}

// Turns the lasting backend id into a node id for the DOM commands that are given one. The request
// takes a list, so one id goes in and the first entry of the answer is read.
base::Result<int64_t> Element::getNodeID(const base::Context& ctx) const {
  auto reply = send(ctx, "DOM.pushNodesByBackendIdsToFrontend",
                    base::Json{{"backendNodeIds", base::Json::array({backendNodeID_})}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& ids = Field(*reply, "nodeIds");
  if (!ids.is_array() || ids.empty()) return base::Fail(base::Error("nodeIds missing"));
  auto id = AsInt(ids[0]);
  if (!id) return base::Fail(base::Error("node id not a number"));
  return *id;
}

// Runtime commands address an element by a remote object id, not by a node id, hence the second
// lookup. An empty id is refused here rather than passed on to callFunctionOn.
base::Result<std::string> Element::resolveObjectID(const base::Context& ctx) const {
  auto nodeId = getNodeID(ctx);
  if (!nodeId) return base::Fail(nodeId.error());
  auto reply = send(ctx, "DOM.resolveNode", base::Json{{"nodeId", *nodeId}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& object = Field(*reply, "object");
  if (!object.is_object()) return base::Fail(base::Error("object missing"));
  const base::Json& id = Field(object, "objectId");
  if (!id.is_string() || id.get<std::string>().empty()) return base::Fail(base::Error("objectId missing"));
  return id.get<std::string>();
}

base::Result<void> Element::Focus(const base::Context& ctx) const {
  auto nodeId = getNodeID(ctx);
  if (!nodeId) return base::Fail(nodeId.error());
  auto reply = send(ctx, "DOM.focus", base::Json{{"nodeId", *nodeId}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Moves the pointer to the centre of the element's first quad. It does not scroll: a centre
// outside the viewport is moved to the nearest edge.
base::Result<void> Element::Hover(const base::Context& ctx) const {
  auto size = viewport(browser_, ctx, sessionID_);
  if (!size) return base::Fail(size.error());
  auto reply = send(ctx, "DOM.getContentQuads", base::Json{{"backendNodeId", backendNodeID_}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& quads = Field(*reply, "quads");
  if (!quads.is_array() || quads.empty()) return base::Fail(base::Error("quads missing"));
  auto centre = quadCentre(quads[0]);
  if (!centre) return base::Fail(base::Error("quad missing"));
  auto [x, y] = *centre;
  // In an 800 pixel wide viewport the valid x run from 0 to 799, so a centre at 950 becomes 799
  // and one at -20 becomes 0.
  x = std::max(x, 0.0);
  y = std::max(y, 0.0);
  if (x > size->first - 1) x = size->first - 1;
  if (y > size->second - 1) y = size->second - 1;
  auto moved = send(ctx, "Input.dispatchMouseEvent", base::Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  if (!moved) return base::Fail(moved.error());
  return base::Ok();
}

// The text travels as a call argument rather than inside the script source, so quotes and line
// breaks in it need no escaping. The arguments must keep the order of the function's parameters:
// value, then clear.
base::Result<void> Element::Fill(const base::Context& ctx, const std::string& text, bool clear) const {
  auto reply = callOn(ctx, base::Json{{"functionDeclaration", kFillFunction},
                                      {"arguments", base::Json::array({{{"value", text}}, {{"value", clear}}})}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Prefers real mouse input at the centre of the first quad, which the page sees as a press and a
// release at that point. Like Hover, it does not scroll the element into view.
base::Result<void> Element::Click(const base::Context& ctx) const {
  auto size = viewport(browser_, ctx, sessionID_);
  if (!size) return base::Fail(size.error());
  auto reply = send(ctx, "DOM.getContentQuads", base::Json{{"backendNodeId", backendNodeID_}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& quads = Field(*reply, "quads");
  // Without quads there is no point to aim at, so the element's own click() is called in the page.
  // Only a successful reply without quads leads here; a failed command has already returned its
  // error.
  if (!quads.is_array() || quads.empty()) {
    auto clicked = callOn(ctx, base::Json{{"functionDeclaration", kClickFunction}});
    if (!clicked) return base::Fail(clicked.error());
    return base::Ok();
  }
  auto centre = quadCentre(quads[0]);
  if (!centre) return base::Fail(base::Error("quad missing"));
  auto [x, y] = *centre;
  // The lower bound is applied last, so the point is never negative, even when the viewport is
  // reported as 0 wide.
  x = std::max(std::min(x, size->first - 1), 0.0);
  y = std::max(std::min(y, size->second - 1), 0.0);
  // The release is sent only once the press has been accepted, and at the same point, so that the
  // two make one click.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto sent = send(ctx, "Input.dispatchMouseEvent",
                     base::Json{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    if (!sent) return base::Fail(sent.error());
  }
  return base::Ok();
}

// Runs a function on the element and gives its result as text. Strings come back as they are,
// without quotes; other values are encoded, so the number 42 becomes "42". An empty result can
// mean an empty string, null, a reply without a result object or a value that could not be
// encoded.
base::Result<std::string> Element::Evaluate(const base::Context& ctx, const std::string& functionDeclaration,
                                            const std::vector<base::Json>& args) const {
  base::Json arguments = base::Json::array();
  // callFunctionOn expects each argument wrapped in an object; a plain value goes under "value".
  for (const auto& a : args) arguments.push_back(base::Json{{"value", a}});
  auto reply = callOn(ctx, base::Json{{"functionDeclaration", functionDeclaration},
                                      {"arguments", std::move(arguments)},
                                      {"returnByValue", true}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& result = Field(*reply, "result");
  if (!result.is_object()) return std::string();
  const base::Json& value = Field(result, "value");
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  auto encoded = base::MarshalGo(value);
  if (!encoded) return std::string();
  return *encoded;
}

// Centres the element on both axes, which suits a Hover or Click that follows, since those aim
// only at points inside the viewport.
base::Result<void> Element::ScrollIntoView(const base::Context& ctx) const {
  auto reply = callOn(ctx, base::Json{{"functionDeclaration", kScrollIntoViewFunction}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// Only the paths are sent, not the contents: the browser opens the files itself, so the paths must
// be valid where it runs.
base::Result<void> Element::SetFileInputFiles(const base::Context& ctx, const std::vector<std::string>& files) const {
  auto nodeId = getNodeID(ctx);
  if (!nodeId) return base::Fail(nodeId.error());
  auto reply = send(ctx, "DOM.setFileInputFiles", base::Json{{"nodeId", *nodeId}, {"files", files}});
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

// A missing attribute and an empty one both give an empty string; callers cannot tell them apart.
base::Result<std::string> Element::GetAttribute(const base::Context& ctx, const std::string& name) const {
  auto nodeId = getNodeID(ctx);
  if (!nodeId) return base::Fail(nodeId.error());
  auto reply = send(ctx, "DOM.getAttributes", base::Json{{"nodeId", *nodeId}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& attrs = Field(*reply, "attributes");
  if (!attrs.is_array()) return std::string();
  // The list is flat, name then value. In ["id", "a", "href", "/x"] the name "href" is found at 2
  // and its value at 3. Stepping by two keeps a value from being taken for a name, and the i + 1
  // bound skips a name left without a value.
  for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
    if (attrs[i].is_string() && attrs[i].get<std::string>() == name) {
      return attrs[i + 1].is_string() ? attrs[i + 1].get<std::string>() : std::string();
    }
  }
  return std::string();
}

// The upright rectangle around the content quad, which leaves out padding and border. Taking the
// smallest and largest coordinates makes it hold for rotated elements too, whose corners come in
// no fixed left or top order.
base::Result<BoundingBox> Element::GetBoundingBox(const base::Context& ctx) const {
  auto reply = send(ctx, "DOM.getBoxModel", base::Json{{"backendNodeId", backendNodeID_}});
  if (!reply) return base::Fail(reply.error());
  const base::Json& model = Field(*reply, "model");
  if (!model.is_object()) return base::Fail(base::Error("box model missing"));
  const base::Json& content = Field(model, "content");
  if (!content.is_array() || content.size() < 8) return base::Fail(base::Error("content quad missing"));
  double xs[4], ys[4];
  // Entry i belongs to corner i / 2: entry 4 is the x of the third corner, entry 5 its y.
  for (size_t i = 0; i < 8; ++i) {
    auto v = AsDouble(content[i]);
    if (!v) return base::Fail(base::Error("content quad missing"));
    (i % 2 == 0 ? xs : ys)[i / 2] = *v;
  }
  BoundingBox box;
  // Corners (10,20), (110,20), (110,70), (10,70) give X 10, Y 20, Width 100 and Height 50.
  box.X = *std::min_element(xs, xs + 4);
  box.Y = *std::min_element(ys, ys + 4);
  box.Width = *std::max_element(xs, xs + 4) - box.X;
  box.Height = *std::max_element(ys, ys + 4) - box.Y;
  return box;
}

// Mouse.

base::Result<base::Json> Mouse::send(const base::Context& ctx, const std::string& method, base::Json params) const {
  return replies::Send(browser_, ctx, method, params, sessionID_);
}

// An empty button means left and a count of 0 means 1, so callers can leave both unset. The
// coordinates are sent as given, with no clamping to the viewport.
base::Result<void> Mouse::Click(const base::Context& ctx, int x, int y, const std::string& button,
                                int clickCount) const {
  const std::string b = button.empty() ? "left" : button;
  const int count = clickCount == 0 ? 1 : clickCount;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto sent = send(ctx, "Input.dispatchMouseEvent",
                     base::Json{{"type", type}, {"x", x}, {"y", y}, {"button", b}, {"clickCount", count}});
    if (!sent) return base::Fail(sent.error());
  }
  return base::Ok();
}

base::Result<void> Mouse::button(const base::Context& ctx, const char* type, const std::string& button,
                                 int clickCount) const {
  auto sent = send(ctx, "Input.dispatchMouseEvent",
                   base::Json{{"type", type}, {"x", 0}, {"y", 0}, {"button", button.empty() ? "left" : button},
                              {"clickCount", clickCount}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Result<void> Mouse::Down(const base::Context& ctx, const std::string& b, int clickCount) const {
  return button(ctx, "mousePressed", b, clickCount);
}

base::Result<void> Mouse::Up(const base::Context& ctx, const std::string& b, int clickCount) const {
  return button(ctx, "mouseReleased", b, clickCount);
}

base::Result<void> Mouse::Move(const base::Context& ctx, int x, int y) const {
  auto sent = send(ctx, "Input.dispatchMouseEvent", base::Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// Tries three ways in turn and stops at the first the browser accepts: a wheel event, a
// synthesized gesture, then a script. The errors of the first two are dropped; only the script's
// failure reaches the caller.
base::Result<void> Mouse::Scroll(const base::Context& ctx, int x, int y, int deltaX, int deltaY) const {
  if (send(ctx, "Input.dispatchMouseEvent",
           base::Json{{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", deltaX}, {"deltaY", deltaY}})) {
    return base::Ok();
  }
  // Gesture distances run against wheel deltas, as a positive yDistance scrolls up. A deltaY of
  // 300, which scrolls down, therefore becomes -300.
  if (send(ctx, "Input.synthesizeScrollGesture",
           base::Json{{"x", x}, {"y", y}, {"xDistance", -deltaX}, {"yDistance", -deltaY}})) {
    return base::Ok();
  }
  // The last resort scrolls the window itself and ignores x and y, so a scrollable box under that
  // point is not singled out.
  auto reply = send(ctx, "Runtime.evaluate",
                    base::Json{{"expression", fmt::format("window.scrollBy({}, {})", deltaX, deltaY)},
                               {"returnByValue", true}});
  if (!reply) return base::Fail(reply.error());
  if (auto thrown = replies::ScriptException(*reply)) return base::Fail(*thrown);
  return base::Ok();
}

}  // namespace vorlan::browseruse
