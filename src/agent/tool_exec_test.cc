/*
 * Runs single tool calls through the agent's executor and checks what comes back: the raw result,
 * the text the model reads, the stream events and the trace spans. Calls built by Call go through
 * the X helpers into the executor, with FakeTool handlers standing at the far end, so a test can
 * see both what a tool received and what the model is given. Tests that need an agent build their
 * own FakeHome first and the agent after it, so the home is destroyed last. Nothing is shared
 * between tests.
 */
#include "agent/tool_exec.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/agent_testing.h"
#include "agent/tool_exec_testing.h"
#include "agent/events/secret_redaction.h"
#include "computeruse/computeruse.h"
#include "context/context.h"
#include "tools/readtoolresult/readtoolresult.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::agent {
namespace {

namespace tracing = telemetry::tracing;
using tools::Json;

// The two answer kinds are compared as text, not as parsed JSON, because their key order differs:
// a custom call gives call_id, output, type, while a function call gives type, call_id, output.
// Call turns the id item_1 into the call id call_item_1, so seeing the longer form proves that
// CallID is sent and not ID.
TEST(ToolOutputItem, CustomCallsCarryTheirCallIDInWireOrder) {
  EXPECT_EQ(makeToolCallOutputItem(Call("item_1", "apply_patch", Json::object(), true), "done").JSON(),
            R"({"call_id":"call_item_1","output":"done","type":"custom_tool_call_output"})");
  EXPECT_EQ(makeToolCallOutputItem(Call("item_1", "grep"), "a\"b").JSON(),
            R"({"type":"function_call_output","call_id":"call_item_1","output":"a\"b"})");
}

// Input that yields no usable name gives an empty string and not an error. That holds both for a
// name of the wrong JSON type, here the number 7, and for text that does not parse at all.
TEST(ToolOutputItem, ExtractsTheTrimmedName) {
  EXPECT_EQ(extractToolCallName(R"({"type":"function_call","name":"  grep \n","call_id":"c"})"), "grep");
  EXPECT_EQ(extractToolCallName(R"({"type":"function_call","name":7})"), "");
  EXPECT_EQ(extractToolCallName("not json"), "");
}

// Results rendered raw by their tool's renderer, so the cut can be read off
// the text.
Json urlContents(const std::string& text) { return Json{{"url", "u"}, {"format", "text"}, {"content", text}}; }

