/*
 * Checks the pure telemetry helpers on hand-built windows, and the capture methods on a real agent
 * whose state is planted instead of reached by running turns. TelemetryT plants the clients,
 * window, chain and ids, then calls the capture methods with mostly fixed arguments. Error events
 * reach CaptureTest through an observer callback, while breadcrumbs are read back from the
 * tracker's scope, so SetUp resets that scope first. Several inputs carry stray blanks, mixed case
 * or absent values, and the expectations pin how those are cleaned.
 */
#include "agent/stream_telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/model/responses_client.h"
#include "agent/session_controls_testing.h"
#include "telemetry/sentry/sentry.h"

namespace vorlan::agent {

namespace {

// The clients, the window's chain and the telemetry part of an agent.
struct TelemetryT {
  static void clients(Agent& a) {
    // Three separate instances built alike, so only which object a report is handed can tell the
    // routes apart.
    a.Models().SetClients({std::make_shared<ResponsesClient>(), std::make_shared<ResponsesClient>(),
                           std::make_shared<ResponsesClient>()});
  }
  static std::shared_ptr<ResponsesClient> client(Agent& a, const std::string& route) {
    if (route == "codex") return a.Models().Clients().chatgpt;
    if (route == "copilot") return a.Models().Clients().copilot;
    if (route == "vorlan") return a.Models().Clients().gateway;
    // Any other route name gives null, the "no client known" input that a report tags as
    // "unknown".
    return nullptr;
  }
  static void state(Agent& a, Window w) {
    SC::window(a) = std::move(w);
    SC::turns(a) = 3;
    // Equals the length of the two-item window that SetUp plants, so the whole window counts as
    // already held by the server.
    SC::serverSyncedWindowSize(a) = 2;
    SC::previousResponseID(a) = "resp_0123456789abcdefghij";
    // The blanks around the id are there to be trimmed: the report must show "vorlan:auto".
    SC::modelSelectionID(a) = " vorlan:auto ";
    SC::currentSystemPromptID(a) = "main";
    SC::requestTrackingTags(a) = {"t1"};
    SC::statefulResponsesEnabled(a) = true;
    SC::disablePreviousResponseID(a) = false;
    a.Models().Settings().disableStreaming = false;
  }
  static void error(Agent& a, const std::string& route, const std::optional<base::Error>& err,
                    std::map<std::string, std::string> tags = {},
                    std::map<std::string, std::optional<base::Json>> extras = {}) {
    // The padded, upper-case model shows two treatments: the tag is only trimmed ("GPT-5.4"),
    // while the fingerprint is also lower-cased ("gpt-5.4").
    a.Telemetry().CaptureStreamingError("agent.run_streaming_with_retry.non_retryable", err, " GPT-5.4 ", 2, true,
                                        client(a, route), tags, extras);
  }
  static void recovery(Agent& a, std::map<std::string, std::optional<base::Json>> data) {
    a.Telemetry().CaptureStreamingRecoveryBreadcrumb(" stateful_null_response_replay ", "gpt-5.4", 1, false, data);
  }
  static void sequence(Agent& a, const Window& w) {
    // The synced size of 4 differs from the 2 planted in the agent, so the breadcrumb is seen to
    // report the argument and not the agent's own field.
    a.Telemetry().CaptureRequestToolSequenceBreadcrumb("request_window_prepared", "gpt-5.4", true,
                                                       "resp_0123456789abcdefghij", 4, w);
  }
};


using ::testing::ElementsAre;
using ::testing::IsEmpty;

WindowItem item(std::string_view json) { return WindowItem::Verbatim(std::string(json)); }
WindowItem telemetryCall(std::string_view id) {
  return item(R"({"type":"function_call","call_id":")" + std::string(id) + R"(","name":"shell","arguments":"{}"})");
}
WindowItem telemetryOutput(std::string_view id) { return buildFunctionCallOutputItem(id, "ok"); }

// No error gives "unknown", while an error that matches nothing gives "other". The upper-case
// "MALFORMED" row needs a match that ignores case.
TEST(ClassifyStreamingError, FirstMatchWins) {
  struct Case {
    std::optional<base::Error> err;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "unknown"},
           {base::Error("429 Too Many Requests: rate limit"), "rate_limit"},
           {base::Error("failed to parse tool call arguments"), "bad_tool_call"},
           {base::Error("No tool output found for function call 'call_7'."), "missing_tool_output"},
           {base::Error("No tool call found for function call output with call_id call_3."),
            "missing_tool_call_for_output"},
           {base::Error("invalid character 'x' looking for beginning of value"), "json_decode_error"},
           {base::Error("Cannot decode the stream"), "decode_error"},
           {base::Error("MALFORMED answer"), "malformed_response"},
           {base::Error("something else"), "other"},
       }) {
    EXPECT_EQ(classifyStreamingError(c.err), c.kind) << (c.err ? c.err->Message() : "nil");
  }
}

