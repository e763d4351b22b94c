// The protocol's codecs and its dispatcher, AutomationServer::handleMessage.
#include "desktop/webcontentsview/automation_protocol.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json_string_scan.h"
#include "desktop/webcontentsview/automation_server.h"
#include "desktop/webcontentsview/automation_session.h"

namespace vorlan::desktop::webcontentsview {

namespace {

using base::OrderedJson;

// ---- raw members of a validated JSON object ----

// The raw texts of the top-level members "id" and "params" of an object
// text the parser has accepted (the last of repeated keys wins).
void RawMembers(std::string_view s, std::string& id, std::string& params) {
  size_t i = base::SkipJSONSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  i = base::SkipJSONSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const size_t key_begin = i;
    if (!base::SkipJSONValue(s, i)) return;
    std::string_view raw_key = s.substr(key_begin, i - key_begin);
    std::string key;
    if (raw_key.find('\\') == std::string_view::npos) {
      key = std::string(raw_key.substr(1, raw_key.size() - 2));
    } else if (auto k = base::ParseJSON(raw_key); k && k->is_string()) {
      key = k->get<std::string>();
    }
    i = base::SkipJSONSpace(s, i);
    if (i < s.size() && s[i] == ':') ++i;
    i = base::SkipJSONSpace(s, i);
    const size_t value_begin = i;
    if (!base::SkipJSONValue(s, i)) return;
    if (key == "id") id = std::string(s.substr(value_begin, i - value_begin));
    if (key == "params") params = std::string(s.substr(value_begin, i - value_begin));
    i = base::SkipJSONSpace(s, i);
    if (i < s.size() && s[i] == ',') i = base::SkipJSONSpace(s, i + 1);
    else break;
  }
}

std::string TypeName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "boolean";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "number";
  }
}

// ---- params records ----

// The params object; an empty one when the params carry nothing.
base::Result<OrderedJson> ParamsObject(std::string_view raw) {
  if (automationParamsEmpty(raw)) return OrderedJson::object();
  auto parsed = base::ParseOrderedJSON(raw);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("params: expected an object, got {}", TypeName(*parsed));
  return std::move(*parsed);
}

base::Result<std::string> StringField(const OrderedJson& obj, const char* key, const char* where = "") {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail("{}{}: expected a string, got {}", where, key, TypeName(*it));
  return it->get<std::string>();
}

base::Result<std::optional<bool>> BoolField(const OrderedJson& obj, const char* key, const char* where = "") {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return base::Fail("{}{}: expected a boolean, got {}", where, key, TypeName(*it));
  return std::optional<bool>(it->get<bool>());
}

base::Result<int64_t> IntField(const OrderedJson& obj, const char* key, const char* where = "") {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return base::Fail("{}{}: expected a 64-bit integer, got {}", where, key, TypeName(*it));
}

#define VORLAN_TRY_FIELD(dst, expr)                     \
  do {                                                  \
    auto got_ = (expr);                                 \
    if (!got_) return std::unexpected(got_.error());    \
    dst = std::move(*got_);                             \
  } while (0)

struct targetParams {
  std::string TargetID;
};
base::Result<targetParams> DecodeTargetParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  targetParams p;
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  return p;
}

struct navigateParams {
  std::string TargetID, URL;
};
base::Result<navigateParams> DecodeNavigateParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  navigateParams p;
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  VORLAN_TRY_FIELD(p.URL, StringField(obj, "url"));
  return p;
}

struct evaluateParams {
  std::string TargetID, Expression, World;
  std::optional<bool> AwaitPromise;
};
base::Result<evaluateParams> DecodeEvaluateParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  evaluateParams p;
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  VORLAN_TRY_FIELD(p.Expression, StringField(obj, "expression"));
  VORLAN_TRY_FIELD(p.World, StringField(obj, "world"));
  VORLAN_TRY_FIELD(p.AwaitPromise, BoolField(obj, "awaitPromise"));
  return p;
}

struct autoAttachParams {
  bool AutoAttach = false;
};
base::Result<autoAttachParams> DecodeAutoAttachParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  std::optional<bool> on;
  VORLAN_TRY_FIELD(on, BoolField(obj, "autoAttach"));
  return autoAttachParams{on.value_or(false)};
}