TEST(ToolResultLimit, CutsLongResultsAndKeepsTheWholeText) {
  FakeHome home;
  auto paging = std::make_shared<FakeTool>(std::vector<std::string>{"read_tool_result"}, nullptr);
  // A limit of 10 tokens at four bytes a token puts the cut at 40 bytes, which the expected texts
  // below count on. The paging tool is never run here; it has to be in the toolset because whole
  // texts are kept only for an agent that has it.
  auto agent = MakeAgent(home.Workspace(), {paging}, {AgentTestPeer::MaxToolResultTokens(10)});
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  const std::string firstLine = "one two three four five six seven";  // 33 bytes
  // The offset is where the next page starts, which equals the length of the kept text. In c1 the
  // line feed is byte 33, past the middle (20) of the 40-byte cut, so the cut moves back to just
  // after it, at 34. In c2 it is byte 7, before the middle, so moving back would lose too much and
  // the cut stays at 40. In c3 the text is only 29 bytes but more than 10 tokens, so all of it is
  // kept and the note is still added.
  struct Case {
    std::string what;
    std::string name;
    std::string callID;
    std::string text;
    std::string kept;  // "" when the text must come back whole
    int64_t offset;
  } cases[] = {
      {"line break past the middle of the cut", "read_url_contents", "c1", firstLine + "\n" + words, firstLine + "\n",
       34},
      {"line break before the middle", "read_url_contents", "c2", "one two\n" + words, ("one two\n" + words).substr(0, 40),
       40},
      {"over the token limit within four bytes a token", "read_url_contents", "c3", "1 2 3 4 5 6 7 8 9 10 11 12 13",
       "1 2 3 4 5 6 7 8 9 10 11 12 13", 29},
      {"quote in the call id", "read_url_contents", "ca\"ll", words, words.substr(0, 40), 40},
  };
  for (const Case& c : cases) {
    FormattedToolResult r = X::format(*agent, c.callID, c.name, urlContents(c.text));
    EXPECT_EQ(r.text, c.kept + truncatedResultNote(10, c.callID, c.offset)) << c.what;
    EXPECT_EQ(X::stored(*agent, c.callID), c.text) << c.what;
  }
  // The call id is written into the note as a JSON string, so a quote inside it is escaped and the
  // model can copy the id into its next call.
  EXPECT_NE(truncatedResultNote(10, "ca\"ll", 40).find(R"(call_id "ca\"ll" and offset 40)"), std::string::npos);

  // Paging reads the stored text itself.
  FormattedToolResult paged = X::format(*agent, "p", "read_tool_result", urlContents(words + words));
  // The paged text is 166 bytes, well over the 40-byte cut, yet it gets no note and is not stored.
  // Cutting a page again would send the model to page through its own pages.
  EXPECT_EQ(paged.text.find("[Output truncated"), std::string::npos);
  EXPECT_EQ(X::stored(*agent, "p"), "");

  // A result over the formatter's cap is kept whole, not cut at the cap.
  const std::string huge(300000, 'x');
  FormattedToolResult big = X::format(*agent, "big", "read_url_contents", urlContents(huge));
  EXPECT_EQ(X::stored(*agent, "big"), huge);
  EXPECT_EQ(big.text.find("[Output truncated at 200000 chars]"), std::string::npos);

  // A later cut result under the same id replaces the stored text.
  X::format(*agent, "c1", "read_url_contents", urlContents(words + " again"));
  // Reuses the id c1 from the first case above, so this fails if the first text stored under an id
  // wins.
  EXPECT_EQ(X::stored(*agent, "c1"), words + " again");
}

// In a session with a folder, a cut result's whole text is kept in its
// tool_results file alone and paged from there, so a long session does not
// hold every large output once more in memory; a text the file holds
// redacted (a secret the user gave) stays in memory too, so the model's
// pages read as its result did.
TEST(ToolResultLimit, TheSessionsFileAloneKeepsACutResultUnlessItHoldsItRedacted) {
  FakeHome home;
  auto app = context::NewContext();
  app->WithSessionID("paged-session").WithStartTime(base::TimePoint{std::chrono::seconds(1767348000)});
  auto secrets = std::make_shared<SecretValues>();
  secrets->Add("hunter2-secret");
  auto paging = std::make_shared<FakeTool>(std::vector<std::string>{"read_tool_result"}, nullptr);
  auto agent = MakeAgent(home.Workspace(), {paging},
                         {AgentTestPeer::MaxToolResultTokens(10), WithAppContext(app), WithGivenSecrets(secrets)});
  const std::string plain = "alpha beta gamma delta\nepsilon zeta eta theta\niota kappa lambda mu\nnu xi omicron pi\n";
  const std::string secret = "the key is hunter2-secret\n" + plain;
  X::format(*agent, "plain", "read_url_contents", urlContents(plain));
  X::format(*agent, "secret", "read_url_contents", urlContents(secret));
  const std::string folder = toolResultsFolder(app.get());
  // Without a folder the file checks below would mean nothing, so the test stops here.
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(tools::readtoolresult::HasResult(folder, "plain"));
  EXPECT_EQ(X::stored(*agent, "plain"), "") << "held in memory as well";
  EXPECT_EQ(X::stored(*agent, "secret"), secret);

  // Pages read the same from either place, cut on line feeds.
  for (const auto& [id, text] : {std::pair{"plain", plain}, std::pair{"secret", secret}}) {
    std::string read;
    for (int64_t offset = 0; offset < static_cast<int64_t>(text.size());) {
      // Asks for the next page at the first byte not yet read. The total is the length of the
      // whole text on every page, not what remains.
      ToolResultPage page = agent->Executor().GetToolResultPage(id, offset, 30);
      ASSERT_TRUE(page.found) << id;
      EXPECT_EQ(page.total, static_cast<int64_t>(text.size())) << id;
      // An empty page would leave the offset where it is and the loop would never end, so this has
      // to stop the test and not just record a failure.
      ASSERT_FALSE(page.text.empty()) << id;
      EXPECT_TRUE(page.text.ends_with('\n') || offset + static_cast<int64_t>(page.text.size()) == page.total) << id;
      read += page.text;
      // Advances by what was returned and not by the 30 asked for, since a page may end early at a
      // line feed. That way the pages join up with no gap or overlap.
      offset += static_cast<int64_t>(page.text.size());
    }
    EXPECT_EQ(read, text) << id;
  }
}

// An agent without the paging tool is never told to use it: the cut result
// says the rest cannot be read back, and nothing is kept for it.
TEST(ToolResultLimit, WithoutThePagingToolTheNoteNamesNoTool) {
  FakeHome home;
  auto agent = MakeAgent(home.Workspace(), {}, {AgentTestPeer::MaxToolResultTokens(10)});
  const std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  FormattedToolResult r = X::format(*agent, "c1", "read_url_contents", urlContents(text));
  // The text has no line feed to fall back to, so the cut is at exactly 40 bytes. The last
  // argument selects the wording for an agent that cannot page.
  EXPECT_EQ(r.text, text.substr(0, 40) + truncatedResultNote(10, "c1", 40, /*pageable=*/false));
  EXPECT_EQ(r.text.find("read_tool_result"), std::string::npos);
  EXPECT_EQ(X::stored(*agent, "c1"), "");
}

TEST(ToolResultLimit, ErrorsAndScreenPermissionRefusals) {
  FakeHome home;
  auto agent = MakeAgent(home.Workspace(), {});
  // A plain failure becomes an error object in the text only; the structured data stays null.
  FormattedToolResult failed = X::format(*agent, "c", "grep", base::Fail("boom"));
  EXPECT_EQ(failed.text, R"({"error": "boom"})");
  EXPECT_TRUE(failed.data.is_null());

  base::Error denied = computeruse::PermissionDeniedError{"os_screenshot_desktop", "screen_recording", {}}.ToError();
  // The permission error is wrapped in a "capture" error, so the formatter has to look through the
  // chain of causes and not only at the outermost error.
  FormattedToolResult refused =
      X::format(*agent, "c", "os_screenshot_desktop", base::Fail(base::Error("capture", denied)));
  EXPECT_EQ(refused.data, (Json{{"status", "permission_denied"}, {"message", kPermissionDeniedMessage}}));
  EXPECT_EQ(refused.text,
            R"({"message":"Screen recording permission denied. Screenshot tools have been disabled for this session. )"
            R"(Please grant permission in System Settings \u003e Privacy \u0026 Security \u003e Screen Recording, then )"
            R"(start a new session.","status":"permission_denied"})");
  // Formatting the refusal also changes the agent: both os_screenshot tools are disabled, though
  // only the desktop one was refused, while os_capture_window stays usable.
  EXPECT_TRUE(agent->Tools().List().isToolDisabled("os_screenshot_desktop"));
  EXPECT_TRUE(agent->Tools().List().isToolDisabled("os_screenshot_app"));
  EXPECT_FALSE(agent->Tools().List().isToolDisabled("os_capture_window"));
}

