// The plain rules of the environment operations: secrets and environment
// texts, the secrets patch, tags, Dockerfile text and sizes, and the
// auto-generate prompts against their golden text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "desktop/cloudenv/cloud_env.h"
#include "desktop/records/api_ops.h"
#include "http/cloud_records.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// A file of this package's testdata folder.
std::string EnvTestdata(const std::string& name) {
  // Binary mode keeps the file's line ends as they are for the exact comparison. A file that does
  // not open yields an empty string, so it shows up as a mismatch in the caller's check.
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CloudEnvRules, SecretsTextAndEnvText) {
  // C has no "=", so it is in names but has no value; the secrets patch relies on that difference.
  // "=x" has an empty name and lands in neither.
  auto five = desktopParseSecretsText("# a comment\nexport A=1\nB='two'\nC\n=x");
  EXPECT_EQ(five.values, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(five.names, (std::set<std::string>{"A", "B", "C"}));
  // Only the first "=" splits a line, so D holds "a=b". The first A wins over the second, and
  // order keeps first appearance (D, A, E) where the map sorts by name.
  auto more = desktopParseSecretsText("D=a=b\nA=first\nA=second\n  E = \"q\"  ");
  EXPECT_EQ(more.values, (std::map<std::string, std::string>{{"A", "first"}, {"D", "a=b"}, {"E", "q"}}));
  EXPECT_EQ(more.order, (std::vector<std::string>{"D", "A", "E"}));
  // The environment file skips a line without "=".
  EXPECT_EQ(desktopParseEnvText("C\nA=1\nA=2\n"), (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(desktopParseSecretsText("").values.empty());
}

TEST(CloudEnvRules, SecretsPatch) {
  // PathClean drops the double slash a TempDir ending in "/" would give; the last check looks for
  // this exact path in an error message.
  const std::string dir = base::PathClean(::testing::TempDir() + "/cloud_env_patch");
  fs::create_directories(dir + "/sub");
  // The temporary stream closes at the end of this statement, so the text is on disk before a case
  // reads it.
  std::ofstream(dir + "/sub/.env", std::ios::binary) << "A=file\nF=from-file\nNOVALUE\n";
  // current is the set of secret names already there; want holds the values to set, then the names
  // to delete. In the first case A is set, B is named and so left alone, and C, not named, is
  // deleted. In the third, " X " and "X" become one deletion and "" none, then Y follows as the
  // name the text leaves out.
  struct Case {
    const char* name;
    std::vector<std::string> current;
    EnvironmentBuildRequest req;
    std::optional<http::ImageSecretsPatch> want;
  } cases[] = {
      {"a named key without value stays, the rest of the set is replaced",
       {"A", "B", "C"},
       {.SecretsText = "A=1\nB"},
       http::ImageSecretsPatch{{{"A", "1"}}, {"C"}}},
      {"nothing given: no patch", {"A", "B", "C"}, {}, std::nullopt},
      {"explicit deletions trimmed, once, first",
       {"A", "Y"},
       {.SecretsText = "A=1", .DeleteSecretKeys = {" X ", "X", ""}},
       http::ImageSecretsPatch{{{"A", "1"}}, {"X", "Y"}}},
      {"a relative secrets file from the workspace folder; the text wins",
       {"A", "G"},
       {.SecretsText = "A=text", .SecretsEnvFilePath = "sub/.env"},
       http::ImageSecretsPatch{{{"A", "text"}, {"F", "from-file"}}, {"G"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer result tells whether the call worked; the optional inside it is empty when there
    // is nothing to patch.
    auto got = buildDesktopEnvironmentSecretsPatch(dir, c.current, c.req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // An unreadable secrets file fails the call, and the error names the path joined to the
  // workspace folder.
  EnvironmentBuildRequest missing{.SecretsEnvFilePath = "nope/.env"};
  auto failed = buildDesktopEnvironmentSecretsPatch(dir, {}, missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find(dir + "/nope/.env"), std::string::npos) << failed.error().Message();
}

TEST(CloudEnvRules, TagsDockerfileTextAndSizes) {
  // Blank text and "default" in any letter case are one tag, which the prompt form gives as an
  // empty string.
  for (const char* t : {"", "  Default ", "DEFAULT", "default"}) {
    EXPECT_EQ(normalizeDesktopEnvironmentTag(t), "default") << t;
    EXPECT_EQ(desktopEnvironmentTagForPrompt(t), "") << t;
  }
  // Other tags are trimmed but keep their letter case.
  EXPECT_EQ(normalizeDesktopEnvironmentTag(" Api "), "Api");
  // A build request's base image is taken trimmed but in its own letter case.
  desktopEnvironmentContext local;
  local.repoRoot = base::PathClean(::testing::TempDir() + "/cloud_env_resolve");
  fs::create_directories(local.repoRoot);
  auto padded =
      resolveDesktopEnvironmentBuild(local, "default", {.BaseImage = " ubuntu-vscode ", .DockerfileContent = "RUN a"});
  ASSERT_TRUE(padded.has_value()) << padded.error().Message();
  // A bare image name gains ":latest", and the given content follows the FROM line.
  EXPECT_EQ(padded->fullDockerfile, "FROM ubuntu-vscode:latest\nRUN a");
  auto cased = resolveDesktopEnvironmentBuild(local, "default", {.BaseImage = "Ubuntu"});
  ASSERT_FALSE(cased.has_value());
  EXPECT_EQ(cased.error().Message(), R"(unsupported base image "Ubuntu")");
  constexpr int64_t kGiB = 1024ll * 1024 * 1024;
  // 524288000 is 500 * 1024 * 1024 bytes: one byte less is still "xs", the exact figure is already
  // "s".
  EXPECT_EQ(desktopRecommendedEnvironmentSize(524287999), "xs");
  EXPECT_EQ(desktopRecommendedEnvironmentSize(524288000), "s");
  EXPECT_EQ(desktopRecommendedEnvironmentSize(kGiB), "m");
  EXPECT_EQ(desktopRecommendedEnvironmentSize(3 * kGiB), "l");
  EXPECT_EQ(desktopRecommendedEnvironmentSize(6 * kGiB), "xl");
}

TEST(CloudEnvRules, AutoGeneratePromptsMatchTheirGoldenText) {
  // Only the golden file's side is trimmed, so the prompt itself must carry no blank edges.
  EXPECT_EQ(buildDesktopEnvironmentAutoGeneratePrompt("", "", "", ".vorlan/Dockerfile"),
            base::TrimSpace(EnvTestdata("cloud_env_prompt_default.txt")));
  EXPECT_EQ(buildDesktopEnvironmentAutoGeneratePrompt("api", "A=1\nB=2", "Only Go 1.22.", ""),
            base::TrimSpace(EnvTestdata("cloud_env_prompt_api.txt")));
  // A blank tag gives the default wording, and the instructions passed with it do not appear.
  EXPECT_EQ(desktopEnvironmentAutoGenerateDisplayPrompt("", "ignored"),
            "Auto generate default environment (.vorlan/Dockerfile)");
  // Tag and instructions are both trimmed; the tag names the Dockerfile and the instructions take
  // a second line.
  EXPECT_EQ(desktopEnvironmentAutoGenerateDisplayPrompt(" api ", " Only Go. "),
            "Auto generate environment api (.vorlan/api.Dockerfile)\nOnly Go.");
}

}  // namespace
}  // namespace vorlan::desktop::app
