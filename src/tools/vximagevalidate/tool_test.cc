// The validation session and tool against the account-service fake and a
// runtime peer whose terminal is a real bash in a clone of the workspace's
// origin (the "environment").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/terminal_host.h"
#include "testing/testing.h"
#include "tools/vximagebuild/test_env.h"
#include "tools/vximagevalidate/vximagevalidate.h"

namespace vorlan::tools::vximagevalidate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;
using ::vorlan::testing::TerminalHost;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using vximagebuild::testenv::Home;
using vximagebuild::testenv::readFile;

// Tests for the image validation tool, run both through its parts and through Exec as a caller
// would. The fixture builds a bare repository with two clones, starts a local HTTP and WebSocket
// server, and points the tool at both. A test first queues the server's replies and WebSocket
// scripts, then calls the tool, since the tool meets them in the order they were pushed. It then
// checks the returned result or error, the stream events gathered in Recorded, and the requests
// and frames the server received.
struct Recorded {
  // Guards list because a test may read it while the tool is still emitting: the cancel test polls
  // appended() from a second thread during Exec.
  std::mutex mu;
  std::vector<ToolStreamEvent> list;
  StreamCallback callback() {
    // The lambda holds a pointer to this object, so a Recorded must stay alive and unmoved for as
    // long as the tool can emit events.
    return [this](const ToolStreamEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    };
  }
  // Joins the append events in arrival order, so a test can search for text that was split over
  // several events.
  std::string appended() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : list) {
      if (e.Type == kStreamEventTerminalAppend) out += e.TerminalOutput;
    }
    return out;
  }
  // Returns one exit code per summary event. Comparing it with a one-element vector checks the
  // code and also that exactly one summary was sent.
  std::vector<int64_t> summaries() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (const auto& e : list) {
      if (e.Type == kStreamEventTerminalSummary) out.push_back(e.TerminalExitCode);
    }
    return out;
  }
};

// Runs git in dir. A non-zero exit marks the test as failed but does not stop it, and stderr is
// captured because the sync test looks there for git's line-ending warning.
vorlan::testing::CommandResult Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = vorlan::testing::RunArgv(args, {.dir = dir, .capture_stderr = true});
  EXPECT_TRUE(r.ok()) << r.Describe();
  return r;
}

