// Every test of this program runs with HOME in a fresh temporary folder, so
// the MCP log and the extra search folders never touch the user's own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp/mcplog.h"

namespace vorlan::mcp {
namespace {

class McpTempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlan-mcp-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", dir_.c_str(), 1);
    ResetMCPLogForTesting();
  }
  void TearDown() override {
    ResetMCPLogForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto* const kMcpTempHome = ::testing::AddGlobalTestEnvironment(new McpTempHomeEnvironment);

}  // namespace
}  // namespace vorlan::mcp
