// Every test of this program runs with HOME in a fresh temporary folder, so
// the MCP log and the extra search folders never touch the user's own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mcp/mcplog.h"
#include "testing/temp_dir.h"

namespace vorlan::mcp {
namespace {

class McpTempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HOME", dir_.emplace("mcp-home").Str().c_str(), 1);
    ResetMCPLogForTesting();
  }
  void TearDown() override {
    ResetMCPLogForTesting();
    dir_.reset();
  }

 private:
  std::optional<vorlan::testing::TempDir> dir_;
};

const auto* const kMcpTempHome = ::testing::AddGlobalTestEnvironment(new McpTempHomeEnvironment);

}  // namespace
}  // namespace vorlan::mcp