// Replaces the file's content without newline translation. The temporary stream closes at the end
// of the statement, so the bytes are on disk before a following git command reads them.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ValidateRig : public ::testing::Test {
 protected:
  // The order matters: the server must be up before its url is read, and the commit must be pushed
  // before env is cloned. Both clones then start at the same commit, and whatever a test later
  // writes to work without committing can reach env only through the tool's sync.
  void SetUp() override {
    ASSERT_TRUE(account.Start().has_value());
    origin = home.Base() + "/origin.git";
    work = home.Base() + "/work";
    env = home.Base() + "/env";
    Git(home.Base(), {"init", "-q", "--bare", origin});
    Git(home.Base(), {"clone", "-q", origin, work});
    WriteBytes(work + "/a.txt", "one\n");
    WriteBytes(work + "/lf.txt", "line\n");
    Git(work, {"add", "."});
    Git(work, {"commit", "-q", "-m", "init"});
    Git(work, {"push", "-q", "origin", "main"});
    Git(home.Base(), {"clone", "-q", origin, env});
    app = context::NewContext();
    context::CurrentUser user;
    // The blanks are deliberate: the tests expect plain t1 in the panel and in the creation
    // request.
    user.TeamID = " t1 ";
    app->WithAPIEndpoint(account.url()).WithAuthToken("tok").WithCurrentUser(user);
    app->WithCWD(work).WithProjectRoot(work);
    app->WithProjectID("p1");
    tool = New(app);
    // The environment is this machine: a patch path of the run's own.
    tool->patchPath = home.Base() + "/vx-runtime-validation.patch";
    tool->SetStreamCallback(events.callback());
  }
  // HOME and the global git config lie under the fixture's own directory and the system git config
  // is switched off, so the shell does not depend on the settings of the machine's user. The path
  // is a parameter so that a test can hide programs from the shell.
  std::vector<std::string> ShellEnv(const std::string& path = "/usr/local/bin:/usr/bin:/bin") const {
    return {"HOME=" + home.Base() + "/home", "GIT_CONFIG_GLOBAL=" + home.Base() + "/gitconfig",
            "GIT_CONFIG_NOSYSTEM=1", "PATH=" + path, "TERM=xterm", "LANG=C"};
  }
  // The runtime route served by a terminal host in the environment clone.
  void Serve(std::vector<std::string> shellEnv = {}) {
    TerminalHost::Options o;
    o.folder = env;
    // An empty list means the default environment, so a caller cannot use it to ask for a shell
    // with no variables.
    o.env = shellEnv.empty() ? ShellEnv() : std::move(shellEnv);
    o.binary = false;
    host = std::make_unique<TerminalHost>(o);
    // Adds one script behind those already pushed. The attach test relies on this: two rejections
    // are queued first, so the third connection gets the terminal.
    runtime.Push(host->Script(runtime, runtime.Connections().size()));
  }
  // Queues one creation reply but a standing answer for the delete. A test that creates a second
  // environment needs another creation reply.
  void Created(const std::string& id = "E1") {
    account.Route("POST", "/environment/session").Push(Reply::Json(200, {{"environmentId", id}}));
    account.Route("DELETE", "/environment/session/" + id).Always(Reply::Status(204));
  }
  // Lists the delete targets in request order, so a comparison with a one-element vector also
  // shows that nothing was deleted twice.
  std::vector<std::string> Deletes() {
    std::vector<std::string> out;
    for (const auto& r : account.Requests()) {
      if (r.method == "DELETE") out.push_back(r.target);
    }
    return out;
  }
  // Sends all six keys, with null for those left out, which is the form the strict definition asks
  // for. The tag is padded on purpose; results are expected to hold img.
  static Json Args(Json commands, Json timeout = nullptr, Json expected = nullptr, Json dir = nullptr) {
    return Json{{"tag", " img "}, {"commands", commands}, {"working_directory", dir},
                {"timeout_seconds", timeout}, {"expected_files", expected}, {"notes", nullptr}};
  }
  // A session attached to the served runtime, with the shell set up.
  std::pair<std::unique_ptr<runtimeWSSession>, std::string> Attach() {
    auto client = http::Client::NewClient(account.url(), "tok", "t");
    auto opened = tool->openEnvironmentTerminal(base::Context::Background(), *client, "E1");
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    // The EXPECT above does not leave the function, so this return keeps the code below from using
    // a missing value. The caller gets a null session and must assert on it.
    if (!opened) return {};
    // Silences the prompt and the echo of typed input, which would otherwise mix with a command's
    // output. The final true keeps the status at zero if stty fails.
    auto setup = tool->runTerminalCommand(base::Context::Background(), *opened->first, opened->second,
                                          "unset PROMPT_COMMAND; export PS1=''; stty -echo 2>/dev/null || true", 30s);
    EXPECT_TRUE(setup.has_value()) << setup.error().Message();
    return std::move(*opened);
  }

  Home home;
  // Must be declared before runtime, whose initializer calls WebSocket on it.
  HttpServer account;
  ::vorlan::testing::WsRoute runtime = account.WebSocket("/environment/runtime/ws");
  // Kept in the fixture so that the host outlives Serve and is still there when the tool connects.
  std::unique_ptr<TerminalHost> host;
  std::string origin, work, env;
  context::AppContextPtr app;
  std::shared_ptr<Tool> tool;
  Recorded events;
  // Runs before the members are destroyed, so the server stops while the terminal host and the
  // event list still exist.
  void TearDown() override { account.Stop(); }
};

