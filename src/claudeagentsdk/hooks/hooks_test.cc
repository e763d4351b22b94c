/*
 * Checks the hook registry from numbering to dispatch, then the JSON forms of hook results and
 * permission updates. The registry tests call InitializeConfig before Handle, because that call
 * creates the ids, and the main one takes its ids from the returned table. The remaining tests
 * need no registry and compare whole JSON values, so an unexpected extra key fails them as well.
 */
#include "claudeagentsdk/hooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vorlan::claudeagentsdk::hooks {
namespace {

using base::Json;

// A callback that ignores its arguments and returns a copy of r on every call.
Callback returning(Result r) {
  return [r](const base::Context&, const Json&, const std::optional<std::string>&, const Context&) {
    return base::Result<Result>(r);
  };
}

TEST(RegistryTest, NumbersCallbacksOnceAcrossEventsAndHandlesById) {
  Result stop;
  stop.Continue = false;
  std::map<Event, std::vector<HookMatcher>> config;
  config["PreToolUse"] = {HookMatcher{"Bash", {returning(stop), returning(Result{})}, std::chrono::seconds(30)}};
  // Covers the other matcher forms: no matcher text, a timeout below whole seconds, and a matcher
  // with neither callbacks nor timeout.
  config["PostToolUse"] = {HookMatcher{std::nullopt, {returning(Result{}), returning(Result{})},
                                       std::chrono::milliseconds(1500)},
                           HookMatcher{"none", {}, {}}};
  Registry reg(config);
  auto first = reg.InitializeConfig();
  ASSERT_TRUE(first.has_value());
  // A set, because the test does not pin which callback gets which number. Two, two and zero
  // callbacks must give exactly four ids; a repeated id would leave fewer.
  std::set<std::string> ids;
  for (const auto& [event, list] : first->items()) {
    for (const auto& m : list) {
      for (const auto& id : m["hookCallbackIds"]) ids.insert(id.get<std::string>());
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"hook_0", "hook_1", "hook_2", "hook_3"}));
  const Json& pre = (*first)["PreToolUse"][0];
  EXPECT_EQ(pre["matcher"], "Bash");
  EXPECT_EQ(pre["timeout"], 30.0);
  const Json& post = (*first)["PostToolUse"];
  EXPECT_TRUE(post[0]["matcher"].is_null());
  EXPECT_EQ(post[0]["timeout"], 1.5);
  // A matcher without callbacks keeps its entry, with an empty id list, and uses up no number.
  EXPECT_EQ(post[1]["hookCallbackIds"], Json::array());
  EXPECT_FALSE(post[1].contains("timeout"));
  // The second call must repeat the first table; a fresh numbering would start at hook_4.
  EXPECT_EQ(reg.InitializeConfig(), first);

