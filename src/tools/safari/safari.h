// The browser-view tool set: 43 "safari_*" tools that drive the browser view
// embedded in the desktop window through the SafariBridge its runtime
// context carries.
//
// The set keeps no browser state. Each call resolves the bridge from the
// AppContext (before the name is even looked at), decodes its arguments
// with tools::UnmarshalArgs (a decoding error is the call's error and
// nothing is sent), runs exactly one bridge operation and hands back the
// bridge's answer or error untouched. Screenshots, PDF data and page text
// are never saved, cut or scaled here; nothing is written to disk.
//
// Threads: Exec may run on many threads at once; the tool holds only the
// context pointer, fixed at construction. Serialising automation calls is
// the bridge's business.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::safari {

class Tool final : public tools::EffectsDeclaringTool {
 public:
  explicit Tool(context::AppContextPtr app);

  // The 43 definitions, always the same list in the same order.
  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

 private:
  const context::AppContextPtr app_;
};

std::shared_ptr<Tool> New(context::AppContextPtr app);

// The scripts run for safari_hover and safari_set_checked; the selector is
// embedded as a JSON string literal.
std::string HoverScript(const std::string& selector);
std::string SetCheckedScript(const std::string& selector, bool checked);

}  // namespace vorlan::tools::safari