TEST(StreamingTelemetry, TailLabels) {
  Window w = {telemetryCall("c1"), telemetryOutput("call_0123456789abcdefghij"), item(R"({"content":"x"})"),
              item(R"({"role":"user","content":"x"})")};
  // The last three of four items, oldest first. The output's id is cut to 18 bytes, an item with
  // neither type nor role is "unknown", and one with just a role counts as a message.
  EXPECT_THAT(summarizeWindowTailForTelemetry(w, 3),
              ElementsAre("function_call_output:call_0123456789abc", "unknown", "message:user"));
  // Asking for more than the window holds gives all four labels, not an error.
  EXPECT_THAT(summarizeWindowTailForTelemetry(w, 10).size(), 4u);
  EXPECT_THAT(summarizeWindowTailForTelemetry(w, 0), IsEmpty());
  EXPECT_THAT(summarizeWindowTailForTelemetry({}, 5), IsEmpty());
}

TEST(StreamingTelemetry, OrphansCappedAndCut) {
  Window w;
  // Pushed from 9 down to 0, so the ascending ids expected below can only come from sorting.
  for (int i = 9; i >= 0; --i) w.push_back(telemetryOutput("call_" + std::to_string(i) + "_padding_to_be_cut"));
  auto t = analyzeToolSequenceTelemetry(w, 0);
  EXPECT_EQ(t.fullToolOutputCount, 10);
  // This count is that of the capped id list: ten outputs have no call, yet it reads 6. The output
  // count above is not capped.
  EXPECT_EQ(t.fullOrphanToolOutputCount, 6);
  EXPECT_THAT(t.fullOrphanToolOutputIDs,
              ElementsAre("call_0_padding_to_", "call_1_padding_to_", "call_2_padding_to_", "call_3_padding_to_",
                          "call_4_padding_to_", "call_5_padding_to_"));
  // With a synced size of 0 the tail is the whole window, so it has the same orphans.
  EXPECT_EQ(t.tailOrphanToolOutputCount, 6);
  // The difference is one-sided: a key found only in the second set is not reported.
  EXPECT_THAT(diffKeys({}, {"a"}), IsEmpty());
  EXPECT_THAT(intersectKeys({"a"}, {}), IsEmpty());
}

