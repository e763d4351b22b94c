// The JSON configuration file mcp.json, read as the user's own file and as
// another tool's.
#include "config/mcp.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view text = fuzz::Text(data, size);
  if (auto servers = config::parseMCPServersJSON(text, config::MCPParse::kUserFile)) {
    (void)config::MarshalMCPServers(*servers);
  }
  (void)config::parseMCPServersJSON(text, config::MCPParse::kOtherFile);
  return 0;
}