// Returns the id it was handed as its result, so a test can see what the executor puts into the
// metadata. It implements both the plain and the metadata interface, and the executor has to
// choose the second for the id to appear.
class MetadataTool : public FakeTool, public tools::ToolWithMetadata {
 public:
  MetadataTool() : FakeTool({"meta"}, nullptr) {}
  base::Result<Json> ExecWithMetadata(const std::string&, Json, tools::ExecMetadata m) override {
    return Json{{"id", m.ToolCallID}};
  }
};

TEST(ExecToolWithCallback, FindsRunsAndContainsTheTool) {
  FakeHome home;
  auto first = Fake({"dup", "mutate", "throws", "stream"}, [](FakeTool& self, const std::string& name, Json& args) {
    if (name == "mutate") {
      args["added"] = 1;
      args.erase("keep");
      return base::Result<Json>(args);
    }
    if (name == "throws") throw std::runtime_error("bad state");
    if (name == "stream") {
      for (const char* type : {"terminal_append", "progress", "terminal_summary"}) {
        self.EmitStream(tools::ToolStreamEvent{type, "s1", "label", "out", 3});
      }
    }
    return base::Result<Json>(Json{{"from", "first"}});
  });
  auto second = Fake({"dup"}, [](FakeTool&, const std::string&, Json&) { return base::Result<Json>(Json{{"from", "second"}}); });
  auto meta = std::make_shared<MetadataTool>();
  auto agent = MakeAgent(home.Workspace(), {first, second, meta});
  // With no answer function the responder only records events.
  Responder events(agent, nullptr);
  const base::Context bg = base::Context::Background();

  // Two tools answer to dup, and the one earlier in the toolset wins.
  EXPECT_EQ(X::exec(*agent, bg, Call("1", "dup"))->at("from"), "first");
  EXPECT_EQ(X::exec(*agent, bg, Call("1", "nope")).error().Message(), "unknown tool: nope");
  // The metadata carries the call's ID, item_9, and not its CallID, which would be call_item_9.
  EXPECT_EQ(X::exec(*agent, bg, Call("item_9", "meta"))->at("id"), "item_9");
  // An exception thrown by a tool must not leave the executor; it comes back as an error that
  // names the tool.
  EXPECT_EQ(X::exec(*agent, bg, Call("1", "throws")).error().Message(), "tool throws failed: bad state");

  // The handler adds a key and erases another in the arguments it is given. The caller's call must
  // still hold its own arguments afterwards, so the tool has to work on a copy.
  ToolCall mutate = Call("1", "mutate", Json{{"keep", "me"}});
  EXPECT_EQ(*X::exec(*agent, bg, mutate), (Json{{"added", 1}}));
  EXPECT_EQ(mutate.Args, (Json{{"keep", "me"}}));
  ToolCall absent = Call("1", "mutate", Json());
  EXPECT_EQ(*X::exec(*agent, bg, absent), (Json{{"added", 1}}));

  auto [done, cancel] = base::WithCancel(bg);
  cancel();
  // The number of recorded calls is taken before the cancelled run, so the check after it shows
  // that the tool was never entered and not merely that its result was dropped.
  const size_t before = first->Calls().size();
  EXPECT_EQ(X::exec(*agent, done, Call("1", "dup")).error().Message(), "context canceled");
  EXPECT_EQ(first->Calls().size(), before);

  ASSERT_TRUE(X::exec(*agent, bg, Call("1", "stream")));
  std::vector<std::string> types;
  for (const auto& e : events.Events()) types.push_back(e.Type);
  // The tool also emitted a progress event between these two; it is not passed on to the bus as a
  // stream event.
  EXPECT_EQ(types, (std::vector<std::string>{"terminal_append", "terminal_summary"}));
  auto appended = events.Events("terminal_append");
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].TerminalStreamID, "s1");
  EXPECT_EQ(appended[0].TerminalOutput, "out");
  EXPECT_EQ(appended[0].TerminalExitCode, 3);
}

