// The workflow records' one field list and the four codecs over it. Each
// list entry names the YAML key, the JSON key, the member and whether an
// empty value is left out; the writer picks the key of its form, so the two
// forms always hold the same fields in the same order.
//
// YAML goes through a JSON-shaped tree: records are written as ordered
// objects and then emitted, every text double-quoted, so PyYAML and
// yaml-cpp read back texts, never numbers, booleans or dates. Reading walks
// the YAML nodes directly, so a scalar keeps its text exactly.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>
#include <type_traits>

#include "base/gostr.h"
#include "base/utf8.h"
#include "desktop/records/orch_records.h"

namespace vorlan::desktop::app {
namespace {

// Maps each workflow record to JSON and YAML and back by handing a visitor object to the record's
// OrchFields overload, which calls it once per member. TreeWriter turns members into an ordered
// tree, while JSONFill and YAMLFill look up keys and store values into the members. Each visitor
// chooses its handling from the member's static type and calls OrchFields again for a nested
// record, so nesting follows the C++ types. Omit matters to the writer alone; the readers accept
// the argument and ignore it. Reading is lenient: a missing key, a null or a value of the wrong
// kind leaves the member as it was.
enum class Omit { kNo, kEmpty };
// Selects which of a field's two keys TreeWriter uses; a nested writer gets the same form, so one
// tree never mixes the two spellings.
enum class Form { kYAML, kJSON };

// Lets the visitors tell list members from nested records at compile time. A type with no branch
// of its own is taken for a record and fails to compile unless it has an OrchFields overload.
template <class T>
struct IsVec : std::false_type {};
template <class T>
struct IsVec<std::vector<T>> : std::true_type {};

// ---- the field lists ----

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchAgentRuntime>
void OrchFields(R& v, F& f) {
  // R is deduced as const when writing and as non-const when reading, so one list serves both
  // directions. The call order is the key order of the output. Renaming a key makes values stored
  // under the old one be skipped silently on reading, because an unknown or missing key is no
  // error.
  f("base_type", "baseType", v.base_type);
  f("model", "model", v.model);
  f("reasoning_effort", "reasoningEffort", v.reasoning_effort);
  f("max_turns", "maxTurns", v.max_turns);
  f("max_context_tokens", "maxContextTokens", v.max_context_tokens);
  f("system_prompt", "systemPrompt", v.system_prompt);
}

// Neither list is marked Omit::kEmpty, so an empty one is still written as [].
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchToolAccess>
void OrchFields(R& v, F& f) {
  f("mode", "mode", v.mode);
  f("allowed", "allowed", v.allowed);
  f("denied", "denied", v.denied);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchMCPServerRef>
void OrchFields(R& v, F& f) {
  f("name", "name", v.name);
  f("required", "required", v.required);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchNetworkPolicy>
void OrchFields(R& v, F& f) {
  f("allow_external", "allowExternal", v.allow_external);
  f("blocked_domains", "blockedDomains", v.blocked_domains);
  f("allowed_domains", "allowedDomains", v.allowed_domains);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchSecretsPolicy>
void OrchFields(R& v, F& f) {
  f("allow_env_access", "allowEnvAccess", v.allow_env_access);
  f("allowed_env_vars", "allowedEnvVars", v.allowed_env_vars);
  f("redact_output", "redactOutput", v.redact_output);
}

// The two policies are nested records and are written even when they hold only defaults, because
// EmptyValue never counts a record as empty.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchGuardrails>
void OrchFields(R& v, F& f) {
  f("read_only", "readOnly", v.read_only);
  f("require_approval", "requireApproval", v.require_approval);
  f("approval_actions", "approvalActions", v.approval_actions);
  f("max_cost_per_run", "maxCostPerRun", v.max_cost_per_run);
  f("max_duration_minutes", "maxDurationMinutes", v.max_duration_minutes);
  f("blocked_paths", "blockedPaths", v.blocked_paths);
  f("content_filters", "contentFilters", v.content_filters);
  f("network_policy", "networkPolicy", v.network_policy);
  f("secrets_policy", "secretsPolicy", v.secrets_policy);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchAccessControl>
void OrchFields(R& v, F& f) {
  f("visibility", "visibility", v.visibility);
  f("allowed_users", "allowedUsers", v.allowed_users);
  f("allowed_roles", "allowedRoles", v.allowed_roles);
  f("require_mfa", "requireMfa", v.require_mfa);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchAgentDefinition>
void OrchFields(R& v, F& f) {
  f("schema_version", "schemaVersion", v.schema_version);
  f("id", "id", v.id);
  f("slug", "slug", v.slug);
  f("name", "name", v.name);
  f("description", "description", v.description);
  f("scope", "scope", v.scope);
  f("status", "status", v.status);
  // An empty team is left out of the output, whereas owner_user_id is written even when blank. On
  // reading, the absent key leaves the member at its earlier value.
  f("team_id", "teamId", v.team_id, Omit::kEmpty);
  f("owner_user_id", "ownerUserId", v.owner_user_id);
  f("created_at", "createdAt", v.created_at);
  f("updated_at", "updatedAt", v.updated_at);
  f("created_by", "createdBy", v.created_by);
  f("updated_by", "updatedBy", v.updated_by);
  f("runtime", "runtime", v.runtime);
  f("tools", "tools", v.tools);
  f("mcp_servers", "mcpServers", v.mcp_servers);
  f("guardrails", "guardrails", v.guardrails);
  f("access_control", "accessControl", v.access_control);
  f("tags", "tags", v.tags);
  f("icon", "icon", v.icon);
  f("color", "color", v.color);
  f("metadata", "metadata", v.metadata, Omit::kEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchTrigger>
void OrchFields(R& v, F& f) {
  f("type", "type", v.type);
  f("config", "config", v.config);
}

// In YAML the second key comes out as "y" in quotes, because PlainKey rejects a bare y, while x
// stays plain.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchPosition>
void OrchFields(R& v, F& f) {
  f("x", "x", v.x);
  f("y", "y", v.y);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowNode>
void OrchFields(R& v, F& f) {
  f("id", "id", v.id);
  f("type", "type", v.type);
  f("position", "position", v.position);
  f("data", "data", v.data);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowEdge>
void OrchFields(R& v, F& f) {
  f("id", "id", v.id);
  f("source", "source", v.source);
  f("target", "target", v.target);
  // The label and the two handles appear only when set; id, source and target are written even
  // when empty.
  f("label", "label", v.label, Omit::kEmpty);
  f("source_handle", "sourceHandle", v.source_handle, Omit::kEmpty);
  f("target_handle", "targetHandle", v.target_handle, Omit::kEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchViewport>
void OrchFields(R& v, F& f) {
  f("x", "x", v.x);
  f("y", "y", v.y);
  f("zoom", "zoom", v.zoom);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchRetryPolicy>
void OrchFields(R& v, F& f) {
  f("max_retries", "maxRetries", v.max_retries);
  f("backoff", "backoff", v.backoff);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchNotificationChannel>
void OrchFields(R& v, F& f) {
  f("type", "type", v.type);
  f("channel", "channel", v.channel);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowSettings>
void OrchFields(R& v, F& f) {
  f("max_concurrent_runs", "maxConcurrentRuns", v.max_concurrent_runs);
  f("retry_policy", "retryPolicy", v.retry_policy);
  f("timeout_minutes", "timeoutMinutes", v.timeout_minutes);
  f("failure_policy", "failurePolicy", v.failure_policy);
  f("notification_channels", "notificationChannels", v.notification_channels);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowAccessControl>
void OrchFields(R& v, F& f) {
  f("visibility", "visibility", v.visibility);
  f("allowed_users", "allowedUsers", v.allowed_users);
  f("allowed_roles", "allowedRoles", v.allowed_roles);
  f("can_edit", "canEdit", v.can_edit);
  f("can_trigger", "canTrigger", v.can_trigger);
}

// Triggers, nodes and edges are lists, so reading replaces each as a whole. Viewport, settings and
// access_control are single records and are filled member by member over what is already there.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowDefinition>
void OrchFields(R& v, F& f) {
  f("schema_version", "schemaVersion", v.schema_version);
  f("id", "id", v.id);
  f("slug", "slug", v.slug);
  f("name", "name", v.name);
  f("description", "description", v.description);
  f("scope", "scope", v.scope);
  f("status", "status", v.status);
  f("team_id", "teamId", v.team_id, Omit::kEmpty);
  f("owner_user_id", "ownerUserId", v.owner_user_id);
  f("enabled", "enabled", v.enabled);
  f("created_at", "createdAt", v.created_at);
  f("updated_at", "updatedAt", v.updated_at);
  f("created_by", "createdBy", v.created_by);
  f("updated_by", "updatedBy", v.updated_by);
  f("triggers", "triggers", v.triggers);
  f("nodes", "nodes", v.nodes);
  f("edges", "edges", v.edges);
  f("viewport", "viewport", v.viewport);
  f("settings", "settings", v.settings);
  f("access_control", "accessControl", v.access_control);
  f("metadata", "metadata", v.metadata, Omit::kEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchTriggerContext>
void OrchFields(R& v, F& f) {
  f("event_type", "eventType", v.event_type);
  f("payload_summary", "payloadSummary", v.payload_summary);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchNodeExecution>
void OrchFields(R& v, F& f) {
  f("node_id", "nodeId", v.node_id);
  f("status", "status", v.status);
  f("started_at", "startedAt", v.started_at);
  f("completed_at", "completedAt", v.completed_at, Omit::kEmpty);
  // Zero counts as empty for a number, so a node that used 0 tokens writes no key here and looks
  // the same as one with no count. The run's own totals in OrchRunRecord are written even when
  // zero.
  f("tokens_used", "tokensUsed", v.tokens_used, Omit::kEmpty);
  f("cost_usd", "costUsd", v.cost_usd, Omit::kEmpty);
  f("output_summary", "outputSummary", v.output_summary, Omit::kEmpty);
  f("approved_by", "approvedBy", v.approved_by, Omit::kEmpty);
  f("error", "error", v.error, Omit::kEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchRunRecord>
void OrchFields(R& v, F& f) {
  f("id", "id", v.id);
  f("workflow_id", "workflowId", v.workflow_id);
  f("workflow_name", "workflowName", v.workflow_name);
  f("triggered_by", "triggeredBy", v.triggered_by);
  f("triggered_at", "triggeredAt", v.triggered_at);
  f("started_at", "startedAt", v.started_at);
  f("completed_at", "completedAt", v.completed_at, Omit::kEmpty);
  f("status", "status", v.status);
  f("duration_ms", "durationMs", v.duration_ms);
  f("trigger_context", "triggerContext", v.trigger_context);
  f("node_executions", "nodeExecutions", v.node_executions);
  f("total_tokens", "totalTokens", v.total_tokens);
  f("total_cost_usd", "totalCostUsd", v.total_cost_usd);
  f("error", "error", v.error, Omit::kEmpty);
}

// The keys match those of the same fields in OrchAgentDefinition; keep the two lists in step when
// one changes.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchAgentIndexEntry>
void OrchFields(R& v, F& f) {
  f("id", "id", v.id);
  f("slug", "slug", v.slug);
  f("name", "name", v.name);
  f("scope", "scope", v.scope);
  f("status", "status", v.status);
  f("updated_at", "updatedAt", v.updated_at);
  f("icon", "icon", v.icon);
  f("color", "color", v.color);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchWorkflowIndexEntry>
void OrchFields(R& v, F& f) {
  f("id", "id", v.id);
  f("slug", "slug", v.slug);
  f("name", "name", v.name);
  f("scope", "scope", v.scope);
  f("status", "status", v.status);
  f("enabled", "enabled", v.enabled);
  f("updated_at", "updatedAt", v.updated_at);
  // This key has no counterpart in OrchWorkflowDefinition, which holds full trigger records
  // instead. It is left out for a workflow without triggers.
  f("trigger_types", "triggerTypes", v.trigger_types, Omit::kEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, OrchAuditEntry>
void OrchFields(R& v, F& f) {
  f("timestamp", "timestamp", v.timestamp);
  f("event", "event", v.event);
  f("actor", "actor", v.actor);
  // The ids and the details are written only when set, so an entry about a run need not carry a
  // blank agentId.
  f("agent_id", "agentId", v.agent_id, Omit::kEmpty);
  f("workflow_id", "workflowId", v.workflow_id, Omit::kEmpty);
  f("run_id", "runId", v.run_id, Omit::kEmpty);
  f("details", "details", v.details, Omit::kEmpty);
}

// ---- writing: a record as an ordered object with one form's keys ----

template <class T>
bool EmptyValue(const T& v) {
  // Decides what Omit::kEmpty drops: empty text, false, zero, an empty list, and a JSON value that
  // is null or an empty object or array. A JSON value holding "" or 0 is kept, as is every nested
  // record.
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsVec<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, base::Json>) return v.is_null() || (v.is_structured() && v.empty());
  else return false;
}

// Visitor that collects one record's fields in out. Each nested record gets a writer of its own,
// because out holds the keys of a single object.
class TreeWriter {
 public:
  explicit TreeWriter(Form form) : form_(form) {}

  template <class T>
  void operator()(const char* yaml_key, const char* json_key, const T& m, Omit omit = Omit::kNo) {
    if (omit == Omit::kEmpty && EmptyValue(m)) return;
    out[form_ == Form::kYAML ? yaml_key : json_key] = Value(m);
  }

  // Converts one member by its type and recurses through lists and records. It leaves out alone,
  // so it also serves list elements, which have no key.
  template <class T>
  base::OrderedJson Value(const T& m) const {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      return base::OrderedJson(m);
    } else if constexpr (std::is_same_v<T, base::Json>) {
      // A null free-form value is written as {}, since both readers take nothing but an object or
      // mapping for such a member. A round trip therefore turns null into an empty object.
      return m.is_null() ? base::OrderedJson::object() : base::OrderedJson(m);
    } else if constexpr (IsVec<T>::value) {
      base::OrderedJson a = base::OrderedJson::array();
      for (const auto& x : m) a.push_back(Value(x));
      return a;
    } else {
      TreeWriter w(form_);
      OrchFields(m, w);
      // The explicit move is needed because out is a member of w, not a local variable; a plain
      // return would copy the whole subtree.
      return std::move(w.out);
    }
  }

  base::OrderedJson out = base::OrderedJson::object();

 private:
  Form form_;
};

template <class T>
base::OrderedJson Tree(const T& v, Form form) {
  TreeWriter w(form);
  OrchFields(v, w);
  return std::move(w.out);
}

// ---- reading JSON leniently ----

class JSONFill {
 public:
  explicit JSONFill(const base::Json& j) : j_(j) {}

  template <class T>
  void operator()(const char*, const char* json_key, T& m, Omit = Omit::kNo) {
    auto it = j_.find(json_key);
    // An explicit null is treated like a missing key, so it cannot clear a member that already has
    // a value.
    if (it == j_.end() || it->is_null()) return;
    Fill(*it, m);
  }

  // Stores v only if its kind suits the member: the text "30" does not become a number, nor 1 a
  // boolean.
  template <class T>
  static void Fill(const base::Json& v, T& m) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) m = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) m = v.get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (v.is_number_integer()) m = v.get<int64_t>();
      else if (v.is_number_float() && std::isfinite(v.get<double>())) m = static_cast<int64_t>(v.get<double>());
    } else if constexpr (std::is_same_v<T, double>) {
      if (v.is_number()) m = v.get<double>();
    } else if constexpr (std::is_same_v<T, base::Json>) {
      // Free-form members accept objects only; an array or a scalar is ignored.
      if (v.is_object()) m = v;
    } else if constexpr (IsVec<T>::value) {
      if (!v.is_array()) return;
      // The list is built aside and then moved in, so it replaces the old contents instead of
      // adding to them. An element of the wrong kind stays as a default value and keeps its place:
      // ["a", 3] read as texts gives "a" and "".
      T out;
      for (const auto& x : v) {
        typename T::value_type e{};
        Fill(x, e);
        out.push_back(std::move(e));
      }
      m = std::move(out);
    } else {
      if (!v.is_object()) return;
      JSONFill f(v);
      OrchFields(m, f);
    }
  }

 private:
  const base::Json& j_;
};

// Fails only when j is not an object, and then before touching *out. Members without a usable
// value keep what *out held, so pass a fresh record unless merging is wanted. The name in what
// appears in the message, as in "decode OrchRunRecord: not a JSON object".
template <class T>
base::Result<void> ReadJSON(const base::Json& j, T* out, const char* what) {
  if (!j.is_object()) return base::Fail("decode {}: not a JSON object", what);
  JSONFill f(j);
  OrchFields(*out, f);
  return base::Ok();
}

// ---- YAML out ----

bool PlainKey(const std::string& k) {
  // The whole key must look like an identifier, so "a-b", "1st" and the empty key are quoted. The
  // regex is static so that it is built once rather than for each key.
  static const std::regex kIdent("[A-Za-z_][A-Za-z0-9_]*");
  if (!std::regex_match(k, kIdent)) return false;
  const std::string l = base::ToLowerASCII(k);
  // YAML 1.1 readers may take these words as booleans or null, so as keys they need quotes. The
  // comparison is in lower case, which catches "No" and "NULL" too.
  for (const char* w : {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
    if (l == w) return false;
  }
  return true;
}

// A float PyYAML and yaml-cpp both read back as a float: always a dot.
std::string YAMLFloat(double d) {
  // YAML spells these values with a leading dot; a bare nan or inf would be read back as text.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = base::FormatFloatG(d);
  // The dot goes before any exponent: "3" becomes "3.0" and "1e+21" becomes "1.0e+21", while "0.5"
  // passes unchanged. Without it, 3 would come back as an integer and PyYAML would take 1e+21 for
  // text.
  if (s.find('.') != std::string::npos) return s;
  size_t e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  return s.substr(0, e) + ".0" + s.substr(e);
}

// Writes the tree depth first in its insertion order. The emitter needs Key and Value to alternate
// and each Begin to have its End, so a new case must emit exactly one node.
void Emit(YAML::Emitter& e, const base::OrderedJson& v) {
  switch (v.type()) {
    case base::OrderedJson::value_t::object:
      e << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        e << YAML::Key;
        const std::string k = base::SanitizeUTF8(it.key());
        if (PlainKey(k)) e << k;
        else e << YAML::DoubleQuoted << k;
        e << YAML::Value;
        Emit(e, it.value());
      }
      e << YAML::EndMap;
      break;
    case base::OrderedJson::value_t::array:
      e << YAML::BeginSeq;
      for (const auto& x : v) Emit(e, x);
      e << YAML::EndSeq;
      break;
    case base::OrderedJson::value_t::string:
      e << YAML::DoubleQuoted << base::SanitizeUTF8(v.get_ref<const std::string&>());
      break;
    case base::OrderedJson::value_t::boolean:
      e << (v.get<bool>() ? "true" : "false");
      break;
    case base::OrderedJson::value_t::number_integer:
      e << v.get<int64_t>();
      break;
    // The JSON parser stores non-negative integers as unsigned, so free-form data can reach this
    // case; numbers above the int64 range keep their value.
    case base::OrderedJson::value_t::number_unsigned:
      e << v.get<uint64_t>();
      break;
    case base::OrderedJson::value_t::number_float:
      // The number goes out as an unquoted scalar made by YAMLFloat, not through the emitter's own
      // float formatting, so the dot is kept.
      e << YAMLFloat(v.get<double>());
      break;
    default:
      e << YAML::Null;
      break;
  }
}

std::string EmitYAML(const base::OrderedJson& tree) {
  YAML::Emitter e;
  e.SetIndent(2);
  Emit(e, tree);
  std::string out = e.c_str();
  out += "\n";
  return out;
}

// ---- YAML in ----

// A plain scalar's value as YAML 1.1 readers take it; a quoted one is text.
base::Json ScalarValue(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives a quoted scalar without an explicit tag the tag "!", so "true" or "12" in
  // quotes stays text. This test must come before the others, which see only the characters.
  if (n.Tag() == "!") return s;
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat("[-+]?([0-9]+\\.[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?|[-+]?[0-9]+[eE][-+]?[0-9]+");
  const std::string l = base::ToLowerASCII(s);
  if (s.empty() || s == "~" || l == "null") return nullptr;
  if (l == "true" || l == "yes" || l == "on") return true;
  if (l == "false" || l == "no" || l == "off") return false;
  if (std::regex_match(s, kInt)) {
    // An integer too large for int64 fails to decode and falls through. Having neither a dot nor
    // an exponent, it does not match kFloat either and ends up as text, with its digits intact.
    int64_t i = 0;
    if (YAML::convert<int64_t>::decode(n, i)) return i;
  }
  // The float pattern requires a dot or an exponent: "1.5", ".5" and "1e5" match, while "1.2.3"
  // does not and is returned as text.
  if (std::regex_match(s, kFloat) || l == ".inf" || l == "-.inf" || l == "+.inf" || l == ".nan") {
    double d = 0;
    if (YAML::convert<double>::decode(n, d)) return d;
  }
  return s;
}

// Copies a free-form YAML subtree into JSON. The depth check bounds the recursion, and a failure
// at any level is passed straight up, so the caller never gets a partial tree.
base::Result<base::Json> NodeValue(const YAML::Node& n, int depth) {
  if (depth > base::kMaxJSONDepth) return base::Fail("{}", base::kJSONTooDeep);
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      base::Json o = base::Json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) continue;  // only text keys are kept
        auto val = NodeValue(kv.second, depth + 1);
        if (!val) return val;
        // If the same key comes up twice in the mapping, the later value replaces the earlier one.
        o[kv.first.Scalar()] = std::move(*val);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      base::Json a = base::Json::array();
      for (const auto& x : n) {
        auto val = NodeValue(x, depth + 1);
        if (!val) return val;
        a.push_back(std::move(*val));
      }
      return a;
    }
    case YAML::NodeType::Scalar:
      return ScalarValue(n);
    default:
      return base::Json(nullptr);
  }
}

// Visitor that fills a record from a YAML mapping. Unlike JSONFill it can fail, since a free-form
// value may nest too deeply; visitors cannot return a result, so the message waits in err for the
// caller to check.
class YAMLFill {
 public:
  YAMLFill(const YAML::Node& n, int depth) : n_(n), depth_(depth) {}

  template <class T>
  void operator()(const char* yaml_key, const char*, T& m, Omit = Omit::kNo) {
    if (!err.empty()) return;
    // The lookup relies on n_ being const: on a non-const node, operator[] could add the missing
    // key to the document. IsDefined must be tested first, because IsNull throws on the invalid
    // node that a missing key yields.
    const YAML::Node c = n_[yaml_key];
    if (!c.IsDefined() || c.IsNull()) return;
    Fill(c, m);
  }

  template <class T>
  void Fill(const YAML::Node& c, T& m) {
    if constexpr (std::is_same_v<T, std::string>) {
      // Takes the characters as they stand, so an unquoted 010 or yes in a text field stays "010"
      // or "yes".
      if (c.IsScalar()) m = c.Scalar();
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
      T x{};
      // Decoding looks at the characters and not the quotes, so "30" in quotes still fills a
      // number. An integer member given 5.7 keeps its old value.
      if (c.IsScalar() && YAML::convert<T>::decode(c, x)) m = x;
    } else if constexpr (std::is_same_v<T, base::Json>) {
      if (!c.IsMap()) return;
      // Only free-form members go through NodeValue, where scalars are typed by their look; the
      // other members are decoded by their declared type.
      auto v = NodeValue(c, depth_ + 1);
      if (!v) err = v.error().Message();
      else m = std::move(*v);
    } else if constexpr (IsVec<T>::value) {
      if (!c.IsSequence()) return;
      // As in JSONFill, the finished list replaces the old one, and an unusable element becomes a
      // default value in its place.
      T out;
      for (const auto& x : c) {
        typename T::value_type e{};
        Fill(x, e);
        out.push_back(std::move(e));
      }
      m = std::move(out);
    } else {
      if (!c.IsMap()) return;
      if (depth_ > base::kMaxJSONDepth) return;
      YAMLFill f(c, depth_ + 1);
      OrchFields(m, f);
      // Hands the nested visitor's error up a level; operator() then skips the fields that remain.
      if (!f.err.empty()) err = f.err;
    }
  }

  // Empty while no error has occurred.
  std::string err;

 private:
  // A YAML::Node is a handle to shared data, so holding it by value copies no content and keeps
  // the data alive.
  const YAML::Node n_;
  int depth_;
};

// Reads the first document in text. Empty text loads as null and so fails the mapping test. When a
// free-form value is too deep, *out may already be partly filled, so discard it on failure.
template <class T>
base::Result<void> ReadYAML(std::string_view text, T* out) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return base::Fail("decode yaml: the top level is not a mapping");
    YAMLFill f(root, 0);
    OrchFields(*out, f);
    if (!f.err.empty()) return base::Fail("decode yaml: {}", f.err);
    return base::Ok();
  } catch (const YAML::Exception& e) {
    return base::Fail("decode yaml: {}", e.what());
  }
}

}  // namespace

// Defines the public pair for one record type. #T puts the type's name into the error message of
// ReadJSON.
#define VORLAN_ORCH_JSON_DEF(T)                                                                  \
  base::OrderedJson ToJSON(const T& v) { return Tree(v, Form::kJSON); }                          \
  base::Result<void> FromJSON(const base::Json& j, T* out) { return ReadJSON(j, out, #T); }
// The first three types also get YAML codecs below; audit and index entries have only the JSON
// form.
VORLAN_ORCH_JSON_DEF(OrchAgentDefinition)
VORLAN_ORCH_JSON_DEF(OrchWorkflowDefinition)
VORLAN_ORCH_JSON_DEF(OrchRunRecord)
VORLAN_ORCH_JSON_DEF(OrchAuditEntry)
VORLAN_ORCH_JSON_DEF(OrchAgentIndexEntry)
VORLAN_ORCH_JSON_DEF(OrchWorkflowIndexEntry)
#undef VORLAN_ORCH_JSON_DEF

#define VORLAN_ORCH_YAML_DEF(T)                                                               \
  std::string EncodeYAML(const T& v) { return EmitYAML(Tree(v, Form::kYAML)); }               \
  base::Result<void> DecodeYAML(std::string_view text, T* out) { return ReadYAML(text, out); }
VORLAN_ORCH_YAML_DEF(OrchAgentDefinition)
VORLAN_ORCH_YAML_DEF(OrchWorkflowDefinition)
VORLAN_ORCH_YAML_DEF(OrchRunRecord)
#undef VORLAN_ORCH_YAML_DEF

base::OrderedJson ToJSON(const OrchTopAgent& v) {
  // Built by hand because it is only ever written here, in JSON; there is no field list and no
  // reader to keep in step.
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["icon"] = v.icon;
  j["color"] = v.color;
  j["runCount"] = v.runCount;
  j["sessionCount"] = v.sessionCount;
  j["successRate"] = v.successRate;
  return j;
}

base::OrderedJson ToJSON(const OrchDashboardStats& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["activeAgents"] = v.activeAgents;
  j["activeWorkflows"] = v.activeWorkflows;
  j["runningRuns"] = v.runningRuns;
  j["totalRuns24h"] = v.totalRuns24h;
  j["successRate24h"] = v.successRate24h;
  j["totalCost24h"] = v.totalCost24h;
  // An empty agent list is written as null, while the two lists below start as arrays and give []
  // when empty. A consumer must accept null for topAgents.
  if (v.topAgents.empty()) {
    j["topAgents"] = nullptr;
  } else {
    base::OrderedJson top = base::OrderedJson::array();
    for (const auto& a : v.topAgents) top.push_back(ToJSON(a));
    j["topAgents"] = std::move(top);
  }
  base::OrderedJson runs = base::OrderedJson::array();
  // Uses the ToJSON overload generated above, so each run has the same camelCase keys and
  // omissions as when it is encoded alone.
  for (const auto& r : v.recentRuns) runs.push_back(ToJSON(r));
  j["recentRuns"] = std::move(runs);
  base::OrderedJson events = base::OrderedJson::array();
  for (const auto& e : v.recentAuditEvents) events.push_back(ToJSON(e));
  j["recentAuditEvents"] = std::move(events);
  return j;
}

}  // namespace vorlan::desktop::app
