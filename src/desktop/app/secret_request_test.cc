// A secret request end to end: the scripted model calls request_secrets in a
// thread the desktop's real local runtime runs, the window's event stream
// shows the form, the answer comes back through the bound operation, and the
// next model request carries the value in the tool's output alone; no
// window event, log line, file written during the run or request to the
// account service holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "base/clock.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/git_test_support.h"
#include "frontend/testhost/test_host.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// The checks look for this text verbatim in events, logs, files and request bodies, so it must
// occur nowhere else in the test's data. It holds no quote, backslash or control character: JSON
// escaping leaves it unchanged, even in JSON nested inside a JSON string, and a plain substring
// search finds it.
constexpr const char* kSecretValue = "sk_test_51Hq-secret-VALUE-9f3c";
// After the introduction comes a line in the form "KEY: description". The first test expects the
// text after the colon back as the description of the form's field.
constexpr const char* kSecretMessage = "The checkout tests need one key:\nSTRIPE_KEY: charges the test payments";

// Two model turns: the first calls request_secrets, the second says "Done.". A gateway log entry
// answered "turn 2" is therefore the request that carries the tool's output, filed under call_id
// "call_secret".
std::string SecretScript() {
  base::OrderedJson call = {
      {"type", "function_call"},
      {"call_id", "call_secret"},
      {"name", "request_secrets"},
      {"arguments", {{"message", kSecretMessage}, {"secret_keys", {"STRIPE_KEY"}}}}};
  // Brace depth decides the JSON shape: a list made up of pairs that start with a string becomes
  // an object, other lists become arrays. Each turn therefore needs its own braces around its
  // single "output" pair.
  base::OrderedJson script = {
      {"prompt", "run the checkout tests"},
      {"turns", {{{"output", {call}}}, {{"output", {{{"type", "message"}, {"text", "Done."}}}}}}}};
  return script.dump();
}

// Every file under dir whose bytes hold needle.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep an unreadable or vanishing entry from throwing. A folder that cannot
  // be opened gives the end iterator, and so an empty result.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so links are left out by a test of their own; otherwise a
    // linked file could be read twice or from outside dir.
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Gives a test its own home, account server and repository. The app is made later, in StartApp,
// because it needs the test's script. Environment changes affect the whole process, so they go
// through Keep and are undone in TearDown.
class SecretRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder lies under the fake home, so a search of home_.Dir() covers the desktop's
    // own files as well.
    Keep("VORLAN_DESKTOP_DATA_DIR", home_.Dir() + "/data");
    // The server has to be up before the configuration is written, since its address goes into
    // base_url.
    ASSERT_TRUE(account_.Start().has_value());
    home_.AuthJSON(R"({"token": "tok-secret-test", "user_id": "u1", "team_id": "t1"})");
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n");
    repo_ = home_.Workspace() + "/shop";
    InitTestRepo(repo_, {{"README.md", "shop\n"}, {".gitignore", ".vorlan/\n"}});
  }
  void TearDown() override {
    // The app goes first, while the gateway still answers and the test's environment is still set.
    // After a test that already reset it, this does nothing.
    app_.reset();
    gateway_.reset();
    // Values go back in the order they were recorded, so a name kept twice would end on the value
    // set in between. Keep each name once per test.
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void Keep(const std::string& name, const std::string& value) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable is stored as nullopt, not as "", so that TearDown unsets it again.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void StartApp(const std::string& script) {
    auto parsed = scripted::ParseScript(script);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    gateway_ = std::make_unique<scripted::Gateway>(*parsed);
    // The gateway listens before its address is put into the environment, and the address is there
    // before the app exists, whenever the app comes to read it.
    ASSERT_TRUE(gateway_->Start().has_value());
    Keep("VORLAN_DESKTOP_INFERENCE", gateway_->BaseURL());
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    // Added before the first SendPrompt, which is what builds the thread's runtime.
    app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
    ASSERT_TRUE(app_->Workspaces().SetWorkspace(repo_).has_value());
  }
  // The next window event after *index that pred accepts (its payload),
  // waiting for it; none when the stream stays silent for a minute.
  std::optional<base::Json> Await(size_t* index, const std::function<bool(const base::Json&)>& pred) {
    // Only bounds a hang: the stream is read as the events come.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The callback owns copies of both pointers, so it stays valid if it fires as Await returns.
    // The flag is set before Wake, so the woken reader sees it.
    auto timer = base::RealClock()->AfterFunc(std::chrono::seconds(60), [stop, events = events_] {
      stop->store(true);
      events->Wake();
    });
    std::string line;
    while (events_->Next(*index, &line, *stop)) {
      // Advanced before the event is judged, so a rejected or unreadable line is not read again
      // and the next Await starts after the accepted one.
      ++*index;
      auto ev = base::ParseJSON(line);
      if (ev && pred(*ev)) {
        timer->Stop();
        return *ev;
      }
    }
    return std::nullopt;
  }
  static bool IsAgentEvent(const base::Json& ev, const std::string& type) {
    // The name is tested first because operator[] on a const JSON object requires the key to
    // exist, and other events need not have a payload.
    return ev.value("name", "") == "agent:event" && ev["payload"].value("type", "") == type;
  }

  agent::FakeHome home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::HttpServer account_;
  std::string repo_;
  // Declared before shell_, whose initializer uses it.
  std::shared_ptr<frontend::testhost::EventLog> events_ = std::make_shared<frontend::testhost::EventLog>();
  std::shared_ptr<frontend::testhost::HostShell> shell_ = std::make_shared<frontend::testhost::HostShell>(events_);
  std::unique_ptr<scripted::Gateway> gateway_;
  std::unique_ptr<App> app_;
};