// The commands share one session and one shell, so each run must also find its own markers in a
// stream that already carried those of earlier commands.
TEST_F(ValidateRig, CommandsRunBetweenMarkersInARealShell) {
  Serve();
  auto [session, term] = Attach();
  ASSERT_TRUE(session);
  auto run = [&](const std::string& cmd, base::Duration limit = 30s) {
    return tool->runTerminalCommand(base::Context::Background(), *session, term, cmd, limit);
  };
  // Forced colour puts escape sequences into the raw stream. Equality with the plain listing shows
  // that they are removed from the returned output.
  auto colour = run("ls -1 --color=always /");
  auto plain = run("ls -1 /");
  ASSERT_TRUE(colour && plain);
  EXPECT_EQ(colour->output, plain->output);
  EXPECT_THAT(plain->output, HasSubstr("usr"));
  // The exit happens in a child shell, so the session's own shell survives for the commands that
  // follow.
  auto seven = run("sh -c 'exit 7'");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->status, 7);
  // Output that imitates the begin marker: only the real, later one counts.
  auto echo = run("printf '__VX_BEGIN_fake__\\nbody\\n'");
  ASSERT_TRUE(echo);
  // The printed text ends in a newline and the expected output does not: the line break before the
  // exit marker is not part of the result.
  EXPECT_EQ(echo->output, "__VX_BEGIN_fake__\nbody");
  // A blank command counts as a success with empty output, not as an error.
  auto blank = run("   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->output, "");
  // The raw stream went to the panel, markers and all.
  EXPECT_THAT(events.appended(), HasSubstr("__VX_EXIT_VXVALIDATE_"));

  // A limit ends a command that outlives it, before its exit marker.
  const auto started = std::chrono::steady_clock::now();
  auto slow = run("sleep 60; echo done", 1s);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
  // Far below the command's 60 s: the cap only tells the limit from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ValidateRig, CancelEndsTheCommandAndMarkersMustComeBeforeCompletion) {
  Serve();
  auto [session, term] = Attach();
  ASSERT_TRUE(session);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture copies cancel under its own name, because C++17 does not allow a lambda to
  // capture a structured binding directly.
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto cancelled = tool->runTerminalCommand(ctx, *session, term, "sleep 5", 30s);
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  stop.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

TEST_F(ValidateRig, ACompletedTerminalWithoutMarkersFails) {
  // A runtime whose terminal reports completion before printing anything.
  runtime.Push(WsScript().Respond([](const WsMessage& m) -> std::vector<WsMessage> {
    auto j = nlohmann::json::parse(m.data);
    // Echoes the request's id, which the session checks. The result is a bare number, so the
    // client must not insist on an object here.
    auto reply = WsMessage::Text(nlohmann::json{{"jsonrpc", "2.0"}, {"id", j["id"]}, {"result", 5}}.dump());
    const std::string method = j["method"];
    if (method == "environment.startTerminal") {
      // The binary frame sits between the reply and the notification to show that it is skipped.
      // The terminal id T comes from the notification, not from the reply.
      return {reply, WsMessage::Binary("skip me"),
              WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.terminalStarted","params":{"terminalId":"T"}})")};
    }
    if (method == "environment.terminalRead") {
      // The first notification names another terminal and must be ignored. The second completes T
      // with no marker in its output, which has to be reported as an error and not as an empty
      // success.
      return {reply,
              WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.terminalRead","params":{"terminalId":"other","output":"x"}})"),
              WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.terminalRead","params":{"terminalId":"T","output":"no markers\n","completed":true}})")};
    }
    return {reply};
  }));
  auto client = http::Client::NewClient(account.url(), "", "t");
  auto opened = tool->openEnvironmentTerminal(base::Context::Background(), *client, "E1");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->second, "T");
  EXPECT_EQ(runtime.Connections()[0].handshake.Header("Authorization"), "");  // no token, no header
  auto r = tool->runTerminalCommand(base::Context::Background(), *opened->first, "T", "true", 5s);
  ASSERT_FALSE(r.has_value());
  // A pattern is used because the marker's digits are not fixed in advance.
  EXPECT_THAT(r.error().Message(),
              ::testing::MatchesRegex("terminal stream completed before runtime validation markers were observed for "
                                      "__VX_BEGIN_VXVALIDATE_[0-9]+__"));
}

