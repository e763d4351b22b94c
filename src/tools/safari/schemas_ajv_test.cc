// The 43 schemas as a JSON-schema validator sees them: each compiles in ajv's
// strict mode, and one sample call per tool validates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "tools/safari/safari.h"

namespace vorlan::tools::safari {
namespace {

// One call each, every strict property present (null for the optional ones
// where that is allowed).
base::Json sampleFor(const std::string& name, const base::Json& props) {
  base::Json args = base::Json::object();
  for (const auto& [key, schema] : props.items()) {
    const base::Json& type = schema["type"];
    if (type.is_array()) {
      args[key] = nullptr;
    } else if (type == "string") {
      args[key] = "x";
    } else if (type == "integer") {
      args[key] = 5;
    } else if (type == "boolean") {
      args[key] = true;
    } else if (type == "object") {
      args[key] = base::Json{{"X-Trace", "1"}};
    }
  }
  if (name == "safari_call") args.erase("params");  // optional and loose: may be left out
  return args;
}

TEST(SafariSchemas, CompileInAjvStrictModeAndAcceptASampleCall) {
  const std::string npm = VORLAN_NPM_DIR;
  if (!std::filesystem::exists(npm + "/ajv")) GTEST_SKIP() << "ajv not installed under " << npm;
  base::Json tools = base::Json::array();
  for (const auto& d : New(nullptr)->Definitions()) {
    base::Json sample = sampleFor(d.name, d.parameters["properties"]);
    base::Json entry{{"name", d.name}, {"parameters", d.parameters}, {"sample", sample}};
    // An unknown argument is refused by every schema.
    base::Json bad = sample;
    bad["unexpected"] = 1;
    if (d.name != "safari_set_extra_http_headers") entry["bad"] = bad;
    tools.push_back(entry);
  }
  const vorlan::testing::TempDir tmp("safari-schemas");
  const std::string file = tmp.Write("tools.json", tools.dump());
  const auto checked =
      vorlan::testing::RunArgv({"node", std::string(VORLAN_TEST_SOURCE_DIR) + "/schemas_check.cjs", file},
                               {.merge_stderr = true, .env = {"NODE_PATH=" + npm}});
  const std::string& out = checked.out;
  EXPECT_TRUE(checked.ok()) << checked.Describe();
  EXPECT_NE(out.find("43 schemas checked, 0 failures"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorlan::tools::safari