TEST_F(SecretRequestTest, AnAnswerReachesTheModelInTheToolsOutputOnly) {
  ::testing::internal::CaptureStderr();
  StartApp(SecretScript());
  auto sent = app_->Sending().SendPrompt("run the checkout tests", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();

  // Shared by both waits, so the finish is looked for only after the event that showed the form.
  size_t at = 0;
  auto asked = Await(&at, [](const base::Json& ev) { return IsAgentEvent(ev, "secret_request_needed"); });
  ASSERT_TRUE(asked) << "no secret request reached the window";
  const base::Json& form = (*asked)["payload"];
  EXPECT_EQ(form["thread_id"], sent.threadID);
  EXPECT_TRUE(form.value("workspace_id", "").starts_with("ws_")) << form.dump();
  EXPECT_EQ(form["secret_message"], kSecretMessage);
  EXPECT_EQ(form["secret_fields"], base::Json::parse(R"([{"name":"STRIPE_KEY","description":"charges the test payments"}])"));
  const std::string callID = form.value("tool_call_id", "");
  ASSERT_FALSE(callID.empty()) << form.dump();

  const auto table = serviceBindings(*app_);
  // Arguments go by position: thread, call, the secrets as an object, and whether the request was
  // dismissed.
  const base::Json answer = {sent.threadID, callID, {{"STRIPE_KEY", kSecretValue}}, false};
  auto bound = callBound(table, "SendSecretResponseForThread", answer);
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();

  auto finished = Await(&at, [](const base::Json& ev) { return ev.value("name", "") == "agent:finished"; });
  ASSERT_TRUE(finished);
  EXPECT_FALSE((*finished)["payload"].contains("error")) << finished->dump();
  app_.reset();  // every runtime closed and its files written
  // Read after the app is closed, so what closing writes to stderr is searched too.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // The turn after the answer carries the value once: in the output of the
  // request_secrets call.
  std::optional<base::Json> next;
  for (const auto& r : gateway_->Log()) {
    if (r.answer == "turn 2") next = base::Json::parse(r.body.dump());
  }
  ASSERT_TRUE(next) << "the run never asked for its second turn";
  const std::string nextText = next->dump();
  size_t count = 0;
  // Counting in the whole serialized request finds a copy anywhere in it, not just in the tool's
  // output; the loop below then shows that the one copy sits there.
  for (size_t p = nextText.find(kSecretValue); p != std::string::npos; p = nextText.find(kSecretValue, p + 1)) ++count;
  EXPECT_EQ(count, 1u) << nextText;
  bool inOutput = false;
  for (const auto& item : (*next)["input"]) {
    if (item.value("type", "") != "function_call_output" || item.value("call_id", "") != "call_secret") continue;
    // The output field is a string that itself holds JSON, hence the second parse.
    auto output = base::ParseJSON(item.value("output", ""));
    ASSERT_TRUE(output.has_value()) << item.dump();
    inOutput = (*output)["secrets"].value("STRIPE_KEY", "") == kSecretValue;
  }
  EXPECT_TRUE(inOutput) << nextText;
  EXPECT_TRUE(gateway_->Problems().empty()) << gateway_->Problems().front();

  for (const auto& line : events_->All()) EXPECT_EQ(line.find(kSecretValue), std::string::npos) << line;
  for (const auto& line : shell_->Logs()) EXPECT_EQ(line.find(kSecretValue), std::string::npos) << line;
  EXPECT_EQ(stderrText.find(kSecretValue), std::string::npos);
  // Compared with an empty list so that a failure prints the paths. The search for "[redacted]" at
  // the end must find a file, which shows that the same walk does reach the written session.
  EXPECT_EQ(FilesHolding(home_.Dir(), kSecretValue), std::vector<std::string>{});
  // Nor anything sent to the account service (the session's sync).
  for (const auto& r : account_.Requests()) EXPECT_EQ(r.body.find(kSecretValue), std::string::npos) << r.path;
  for (const auto& r : account_.Misses()) EXPECT_EQ(r.body.find(kSecretValue), std::string::npos) << r.path;
  // The session was written, with the answer's place kept.
  EXPECT_FALSE(FilesHolding(home_.Dir(), "[redacted]").empty());
}

TEST_F(SecretRequestTest, ADismissedRequestAnswersTheModelAsDeclined) {
  StartApp(SecretScript());
  auto sent = app_->Sending().SendPrompt("run the checkout tests", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  size_t at = 0;
  auto asked = Await(&at, [](const base::Json& ev) { return IsAgentEvent(ev, "secret_request_needed"); });
  ASSERT_TRUE(asked);
  // The active thread's form of the operation, with no secrets at all.
  {
    // Scoped so that the lock is free again before the operation runs. SendSecretResponse takes no
    // thread id, so the prompt's thread has to be the active one.
    std::shared_lock lock(app_->desktopState.mu);
    ASSERT_EQ(app_->desktopState.activeThreadID, sent.threadID);
  }
  auto bound = callBound(serviceBindings(*app_), "SendSecretResponse",
                         base::Json{(*asked)["payload"]["tool_call_id"], nullptr, true});
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  ASSERT_TRUE(Await(&at, [](const base::Json& ev) { return ev.value("name", "") == "agent:finished"; }));

  std::optional<base::Json> output;
  for (const auto& r : gateway_->Log()) {
    if (r.answer != "turn 2") continue;
    for (const auto& item : r.body["input"]) {
      if (item.value("call_id", "") == "call_secret" && item.value("type", "") == "function_call_output") {
        output = base::ParseJSON(item.value("output", "")).value_or(base::Json());
      }
    }
  }
  ASSERT_TRUE(output);
  // Dismissal does not end the run: the model gets an ordinary tool output with this status and
  // goes on to its second turn.
  EXPECT_EQ(output->value("status", ""), "rejected") << output->dump();
  EXPECT_EQ(output->value("message", ""), "Secret request was cancelled");
}

// Runs the table without a window or any thread. "desktop_none" names no thread, yet well-formed
// arguments still succeed; a refusal names the operation and the argument's position, counted from
// 1.
TEST(SecretBindingsTest, WrongArgumentsAreRefusedByTheirPlaceAlone) {
  auto app = NewApp({});
  const auto table = serviceBindings(*app);
  struct Case {
    const char* op;
    base::Json args;
    std::string want;  // "" for success
  };
  // In these braces {{"K", "v"}} is an object but {"hunter2"} is an array of one text, so the
  // latter is refused as argument 2.
  const std::vector<Case> cases = {
      {"SendSecretResponse", {"call_1", {{"K", "v"}}, false}, ""},
      {"SendSecretResponse", {"call_1", nullptr, true}, ""},
      {"SendSecretResponse", {"call_1", {{"K", 42}}, false}, "SendSecretResponse: argument 2 must be an object of texts"},
      {"SendSecretResponse", {"call_1", {"hunter2"}, false}, "SendSecretResponse: argument 2 must be an object of texts"},
      {"SendSecretResponse", {"call_1", {{"K", "hunter2"}}, "yes"}, "SendSecretResponse: argument 3 must be a boolean"},
      {"SendSecretResponseForThread", {"desktop_none", "call_1", {{"K", "v"}}, false}, ""},
      {"SendSecretResponseForThread", {"desktop_none", "call_1", "hunter2"},
       "SendSecretResponseForThread: argument 3 must be an object of texts"},
      {"SetQueuedUserNudges", {base::Json::array({{{"id", "n1"}, {"message", "hi"}}})}, ""},
      {"SetQueuedUserNudges", {"hi"}, "SetQueuedUserNudges: argument 1 must be a list of queued messages"},
      {"SetQueuedUserNudgesForThread", {"desktop_none", base::Json::array()}, ""},
      {"SetQueuedUserNudgesForThread", {"desktop_none", {{"message", "hi"}}},
       "SetQueuedUserNudgesForThread: argument 2 must be a list of queued messages"},
  };
  for (const Case& c : cases) {
    auto got = callBound(table, c.op, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.op << " " << c.args.dump() << ": " << got.error().Message();
      if (got) EXPECT_TRUE(got->is_null()) << c.op;
    } else {
      ASSERT_FALSE(got.has_value()) << c.op << " " << c.args.dump();
      EXPECT_EQ(got.error().Message(), c.want);
      // Checked apart from the exact text, so the rule still holds if an expected message is
      // edited.
      EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