// Each Then answers one client request, in order, and request ids count up from 1. Notifications
// that arrive ahead of a response must be held for a later wait and not lost.
TEST_F(ValidateRig, SessionRequestsAndNotifications) {
  // Puts the method name into params as well, so note("a") yields n = "a" and the test can tell
  // which notification a wait returned.
  const auto note = [](const std::string& method) {
    return WsMessage::Text(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"n":")" + method + R"("}})");
  };
  runtime.Push(WsScript()
                   .Then({note("b"), WsMessage::Binary("x"), note("a"), WsMessage::Text("not json"),
                          WsMessage::Text(R"({"jsonrpc":"2.0","id":1,"result":[1]})")})
                   .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":2,"error":{"code":-3,"message":"no"}})")})
                   .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":9,"result":{}})")})
                   .Then({note("c"), WsMessage::Text(R"({"jsonrpc":"2.0","id":4,"error":{"code":5,"message":"bad"}})")}));
  auto dialed = websocket::Conn::Dial(base::Context::Background(), account.url().replace(0, 4, "ws") +
                                                                        "/environment/runtime/ws");
  ASSERT_TRUE(dialed.has_value());
  runtimeWSSession s(*dialed);
  const auto bg = base::Context::Background();
  EXPECT_TRUE(s.request(bg, "m1", base::OrderedJson::object()).has_value());  // a non-object result still answers
  EXPECT_EQ(s.request(bg, "m2", {}).error().Message(), "runtime websocket request failed (-3): no");
  // The third request carries id 3 but the script answers with id 9. The mismatch is an error, not
  // a frame to skip.
  EXPECT_EQ(s.request(bg, "m3", {}).error().Message(), "unexpected runtime websocket response id 9 for m3");
  // Only b and a are held; the binary frame and the text that is not JSON were dropped.
  EXPECT_EQ(s.heldCount(), 2u);
  // b arrived first, yet waiting for a takes a from behind it and leaves b for the next wait.
  EXPECT_EQ(s.waitForNotification(bg, "a")->at("n"), "a");  // held ones first, in order
  EXPECT_EQ(s.waitForNotification(bg, "b")->at("n"), "b");
  // The error reply fails the request, but c came before it and must still be held, because the
  // script sends nothing more after this.
  ASSERT_TRUE(s.request(bg, "m4", {}).has_value() == false);
  EXPECT_EQ(s.waitForNotification(bg, "c")->at("n"), "c");
  auto conns = runtime.Connections();
  // Compares the text itself, so the order of the keys is checked along with their values.
  EXPECT_EQ(conns[0].received[0].data, R"({"jsonrpc":"2.0","id":1,"method":"m1","params":{}})");
  s.Close();
  EXPECT_TRUE(runtime.WaitForEnded(1, 5s));
  EXPECT_FALSE(runtime.Connections()[0].client_close.has_value());  // no closing handshake
}

