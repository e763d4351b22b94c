// "read_tool_result": pages through a tool result the engine cut for the
// model. The tool stores nothing; it asks the engine's store for one page
// through the page provider and tells the model where the next page starts.
//
// Threads: no state after construction; Exec may run on any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace vorlan::tools::readtoolresult {

struct Page {
  std::string text;
  int64_t total = 0;  // the stored text's length in bytes
  bool found = false;
};
// (call id, offset, page size), offsets and sizes in bytes.
using PageProvider = std::function<Page(const std::string&, int64_t, int64_t)>;

class Tool final : public tools::Tool {
 public:
  Tool(PageProvider getPage, int64_t maxChars);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

 private:
  PageProvider getPage_;
  int64_t maxChars_;
};

std::shared_ptr<Tool> New(PageProvider getPage, int64_t maxChars);

}  // namespace vorlan::tools::readtoolresult
