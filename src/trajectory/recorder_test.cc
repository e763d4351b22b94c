/*
 * Runs the recorder against real temporary folders and judges it mainly by the file it leaves.
 * Most tests record a few steps, read the document back and compare its fields; others break the
 * folder, change the time zone or remove the file in the middle of a run. Two tests guard the
 * incremental writing: one compares the file with a fresh marshalling of its own content after
 * each round, the other kills a child process at chosen points of each write.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/twin_file.h"
#include "responses/responses.h"
#include "testing/temp_dir.h"
#include "trajectory/json_form.h"
#include "trajectory/test_support.h"
#include "trajectory/trajectory.h"
#include "trajectorypb/trajectory.pb.h"

namespace vorlan::trajectory {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::modeOf;
using testsupport::PythonReader;
using testsupport::readAll;
using vorlan::testing::TempDir;

// A file that cannot be parsed comes back as a null value and not as a test failure, so the
// caller's own checks have to notice it.
Json readDoc(const TrajectoryRecorder& r) {
  auto doc = base::ParseJSON(readAll(r.Path()));
  return doc ? *doc : Json();
}

// On a parse error the test is marked failed with the raw text shown, and goes on with an empty
// response.
responses::Response responseOf(const std::string& raw) {
  auto r = responses::ParseResponse(raw);
  EXPECT_TRUE(r.has_value()) << raw;
  return r ? *r : responses::Response{};
}

TEST(TrajectoryRecorderTest, NewFileHoldsOnlyTheHeaderInPrivateFolders) {
  TempDir tmp("trajectory");
  // Neither level exists yet, so the mode checks below cover both the folder asked for and the
  // parent made on the way.
  const std::string dir = tmp.Str() + "/a/b";
  auto r = NewTrajectoryRecorder(dir, "sess-1", "vor2", "1.0", "gpt-5");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Path(), dir + "/trajectory.json");
  // There is no "steps" key here: an empty list is a default and is left out, which is why the
  // recorder looks for the steps array only when steps are pending.
  EXPECT_EQ(readAll((*r)->Path()),
            "{\n"
            "  \"schema_version\": \"ATIF-v1.4\",\n"
            "  \"session_id\": \"sess-1\",\n"
            "  \"agent\": {\n"
            "    \"name\": \"vor2\",\n"
            "    \"version\": \"1.0\",\n"
            "    \"model_name\": \"gpt-5\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(tmp.Str() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf((*r)->Path()), 0600u);
  EXPECT_EQ(PythonReader::Get().Check((*r)->Path()), "");
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "trajectory.json") << "no temporary file is left";

  auto anonymous = NewTrajectoryRecorder(tmp.Str() + "/c", "", "vor2", "1.0", "gpt-5");
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(readDoc(**anonymous).contains("session_id"));
}

TEST(TrajectoryRecorderTest, AFolderThatCannotBeMadeFails) {
  TempDir tmp("trajectory");
  // A plain file stands where a folder is needed. The expected message names that file and not the
  // "sub" below it, as that is where making the path stops.
  std::ofstream(tmp.Str() + "/file") << "x";
  auto r = NewTrajectoryRecorder(tmp.Str() + "/file/sub", "s", "vor2", "1", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create trajectory dir: mkdir " + tmp.Str() + "/file: not a directory");
}

TEST(TrajectoryRecorderTest, ARunIsRecordedStepByStepAndEveryFileReadsBack) {
  TempDir tmp("trajectory");
  auto made = NewTrajectoryRecorder(tmp.Str(), "s", "vor2", "1.0", "m");
  ASSERT_TRUE(made);
  TrajectoryRecorder& r = **made;
  auto& reader = PythonReader::Get();

  r.RecordUserStep("Fix the tests");
  EXPECT_EQ(reader.Check(r.Path()), "");
  r.RecordAgentStep(nullptr, {}, "m", "");  // takes no step id

  // The 99 cached tokens sit under input_tokens_details and do not show up in the metrics expected
  // below; the cached count is taken from prompt_tokens_details.
  auto withCalls = responseOf(
      R"({"id":"resp_1","output":[)"
      R"({"type":"reasoning","id":"rs_1","summary":[]},)"
      R"({"type":"function_call","call_id":"call_a","name":"read","arguments":"{\"path\":\"a.cc\"}"},)"
      R"({"type":"function_call","call_id":"call_b","name":"run","arguments":"{}"}],)"
      R"("usage":{"input_tokens":120,"output_tokens":30,"output_tokens_details":{"reasoning_tokens":10},)"
      R"("input_tokens_details":{"cached_tokens":99}}})");
  // The recorded arguments come from this list and not from the response: "n" is only here, yet it
  // is expected in the file. The empty object of call_b leaves its "arguments" key out.
  r.RecordAgentStep(&withCalls,
                    {{"call_a", "read", Json{{"path", "a.cc"}, {"n", 2}}}, {"call_b", "run", Json::object()}},
                    "gpt-5", "think first");
  EXPECT_EQ(reader.Check(r.Path()), "");

  // Two outputs and a message: two results in item order.
  r.AttachObservations({agent::WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"call_a","output":"A"})"),
                        agent::WindowItem::Verbatim(R"({"role":"user","content":"ignored"})"),
                        agent::WindowItem::Verbatim(
                            R"({"type":"function_call_output","call_id":"call_b","output":[{"type":"input_text","text":"B"}]})")});
  EXPECT_EQ(reader.Check(r.Path()), "");

  Json doc = readDoc(r);
  ASSERT_EQ(doc["steps"].size(), 2u);
  const Json& user = doc["steps"][0];
  EXPECT_EQ(user["step_id"], 1);
  EXPECT_EQ(user["source"], "user");
  EXPECT_EQ(user["message"], "Fix the tests");
  const Json& step = doc["steps"][1];
  EXPECT_EQ(step["step_id"], 2);
  EXPECT_EQ(step["source"], "agent");
  EXPECT_EQ(step["model_name"], "gpt-5");
  EXPECT_EQ(step["reasoning_content"], "think first");
  EXPECT_FALSE(step.contains("message")) << "function calls only: no output text";
  EXPECT_EQ(step["tool_calls"], Json::parse(R"([{"tool_call_id":"call_a","function_name":"read",
      "arguments":{"path":"a.cc","n":2}},{"tool_call_id":"call_b","function_name":"run"}])"));
  // The token counts are int64 fields and so print as strings, while reasoning_tokens travels in a
  // Struct and stays a number.
  EXPECT_EQ(step["metrics"], Json::parse(R"({"prompt_tokens":"120","completion_tokens":"30",
      "extra":{"reasoning_tokens":10}})"));
  // The output of call_b is a list of parts, not a string, so its result has no content; the user
  // message gives no result at all.
  EXPECT_EQ(step["observation"],
            Json::parse(R"({"results":[{"source_call_id":"call_a","content":"A"},{"source_call_id":"call_b"}]})"));

  // A second batch replaces the observation.
  r.AttachObservations({agent::WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"call_b","output":"B2"})")});
  EXPECT_EQ(readDoc(r)["steps"][1]["observation"],
            Json::parse(R"({"results":[{"source_call_id":"call_b","content":"B2"}]})"));

  // A step without calls takes no observations, and writes nothing.
  auto text = responseOf(
      R"({"output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Do"},)"
      R"({"type":"output_text","text":"ne."}]}],"usage":{"input_tokens":50,"output_tokens":0}})");
  // The two text parts "Do" and "ne." are joined into one message. The output count of 0 is left
  // out of the metrics.
  r.RecordAgentStep(&text, {}, "gpt-5", "");
  const std::string before = readAll(r.Path());
  r.AttachObservations({agent::WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"x","output":"y"})")});
  EXPECT_EQ(readAll(r.Path()), before);
  doc = readDoc(r);
  EXPECT_EQ(doc["steps"][2]["step_id"], 3);
  EXPECT_EQ(doc["steps"][2]["message"], "Done.");
  EXPECT_EQ(doc["steps"][2]["metrics"], Json::parse(R"({"prompt_tokens":"50"})"));

  ASSERT_TRUE(r.Close());
  EXPECT_EQ(reader.Check(r.Path()), "");
  // The prompt total is 120 + 50 = 170, and the completion total is the first agent step's 30
  // alone. The user step counts toward total_steps although it has no metrics.
  EXPECT_EQ(readDoc(r)["final_metrics"],
            Json::parse(R"({"total_prompt_tokens":"170","total_completion_tokens":"30","total_steps":3})"));

  auto zero = responseOf(R"({"output":[],"usage":{"input_tokens":0,"output_tokens":0}})");
  r.RecordAgentStep(&zero, {}, "gpt-5", "");
  ASSERT_TRUE(r.Close());
  doc = readDoc(r);
  EXPECT_FALSE(doc["steps"][3].contains("metrics")) << "zero usage and no extras: no metrics";
  EXPECT_EQ(doc["final_metrics"]["total_steps"], 4) << "a second Close recomputes the totals";
}

TEST(TrajectoryRecorderTest, CloseTotalsAndTheCachedTotalOnlyWhenSeen) {
  TempDir tmp("trajectory");
  auto empty = NewTrajectoryRecorder(tmp.Str() + "/empty", "s", "vor2", "1", "m");
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->Close());
  // The object is present but empty, since zero totals are defaults; its presence still shows that
  // Close ran.
  EXPECT_EQ(readDoc(**empty)["final_metrics"], Json::object());
  EXPECT_EQ(PythonReader::Get().Check((*empty)->Path()), "");

  auto r = NewTrajectoryRecorder(tmp.Str() + "/full", "s", "vor2", "1", "m");
  ASSERT_TRUE(r);
  auto a = responseOf(R"({"output":[],"usage":{"input_tokens":100,"output_tokens":1}})");
  auto b = responseOf(R"({"output":[],"usage":{"input_tokens":50,"output_tokens":2}})");
  (*r)->RecordAgentStep(&a, {}, "m", "");
  (*r)->RecordAgentStep(&b, {}, "m", "");
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(readDoc(**r)["final_metrics"],
            Json::parse(R"({"total_prompt_tokens":"150","total_completion_tokens":"3","total_steps":2})"));

  // The first two agent steps have no cached count, so the key is absent until this third one
  // brings 4. One step with a count is enough for the total to appear.
  auto cached = responseOf(R"({"output":[],"usage":{"input_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})");
  (*r)->RecordAgentStep(&cached, {}, "m", "");
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(readDoc(**r)["final_metrics"]["total_cached_tokens"], "4");
  EXPECT_EQ(PythonReader::Get().Check((*r)->Path()), "");
}

TEST(TrajectoryRecorderTest, ExtrasFromTheRawResponseReachTheMetrics) {
  TempDir tmp("trajectory");
  auto r = NewTrajectoryRecorder(tmp.Str(), "s", "vor2", "1", "m");
  ASSERT_TRUE(r);
  // The prompt ids end as 1, 2, 3 because the id inside prompt_logprobs is added after the
  // top-level list, while its value -0.5 goes to "extra". The mask id 4294967297 is 2^32 + 1 and
  // comes out as 1 in its 32-bit field. The usage has no input or output counts, so none are
  // expected.
  auto resp = responseOf(
      R"({"output":[],"prompt_token_ids":[1,2],"prompt_logprobs":[{"logprob":-0.5,"token_id":3}],)"
      R"("completion_token_ids":[7,8],"logprobs":[-0.25],"mask_ids":[0,1,4294967297],"full_token_ids":[1,2,7,8],)"
      R"("rl_sources":{"origin":"vllm","n":[1]},"usage":{"prompt_tokens_details":{"cached_tokens":6}}})");
  (*r)->RecordAgentStep(&resp, {}, "m", "");
  EXPECT_EQ(readDoc(**r)["steps"][0]["metrics"], Json::parse(R"({
      "cached_tokens":"6","prompt_token_ids":["1","2","3"],"completion_token_ids":["7","8"],"logprobs":[-0.25],
      "mask_ids":[0,1,1],"full_token_ids":["1","2","7","8"],"sources":{"origin":"vllm","n":[1]},
      "extra":{"prompt_logprobs":[-0.5]}})"));
  EXPECT_EQ(PythonReader::Get().Check((*r)->Path()), "");
}

TEST(TrajectoryRecorderTest, JSONFormWritesNonFiniteDoublesAsStrings) {
  trajectorypb::ATIFTrajectory doc;
  auto* m = doc.add_steps()->mutable_metrics();
  m->add_logprobs(std::nan(""));
  m->add_logprobs(INFINITY);
  m->add_logprobs(-INFINITY);
  m->set_prompt_tokens(0);  // explicit presence: written although 0
  auto text = marshalTrajectoryJSON(doc);
  ASSERT_TRUE(text);
  // Compared byte for byte, so the indent is checked as well: the log-probabilities are at depth
  // five and have ten spaces.
  EXPECT_EQ(*text,
            "{\n  \"steps\": [\n    {\n      \"metrics\": {\n        \"prompt_tokens\": \"0\",\n"
            "        \"logprobs\": [\n          \"NaN\",\n          \"Infinity\",\n          \"-Infinity\"\n"
            "        ]\n      }\n    }\n  ]\n}\n");
}

TEST(TrajectoryRecorderTest, TimestampsAreUTCWithZ) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  // Tokyo is nine hours ahead of UTC, so a stamp made from local time would fall far outside the
  // bounds taken around the call. The old value was copied first, as setenv may invalidate the
  // pointer from getenv.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  TempDir tmp("trajectory");
  auto r = NewTrajectoryRecorder(tmp.Str(), "s", "vor2", "1", "m");
  ASSERT_TRUE(r);
  // The recorder's own clock: time() reads the kernel's coarse clock, which
  // can be a tick behind it across a second's turn.
  const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  (*r)->RecordUserStep("");
  const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Put back before the checks on the stamp, so that a failed ASSERT there does not leave later
  // tests in another zone.
  if (saved) setenv("TZ", keep.c_str(), 1); else unsetenv("TZ");
  tzset();

  Json step = readDoc(**r)["steps"][0];
  EXPECT_FALSE(step.contains("message")) << "an empty prompt is still a step";
  const std::string stamp = step["timestamp"];
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  struct tm tm {};
  strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  const time_t at = timegm(&tm);
  // The stamp and both bounds are in whole seconds, so equality has to be allowed on either side.
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST(TrajectoryRecorderTest, AFailedWriteKeepsTheStepAndLeavesNoTemporaryFile) {
  TempDir tmp("trajectory");
  auto r = NewTrajectoryRecorder(tmp.Str(), "s", "vor2", "1", "m");
  ASSERT_TRUE(r);
  const std::string path = (*r)->Path();
  fs::remove(path);
  fs::create_directories(path + "/blocker");  // a non-empty folder cannot be renamed over
  (*r)->RecordUserStep("one");
  // RecordUserStep returns nothing and only logs the failed write, so the error becomes visible
  // through Close, which tries the write again.
  auto closed = (*r)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("write trajectory: open " + path)) << closed.error().Message();
  size_t entries = 0;
  for (auto it = fs::directory_iterator(tmp.Str()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "only the blocking folder";

  fs::remove_all(path);
  (*r)->RecordUserStep("two");
  // Step "one" took id 1 and stayed in memory through both failed writes, so this file starts with
  // it and "two" follows with id 2.
  Json doc = readDoc(**r);
  ASSERT_EQ(doc["steps"].size(), 2u) << "the step from the failed write reaches the next one";
  EXPECT_EQ(doc["steps"][1]["step_id"], 2);
}

// The file is written as it goes, yet after every step it is the whole
// document's own text (the protobuf JSON form of what it holds): the steps
// already written stay put, the newest is rewritten with its observations,
// a redaction set late covers the steps before it, and a file someone
// removed is begun anew with what the recorder still holds.
TEST(TrajectoryRecorderTest, TheFileWrittenAsItGoesIsTheWholeDocumentsText) {
  TempDir tmp("trajectory");
  auto made = NewTrajectoryRecorder(tmp.Str(), "s", "vor2", "1", "m");
  ASSERT_TRUE(made);
  TrajectoryRecorder& r = **made;
  // Parses the file and marshals it again. Equal text means that the pieces written one after
  // another, with their commas and brackets, are just what printing the document in one go would
  // give. The two fallback strings make the comparison fail when a conversion does.
  auto wholeForm = [&] {
    trajectorypb::ATIFTrajectory doc;
    const std::string text = readAll(r.Path());
    if (!google::protobuf::util::JsonStringToMessage(text, &doc).ok()) return std::string("unreadable");
    auto again = marshalTrajectoryJSON(doc);
    return again ? *again : std::string("unmarshallable");
  };
  auto calls = responseOf(R"({"output":[{"type":"function_call","call_id":"c","name":"shell","arguments":"{}"}],)"
                          R"("usage":{"input_tokens":10,"output_tokens":2}})");
  std::string written;
  for (int i = 0; i < 6; ++i) {
    // The message and the output below contain what looks like the start of a step and the end of
    // the steps array. In the file their line feeds are escaped, so the recorder's search for
    // those marker lines must not stop at them.
    r.RecordUserStep(fmt::format("step {} with \"quotes\",\n    {{ and a brace line", i));
    r.RecordAgentStep(&calls, {{"c", "shell", Json{{"command", "seq 3"}}}}, "m", "");
    r.AttachObservations({agent::WindowItem::Verbatim(
        fmt::format(R"({{"type":"function_call_output","call_id":"c","output":"out {}\n  ]\n"}})", i))});
    const std::string text = readAll(r.Path());
    ASSERT_EQ(text, wholeForm()) << "after step " << i;
    // The cut drops the newest step of the previous round, because only what comes before it is
    // settled. That part must start the new file unchanged. In the first round written is empty
    // and the check passes trivially.
    ASSERT_TRUE(text.starts_with(written.substr(0, written.rfind(",\n    {\n")))) << "earlier steps rewritten";
    written = text;
  }
  // Each match grows from 6 to 10 characters. Six user messages on disk hold the word once each,
  // so the stored prefix gets 24 bytes longer and the recorder has to move its end mark
  // accordingly.
  r.SetRedaction([](std::string_view text) {
    std::string out(text);
    for (size_t at; (at = out.find("quotes")) != std::string::npos;) out.replace(at, 6, "[REDACTED]");
    return out;
  });
  r.RecordUserStep("quotes at the end");
  ASSERT_TRUE(r.Close());
  std::string text = readAll(r.Path());
  EXPECT_EQ(text, wholeForm());
  EXPECT_EQ(text.find("quotes"), std::string::npos);
  Json doc = readDoc(r);
  // Six rounds of a user and an agent step, plus the last user step.
  ASSERT_EQ(doc["steps"].size(), 13u);
  EXPECT_EQ(doc["steps"][12]["message"], "[REDACTED] at the end");
  EXPECT_EQ(doc["steps"][11]["observation"]["results"][0]["content"], "out 5\n  ]\n");
  // Six agent steps with 10 and 2 tokens give 60 and 12; the user steps add nothing.
  EXPECT_EQ(doc["final_metrics"], Json::parse(R"({"total_prompt_tokens":"60","total_completion_tokens":"12",)"
                                              R"("total_steps":13})"));
  EXPECT_EQ(modeOf(r.Path()), 0600u);

  fs::remove(r.Path());
  // Step 13 was still in memory as the newest and is written again, followed by this one as 14.
  // Ids go on from before although the file now has only two steps, and the header returns because
  // the recorder keeps it.
  r.RecordUserStep("after the file was removed");
  EXPECT_EQ(readAll(r.Path()), wholeForm());
  doc = readDoc(r);
  ASSERT_EQ(doc["steps"].size(), 2u) << "the steps written for good went with the file; the newest was held";
  EXPECT_EQ(doc["steps"][0]["step_id"], 13);
  EXPECT_EQ(doc["steps"][1]["step_id"], 14);
  EXPECT_EQ(doc["session_id"], "s");
}

// A kill at each step of each write, in a child process: the file still
// parses and holds what the last finished write put there, every step
// recorded before the kill with it, and the spare copy is gone once the
// recorder is closed.
TEST(TrajectoryRecorderTest, AKillAtAnyStepOfAWriteLeavesTheFileWholeWithEveryStepBefore) {
  // Outputs of several pages each: a write in place would be torn inside.
  const std::string big(300 * 1024, 'x');
  auto calls = responseOf(R"({"output":[{"type":"function_call","call_id":"c","name":"shell","arguments":"{}"}]})");
  // The writes in order (the first is the recorder's header) and what the
  // file holds after each: its steps, and how many of them have output.
  struct After {
    size_t steps, observed;
    bool closed;
  };
  // Index 0 is the header, 1 the user step, 2 and 4 the agent steps, 3 and 5 their observations,
  // and 6 is Close. A change in the number or order of writes in record below must be matched
  // here.
  const std::vector<After> after = {{0, 0, false}, {1, 0, false}, {2, 0, false}, {2, 1, false},
                                    {3, 1, false}, {3, 2, false}, {3, 2, true}};
  auto record = [&](const std::string& dir) {
    auto r = NewTrajectoryRecorder(dir, "s", "vor2", "1", "m");
    if (!r) return;
    (*r)->RecordUserStep("go");
    for (int i = 0; i < 2; ++i) {
      (*r)->RecordAgentStep(&calls, {{"c", "shell", Json{{"command", "seq"}}}}, "m", "");
      (*r)->AttachObservations({agent::WindowItem::Verbatim(
          fmt::format(R"({{"type":"function_call_output","call_id":"c","output":"{}{}"}})", i, big))});
    }
    (void)(*r)->Close();
  };
  struct Unobserve {
    ~Unobserve() { base::setTwinFileStepObserver(nullptr); }
  } unobserve;
  for (size_t write = 0; write < after.size(); ++write) {
    // These are the names that the file layer reports to its observer. Seven writes with four
    // steps each make 28 children, each with a folder of its own.
    for (const char* step : {"copied", "tail", "written", "exchanged"}) {
      SCOPED_TRACE(fmt::format("killed at write {} step {}", write, step));
      TempDir tmp("trajectory");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Here k counts the finished writes. It moves on only after the check for the kill, so
        // that "exchanged" still belongs to the write it ends.
        base::setTwinFileStepObserver([&, k = size_t{0}](std::string_view at) mutable {
          if (k == write && at == step) ::raise(SIGKILL);
          if (at == "exchanged") ++k;
        });
        // A child that gets past this call was never killed. It leaves through _exit, which skips
        // the exit handlers inherited from the parent, and its status then fails the signal check
        // below.
        record(tmp.Str());
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

      const std::string path = tmp.Str() + "/trajectory.json";
      const bool done = std::string_view(step) == "exchanged";
      if (write == 0 && !done) {
        EXPECT_FALSE(fs::exists(path)) << "no recorder was made";
        continue;
      }
      // Before the exchange the file still holds the previous write. Killed at write 3 during
      // "tail" it has two steps and no output; killed at "exchanged" it has the first output as
      // well.
      const After& held = after[done ? write : write - 1];
      trajectorypb::ATIFTrajectory doc;
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(readAll(path), &doc).ok()) << readAll(path).substr(0, 200);
      ASSERT_EQ(static_cast<size_t>(doc.steps_size()), held.steps);
      size_t observed = 0;
      for (int i = 0; i < doc.steps_size(); ++i) {
        EXPECT_EQ(doc.steps(i).step_id(), i + 1);
        if (!doc.steps(i).has_observation()) continue;
        // Outputs begin with their round, 0 or 1, so the running count tells which one is expected
        // and the full text shows that it was not torn.
        EXPECT_EQ(doc.steps(i).observation().results(0).content(), fmt::format("{}{}", observed, big));
        ++observed;
      }
      EXPECT_EQ(observed, held.observed);
      // Only a kill after the exchange of the last write can leave totals in the file.
      EXPECT_EQ(doc.has_final_metrics(), held.closed);
    }
  }

  // Recorded to the end: one file, the spare gone.
  TempDir tmp("trajectory");
  // Runs in the test process itself, where no observer was set, so it goes through to Close.
  record(tmp.Str());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.Str())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"trajectory.json"});
  EXPECT_EQ(PythonReader::Get().Check(tmp.Str() + "/trajectory.json"), "");
}

}  // namespace
}  // namespace vorlan::trajectory