// Time is a fake clock that moves only when the test advances it, so the waits of 1 s and 2 s are
// checked exactly without lasting that long.
TEST_F(ValidateRig, AttachIsTriedThreeTimesWithWaitsOnTheClock) {
  runtime.Push(WsScript().Reject(503, "busy"));
  runtime.Push(WsScript().Reject(503, "busy"));
  Serve();
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(clock);
  auto client = http::Client::NewClient(account.url(), "tok", "t");
  std::optional<base::Result<std::pair<std::unique_ptr<runtimeWSSession>, std::string>>> got;
  // The attach blocks on the fake clock, so it needs its own thread while this one moves the time.
  // got is read only after the join.
  std::thread attach([&] { got = tool->openEnvironmentTerminal(ctx, *client, "E1"); });
  for (auto wait : {1s, 2s}) {
    // Waits until the attach has set its timer. Advancing earlier would move the clock before the
    // wait begins, and the wait would then end later than the test expects.
    ASSERT_TRUE(clock->WaitForTimers(1, 10s));
    clock->Advance(wait - 1ms);
    // A short real pause that gives a dial made too early the chance to show up. In the first
    // round the clock stands at 999 ms and one connection is expected; the last millisecond then
    // releases the second attempt.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runtime.Connections().size(), wait == 1s ? 1u : 2u);  // not before the wait is over
    clock->Advance(1ms);
  }
  attach.join();
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().Message() : "");
  const std::string lines = events.appended();
  EXPECT_THAT(lines, HasSubstr("Environment attach attempt 1/3 failed: expected handshake response status code 101 "
                               "but got 503\n"));
  EXPECT_THAT(lines, HasSubstr("Environment attach attempt 2/3 failed: "));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("attempt 3/3")));
  auto conns = runtime.Connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[2].handshake.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(conns[2].handshake.target, "/environment/runtime/ws?environmentId=E1");
  // The first frame on the accepted connection must be the initialize request, with id 1 because
  // each connection starts a new session.
  EXPECT_EQ(conns[2].received[0].data,
            R"({"jsonrpc":"2.0","id":1,"method":"environment.initialize","params":{"client":{"name":"vx_image_validate_runtime"},"protocolVersion":"1.0.0"}})");

  // A cancel during a wait ends the attach at once.
  runtime.Push(WsScript().Reject(503));
  // The derived context keeps the fake clock. Nobody advances it from here on, so only the cancel
  // can end the wait.
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::optional<base::Error> err;
  std::thread again([&, cctx = cctx] {
    auto r = tool->openEnvironmentTerminal(cctx, *client, "E1");
    if (!r) err = r.error();
  });
  // Makes sure the attach has reached its wait, so that the cancel interrupts the wait and not the
  // dial.
  ASSERT_TRUE(clock->WaitForTimers(1, 10s));
  cancel();
  again.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
}