struct detachParams {
  std::string SessionID, TargetID;
};
base::Result<detachParams> DecodeDetachParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  detachParams p;
  VORLAN_TRY_FIELD(p.SessionID, StringField(obj, "sessionId"));
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  return p;
}

struct deleteCookieParams {
  std::string TargetID, Name, Domain, Path;
};
base::Result<deleteCookieParams> DecodeDeleteCookieParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  deleteCookieParams p;
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  VORLAN_TRY_FIELD(p.Name, StringField(obj, "name"));
  VORLAN_TRY_FIELD(p.Domain, StringField(obj, "domain"));
  VORLAN_TRY_FIELD(p.Path, StringField(obj, "path"));
  return p;
}

base::Result<AutomationCookie> DecodeCookie(const OrderedJson& obj) {
  static constexpr const char* kWhere = "cookie.";
  AutomationCookie c;
  VORLAN_TRY_FIELD(c.Name, StringField(obj, "name", kWhere));
  VORLAN_TRY_FIELD(c.Value, StringField(obj, "value", kWhere));
  VORLAN_TRY_FIELD(c.Domain, StringField(obj, "domain", kWhere));
  VORLAN_TRY_FIELD(c.Path, StringField(obj, "path", kWhere));
  VORLAN_TRY_FIELD(c.Expires, IntField(obj, "expires", kWhere));
  std::optional<bool> flag;
  VORLAN_TRY_FIELD(flag, BoolField(obj, "secure", kWhere));
  c.Secure = flag.value_or(false);
  VORLAN_TRY_FIELD(flag, BoolField(obj, "httpOnly", kWhere));
  c.HTTPOnly = flag.value_or(false);
  VORLAN_TRY_FIELD(flag, BoolField(obj, "sessionOnly", kWhere));
  c.SessionOnly = flag.value_or(false);
  VORLAN_TRY_FIELD(c.SameSite, StringField(obj, "sameSite", kWhere));
  return c;
}

struct setCookieParams {
  std::string TargetID;
  AutomationCookie Cookie;
};
base::Result<setCookieParams> DecodeSetCookieParams(std::string_view raw) {
  OrderedJson obj;
  VORLAN_TRY_FIELD(obj, ParamsObject(raw));
  setCookieParams p;
  VORLAN_TRY_FIELD(p.TargetID, StringField(obj, "targetId"));
  if (auto it = obj.find("cookie"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("cookie: expected an object, got {}", TypeName(*it));
    VORLAN_TRY_FIELD(p.Cookie, DecodeCookie(*it));
  }
  return p;
}

#undef VORLAN_TRY_FIELD

// ---- result records ----

OrderedJson ToJSON(const automationRemoteObject& v) {
  OrderedJson j = OrderedJson::object();
  j["type"] = v.Type;
  if (!v.Subtype.empty()) j["subtype"] = v.Subtype;
  if (!v.Value.is_null()) j["value"] = v.Value;
  if (!v.Description.empty()) j["description"] = v.Description;
  return j;
}

OrderedJson ToJSON(const AutomationConsoleMessage& v) {
  OrderedJson j = OrderedJson::object();
  j["level"] = v.Level;
  j["text"] = v.Text;
  if (!v.Args.empty()) j["args"] = v.Args;
  j["timestamp"] = v.Timestamp;
  if (!v.Stack.empty()) j["stack"] = v.Stack;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Line != 0) j["line"] = v.Line;
  if (v.Column != 0) j["column"] = v.Column;
  return j;
}

OrderedJson ToJSON(const AutomationCookie& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  j["value"] = v.Value;
  if (!v.Domain.empty()) j["domain"] = v.Domain;
  if (!v.Path.empty()) j["path"] = v.Path;
  if (v.Expires != 0) j["expires"] = v.Expires;
  if (v.Secure) j["secure"] = true;
  if (v.HTTPOnly) j["httpOnly"] = true;
  if (v.SessionOnly) j["sessionOnly"] = true;
  if (!v.SameSite.empty()) j["sameSite"] = v.SameSite;
  return j;
}

// ---- replies ----

