// Plan files against the loopback gateway: the naming request's body, the
// slug each answer gives, the file made in a real plan folder under a
// temporary HOME (or in memory), suffix clashes through the random seam,
// and the path check.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "testing/responses_fake.h"
#include "testing/temp_dir.h"
#include "tools/planning/planning.h"

namespace vorlan::tools::planning {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// HOME pointed at a fresh folder for the test's length, and a workspace
// beside it.
class PlanFilesHome {
 public:
  // HOME belongs to the whole process, so two of these must not be alive at once: the inner one
  // would save the outer one's temporary folder as the old value.
  PlanFilesHome() {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // stop being valid once the variable changes.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", (base_ + "/home").c_str(), 1);
    fs::create_directories(base_ + "/home");
    fs::create_directories(Workspace());
  }
  // An unset HOME is unset again rather than set to an empty string, so later tests find the
  // environment as it was.
  ~PlanFilesHome() {
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::string Home() const { return base_ + "/home"; }
  std::string Workspace() const { return base_ + "/work"; }

 private:
  // Must stay declared above base_, which is initialised from it; members are built in declaration
  // order.
  vorlan::testing::TempDir tmp_{"planfiles"};
  const std::string base_ = tmp_.Str();
  // Empty means HOME was not set at all, which differs from being set to "".
  std::optional<std::string> oldHome_;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Going through text gives a plain nlohmann::json whatever JSON type the helper hands back.
nlohmann::json responseWithText(const std::string& text) {
  auto obj = vorlan::testing::ResponseObject("resp_name", "completed",
                                             vorlan::testing::Json::array({vorlan::testing::MessageItem("msg_1", text)}),
                                             vorlan::testing::UsageObject(5, 0, 3, 0));
  return nlohmann::json::parse(obj.dump());
}

// The fixed session ID lets a test work out the expected plan folder itself, from "sess-plan" and
// the context's start time.
context::AppContextPtr sessionContext() {
  auto app = context::NewContext();
  app->WithSessionID("sess-plan");
  return app;
}

struct NamingCase {
  const char* name;
  // The answer's text; nullopt: an HTTP 500.
  std::optional<std::string> answer;
  // The expected part of the file name before the dash and the five hex digits.
  std::string slug;
  // When true the provider yields a null client, so the queued answer is never fetched and the
  // slug must be the fallback.
  bool noClient = false;
};

// gtest finds this by argument-dependent lookup and prints the case's name when a test fails.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

// Prose comes before the fence so that the extraction has something to skip. The name is pasted in
// unescaped, so it must hold no quotes or backslashes.
std::string fenced(const std::string& filename) {
  return "Here it is:\n```json\n{\"filename\": \"" + filename + "\"}\n```\n";
}

class PlanNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(PlanNaming, TheFileIsNamedAfterTheAnswer) {
  const NamingCase& c = GetParam();
  PlanFilesHome home;
  // A complaint from the fake becomes a test failure, even when every expectation below holds.
  vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  if (c.answer) {
    fake.PushReply(vorlan::testing::Reply::Json(200, responseWithText(*c.answer)));
  } else {
    fake.PushError(500, vorlan::testing::Json{{"error", {{"message", "boom"}}}});
  }
  auto client = std::make_shared<responses::Client>(
      http::transport::RequestOptions{http::transport::WithBaseURL(fake.base_url())});
  ClientProvider provider = [client, noClient = c.noClient]() -> std::shared_ptr<const responses::Client> {
    return noClient ? nullptr : client;
  };
  auto app = sessionContext();
  // The manager is rooted at the workspace, yet the file is expected under HOME, so this also
  // covers creation outside the root.
  auto manager = NewPlanFileManager(provider, "gpt-test", app, agentfs::NewOSWithRoot(home.Workspace()),
                                    home.Workspace());

  auto path = manager->CreatePlanFile(base::Context::Background(), "add a dark mode toggle");
  ASSERT_TRUE(path) << path.error().Message();
  const std::string folder = agentfs::CliSessionDir("sess-plan", app->StartTime());
  ASSERT_THAT(folder, ::testing::StartsWith(home.Home() + "/.vorlan/sessions/"));
  // The answer "Dark Mode Toggle!" must give the session folder, then dark-mode-toggle, a dash,
  // five hex digits and .md, with nothing before or after.
  EXPECT_TRUE(std::regex_match(*path, std::regex(folder + "/" + c.slug + "-[0-9a-f]{5}\\.md"))) << *path;
  EXPECT_TRUE(fs::is_regular_file(*path));
  // The new file is empty, which the edit tool relies on: a patch that adds to an empty plan takes
  // its lines with no separator in front.
  EXPECT_EQ(fs::file_size(*path), 0u);
  EXPECT_EQ(manager->GetExistingPlanFiles(), std::vector<std::string>{*path});

  // There is no request to inspect without a client, so the test ends before it indexes into the
  // bodies.
  if (c.noClient) {
    EXPECT_TRUE(fake.Requests().empty());
    return;
  }
  ASSERT_EQ(fake.Bodies().size(), 1u);
  const auto body = fake.Bodies()[0];
  EXPECT_EQ(body["model"], "gpt-test");
  // The key is asserted first because body is const, and indexing a const nlohmann::json by a
  // missing key is undefined.
  ASSERT_TRUE(body.contains("store"));
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("instructions"));
  // No tier provider was set on this manager, so priority is its default; the next test switches
  // it off.
  EXPECT_EQ(body.value("service_tier", ""), "priority");
  EXPECT_FALSE(body.contains("user"));
  // A missing stream key and an explicit false both pass.
  EXPECT_NE(body.value("stream", false), true);
  ASSERT_EQ(body["input"].size(), 1u);
  EXPECT_EQ(body["input"][0]["role"], "user");
  EXPECT_THAT(body["input"][0]["content"].get<std::string>(), HasSubstr("add a dark mode toggle"));
}

// Underscores vanish while spaces become dashes, so "foo_bar" gives foobar. Sixty letters are cut
// to fifty. A name with no usable characters, an answer without JSON and an HTTP error all end in
// "plan" rather than a failure. PlainFence also shows that the key matches whatever its letter
// case.
INSTANTIATE_TEST_SUITE_P(
    Answers, PlanNaming,
    ::testing::Values(NamingCase{"JsonFence", fenced("Dark Mode Toggle!"), "dark-mode-toggle"},
                      NamingCase{"Punctuated", fenced("My Plan: Phase 2 (final)"), "my-plan-phase-2-final"},
                      NamingCase{"Underscore", fenced("foo_bar"), "foobar"},
                      NamingCase{"PunctuationOnly", fenced("!!! ??? ___"), "plan"},
                      NamingCase{"NonLatin", fenced("\u65e5\u672c\u8a9e \u00e9\u00e8"), "plan"},
                      NamingCase{"SixtyLetters", fenced(std::string(60, 'q')), std::string(50, 'q')},
                      NamingCase{"UnclosedFence", std::string("```json\n{\"filename\":\"x\"}"), "x"},
                      NamingCase{"PlainFence", std::string("```\n{\"FileName\": \"Plain Fence\"}\n```"), "plain-fence"},
                      NamingCase{"NoJSON", std::string("I would call it dark mode."), "plan"},
                      NamingCase{"EmptyFilename", fenced(""), "plan"},
                      NamingCase{"HTTP500", std::nullopt, "plan"},
                      NamingCase{"NoClient", fenced("ignored"), "plan", true}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

// The counterpart to the defaults above: with the providers and a user set, instructions, user and
// header appear in the request and the service tier disappears.
TEST(PlanNamingRequest, ProvidersShapeTheRequest) {
  PlanFilesHome home;
  vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  fake.PushReply(vorlan::testing::Reply::Json(200, responseWithText(fenced("tiered"))));
  auto client = std::make_shared<responses::Client>(
      http::transport::RequestOptions{http::transport::WithBaseURL(fake.base_url())});
  auto app = sessionContext();
  app->WithCurrentUser(context::CurrentUser{"user-7", "", "", ""});
  auto manager = NewPlanFileManager([client] { return client; }, "gpt-test", app,
                                    agentfs::NewOSWithRoot(home.Workspace()), home.Workspace());
  // The padding around the text is there to show that instructions are trimmed before they are
  // sent.
  manager->SetInstructionsProvider([] { return "  be brief \n"; });
  manager->SetUsePriorityServiceTierProvider([] { return false; });
  manager->SetRequestOptionsProvider(
      [] { return http::transport::RequestOptions{http::transport::WithHeader("Vorlan-Tags", "feature:plan_naming")}; });

  // Calling the naming step alone makes no file, so the slug comes back without a suffix and can
  // be compared exactly.
  auto slug = manager->GenerateFilename(base::Context::Background(), "task");
  ASSERT_TRUE(slug) << slug.error().Message();
  EXPECT_EQ(*slug, "tiered");
  const auto body = fake.Bodies().at(0);
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_FALSE(body.contains("service_tier"));
  EXPECT_EQ(body["user"], "user-7");
  EXPECT_EQ(fake.Requests().at(0).Header("Vorlan-Tags"), "feature:plan_naming");
}

// GenerateFilename reports the missing client as an error, whereas CreatePlanFile, given the same
// null provider in later tests, carries on with "plan".
TEST(PlanNamingRequest, FailuresSayWhy) {
  auto manager = NewPlanFileManager(nullptr, "m", nullptr, base::NewMemMapFs(), "/w");
  auto none = manager->GenerateFilename(base::Context::Background(), "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "client not initialized");
}

TEST(PlanNamingParts, ExtractJSONAndTheSuffix) {
  EXPECT_EQ(ExtractJSON("a ```json {\"k\":1} ``` b"), "{\"k\":1}");
  EXPECT_EQ(ExtractJSON("```text\n{\"k\":2}\n```"), "{\"k\":2}");
  // Without a fence the result runs from the first opening brace to the last closing one, so the
  // trailing {x} is kept even though the whole is not valid JSON.
  EXPECT_EQ(ExtractJSON("say {\"k\":3} and {x}"), "{\"k\":3} and {x}");
  // The only closing brace comes before the opening one, so there is no range to return.
  EXPECT_EQ(ExtractJSON("} nothing {"), "");
  // Runs of spaces and dashes fold into one dash, and those at the ends are dropped.
  EXPECT_EQ(SanitizeFilename("  --a--  b-- "), "a-b");
  // The cut comes after the trim, so a slug may end in "-".
  EXPECT_EQ(SanitizeFilename(std::string(49, 'a') + " b"), std::string(49, 'a') + "-");

  // Five hex digits need three bytes. The source gives a0, a1 and a2, which spell a0a1a2, and the
  // last digit is cut.
  auto suffix = GenerateRandomSuffix(5, [](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
    return base::Ok();
  });
  ASSERT_TRUE(suffix);
  EXPECT_EQ(*suffix, "a0a1a");
  auto failing = GenerateRandomSuffix(5, [](unsigned char*, size_t) -> base::Result<void> {
    return base::Fail("no entropy");
  });
  ASSERT_FALSE(failing);
  auto manager = NewPlanFileManager(nullptr, "m", nullptr, base::NewMemMapFs(), "/w");
  // A failed naming request falls back to "plan", but a failed random source ends the creation,
  // and the list of plan files stays empty.
  manager->SetRandomSource([](unsigned char*, size_t) -> base::Result<void> { return base::Fail("no entropy"); });
  auto path = manager->CreatePlanFile(base::Context::Background(), "t");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "failed to generate suffix: no entropy");
  EXPECT_TRUE(manager->GetExistingPlanFiles().empty());
}

// Suffixes drawn from a list: "abcde" twice, then "12345".
RandomSource scriptedSuffixes(std::vector<std::string> hex) {
  // The list is held by shared_ptr because std::function may copy the lambda; the copies then draw
  // from one list instead of each starting over.
  auto left = std::make_shared<std::vector<std::string>>(std::move(hex));
  return [left](unsigned char* out, size_t n) -> base::Result<void> {
    std::string next = left->empty() ? std::string("00000") : left->front();
    if (!left->empty()) left->erase(left->begin());
    // Five digits do not fill whole bytes, so a zero pads the last: "abcde" becomes ab, cd, e0,
    // and the suffix keeps the first five digits. The source can thus fill at most three bytes.
    next += "0";
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(std::stoi(next.substr(2 * i, 2), nullptr, 16));
    return base::Ok();
  };
}

class PlanSuffixClash : public ::testing::TestWithParam<bool> {};

TEST_P(PlanSuffixClash, AnEarlierPlanIsNeverEmptied) {
  const bool onDisk = GetParam();
  PlanFilesHome home;
  base::FileSystemPtr fsys = onDisk ? agentfs::NewOSWithRoot(home.Workspace()) : base::NewMemMapFs();
  const std::string root = onDisk ? home.Workspace() : "/w";
  auto manager = NewPlanFileManager(nullptr, "m", nullptr, fsys, root);
  // The first plan takes abcde. The second draws abcde again, finds it taken, and moves on to
  // 12345.
  manager->SetRandomSource(scriptedSuffixes({"abcde", "abcde", "12345"}));

  auto first = manager->CreatePlanFile(base::Context::Background(), "t");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(base::PathBase(*first), "plan-abcde.md");
  // The text makes an overwrite visible later. Outside::kAllow is needed because on disk the plan
  // folder lies under HOME, not in the workspace.
  ASSERT_TRUE(agentfs::WriteFileAuto(*fsys, root, *first, "the earlier plan\n", 0644, agentfs::Outside::kAllow));

  auto second = manager->CreatePlanFile(base::Context::Background(), "t");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(base::PathBase(*second), "plan-12345.md");
  EXPECT_EQ(*agentfs::ReadFileAuto(*fsys, root, *first, agentfs::Outside::kAllow), "the earlier plan\n");
  EXPECT_EQ(manager->GetExistingPlanFiles(), (std::vector<std::string>{*first, *second}));

  // Every draw taken: the call fails and lists nothing.
  manager->SetRandomSource(scriptedSuffixes({"abcde", "abcde", "abcde", "abcde", "abcde"}));
  // Five taken names are scripted, and a sixth draw would give 00000, which is free. The failure
  // therefore shows that the manager gives up within five tries.
  auto third = manager->CreatePlanFile(base::Context::Background(), "t");
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().Message(), ::testing::StartsWith("failed to create plan file: "));
  // The added prefix must not hide the cause: callers can still recognise the error as a name
  // already taken.
  EXPECT_TRUE(base::Is(third.error(), base::kExist));
  EXPECT_EQ(manager->GetExistingPlanFiles().size(), 2u);
  EXPECT_EQ(*agentfs::ReadFileAuto(*fsys, root, *first, agentfs::Outside::kAllow), "the earlier plan\n");
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, PlanSuffixClash, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnDisk" : "InMemory");
                         });

TEST(PlanFileCreation, AFolderThatCannotBeMadeFails) {
  PlanFilesHome home;
  // The plan folder's parent is a file.
  std::ofstream(home.Home() + "/.vorlan") << "not a folder";
  auto manager = NewPlanFileManager(nullptr, "m", nullptr, agentfs::NewOSWithRoot(home.Workspace()), home.Workspace());
  auto path = manager->CreatePlanFile(base::Context::Background(), "t");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().Message(), ::testing::StartsWith("failed to create plan directory: "));
  // A path is listed only once its file exists, so this failure leaves no entry.
  EXPECT_TRUE(manager->GetExistingPlanFiles().empty());
}

struct PathCase {
  std::string path;
  std::string error;  // "" when it passes
};

TEST(PlanPathCheck, AbsoluteAndInsideThePlanFolder) {
  // In memory the plan folder is <root>/.vorlan.
  auto mem = base::NewMemMapFs();
  const std::string folder = "/h/s/abc/.vorlan";
  // The expected messages below are built from this folder, so a different answer here stops the
  // test at once.
  ASSERT_EQ(PlanDirectory(mem.get(), "/h/s/abc", nullptr), folder);
  // The first folder case starts with the right prefix but climbs out through "..", and the second
  // shares the letters without the slash. Messages quote the path as given, not cleaned. A nested
  // path, a doubled slash and the folder itself pass.
  const std::vector<PathCase> cases = {
      {"notes/plan.md", "plan file path must be absolute: notes/plan.md"},
      {folder + "/../elsewhere.md", "plan file must be in " + folder + "/: " + folder + "/../elsewhere.md"},
      {folder + "extra/x.md", "plan file must be in " + folder + "/: " + folder + "extra/x.md"},
      {folder + "/sub/x.md", ""},
      {folder + "//x.md", ""},
      {folder, ""},
      {folder + "/", ""},
  };
  for (const PathCase& c : cases) {
    auto r = ValidatePlanPathWithContext(mem.get(), "/h/s/abc", c.path, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().Message();
    } else {
      // An assert rather than an expect, since reading the error of a successful result would be
      // wrong.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(PlanPathCheck, OnDiskTheSessionFolderIsTheFolder) {
  PlanFilesHome home;
  auto app = sessionContext();
  auto disk = agentfs::NewOSWithRoot(home.Workspace());
  // Computed from the same ID and start time as the context passed to the check, so both arrive at
  // one folder.
  const std::string folder = agentfs::CliSessionDir("sess-plan", app->StartTime());
  EXPECT_TRUE(ValidatePlanPathWithContext(disk.get(), home.Workspace(), folder + "/p.md", app.get()));
  // A sibling whose name starts with the folder's is not inside it.
  EXPECT_FALSE(ValidatePlanPathWithContext(disk.get(), home.Workspace(), folder + "def/p.md", app.get()));
  // Without a session the home's .vorlan is the folder.
  EXPECT_TRUE(ValidatePlanPathWithContext(disk.get(), home.Workspace(), home.Home() + "/.vorlan/p.md", nullptr));
  // The same path passed without a session; with one, only the deeper session folder counts.
  EXPECT_FALSE(ValidatePlanPathWithContext(disk.get(), home.Workspace(), home.Home() + "/.vorlan/p.md", app.get()));
  EXPECT_FALSE(fs::exists(home.Home() + "/.vorlan")) << "the check touches no file";
}

}  // namespace
}  // namespace vorlan::tools::planning