TEST_F(ValidateRig, TheToolSyncsTheWorkspaceAndRunsTheCommands) {
  Created();
  Serve();
  // A modified tracked file, a binary untracked file, a name with a blank,
  // and an LF file that git warns about under core.autocrlf.
  Git(work, {"config", "core.autocrlf", "true"});
  WriteBytes(work + "/a.txt", "one\ntwo\n");
  std::string bin;
  // Covers each byte value once, including NUL and both line-ending characters, so damage from a
  // text conversion on the way would show.
  for (int i = 0; i < 256; ++i) bin.push_back(static_cast<char>(i));
  WriteBytes(work + "/bin.dat", bin);
  WriteBytes(work + "/name with space.txt", "spaced\n");
  WriteBytes(work + "/lf.txt", "line\nmore\n");
  auto warn = Git(work, {"diff", "HEAD", "--"});
  ASSERT_THAT(warn.err, HasSubstr("CRLF"));  // the warning the patch must not carry

  tool->SetContext(base::Context::Background());
  // The blank command is dropped, which leaves two to run, and the limit of 90 seconds appears in
  // the panel as 1m30s.
  auto got = tool->Exec("vx_image_validate_runtime", Args(Json::array({" echo ok ", "  ", "exit 3"}), 90));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "runtime validation command failed with exit code 3: exit 3");
  // The error carries the full result as a detail, so a caller can still read the logs and the
  // steps of a failed run.
  auto* failure = got.error().Detail<ValidationFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->result["success"], false);
  EXPECT_EQ(failure->result["tag"], "img");
  EXPECT_EQ(failure->result["logs"], "ok\nexit\n");  // bash says "exit" as it leaves
  // Here exit 3 ends the session's own shell, unlike the child shell in the marker test, and its
  // code must still be reported.
  EXPECT_EQ(failure->result["steps"],
            (Json::array({Json{{"command", "echo ok"}, {"exit_code", 0}, {"output", "ok"}, {"success", true}},
                          Json{{"command", "exit 3"}, {"exit_code", 3}, {"output", "exit"}, {"success", false}}})));
  EXPECT_EQ(events.summaries(), std::vector<int64_t>{3});
  const std::string panel = events.appended();
  EXPECT_THAT(panel, HasSubstr("Resolved team=t1 project=p1\n"));
  EXPECT_THAT(panel, HasSubstr("Resolved git ref for validation environment: main (remote branch)\n"));
  EXPECT_THAT(panel, HasSubstr("Synced local tracked and untracked repo changes into validation environment before "
                               "runtime checks\n"));
  EXPECT_THAT(panel, HasSubstr("Running 2 validation command(s) with timeout 1m30s each\n"));
  EXPECT_THAT(panel, HasSubstr("$ echo ok\n"));
  // The raw stream to the exit marker, then the body; bash's bracketed-paste
  // switch comes before the marker's line ends or, on a busy machine, after.
  EXPECT_TRUE(panel.find("__:0\r\n\x1b[?2004hok\nCommand 1/2 passed\n") != std::string::npos ||
              panel.find("__:0\r\nok\nCommand 1/2 passed\n") != std::string::npos)
      << panel;
  EXPECT_THAT(panel, HasSubstr("Cleaning up disposable environment E1...\nEnvironment E1 deleted\n"));
  EXPECT_EQ(Deletes(), std::vector<std::string>{"/environment/session/E1"});
  std::optional<nlohmann::json> body;
  for (const auto& r : account.Requests()) {
    if (r.method == "POST") body = *r.JsonBody();
  }
  ASSERT_TRUE(body);
  // Compares the whole body, so an unexpected extra field fails the test too.
  EXPECT_EQ(*body, (nlohmann::json{{"teamId", "t1"}, {"projectId", "p1"}, {"image", "img"}, {"gitRef", "main"},
                                   {"workBranch", "main"}}));

  // The environment clone now holds the workspace's changes.
  EXPECT_EQ(Git(env, {"status", "--porcelain"}).out, Git(work, {"status", "--porcelain"}).out);
  // The status comparison covers paths and their states only, so the contents are compared
  // separately, byte for byte.
  for (const char* f : {"a.txt", "bin.dat", "name with space.txt", "lf.txt"}) {
    EXPECT_EQ(readFile(env + "/" + f), readFile(work + "/" + f)) << f;
  }
}

TEST_F(ValidateRig, ExpectedFilesAndTheDefaultLimit) {
  Created();
  Serve();
  // A limit of 0 selects the default of ten minutes, the blank file name is dropped, and the
  // padded directory is trimmed to a single dot.
  auto got = tool->Exec("vx_image_validate_runtime",
                        Args(Json::array({"true"}), 0, Json::array({"a.txt", " ", "it's missing"}), " . "));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "expected file missing during runtime validation: it's missing");
  const std::string panel = events.appended();
  EXPECT_THAT(panel, HasSubstr("No local repo changes needed for runtime validation sync\n"));
  EXPECT_THAT(panel, HasSubstr("with timeout 10m0s each\nWorking directory inside workspace: .\n"
                               "Will verify 2 expected file(s) after commands complete\n"));
  EXPECT_THAT(panel, HasSubstr("Found expected file: a.txt\n"));
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
  // escaped quote added and the word reopened.
  EXPECT_THAT(panel, HasSubstr("$ cd '.' && test -e 'it'\\''s missing'\n"));
  auto* failure = got.error().Detail<ValidationFailure>();
  ASSERT_NE(failure, nullptr);
  // One command and two file checks make three steps: checks are recorded as steps as well.
  EXPECT_EQ(failure->result["steps"].size(), 3u);
  EXPECT_EQ(failure->result["logs"], "");  // a check's output never reaches the logs
  // The summary carries the status of the failed check, which is 1 because test found no such
  // file.
  EXPECT_EQ(events.summaries(), std::vector<int64_t>{1});
}