automationProtocolEnvelope Reply(const std::string& id, OrderedJson result) {
  automationProtocolEnvelope env;
  env.ID = id;
  env.Result = std::move(result);
  return env;
}

automationProtocolEnvelope Failure(const std::string& id, int code, std::string message,
                                   OrderedJson data = nullptr) {
  automationProtocolEnvelope env;
  env.ID = id;
  env.Error = automationProtocolError{code, std::move(message), std::move(data)};
  return env;
}

automationProtocolEnvelope OpFailure(const std::string& id, const base::Error& err) {
  return Failure(id, kAutomationOperationFailed, err.Message());
}

automationProtocolEnvelope BadParams(const std::string& id, const base::Error& err) {
  return Failure(id, kAutomationInvalidParams, "invalid params", err.Message());
}

}  // namespace

// ---- codecs ----

std::string encodeAutomationEnvelope(const automationProtocolEnvelope& env) {
  std::string out = "{";
  auto member = [&](std::string_view key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
  };
  if (!env.ID.empty()) {
    member("id");
    out += env.ID;
  }
  if (!env.Method.empty()) {
    member("method");
    out += base::DumpJSON(OrderedJson(env.Method));
  }
  if (!env.Params.is_null()) {
    member("params");
    out += base::DumpJSON(env.Params);
  }
  if (!env.Result.is_null()) {
    member("result");
    out += base::DumpJSON(env.Result);
  }
  if (env.Error) {
    member("error");
    OrderedJson e = OrderedJson::object();
    e["code"] = env.Error->Code;
    e["message"] = env.Error->Message;
    if (!env.Error->Data.is_null()) e["data"] = env.Error->Data;
    out += base::DumpJSON(e);
  }
  if (!env.SessionID.empty()) {
    member("sessionId");
    out += base::DumpJSON(OrderedJson(env.SessionID));
  }
  out += '}';
  return out;
}

base::Result<automationProtocolRequest> decodeAutomationRequest(std::string_view text) {
  auto parsed = base::ParseOrderedJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  automationProtocolRequest req;
  if (parsed->is_null()) return req;
  if (!parsed->is_object()) return base::Fail("request: expected an object, got {}", TypeName(*parsed));
  auto method = StringField(*parsed, "method");
  if (!method) return std::unexpected(method.error());
  auto session = StringField(*parsed, "sessionId");
  if (!session) return std::unexpected(session.error());
  req.Method = std::move(*method);
  req.SessionID = std::move(*session);
  RawMembers(text, req.ID, req.Params);
  return req;
}

std::string targetIDFromParams(std::string_view raw) {
  auto p = DecodeTargetParams(raw);
  return p ? p->TargetID : std::string();
}

// ---- the dispatcher ----

