/*
 * Turns a tool definition into the JSON text a request carries and finds its name. A visitor
 * writes whichever kind the variant holds onto one output string, calling itself for the tools
 * inside a namespace. The name lookup reads the struct field where there is one and otherwise
 * serialises the entry and parses it back.
 */
#include "agent/toolset/tool_definition.h"

#include "base/gostr.h"

namespace vorlan::agent {
namespace {

struct Writer {
  // A reference, so the visits nested inside a namespace append to the same string.
  std::string& out;

  base::Result<void> Append(const base::OrderedJson& v) {
    auto text = base::MarshalGo(v);
    if (!text) return std::unexpected(text.error());
    out += *text;
    return {};
  }
  void Key(std::string_view key, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendGoJSONString(out, key);
    out.push_back(':');
  }

  base::Result<void> operator()(const FunctionTool& f) { return Append(f.ToJson()); }

  base::Result<void> operator()(const CustomTool& c) {
    base::OrderedJson o;
    o["type"] = "custom";
    o["name"] = c.name;
    if (!c.description.empty()) o["description"] = c.description;
    if (c.format) o["format"] = *c.format;
    // Tests whether the member is set, not its value: an explicit false is written out, and only
    // an unset one is left out.
    if (c.defer_loading) o["defer_loading"] = *c.defer_loading;
    return Append(o);
  }

  // Written piece by piece rather than through a JSON value, so that a raw entry among the tools
  // keeps its exact bytes. An error in one tool ends the whole namespace and leaves partial text
  // in out, which MarshalJSON drops.
  base::Result<void> operator()(const NamespaceTool& n) {
    bool first = true;
    out.push_back('{');
    Key("type", first);
    base::AppendGoJSONString(out, "namespace");
    Key("name", first);
    base::AppendGoJSONString(out, n.name);
    if (!n.description.empty()) {
      Key("description", first);
      base::AppendGoJSONString(out, n.description);
    }
    Key("tools", first);
    out.push_back('[');
    for (size_t i = 0; i < n.tools.size(); ++i) {
      if (i) out.push_back(',');
      auto r = std::visit(*this, n.tools[i].member());
      if (!r) return r;
    }
    out += "]}";
    return {};
  }

  base::Result<void> operator()(const ToolSearchTool&) {
    out += R"({"type":"tool_search"})";
    return {};
  }
  base::Result<void> operator()(const BuiltinTool& b) { return Append(b.entry); }
  base::Result<void> operator()(const RawTool& r) {
    out += r.json;
    return {};
  }
};

}  // namespace

base::Result<std::string> ToolDefinition::MarshalJSON() const {
  std::string out;
  Writer w{out};
  if (auto r = std::visit(w, member_); !r) return std::unexpected(r.error());
  return out;
}

std::string toolDefinitionName(const ToolDefinition& def) {
  if (auto* f = def.As<FunctionTool>()) return base::TrimSpace(f->name);
  if (auto* c = def.As<CustomTool>()) return base::TrimSpace(c->name);
  if (auto* n = def.As<NamespaceTool>()) return base::TrimSpace(n->name);
  // Reached by the kinds without a name field. Text that cannot be encoded or parsed, or is not an
  // object, counts as nameless and is not an error.
  auto text = def.MarshalJSON();
  if (!text) return "";
  auto parsed = base::ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("name");
  if (it == parsed->end() || !it->is_string()) return "";
  return base::TrimSpace(it->get_ref<const std::string&>());
}

}  // namespace vorlan::agent