TEST(ExecToolWithCallback, ExecToolRunsOutsideATurn) {
  FakeHome home;
  auto tool = Fake({"echo"}, [](FakeTool&, const std::string&, Json& args) { return base::Result<Json>(args); });
  auto agent = MakeAgent(home.Workspace(), {tool});
  // The echo handler returns its arguments unchanged, so this shows that null arguments reach the
  // tool as an empty object.
  EXPECT_EQ(*agent->Executor().ExecTool("echo", Json()), Json::object());
  EXPECT_EQ(*agent->Executor().ExecTool("echo", Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(agent->Executor().ExecTool("other", Json()).error().Message(), "unknown tool: other");
}

// Collects finished spans in a vector shared with the test, because the provider takes ownership
// of the exporter itself. Export appends without a lock, so the vector is to be read only after
// the provider has been shut down.
class MemoryExporter : public tracing::SpanExporter {
 public:
  explicit MemoryExporter(std::shared_ptr<std::vector<tracing::SpanData>> out) : out_(std::move(out)) {}
  base::Result<void> Export(const base::Context&, const tracing::Resource&,
                            const std::vector<tracing::SpanData>& spans) override {
    out_->insert(out_->end(), spans.begin(), spans.end());
    return base::Ok();
  }
  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }

 private:
  std::shared_ptr<std::vector<tracing::SpanData>> out_;
};

// Indexes a span's attributes by key for lookup; if a key occurs twice, the later value stays.
std::map<std::string, tracing::AttributeValue> attrs(const tracing::SpanData& s) {
  std::map<std::string, tracing::AttributeValue> out;
  for (const auto& a : s.attributes) out[a.key] = a.value;
  return out;
}

TEST(ToolSpans, OneSpanPerCallUnderTheTurnsSpan) {
  FakeHome home;
  auto exported = std::make_shared<std::vector<tracing::SpanData>>();
  auto provider = tracing::TracerProvider::Create(std::make_unique<MemoryExporter>(exported), tracing::Resource{});
  auto [turnCtx, turnSpan] = provider->GetTracer("test")->Start(base::Context::Background(), "turn");
  auto tool = Fake({"ok", "fail"}, [](FakeTool&, const std::string& name, Json&) -> base::Result<Json> {
    if (name == "fail") return base::Fail("it broke");
    return Json::object();
  });
  auto agent = MakeAgent(home.Workspace(), {tool});
  XAgent::turns(*agent, 4);
  // The ids are padded with spaces on purpose: the span must carry them trimmed, as item_1 and
  // call_1.
  ToolCall ided = Call(" item_1 ", "ok");
  ided.CallID = " call_1 ";
  ToolCall bare = Call("", " fail ");
  // Call would have built the call id "call_" from the empty id, so it is cleared by hand to get a
  // call with neither id.
  bare.CallID = "";
  bare.Name = "fail";
  ASSERT_TRUE(X::exec(*agent, turnCtx, ided));
  ASSERT_FALSE(X::exec(*agent, turnCtx, bare));
  // The turn's span is ended and the provider shut down before the exported spans are read, so
  // that none is still waiting to be exported.
  turnSpan->End();
  ASSERT_TRUE(provider->Shutdown(base::Context::Background()));

  std::vector<tracing::SpanData> calls;
  for (const auto& s : *exported) {
    if (s.name == "agent.tool.call") calls.push_back(s);
  }
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& s : calls) {
    EXPECT_EQ(s.parent_span_id.Hex(), turnSpan->Context().span_id.Hex());
    EXPECT_EQ(s.context.trace_id.Hex(), turnSpan->Context().trace_id.Hex());
  }
  // The calls ran one after the other, so the spans come in that order: the successful one first,
  // the failed one second.
  auto a = attrs(calls[0]);
  EXPECT_EQ(std::get<std::string>(a["tool.name"]), "ok");
  EXPECT_EQ(std::get<bool>(a["tool.custom"]), false);
  EXPECT_EQ(std::get<int64_t>(a["agent.turn"]), 4);
  EXPECT_EQ(std::get<std::string>(a["tool.item_id"]), "item_1");
  EXPECT_EQ(std::get<std::string>(a["tool.call_id"]), "call_1");
  EXPECT_TRUE(std::holds_alternative<int64_t>(a["tool.duration_ms"]));
  // Success leaves the status unset; only a failure sets it.
  EXPECT_EQ(calls[0].status, tracing::StatusCode::kUnset);

  auto b = attrs(calls[1]);
  // Ids that are empty are left out entirely instead of being recorded as empty strings, which the
  // exact count confirms.
  EXPECT_EQ(b.size(), 4u);  // name, custom, turn, duration
  EXPECT_FALSE(b.contains("tool.item_id"));
  EXPECT_FALSE(b.contains("tool.call_id"));
  EXPECT_EQ(calls[1].status, tracing::StatusCode::kError);
  EXPECT_EQ(calls[1].status_message, "it broke");
  ASSERT_EQ(calls[1].events.size(), 1u);
  EXPECT_EQ(calls[1].events[0].name, "exception");
}