automationProtocolEnvelope AutomationServer::handleMessage(automationSession& session, const std::string& id,
                                                           const std::string& method, const std::string& params,
                                                           const std::string& session_id) {
  if (method.empty()) return Failure(id, kAutomationInvalidRequest, "missing method");

  auto info_of = [](automationTarget& t) { return ToJSON(t.targetInfo()); };
  auto lenient = [&]() { return resolveTarget(session, targetIDFromParams(params), session_id); };

  // ---- App and Target: the server's own ----
  if (method == "App.getVersion") {
    return Reply(id, {{"protocolVersion", kAutomationProtocolVersion},
                      {"appName", options_.AppName},
                      {"appVersion", options_.AppVersion},
                      {"appBuild", options_.AppBuild},
                      {"platform", kAutomationPlatform}});
  }
  if (method == "App.getCapabilities") return Reply(id, ToJSON(capabilities()));
  if (method == "App.listTargets" || method == "Target.getTargets") {
    OrderedJson list = OrderedJson::array();
    for (const auto& info : listTargets()) list.push_back(ToJSON(info));
    return Reply(id, {{"targets", std::move(list)}});
  }
  if (method == "App.enableInspection" || method == "App.disableInspection") {
    auto p = DecodeTargetParams(params);
    if (!p) return BadParams(id, p.error());
    auto t = resolveTarget(session, p->TargetID, session_id);
    if (!t) return OpFailure(id, t.error());
    if (auto set = (*t)->setInspectable(method == "App.enableInspection"); !set) return OpFailure(id, set.error());
    return Reply(id, {{"targetInfo", info_of(**t)}});
  }
  if (method == "Target.attachToTarget") {
    auto p = DecodeTargetParams(params);
    if (!p) return BadParams(id, p.error());
    auto t = findTarget(p->TargetID);
    if (!t) return OpFailure(id, t.error());
    const std::string sid = session.attachTarget((*t)->targetID());
    return Reply(id, {{"sessionId", sid}, {"targetInfo", info_of(**t)}});
  }
  if (method == "Target.detachFromTarget") {
    auto p = DecodeDetachParams(params);
    if (!p) return BadParams(id, p.error());
    if (!p->SessionID.empty()) session.detachSession(p->SessionID);
    else if (!p->TargetID.empty()) session.detachTarget(p->TargetID);
    else return Failure(id, kAutomationInvalidParams, "missing sessionId or targetId");
    return Reply(id, {{"detached", true}});
  }
  if (method == "Target.setAutoAttach") {
    auto p = DecodeAutoAttachParams(params);
    if (!p) return BadParams(id, p.error());
    session.setAutoAttach(p->AutoAttach);
    if (p->AutoAttach) {
      for (const auto& t : listAutomationTargets()) {
        const std::string sid = session.attachTarget(t->targetID());
        automationProtocolEnvelope ev;
        ev.Method = "Target.attachedToTarget";
        ev.Params = {{"sessionId", sid}, {"targetInfo", info_of(*t)}};
        ev.SessionID = sid;
        session.trySend(ev);
      }
    }
    return Reply(id, {{"autoAttach", p->AutoAttach}});
  }

  // ---- Page ----
  if (method == "Page.navigate") {
    auto p = DecodeNavigateParams(params);
    if (!p) return BadParams(id, p.error());
    auto t = resolveTarget(session, p->TargetID, session_id);
    if (!t) return OpFailure(id, t.error());
    if (p->URL.empty()) return Failure(id, kAutomationInvalidParams, "missing url");
    if (auto nav = (*t)->navigate(p->URL); !nav) return OpFailure(id, nav.error());
    return Reply(id, {{"targetId", (*t)->targetID()}, {"url", p->URL}});
  }
  if (method == "Page.captureScreenshot" || method == "Page.printToPDF" || method == "Page.getNavigationHistory" ||
      method == "Runtime.getExecutionContexts" || method == "Inspection.enable" || method == "Inspection.disable" ||
      method == "Inspection.getStatus") {
    auto p = DecodeTargetParams(params);
    if (!p) return BadParams(id, p.error());
    auto t = resolveTarget(session, p->TargetID, session_id);
    if (!t) return OpFailure(id, t.error());
    automationTarget& target = **t;
    if (method == "Page.captureScreenshot" || method == "Page.printToPDF") {
      auto data = method == "Page.captureScreenshot" ? target.captureScreenshot() : target.printToPDF();
      if (!data) return OpFailure(id, data.error());
      return Reply(id, {{"data", *data}});
    }
    if (method == "Page.getNavigationHistory") {
      const TargetInfo info = target.targetInfo();
      OrderedJson entry = {{"id", 0}, {"url", info.URL}, {"title", info.Title}};
      return Reply(id, {{"currentIndex", 0}, {"entries", OrderedJson::array({std::move(entry)})}});
    }
    if (method == "Runtime.getExecutionContexts") {
      OrderedJson contexts = OrderedJson::array();
      contexts.push_back({{"id", "page"}, {"name", "page"}});
      if (target.targetCapabilities().AutomationRuntime) {
        contexts.push_back({{"id", "automation"}, {"name", "automation"}});
      }
      return Reply(id, {{"contexts", std::move(contexts)}});
    }
    if (method != "Inspection.getStatus") {
      if (auto set = target.setInspectable(method == "Inspection.enable"); !set) return OpFailure(id, set.error());
    }
    return Reply(id, {{"enabled", target.targetInfo().InspectionEnabled},
                      {"supported", target.targetCapabilities().Inspection}});
  }

  // ---- Runtime ----
  if (method == "Runtime.evaluate") {
    auto p = DecodeEvaluateParams(params);
    if (!p) return BadParams(id, p.error());
    auto t = resolveTarget(session, p->TargetID, session_id);
    if (!t) return OpFailure(id, t.error());
    if (p->Expression.empty()) return Failure(id, kAutomationInvalidParams, "missing expression");
    const auto world =
        p->World == "automation" ? automationExecutionWorld::automation : automationExecutionWorld::page;
    auto got = (*t)->evaluate(p->Expression, world, p->AwaitPromise.value_or(true));
    if (!got) return OpFailure(id, got.error());
    return Reply(id, {{"result", ToJSON(*got)}});
  }

  // ---- Console and Network subscriptions ----
  if (method == "Console.enable" || method == "Console.disable" || method == "Console.getBufferedMessages" ||
      method == "Network.enable" || method == "Network.disable" || method == "Network.getCaptureMode") {
    auto t = lenient();
    if (!t) return OpFailure(id, t.error());
    automationTarget& target = **t;
    const std::string tid = target.targetID();
    if (method == "Console.enable") {
      session.enableConsole(tid);
      return Reply(id, {{"enabled", true}});
    }
    if (method == "Console.disable") {
      session.disableConsole(tid);
      return Reply(id, {{"enabled", false}});
    }
    if (method == "Console.getBufferedMessages") {
      OrderedJson list = OrderedJson::array();
      for (const auto& m : target.bufferedConsoleMessages()) list.push_back(ToJSON(m));
      return Reply(id, {{"messages", std::move(list)}});
    }
    if (method == "Network.enable") {
      session.enableNetwork(tid);
      return Reply(id, {{"enabled", true}, {"captureMode", automationCaptureMode(target.targetCapabilities())}});
    }
    if (method == "Network.disable") {
      session.disableNetwork(tid);
      return Reply(id, {{"enabled", false}});
    }
    return Reply(id, {{"captureMode", automationCaptureMode(target.targetCapabilities())}});
  }

  // ---- Storage cookies: the target first, then the params ----
  if (method == "Storage.getCookies" || method == "Storage.clearCookies" || method == "Storage.setCookie" ||
      method == "Storage.deleteCookie") {
    auto t = lenient();
    if (!t) return OpFailure(id, t.error());
    automationTarget& target = **t;
    if (method == "Storage.getCookies") {
      auto got = target.getCookies();
      if (!got) return OpFailure(id, got.error());
      OrderedJson list = OrderedJson::array();
      for (const auto& c : *got) list.push_back(ToJSON(c));
      return Reply(id, {{"cookies", std::move(list)}});
    }
    if (method == "Storage.clearCookies") {
      if (auto done = target.clearCookies(); !done) return OpFailure(id, done.error());
      return Reply(id, {{"cleared", true}});
    }
    if (method == "Storage.setCookie") {
      auto p = DecodeSetCookieParams(params);
      if (!p) return BadParams(id, p.error());
      if (p->Cookie.Name.empty()) return Failure(id, kAutomationInvalidParams, "missing cookie.name");
      if (auto done = target.setCookie(p->Cookie); !done) return OpFailure(id, done.error());
      return Reply(id, {{"stored", true}});
    }
    auto p = DecodeDeleteCookieParams(params);
    if (!p) return BadParams(id, p.error());
    if (p->Name.empty()) return Failure(id, kAutomationInvalidParams, "missing name");
    auto deleted = target.deleteCookie(p->Name, p->Domain, p->Path);
    if (!deleted) return OpFailure(id, deleted.error());
    return Reply(id, {{"deleted", *deleted}});
  }

  // ---- forwarded to the target's native layer ----
  const bool forwarded = method == "Network.getResponseBody" || method == "Network.setExtraHTTPHeaders" ||
                         method.starts_with("DOM.") || method.starts_with("Storage.") ||
                         method.starts_with("Accessibility.");
  if (!forwarded) return Failure(id, kAutomationMethodNotFound, "method not found", method);
  auto t = lenient();
  if (!t) return OpFailure(id, t.error());
  auto got = (*t)->invoke(method, params);
  if (!got) return OpFailure(id, got.error());
  return Reply(id, std::move(*got));
}

}  // namespace vorlan::desktop::webcontentsview