// A synced size of 4 puts the calls c1 and c2 in the prefix and both their outputs in the tail.
// The tail then makes sense only to a server that still holds those calls.
TEST(StreamingTelemetry, TailDependsOnAPrefixCall) {
  Window w = {item(R"({"role":"user","content":"a"})"), item(R"({"role":"assistant","content":"b"})"), telemetryCall("c1"),
              telemetryCall("c2"), telemetryOutput("c2"), telemetryOutput("c1"), telemetryCall("c3")};
  auto t = analyzeToolSequenceTelemetry(w, 4);
  // Sorted by id, although the output of c2 comes first in the window.
  EXPECT_THAT(t.tailPrefixDependencyIDs, ElementsAre("c1", "c2"));
  EXPECT_TRUE(t.tailDependsOnServerToolState);
  EXPECT_EQ(t.tailToolCallCount, 1);
  EXPECT_EQ(t.tailToolOutputCount, 2);
  // c3 is called in the tail and never answered, so it is pending in both the full and the tail
  // view.
  EXPECT_THAT(t.fullPendingToolCallIDs, ElementsAre("c3"));
  EXPECT_THAT(t.tailPendingToolCallIDs, ElementsAre("c3"));
  EXPECT_THAT(t.fullOrphanToolOutputIDs, IsEmpty());

  // The call sits at index 2 and its output at index 5, so a split at 4 parts them.
  Window justC1 = {item(R"({"role":"user","content":"a"})"), item(R"({"role":"user","content":"a"})"), telemetryCall("c1"),
                   item(R"({"role":"user","content":"a"})"), item(R"({"role":"user","content":"a"})"), telemetryOutput("c1")};
  EXPECT_THAT(analyzeToolSequenceTelemetry(justC1, 4).tailPrefixDependencyIDs, ElementsAre("c1"));
  // Without a synced prefix the call and its output are both in the tail, and nothing depends on
  // the server. A negative size behaves like 0.
  EXPECT_FALSE(analyzeToolSequenceTelemetry(justC1, 0).tailDependsOnServerToolState);
  EXPECT_FALSE(analyzeToolSequenceTelemetry(justC1, -3).tailDependsOnServerToolState);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Breadcrumbs left by an earlier test would otherwise add to the exact count expected in
    // Breadcrumbs.
    telemetry::sentry::ResetScopeForTest();
    TelemetryT::clients(*agent);
    TelemetryT::state(*agent, {item(R"({"role":"user","content":"a"})"), telemetryCall("c1")});
  }
  FakeHome home;
  AgentPtr agent = New(home.Workspace(), nullptr, {});
  // Declared before the observer, whose callback writes here: members are destroyed in reverse
  // order, so the callback goes before the vector.
  std::vector<telemetry::sentry::Event> events;
  telemetry::sentry::CaptureObserver observer{[this](const telemetry::sentry::Event& e) { events.push_back(e); }};
};

// Four calls but three events, because the one without an error reports nothing.
TEST_F(CaptureTest, ErrorTagsExtrasAndFingerprint) {
  // Covers the cleaning of caller data: the padded tag is trimmed on both sides, the blank tag
  // name and the absent extra are left out, and "turn" collides with a built-in extra.
  TelemetryT::error(*agent, "copilot", base::Error("invalid character 'x'"), {{" retry_class ", " rate_limit "}, {" ", "x"}},
           {{"max_retries", base::Json(5)}, {"dropped", std::nullopt}, {"turn", base::Json("replaced")}});
  TelemetryT::error(*agent, "vorlan", base::Error("invalid character 'y'"));
  TelemetryT::error(*agent, "none", base::Error("x"));
  TelemetryT::error(*agent, "codex", std::nullopt);
  ASSERT_EQ(events.size(), 3u);

  const auto& e = events[0];
  EXPECT_EQ(e.tags.at("client_route"), "copilot");
  EXPECT_EQ(e.tags.at("model"), "GPT-5.4");
  EXPECT_EQ(e.tags.at("error_kind"), "json_decode_error");
  EXPECT_EQ(e.tags.at("used_previous_response_id"), "true");
  EXPECT_EQ(e.tags.at("streaming"), "true");
  EXPECT_EQ(e.tags.at("retry_class"), "rate_limit");
  EXPECT_EQ(e.tags.at("error_scope"), "agent.run_streaming_with_retry.non_retryable");
  EXPECT_THAT(e.fingerprint, ElementsAre("agent.responses", "agent.run_streaming_with_retry.non_retryable",
                                         "json_decode_error", "gpt-5.4", "used_previous_response_id:true",
                                         "streaming:true"));
  // The caller's extra wins over the built-in turn, which is 3 here.
  EXPECT_EQ(e.extras.at("turn"), "replaced");
  EXPECT_EQ(e.extras.at("attempt"), 2);
  EXPECT_EQ(e.extras.at("max_retries"), 5);
  EXPECT_FALSE(e.extras.contains("dropped"));
  EXPECT_EQ(e.extras.at("window_len"), 2);
  EXPECT_EQ(e.extras.at("server_synced_window_size"), 2);
  EXPECT_EQ(e.extras.at("model_selection_id"), "vorlan:auto");
  EXPECT_EQ(e.extras.at("system_prompt_id"), "main");
  EXPECT_EQ(e.extras.at("request_tracking_tags"), base::Json::array({"t1"}));
  EXPECT_EQ(e.extras.at("window_tail_summary"), base::Json::array({"message:user", "function_call:c1"}));
  // An error report carries the previous response id whole; the tool sequence breadcrumb shortens
  // it.
  EXPECT_EQ(e.extras.at("previous_response_id"), "resp_0123456789abcdefghij");
  EXPECT_FALSE(e.extras.contains("vorlan_request_id"));

  EXPECT_EQ(events[1].tags.at("client_route"), "vorlan");
  // Another route and another message ('y' for 'x') still give the same fingerprint, so neither
  // takes part in the grouping.
  EXPECT_EQ(events[1].fingerprint, e.fingerprint);
  EXPECT_EQ(events[2].tags.at("client_route"), "unknown");
}