TEST_F(ValidateRig, FailuresAroundTheEnvironment) {
  // A refused creation: nothing to delete.
  account.Route("POST", "/environment/session").Push(Reply::Json(403, {{"error", "no"}}));
  auto refused = tool->Exec("vx_image_validate_runtime", Args(Json::array({"true"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("API error (status 403)"));
  EXPECT_TRUE(Deletes().empty());

  // Blank arguments fail before anything is shown.
  EXPECT_EQ(tool->Exec(kToolName, Json{{"tag", " "}, {"commands", {"x"}}}).error().Message(), "tag cannot be empty");
  EXPECT_EQ(tool->Exec(kToolName, Json{{"tag", "t"}, {"commands", {" "}}}).error().Message(),
            "commands cannot be empty");

  // A cancel while a command runs: the socket closes, then the environment
  // is deleted all the same.
  Created();
  Serve();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tool->SetContext(ctx);
  std::thread stop([&, cancel = cancel] {
    // Waits until the panel shows the command, so the cancel lands while it runs and not during
    // attach or sync. The pause that follows gives the shell time to start it.
    vorlan::testing::Eventually([&] { return events.appended().find("$ sleep 30") != std::string::npos; });
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = tool->Exec(kToolName, Args(Json::array({"sleep 30"})));
  stop.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  EXPECT_TRUE(runtime.WaitForEnded(runtime.Connections().size(), 5s));
  // Only the second run created an environment, so this one delete accounts for both runs.
  EXPECT_EQ(Deletes(), std::vector<std::string>{"/environment/session/E1"});
}

TEST_F(ValidateRig, WithoutPython3TheSyncWarnsAndTheCommandsStillRun) {
  Created();
  // A PATH with git and the shell's tools but no python3.
  const std::string bin = home.Base() + "/bin";
  fs::create_directories(bin);
  // The directory is the shell's whole PATH, so a program that is not linked here cannot be found
  // by name.
  for (const char* t : {"git", "stty", "cat", "ls", "sleep"}) fs::create_symlink(std::string("/usr/bin/") + t, bin + "/" + t);
  Serve(ShellEnv(bin));
  WriteBytes(work + "/a.txt", "changed\n");
  auto got = tool->Exec(kToolName, Args(Json::array({"cat a.txt"})));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string panel = events.appended();
  EXPECT_THAT(panel, HasSubstr("Warning: local repo state sync failed: failed to decode runtime validation patch\n"
                               "Continuing validation without local uncommitted changes. The environment has the repo "
                               "at the remote git ref.\n"));
  EXPECT_EQ((*got)["success"], true);
  // The old content proves that the local change did not arrive, which matches the warning, and
  // the run still succeeds on the committed files.
  EXPECT_EQ((*got)["logs"], "one\n");
  EXPECT_EQ(events.summaries(), std::vector<int64_t>{0});
}

TEST_F(ValidateRig, DefinitionAndNames) {
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0].strict);
  // All six parameters are required, so an optional one is left out by passing null; this is why
  // the type of expected_files admits null.
  EXPECT_EQ(defs[0].parameters["required"],
            Json::array({"tag", "commands", "working_directory", "timeout_seconds", "expected_files", "notes"}));
  EXPECT_EQ(defs[0].parameters["properties"]["expected_files"]["type"], Json::array({"array", "null"}));
  EXPECT_TRUE(tool->Has("vx_image_validate_runtime"));
  // The name must match exactly, and a trailing blank is not trimmed as it is in the arguments.
  EXPECT_FALSE(tool->Has("vx_image_validate_runtime "));
  EXPECT_EQ(tool->Exec("other", Json::object()).error().Message(), "unknown tool");
  // Command and directory are both trimmed, then the directory is quoted. A directory of blanks
  // only, as in the next check, leaves the command without a cd.
  EXPECT_EQ(withWorkingDirectory(" ls ", " it's "), "cd 'it'\\''s' && ls");
  EXPECT_EQ(withWorkingDirectory(" ls ", "  "), "ls");
}

}  // namespace
}  // namespace vorlan::tools::vximagevalidate
