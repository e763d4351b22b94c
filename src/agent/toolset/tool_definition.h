// One entry of a Responses request's "tools" array, and its name.
//
// Tool families offer function tools through the tool contract; the engine
// adds other kinds itself (custom tools, namespaces, the provider's tool
// search and built-in tools, and raw entries it assembles as JSON text). A
// ToolDefinition is a value: copy it freely, read it from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"

namespace vorlan::agent {

class ToolDefinition;

// {"type":"function","name","description","parameters","strict","defer_loading"}.
using FunctionTool = tools::ToolDefinition;

// {"type":"custom","name","description","format","defer_loading"}; unset
// members are left out.
struct CustomTool {
  std::string name;
  std::string description;
  std::optional<base::OrderedJson> format;
  std::optional<bool> defer_loading;
};

// {"type":"namespace","name","description","tools"}.
struct NamespaceTool {
  std::string name;
  std::string description;
  std::vector<ToolDefinition> tools;
};

// {"type":"tool_search"}.
struct ToolSearchTool {};

// A provider built-in kind ("web_search", "mcp", ...): the whole entry,
// "type" included, written as given.
struct BuiltinTool {
  base::OrderedJson entry;
};

// JSON text sent exactly as it is.
struct RawTool {
  std::string json;
};

class ToolDefinition {
 public:
  using Member = std::variant<FunctionTool, CustomTool, NamespaceTool, ToolSearchTool, BuiltinTool, RawTool>;

  ToolDefinition() : member_(ToolSearchTool{}) {}
  ToolDefinition(FunctionTool f) : member_(std::move(f)) {}
  ToolDefinition(CustomTool c) : member_(std::move(c)) {}
  ToolDefinition(NamespaceTool n) : member_(std::move(n)) {}
  ToolDefinition(ToolSearchTool t) : member_(t) {}
  ToolDefinition(BuiltinTool b) : member_(std::move(b)) {}
  ToolDefinition(RawTool r) : member_(std::move(r)) {}

  const Member& member() const { return member_; }
  template <typename T>
  const T* As() const { return std::get_if<T>(&member_); }

  // The bytes the request carries for this entry (Go's encoding/json
  // escaping; a raw entry verbatim). Fails only for a value Go cannot encode
  // (NaN inside a schema or a built-in entry).
  base::Result<std::string> MarshalJSON() const;

 private:
  Member member_;
};

// The trimmed "name" of a function, custom or namespace member; of any other
// member the trimmed string "name" of its JSON object; else "" (nameless).
std::string toolDefinitionName(const ToolDefinition& def);

}  // namespace vorlan::agent