TEST(ScriptedCalls, OfferEveryToolButTheScriptingOnesAndRefuseDisabledNames) {
  FakeHome home;
  auto scripts = Fake({"tool_multistep_scripting", "tool_run_multitool_script", "tool_edit_multitool_script"});
  auto other = Fake({"grep", "os_screenshot_app"});
  auto agent = MakeAgent(home.Workspace(), {scripts, other});
  std::vector<std::string> names;
  for (const auto& d : X::scriptDefinitions(*agent)) names.push_back(toolDefinitionName(d));
  EXPECT_EQ(names, (std::vector<std::string>{"grep", "os_screenshot_app"}));

  agent->Tools().AddDisabledTool({"os_screenshot_app"});
  // A script's call goes through the gates, so a disabled name is refused with the text the model
  // would read, although the tool exists and answers to it.
  EXPECT_EQ(X::scripted(*agent, base::Context::Background(), "os_screenshot_app", Json::object()).error().Message(),
            "Tool 'os_screenshot_app' is not available in the current mode.");
  EXPECT_TRUE(X::scripted(*agent, base::Context::Background(), "grep", Json::object()));
  // Only grep was recorded, so the refused call never reached the tool.
  EXPECT_EQ(other->Calls(), (std::vector<std::string>{"grep"}));
}

}  // namespace
}  // namespace vorlan::agent