  // Taken from the table rather than written out, since PostToolUse sorts first and the first
  // PreToolUse callback is therefore hook_2.
  const std::string stop_id = pre["hookCallbackIds"][0].get<std::string>();
  auto handled = reg.Handle(base::Context::Background(), stop_id, Json::object(), std::nullopt);
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(*handled, Json({{"continue", false}}));
  auto empty = reg.Handle(base::Context::Background(), pre["hookCallbackIds"][1].get<std::string>(),
                          Json::object(), "tu_1");
  ASSERT_TRUE(empty.has_value());
  // A result with nothing set is an empty object, not null and not an error.
  EXPECT_EQ(*empty, Json::object());
  auto missing = reg.Handle(base::Context::Background(), "hook_7", Json::object(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no hook callback found for ID: hook_7");
  // With no event configured there is no table at all, which differs from an empty one.
  EXPECT_FALSE(Registry({}).InitializeConfig().has_value());
}

TEST(RegistryTest, CallbackFailureIsReturnedUnchanged) {
  base::Error boom("boom");
  std::map<Event, std::vector<HookMatcher>> config;
  config["Stop"] = {HookMatcher{std::nullopt,
                                {[boom](const base::Context&, const Json&, const std::optional<std::string>&,
                                        const Context&) -> base::Result<Result> { return base::Fail(boom); }},
                                {}}};
  // The only callback configured, so it is certain to be hook_0 below.
  Registry reg(config);
  (void)reg.InitializeConfig();
  auto got = reg.Handle(base::Context::Background(), "hook_0", Json::object(), std::nullopt);
  ASSERT_FALSE(got.has_value());
  // The callback's own error must come back, without a new error wrapped around it.
  EXPECT_TRUE(got.error().SameAs(boom));
}

TEST(EncodeResultTest, SetFieldsOnlyEvenWhenFalseOrEmpty) {
  Result r;
  // Each value set here is the zero value of its type, which must still be written; the fields
  // left unset must not appear.
  r.Async = false;
  r.AsyncTimeout = 0;
  r.StopReason = "";
  r.HookSpecificOutput = Json{{"hookEventName", "PreToolUse"}};
  EXPECT_EQ(EncodeResult(r).value(),
            Json({{"async", false}, {"asyncTimeout", 0}, {"stopReason", ""},
                  {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}}}}));
  // JSON has no NaN, so this one value fails the whole result although the other fields are fine.
  r.HookSpecificOutput = Json(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(EncodeResult(r).has_value());
}

TEST(PermissionUpdateTest, ToMapKeepsOnlyTheTypesFields) {
  struct Case {
    PermissionUpdate u;
    Json want;
  };
  // Values follow the field order of PermissionUpdate: Type, Rules, Behavior, Mode, Directories,
  // Destination. The first case sets rules, a behavior and a directory on "setMode", and only type
  // and destination survive.
  std::vector<Case> cases = {
      {{"setMode", {{"Bash", "x"}}, "allow", std::nullopt, {"/d"}, "session"},
       {{"type", "setMode"}, {"destination", "session"}}},
      {{"setMode", {}, std::nullopt, "plan", {}, std::nullopt}, {{"type", "setMode"}, {"mode", "plan"}}},
      {{"addRules", {}, "deny", "plan", {}, std::nullopt}, {{"type", "addRules"}, {"behavior", "deny"}}},
      {{"replaceRules", {{"Bash", std::nullopt}, {"Read", "*.md"}}, std::nullopt, std::nullopt, {}, std::nullopt},
       {{"type", "replaceRules"},
        {"rules", Json::array({{{"toolName", "Bash"}}, {{"toolName", "Read"}, {"ruleContent", "*.md"}}})}}},
      {{"addDirectories", {}, std::nullopt, "m", {"/a", "/b"}, std::nullopt},
       {{"type", "addDirectories"}, {"directories", {"/a", "/b"}}}},
      {{"removeDirectories", {}, std::nullopt, std::nullopt, {}, std::nullopt}, {{"type", "removeDirectories"}}},
      {{"other", {{"T", std::nullopt}}, "allow", "m", {"/x"}, std::nullopt}, {{"type", "other"}}},
  };
  // The expected JSON in the failure text tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.u.ToMap(), c.want) << c.want.dump();
}

TEST(ParsePermissionUpdatesTest, ReadsEveryFieldAndRejectsNonObjects) {
  // The first item is valid, yet the string after it makes the whole call fail.
  auto bad = ParsePermissionUpdates(Json::parse(R"([{"type":"setMode"},"x"])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "permission update must be an object");
  EXPECT_TRUE(ParsePermissionUpdates(Json::array()).value().empty());
  // Mixes good and wrongly typed values: the numeric toolName becomes "", the rule "skip" and the
  // directory 3 are dropped, and the rest is kept.
  auto got = ParsePermissionUpdates(Json::parse(
      R"([{"type":"addRules","rules":[{"toolName":7,"ruleContent":"c"},"skip",{"toolName":"Bash"}],
           "behavior":"allow","mode":"plan","directories":["/a",3,"/b"],"destination":"userSettings"},
          {"type":5}])"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  const auto& u = (*got)[0];
  EXPECT_EQ(u.Type, "addRules");
  ASSERT_EQ(u.Rules.size(), 2u);
  EXPECT_EQ(u.Rules[0].ToolName, "");
  EXPECT_EQ(u.Rules[0].RuleContent, "c");
  EXPECT_EQ(u.Rules[1].ToolName, "Bash");
  EXPECT_FALSE(u.Rules[1].RuleContent.has_value());
  EXPECT_EQ(u.Behavior, "allow");
  // Mode and directories do not belong to "addRules" but are read all the same; only ToMap filters
  // by type.
  EXPECT_EQ(u.Mode, "plan");
  EXPECT_EQ(u.Directories, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(u.Destination, "userSettings");
  // A numeric type counts as missing and leaves Type empty instead of failing.
  EXPECT_EQ((*got)[1].Type, "");
}

}  // namespace
}  // namespace vorlan::claudeagentsdk::hooks