TEST_F(CaptureTest, Breadcrumbs) {
  TelemetryT::recovery(*agent, {{"replay_input_len", base::Json(7)}, {" ", base::Json(1)}, {"gone", std::nullopt}});
  // Split at 4, the call c1 at index 1 is in the prefix and its output in the tail. The output
  // "ghost" has no call anywhere.
  Window w = {item(R"({"role":"user","content":"a"})"), telemetryCall("c1"), item(R"({"role":"user","content":"a"})"),
              item(R"({"role":"user","content":"a"})"), telemetryOutput("c1"), telemetryOutput("ghost")};
  TelemetryT::sequence(*agent, w);
  auto crumbs = telemetry::sentry::Breadcrumbs();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].category, "agent.responses.recovery");
  EXPECT_EQ(crumbs[0].message, "stateful_null_response_replay");
  // Compares the whole object, so an extra key fails too; this is what shows that the blank key
  // and the absent value were left out.
  EXPECT_EQ(*crumbs[0].data, (base::Json{{"turn", 3},
                                         {"attempt", 1},
                                         {"model", "gpt-5.4"},
                                         {"used_previous_response_id", false},
                                         {"window_len", 2},
                                         {"server_synced_window_size", 2},
                                         {"stateful_responses_enabled", true},
                                         {"disable_previous_response_id", false},
                                         {"replay_input_len", 7}}));
  EXPECT_EQ(crumbs[1].category, "agent.responses.tool_sequence");
  const base::Json& d = *crumbs[1].data;
  // Keeps the first nine and the last six characters of the id.
  EXPECT_EQ(d.at("previous_response_id"), "resp_0123...efghij");
  // The length of the window passed in, not of the agent's own two-item window.
  EXPECT_EQ(d.at("window_len"), 6);
  EXPECT_EQ(d.at("server_synced_window_size"), 4);
  EXPECT_EQ(d.at("full_orphan_tool_output_ids"), base::Json::array({"ghost"}));
  EXPECT_EQ(d.at("tail_prefix_dependency_ids"), base::Json::array({"c1"}));
  EXPECT_EQ(d.at("tail_depends_on_server_tool_state"), true);
  EXPECT_EQ(d.at("window_tail_summary").size(), 6u);
  // Pins the number of fields, so adding or dropping one in the breadcrumb means changing this
  // too.
  EXPECT_EQ(d.size(), 22u);
}

}  // namespace
}  // namespace vorlan::agent
