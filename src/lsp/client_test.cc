/*
 * Runs a real Client against a recording server, a Python script started as a child process, and
 * checks what crossed the connection. The server logs the messages it gets as JSON lines; the
 * fixture reads that log back to see what the client sent and how it replied. To make the server
 * speak, a test writes a trigger file and sends didSave for it, or stores a canned answer for a
 * method. Both sides run at the same time, so a test first waits for a reply, a logged message or
 * Close before it counts messages or checks that something is absent.
 */
#include "lsp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lsp/fake_server_test.h"
#include "lsp/recording_server_test.h"
#include "lsp/roots.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and replaces a file that is already there. The stream is a
// temporary, so it is flushed and closed before Put returns, and a child process told of the path
// afterwards finds the whole text.
void Put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The framework builds a new fixture for each test, so the log, the trigger count and the server's
// request numbers start afresh each time. Clients are locals of the test body and are destroyed
// before TearDown and before the temporary folder goes.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the folder name is deliberate: it makes the tests see whether paths are escaped
    // when they become URIs ("my%20ws").
    ws_ = dir_ / "my ws";
    fs::create_directories(ws_);
    fs::create_directories(dir_ / "home");
    // Copied into a string before setenv runs, because the pointer getenv returns may no longer
    // hold the old value once the variable is replaced.
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
    script_ = dir_ / "recorder.py";
    Put(script_, std::string(testing::kPythonReadFrame) + testing::kRecordingServerScript);
    log_ = dir_ / "log.jsonl";
  }
  // The environment belongs to the whole process, so a changed HOME would otherwise carry over
  // into tests that run later in the same binary.
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // The argument order is part of the contract with the script: its own path, then the log path,
  // then flags such as "--never-shutdown". The Config is returned by value so that a test can add
  // FileTypes, Options or RootMarkers before it passes the result to Start.
  Config Recorder(std::vector<std::string> flags = {}) {
    Config c;
    c.Command = testing::PythonPath();
    c.Args = {script_.string(), log_.string()};
    for (auto& f : flags) c.Args.push_back(std::move(f));
    c.Transport = "stdio";
    return c;
  }

  // Starts the server but does not run the handshake, so each test calls Initialize itself. An
  // empty work_dir or root stands for ws_. A fatal assertion cannot be used in a function that
  // returns a value, so a failure is recorded and null returned; callers must check the pointer
  // before using it. The null edit check leaves the client's default check in force, which the
  // workspace edit test relies on.
  std::unique_ptr<Client> Start(const std::string& name, Config config, std::string work_dir = "",
                                std::string root = "") {
    auto c =
        Client::New(base::Context::Background(), name, work_dir.empty() ? ws_.string() : work_dir,
                    root.empty() ? ws_.string() : root, std::move(config), {logger_, nullptr});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a client. The same pattern is used throughout these tests.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Reads and parses the whole log anew on each call and keeps its order, so a result is a
  // snapshot that does not grow. Before the server has created the log the list is empty.
  std::vector<base::Json> Messages() const {
    std::vector<base::Json> out;
    std::ifstream in(log_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Whole lines only: the server may be writing the last one.
    size_t from = 0;
    // For the text "{}\n\n{\"i" the first newline is at 2, so characters 0 and 1 are parsed. The
    // next is at 3, equal to from, so the blank line is skipped. From 4 on no newline is found and
    // the half-written tail is left for a later call.
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl > from) out.push_back(base::Json::parse(text.substr(from, nl - from)));
    }
    return out;
  }
  // Does not wait. After a notification, which has no answer, call AwaitSent, Reply or Close
  // first, or the count may be taken too early. Replies have no method and read as "", so they do
  // not match a method name.
  std::vector<base::Json> Sent(std::string_view method) const {
    std::vector<base::Json> out;
    for (auto& m : Messages()) {
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // The client's reply to the server's request srv-N, waited for.
  base::Json Reply(int n) const {
    // N counts the requests the server made, from 1. Triggers marked "notify" take no number, so
    // after two notifications the first request is still srv-1.
    const std::string id = "srv-" + std::to_string(n);
    // Stays null if no such reply turns up, which is why callers check is_null before they rely on
    // the contents.
    base::Json reply = nullptr;
    vorlan::testing::Eventually([&] {
      for (auto& m : Messages()) {
        // The client's own requests carry an id as well. Messages with a method are passed over
        // first, so only replies have their id compared.
        if (!m.contains("method") && m.value("id", "") == id) reply = m;
      }
      return !reply.is_null();
    });
    return reply;
  }
  // Makes the server send a request (or notification) to the client.
  void Trigger(Client& c, const base::Json& ask) {
    // The file is complete before didSave names it, and each call uses a new name, so a later
    // trigger cannot overwrite one the server has yet to read. This works because the client sends
    // didSave for files it has not opened. Trigger returns once the notification is sent, not once
    // the server has acted, and each call adds a didSave to the log.
    const fs::path p = dir_ / ("trigger-" + std::to_string(++triggers_) + ".json");
    Put(p, ask.dump());
    // A fatal assertion leaves only this function; the calling test goes on and fails at its next
    // check.
    ASSERT_TRUE(c.NotifyDidSave(base::Context::Background(), p.string()));
  }
  // Stores what the server is to answer to a method until another call replaces it. Slashes cannot
  // stand in a file name, so "textDocument/definition" becomes
  // "log.jsonl.answer.textDocument_definition". Tests that need the answer for the first request
  // must call this before making that request.
  void Answer(std::string method, const base::Json& value) {
    for (auto& ch : method) {
      if (ch == '/') ch = '_';
    }
    // Whole or not at all: the server may read it while it is written.
    const std::string path = log_.string() + ".answer." + method;
    // The temporary name is in the same folder, so the rename stays on one file system and swaps
    // the old answer for the new one in a single step.
    Put(path + ".tmp", value.dump());
    fs::rename(path + ".tmp", path);
  }
  // Waits until the server has recorded n messages of a method.
  void AwaitSent(std::string_view method, size_t n) const {
    // Waits for at least n messages, so it cannot show that there were no more; tests that need an
    // exact number compare Sent(...).size() afterwards.
    vorlan::testing::Eventually([&] { return Sent(method).size() >= n; });
  }

  // Must stay declared before dir_: members are initialised in order of declaration, and dir_
  // takes its path from it.
  vorlan::testing::TempDir tmp_{"client"};
  const fs::path dir_ = tmp_.Path();
  fs::path ws_, script_, log_;
  std::string old_home_;
  int triggers_ = 0;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ClientTest, TheHandshakeSendsTheDocumentedParameters) {
  auto config = Recorder();
  config.InitOptions = {{"hostInfo", "neovim"}};
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // The working folder differs from the root here, so the handshake has to announce two workspace
  // folders, the root first.
  auto c = Start("recorder", config, work.string(), ws_.string());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->IsRunning());
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  auto again = c->Initialize(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "client already initialized");
  ASSERT_TRUE(c->WaitForServerReady(base::Context::Background()));
  EXPECT_TRUE(c->IsRunning());

  // dir_ is inserted unescaped, so the expected value holds only while the temporary path needs no
  // escaping; the one "%20" comes from "my ws".
  const std::string root_uri = "file://" + dir_.string() + "/my%20ws";
  base::Json want = {
      {"processId", static_cast<int64_t>(::getpid())},
      {"clientInfo", {{"name", "vorlan-cli"}, {"version", "0.0.0"}}},
      {"locale", "en-us"},
      {"rootPath", dir_.string() + "/my%20ws"},
      {"rootUri", root_uri},
      {"capabilities", MakeClientCapabilities()},
      {"workspaceFolders",
       base::Json::array({{{"uri", root_uri}, {"name", "my ws"}},
                          {{"uri", "file://" + work.string()}, {"name", "work"}}})},
      {"initializationOptions", {{"hostInfo", "neovim"}}},
      {"trace", "off"},
  };
  auto inits = Sent("initialize");
  ASSERT_EQ(inits.size(), 1u);
  // Compares the whole object, so a parameter added to or dropped from the handshake fails here
  // and not just a changed value.
  EXPECT_EQ(inits[0]["params"], want);
  // Written out by hand because the expected parameters above call MakeClientCapabilities
  // themselves and would follow any change to it unnoticed.
  const base::Json caps = base::Json::parse(R"({
    "textDocument": {
      "synchronization": {"dynamicRegistration": true, "willSave": true, "willSaveWaitUntil": true, "didSave": true},
      "definition": {"dynamicRegistration": true, "linkSupport": true},
      "rename": {"dynamicRegistration": true, "prepareSupport": true},
      "references": {"dynamicRegistration": true},
      "documentSymbol": {"dynamicRegistration": true, "hierarchicalDocumentSymbolSupport": true},
      "publishDiagnostics": {"relatedInformation": true, "versionSupport": true},
      "diagnostic": {"dynamicRegistration": true, "relatedDocumentSupport": false}},
    "workspace": {"applyEdit": true, "configuration": true, "workspaceFolders": true,
      "workspaceEdit": {"documentChanges": true, "resourceOperations": ["create", "rename", "delete"]},
      "symbol": {"dynamicRegistration": true},
      "diagnostics": {"refreshSupport": true}},
    "window": {"workDoneProgress": true}})");
  EXPECT_EQ(MakeClientCapabilities(), caps);
  // "initialized" is a notification, so Initialize may return before the server has logged it.
  AwaitSent("initialized", 1);
  EXPECT_EQ(Sent("initialized").size(), 1u);
  // No Options were configured, so there are no settings to send; the next test configures some
  // and expects exactly one such message.
  EXPECT_TRUE(Sent("workspace/didChangeConfiguration").empty());

  auto status = c->Status();
  EXPECT_EQ(status.State, StateReady);
  EXPECT_EQ(status.RootURI, root_uri);
  EXPECT_EQ(status.WorkspaceFolders, (std::vector<std::string>{ws_.string(), work.string()}));
  EXPECT_FALSE(status.GoEnv.has_value());
  EXPECT_TRUE(c->Close(base::Context::Background()));
  EXPECT_EQ(c->Status().State, StateError);
  EXPECT_FALSE(c->IsRunning());
}

TEST_F(ClientTest, ConfigurationIsAnsweredFromTheOptions) {
  auto config = Recorder();
  config.Options = {{"gopls", {{"staticcheck", true}}}};
  auto c = Start("recorder", config);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  // The three items cover the three cases: a known section gets its subtree, a blank one the whole
  // options, an unknown one null. Results must keep the order and number of the items, since the
  // server matches them by position.
  Trigger(
      *c,
      {{"method", "workspace/configuration"},
       {"params",
        {{"items", base::Json::array(
                       {{{"section", "gopls"}}, {{"section", " "}}, {{"section", "other"}}})}}}});
  auto reply = Reply(1);
  EXPECT_EQ(
      reply["result"],
      base::Json::parse(R"([{"staticcheck": true}, {"gopls": {"staticcheck": true}}, null])"));
  // Needs no wait of its own: the reply just read was sent later on the same connection, so this
  // message is already in the log.
  auto changes = Sent("workspace/didChangeConfiguration");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["params"], (base::Json{{"settings", config.Options}}));

  // With empty options an item without a section gets null, not an empty object, and an empty list
  // of items gives an empty list.
  EXPECT_EQ(
      ConfigurationForItems(base::Json::object(), base::Json::parse(R"([{"section": "a"}, {}])")),
      base::Json::parse("[null, null]"));
  EXPECT_EQ(ConfigurationForItems(config.Options, base::Json::array()), base::Json::array());
}

TEST_F(ClientTest, ServerEditsAreAppliedOnlyInsideTheWorkspace) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  const fs::path inside = ws_ / "a.txt";
  Put(inside, "old\n");
  auto edit_of = [](const std::string& uri) {
    return base::Json{{"changes",
                       {{uri, base::Json::array({{{"range",
                                                   {{"start", {{"line", 0}, {"character", 0}}},
                                                    {"end", {{"line", 0}, {"character", 3}}}}},
                                                  {"newText", "new"}}})}}}};
  };
  Trigger(*c, {{"method", "workspace/applyEdit"},
               {"params", {{"edit", edit_of(PathToURI(inside.string()))}}}});
  EXPECT_EQ(Reply(1)["result"], (base::Json{{"applied", true}}));
  std::ifstream in(inside);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new\n");

  const fs::path outside = dir_ / "elsewhere.txt";
  Put(outside, "old\n");
  Trigger(*c, {{"method", "workspace/applyEdit"},
               {"params", {{"edit", edit_of(PathToURI(outside.string()))}}}});
  // A refused edit is reported as a normal result with applied false, not as a protocol error, and
  // the file on disk must be untouched.
  EXPECT_EQ(Reply(2)["result"],
            (base::Json{{"applied", false},
                        {"failureReason", "path outside workspace: " + outside.string()}}));
  std::ifstream out(outside);
  std::string kept((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(kept, "old\n");

  // A link inside the workspace to a file outside is refused as well.
  fs::create_symlink(outside, ws_ / "link.txt");
  Trigger(*c, {{"method", "workspace/applyEdit"},
               {"params", {{"edit", edit_of(PathToURI((ws_ / "link.txt").string()))}}}});
  EXPECT_EQ(Reply(3)["result"]["applied"], false);

  Trigger(*c, {{"method", "client/registerCapability"},
               {"params", {{"registrations", base::Json::array()}}}});
  EXPECT_TRUE(Reply(4)["result"].is_null());
  // A missing result would also read as null, so the absence of an error is checked separately.
  EXPECT_FALSE(Reply(4).contains("error"));
}

TEST_F(ClientTest, CloseIsBoundedWhenTheServerNeverShutsDown) {
  auto c = Start("recorder", Recorder({"--never-shutdown"}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  const int pid = c->PID();
  const auto begin = std::chrono::steady_clock::now();
  auto closed = c->Close(base::Context::Background());
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(closed) << closed.error().Message();
  // The unanswered shutdown's wait, then the server is killed.
  // The server would hold on for ever: the cap only bounds that.
  EXPECT_LT(took, 30s);
  // Signal 0 sends nothing and only asks whether the process exists. An exited child that nobody
  // has waited for still counts as existing, so ESRCH shows that the server was reaped as well as
  // ended.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  // A second Close sends exit again and returns the stored result at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Close(base::Context::Background()).has_value(), closed.has_value());
  // No second shutdown is sent (below), so there is nothing to wait for;
  // the cap only bounds a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);
  EXPECT_EQ(Sent("shutdown").size(), 1u);
}

TEST_F(ClientTest, DocumentsOpenOnceAndCountTheirVersions) {
  auto config = Recorder();
  config.FileTypes = {"go", "typescriptreact", "make", "gomod"};
  auto c = Start("recorder", config);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  const fs::path main = ws_ / "main.go";
  Put(main, "package main\n");
  Put(ws_ / "README.md", "# x\n");
  ASSERT_TRUE(c->OpenFile(base::Context::Background(), main.string()));
  ASSERT_TRUE(c->OpenFile(base::Context::Background(), main.string()));
  // A file outside the configured types is no error: the call succeeds and sends nothing, so only
  // main.go appears among the opens below.
  ASSERT_TRUE(
      c->OpenFile(base::Context::Background(), (ws_ / "README.md").string()));  // not handled
  // NotifyChange sends the text each time even though the file did not change, unlike
  // SyncDocument. Opening used version 1, so the three calls carry 2, 3 and 4.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c->NotifyChange(base::Context::Background(), main.string()));
  Put(ws_ / "other.go", "package main\n");
  auto never = c->NotifyChange(base::Context::Background(), (ws_ / "other.go").string());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "file not open: " + (ws_ / "other.go").string());
  ASSERT_TRUE(c->NotifyDidSave(base::Context::Background(), (ws_ / "unopened.go").string()));
  // This didSave is the last message sent, so once it is logged all the earlier ones are too and
  // the exact counts below can be trusted.
  AwaitSent("textDocument/didSave", 1);

  auto opens = Sent("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"]["textDocument"], (base::Json{{"uri", PathToURI(main.string())},
                                                            {"languageId", "go"},
                                                            {"version", 1},
                                                            {"text", "package main\n"}}));
  std::vector<int> versions;
  for (auto& m : Sent("textDocument/didChange")) {
    versions.push_back(m["params"]["textDocument"]["version"]);
    EXPECT_EQ(m["params"]["contentChanges"], base::Json::parse(R"([{"text": "package main\n"}])"));
  }
  EXPECT_EQ(versions, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(Sent("textDocument/didSave").size(), 1u);

  // Asking for a document without a publication succeeds; the false flag, not an error, says there
  // is nothing cached.
  auto unhandled = c->Diagnostics((ws_ / "README.md").string());
  ASSERT_TRUE(unhandled);
  EXPECT_FALSE(unhandled->second);
  EXPECT_TRUE(c->HandlesFile((ws_ / "go.mod").string()));

  // Close sends didClose for the documents still open, which is main.go alone.
  ASSERT_TRUE(c->Close(base::Context::Background()));
  auto closes = Sent("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"],
            (base::Json{{"textDocument", {{"uri", PathToURI(main.string())}}}}));
}

TEST_F(ClientTest, PublishedDiagnosticsAreCached) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  const fs::path file = ws_ / "x.c";
  const base::Json diag = {
      {"range",
       {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
      {"message", "bad"}};
  Trigger(*c, {{"notify", true},
               {"method", "textDocument/publishDiagnostics"},
               {"params",
                {{"uri", "file://" + file.string()},
                 {"version", 3},
                 {"diagnostics", base::Json::array({diag})}}}});
  // The diagnostics are a string where a list belongs. The client must log this and keep the
  // earlier publication, which is why version 3 is still expected below.
  Trigger(*c, {{"notify", true},
               {"method", "textDocument/publishDiagnostics"},
               {"params", {{"uri", "file://" + file.string()}, {"diagnostics", "not a list"}}}});
  // A request after them: the notifications have been handled once it is answered.
  Trigger(*c, {{"method", "client/unregisterCapability"}, {"params", base::Json::object()}});
  ASSERT_FALSE(Reply(1).is_null());
  auto got = c->Diagnostics(file.string());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->first.version, 3);
  EXPECT_EQ(got->first.diagnostics, std::vector<base::Json>{diag});
  bool logged = false;
  for (const auto& e : logger_->Entries())
    logged |= e.message == "failed to parse publishDiagnostics";
  EXPECT_TRUE(logged);
}

// A document's diagnostics are those for the text last sent: an unchanged
// file is not sent again, a publication for an older version (or, without a
// version, one that came before the text) does not answer, and a fresh one
// does.
TEST_F(ClientTest, DiagnosticsAnswerOnlyForTheTextLastSent) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(c->Initialize(bg));
  const fs::path file = ws_ / "x.c";
  Put(file, "int a;\n");
  ASSERT_TRUE(c->OpenFile(bg, file.string()));
  auto publish = [&](std::optional<int> version, const std::string& message) {
    base::Json params = {{"uri", PathToURI(file.string())},
                         {"diagnostics", base::Json::array({{{"range",
                                                              {{"start", {{"line", 0}, {"character", 0}}},
                                                               {"end", {{"line", 0}, {"character", 1}}}}},
                                                             {"message", message}}})}};
    // Leaves the key out altogether when there is no version, which is how a server that does not
    // track versions publishes.
    if (version) params["version"] = *version;
    Trigger(*c, {{"notify", true}, {"method", "textDocument/publishDiagnostics"}, {"params", params}});
  };
  int requests = 0;
  // Every notification before it has been handled once the client answers.
  auto handled = [&] {
    Trigger(*c, {{"method", "client/unregisterCapability"}, {"params", base::Json::object()}});
    EXPECT_FALSE(Reply(++requests).is_null());
  };
  // Without wait the context is cancelled beforehand, so only what is already cached can answer.
  // With wait there is no deadline, and the call blocks until a fitting publication arrives. The
  // result reads "one@1", or "unversioned@-" where no version came.
  auto answer = [&](bool wait) -> std::string {
    auto [ctx, cancel] = base::WithCancel(bg);
    if (!wait) cancel();
    auto got = c->AwaitDiagnostics(ctx, file.string());
    cancel();
    if (!got) return "none";
    return fmt::format("{}@{}", got->diagnostics.at(0).value("message", ""),
                       got->version ? std::to_string(*got->version) : "-");
  };

  publish(1, "one");
  EXPECT_EQ(answer(true), "one@1");

  Put(file, "int b;\n");
  ASSERT_TRUE(c->SyncDocument(bg, file.string()));
  ASSERT_TRUE(c->SyncDocument(bg, file.string()));
  AwaitSent("textDocument/didChange", 1);
  publish(1, "late one");
  // Needed before the check for "none": otherwise the late publication might simply not have
  // arrived, and the test would pass without showing that it was rejected.
  handled();
  EXPECT_EQ(Sent("textDocument/didChange").size(), 1u) << "the unchanged text went again";
  EXPECT_EQ(answer(false), "none");
  publish(2, "two");
  EXPECT_EQ(answer(true), "two@2");

  Put(file, "int c;\n");
  ASSERT_TRUE(c->SyncDocument(bg, file.string()));
  handled();
  EXPECT_EQ(answer(false), "none");
  // The cache still holds version 2 while the text is at version 3. This one has no version to
  // compare, so it counts because it arrived after that text was sent.
  publish(std::nullopt, "unversioned");
  EXPECT_EQ(answer(true), "unversioned@-");
}

// Node-based servers (pyright) exit when a request of theirs is answered
// with an error, so what the client announces is answered with a result.
TEST_F(ClientTest, TheServersRequestsForWhatTheClientAnnouncedAreAnswered) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  struct Case {
    const char* method;
    base::Json params;
  } cases[] = {
      {"workspace/diagnostic/refresh", nullptr},
      {"window/showMessageRequest",
       {{"type", 3}, {"message", "Install the module?"}, {"actions", {{{"title", "Yes"}}}}}},
      {"window/workDoneProgress/create", {{"token", "t1"}}},
      {"window/workDoneProgress/create", {{"token", 7}}},
      {"client/registerCapability", {{"registrations", base::Json::array()}}},
      {"client/unregisterCapability", {{"unregisterations", base::Json::array()}}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    base::Json ask = {{"method", k.method}};
    ask["params"] = k.params;
    Trigger(*c, ask);
    auto reply = Reply(++n);
    // Checks that the key is there as well as null, since a reply with no result at all would also
    // read as null.
    EXPECT_TRUE(reply.contains("result") && reply["result"].is_null()) << reply.dump();
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
  }
  // The counterpart to the table: a method the client does not handle gets an error reply rather
  // than silence, so the server is not left waiting.
  Trigger(*c, {{"method", "window/unknown"}, {"params", base::Json::object()}});
  EXPECT_EQ(Reply(++n)["error"]["message"], "no handler for method: window/unknown");
}

// Registrations are kept by id: pyright registers the pull again under new
// ids, then drops the old ones, and the method stays registered.
TEST_F(ClientTest, PullRegistrationsAreKeptById) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  EXPECT_FALSE(c->SupportsPullDiagnostics());
  // The key is a parameter because the two requests differ; "unregisterations" is the protocol's
  // own spelling and must not be corrected.
  auto reg = [](const char* key, const char* id) {
    return base::Json{{key, base::Json::array({{{"id", id}, {"method", "textDocument/diagnostic"}}})}};
  };
  // The ids held after each step are {a}, {a, b}, {b}, {b} and {}. Dropping a second time changes
  // nothing, and support ends only when b goes.
  struct Step {
    const char* method;
    base::Json params;
    bool supported;
  } steps[] = {
      {"client/registerCapability", reg("registrations", "a"), true},
      {"client/registerCapability", reg("registrations", "b"), true},
      {"client/unregisterCapability", reg("unregisterations", "a"), true},
      {"client/unregisterCapability", reg("unregisterations", "a"), true},
      {"client/unregisterCapability", reg("unregisterations", "b"), false},
  };
  int n = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.params.dump());
    base::Json ask = {{"method", st.method}};
    ask["params"] = st.params;
    Trigger(*c, ask);
    // The reply must be seen before support is read: the trigger returns before the server has
    // even sent its request.
    ASSERT_FALSE(Reply(++n).is_null());
    EXPECT_EQ(c->SupportsPullDiagnostics(), st.supported);
  }
}

// Where the server offers the pull, its answer is the diagnostics: an empty
// publication for the version (pyright's, sent before it has analysed the
// file) is not, and neither is a pull answer that is not a full report yet.
TEST_F(ClientTest, APullAnswerThatIsNoReportYetIsAskedAgain) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(c->Initialize(bg));
  const fs::path file = ws_ / "late.py";
  Put(file, "print(late_name)\n");
  // Set before the document is opened so that the first pull already meets it. "unchanged" refers
  // to an earlier result, and this client has none.
  Answer("textDocument/diagnostic", {{"kind", "unchanged"}, {"resultId", "1"}});
  Trigger(*c, {{"method", "client/registerCapability"},
               {"params", {{"registrations", base::Json::array({{{"id", "pull"}, {"method", "textDocument/diagnostic"}}})}}}});
  ASSERT_FALSE(Reply(1).is_null());
  ASSERT_TRUE(c->OpenFile(bg, file.string()));
  // An empty list for the current version would satisfy a wait for publications. If the client
  // took it, the waiter would return no diagnostics and the test would fail.
  Trigger(*c, {{"notify", true},
               {"method", "textDocument/publishDiagnostics"},
               {"params", {{"uri", PathToURI(file.string())}, {"version", 1}, {"diagnostics", base::Json::array()}}}});

  std::optional<PublishDiagnosticsParams> got;
  // The wait blocks, so it runs on its own thread while this one changes the server's answer. got
  // is written there and must not be read before the join.
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithTimeout(bg, vorlan::testing::kHangLimit);
    got = c->AwaitDiagnostics(ctx, file.string());
    cancel();
  });
  // Asked, and asked again.
  AwaitSent("textDocument/diagnostic", 2);
  // In print(late_name) the name starts at character 6 and is 9 long, so the range ends at 15,
  // exclusive.
  const base::Json item = {{"range", {{"start", {{"line", 0}, {"character", 6}}}, {"end", {{"line", 0}, {"character", 15}}}}},
                           {"message", "\"late_name\" is not defined"}};
  Answer("textDocument/diagnostic", {{"kind", "full"}, {"resultId", "2"}, {"items", base::Json::array({item})}});
  waiter.join();
  ASSERT_TRUE(got);
  // The pull answer carries no version; the client fills in that of the text it last sent, here
  // the opening version 1.
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->diagnostics, std::vector<base::Json>{item});
  EXPECT_EQ(Sent("textDocument/diagnostic").back()["params"],
            (base::Json{{"textDocument", {{"uri", PathToURI(file.string())}}}}));
}

// AwaitIndexed waits while the server's work-done progress runs and while
// an open document has no answer for its last text; a token that was
// created but never begun through a whole wait is not waited for again,
// work that has begun always is.
TEST_F(ClientTest, IndexingIsWaitedForUntilTheServerIsDone) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(c->Initialize(bg));
  const fs::path file = ws_ / "x.c";
  Put(file, "int a;\n");
  ASSERT_TRUE(c->OpenFile(bg, file.string()));
  int requests = 0;
  // For requests only, as it also counts them to find the matching reply. Notifications go through
  // notify, which must leave the count alone.
  auto ask = [&](const base::Json& m) {
    Trigger(*c, m);
    EXPECT_FALSE(Reply(++requests).is_null());
  };
  // Every notification before it has been handled once the client answers.
  auto handled = [&] { ask({{"method", "client/unregisterCapability"}, {"params", base::Json::object()}}); };
  auto notify = [&](const char* method, const base::Json& params) {
    Trigger(*c, {{"notify", true}, {"method", method}, {"params", params}});
  };
  auto publish = [&](int version) {
    notify("textDocument/publishDiagnostics",
           {{"uri", PathToURI(file.string())}, {"version", version}, {"diagnostics", base::Json::array()}});
  };
  auto progress = [&](const base::Json& token, base::Json value) {
    notify("$/progress", {{"token", token}, {"value", std::move(value)}});
  };
  // A cancelled context looks at the state without waiting. It does not count as a wait that ran
  // out, so it gives up on nothing and can be repeated freely.
  auto now = [&] {
    auto [ctx, cancel] = base::WithCancel(bg);
    cancel();
    return c->AwaitIndexed(ctx);
  };
  // A deadline of zero runs out at once, yet counts as a whole wait. It therefore marks unbegun
  // tokens and unanswered documents as given up without costing the test any time.
  auto runOut = [&] {
    auto [ctx, cancel] = base::WithTimeout(bg, base::Duration(0));
    auto s = c->AwaitIndexed(ctx);
    cancel();
    return s;
  };

  // The document has its answer only once the server published for it: a
  // server that has published nothing yet may be about to...
  auto first = now();
  EXPECT_FALSE(first.settled);
  EXPECT_THAT(first.unanswered, ::testing::ElementsAre(PathToURI(file.string())));
  // ...but one that stayed silent through a whole wait is not waited for
  // again until it publishes.
  EXPECT_FALSE(runOut().settled);
  EXPECT_TRUE(now().settled);
  publish(1);
  handled();
  EXPECT_TRUE(now().settled);
  // The server has published by now, so its earlier silence no longer excuses it, and the new
  // text, version 2, needs an answer of its own.
  Put(file, "int b;\n");
  ASSERT_TRUE(c->SyncDocument(bg, file.string()));
  auto changed = now();
  EXPECT_FALSE(changed.settled);
  EXPECT_THAT(changed.unanswered, ::testing::ElementsAre(PathToURI(file.string())));
  publish(2);
  handled();
  EXPECT_TRUE(now().settled);

  // Work in progress, from its creation to its end.
  ask({{"method", "window/workDoneProgress/create"}, {"params", {{"token", "backgroundIndexProgress"}}}});
  // Until "begin" brings a title, the token itself stands in for one.
  EXPECT_THAT(now().working, ::testing::ElementsAre("backgroundIndexProgress"));
  progress("backgroundIndexProgress", {{"kind", "begin"}, {"title", "indexing"}});
  // A report has no title, and the one from "begin" must survive it.
  progress("backgroundIndexProgress", {{"kind", "report"}, {"message", "1/3"}});
  handled();
  EXPECT_THAT(c->WorkInProgress(), ::testing::ElementsAre("indexing"));
  // Work that has begun is waited for past a wait that ran out.
  EXPECT_FALSE(runOut().settled);
  IndexState waited;
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithTimeout(bg, vorlan::testing::kHangLimit);
    waited = c->AwaitIndexed(ctx);
    cancel();
  });
  // The waiter may or may not have started waiting when this arrives; it has to settle either way.
  progress("backgroundIndexProgress", {{"kind", "end"}});
  waiter.join();
  EXPECT_TRUE(waited.settled);
  EXPECT_TRUE(c->WorkInProgress().empty());

  // A token never begun, and a document never answered, hold one wait only.
  ask({{"method", "window/workDoneProgress/create"}, {"params", {{"token", 42}}}});
  // Now two things are outstanding, the token 42 and the document at version 3. One wait that runs
  // out must release both.
  Put(file, "int c;\n");
  ASSERT_TRUE(c->SyncDocument(bg, file.string()));
  auto ranOut = runOut();
  EXPECT_FALSE(ranOut.settled);
  EXPECT_THAT(ranOut.working, ::testing::ElementsAre("42"));
  EXPECT_EQ(ranOut.unanswered.size(), 1u);
  EXPECT_TRUE(now().settled);
  // The token begun after all is waited for again.
  progress(42, {{"kind", "begin"}, {"title", "late"}});
  handled();
  EXPECT_THAT(now().working, ::testing::ElementsAre("late"));
  progress(42, {{"kind", "end"}});
  handled();
  EXPECT_TRUE(now().settled);
}

TEST_F(ClientTest, IndexingOpensAtMostAThousandFilesAndStops) {
  const fs::path first = ws_ / "first", second = ws_ / "second";
  // The numbers are padded to four digits so that name order equals number order; the thousandth
  // file is then f0999.go, as checked below.
  for (int i = 0; i < 1500; ++i) Put(first / fmt::format("f{:04}.go", i), "package p\n");
  Put(first / "node_modules" / "skip.go", "package p\n");
  Put(second / "s.go", "package p\n");
  auto config = Recorder();
  config.FileTypes = {"go"};
  auto c = Start("recorder", config, second.string(), first.string());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  ASSERT_TRUE(c->IndexWorkspace(base::Context::Background()));
  // The opens are notifications without answers. Closing first lets the server take in everything
  // sent before the log is counted.
  ASSERT_TRUE(c->Close(base::Context::Background()));
  auto opens = Sent("textDocument/didOpen");
  // The limit holds for all folders together: the root uses it up, so s.go in the second folder is
  // not opened either.
  ASSERT_EQ(opens.size(), 1000u);
  EXPECT_EQ(opens.front()["params"]["textDocument"]["uri"],
            PathToURI((first / "f0000.go").string()));
  EXPECT_EQ(opens.back()["params"]["textDocument"]["uri"],
            PathToURI((first / "f0999.go").string()));
}

TEST_F(ClientTest, AVendorRootIsNotIndexed) {
  const fs::path vendor = ws_ / "vendor";
  Put(vendor / "v.go", "package v\n");
  auto config = Recorder();
  config.FileTypes = {"go"};
  // The excluded folder is itself the root here, so the exclusion must look at the starting
  // folder's own name and not only at those found below it.
  auto c = Start("recorder", config, vendor.string(), vendor.string());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  ASSERT_TRUE(c->IndexWorkspace(base::Context::Background()));
  ASSERT_TRUE(c->Close(base::Context::Background()));
  EXPECT_TRUE(Sent("textDocument/didOpen").empty());
}

TEST_F(ClientTest, WorkspaceFoldersAreAnnouncedOnceWhenSupported) {
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    // Both passes share one fixture, so the log of the first must go or its announcements would be
    // counted in the second.
    fs::remove(log_);
    internal::ResetMarkerCacheStores();
    Put(ws_ / "pkg" / "package.json", "{}");
    Put(ws_ / "pkg" / "src" / "a.ts", "export const a = 1;\n");
    Put(ws_ / "pkg" / "src" / "b.ts", "export const b = 2;\n");
    auto config = Recorder(supported ? std::vector<std::string>{}
                                     : std::vector<std::string>{"--no-workspace-folders"});
    config.RootMarkers = {"package.json", ".git"};
    auto c = Start("recorder", config);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Initialize(base::Context::Background()));
    EXPECT_EQ(c->SupportsWorkspaceFolders(), supported);
    // The nearest folder above a.ts with a marker is pkg, which is not yet a workspace folder.
    // b.ts leads to the same folder, so opening it must not announce pkg again.
    ASSERT_TRUE(
        c->OpenFileOnDemand(base::Context::Background(), (ws_ / "pkg" / "src" / "a.ts").string()));
    ASSERT_TRUE(
        c->OpenFileOnDemand(base::Context::Background(), (ws_ / "pkg" / "src" / "b.ts").string()));
    ASSERT_TRUE(c->Close(base::Context::Background()));
    auto announced = Sent("workspace/didChangeWorkspaceFolders");
    if (supported) {
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0]["params"]["event"]["added"],
                base::Json::array({{{"uri", PathToURI((ws_ / "pkg").string())}, {"name", "pkg"}}}));
    } else {
      EXPECT_TRUE(announced.empty());
    }
  }
}

TEST_F(ClientTest, RequestsNormaliseTheirResults) {
  auto c = Start("recorder", Recorder());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(base::Context::Background()));
  const fs::path file = ws_ / "a.c";
  Put(file, "int a;\n");
  const base::Json range = {{"start", {{"line", 1}, {"character", 2}}},
                            {"end", {{"line", 1}, {"character", 5}}}};
  // Answers with location links, which the client has to turn into plain locations by taking
  // targetUri as the uri. Both ranges are the same, so this does not show which of them is used.
  Answer(
      "textDocument/definition",
      base::Json::array(
          {{{"targetUri", "file:///x.c"}, {"targetRange", range}, {"targetSelectionRange", range}},
           {{"targetUri", "file:///y.c"},
            {"targetRange", range},
            {"targetSelectionRange", range}}}));
  auto def = c->RequestDefinition(base::Context::Background(), file.string(), 0, 4);
  ASSERT_TRUE(def) << def.error().Message();
  const Range want_range{{1, 2}, {1, 5}};
  EXPECT_EQ(*def,
            (std::vector<Location>{{"file:///x.c", want_range}, {"file:///y.c", want_range}}));
  auto defs = Sent("textDocument/definition");
  ASSERT_EQ(defs.size(), 1u);
  // In "int a;" character 4 is the a. The position must reach the server as given, with no shift
  // to or from 1-based counting.
  EXPECT_EQ(defs[0]["params"], (base::Json{{"textDocument", {{"uri", PathToURI(file.string())}}},
                                           {"position", {{"line", 0}, {"character", 4}}}}));
  // The test did not open a.c itself; the request opened it first, so that the server knows the
  // text the position refers to.
  EXPECT_EQ(Sent("textDocument/didOpen").size(), 1u);

  // No answer was stored for this method, and the client makes an empty list of that rather than
  // an error. The rename below likewise yields an edit without changes.
  auto refs = c->RequestReferences(base::Context::Background(), file.string(), 0, 4, true);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_TRUE(refs->empty());
  EXPECT_EQ(Sent("textDocument/references")[0]["params"]["context"],
            (base::Json{{"includeDeclaration", true}}));

  Answer("workspace/symbol",
         base::Json::array({{{"name", "a"},
                             {"kind", 13},
                             {"location", {{"uri", "file:///a.c"}, {"range", range}}}}}));
  auto ws = c->RequestWorkspaceSymbols(base::Context::Background(), "a");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(ws->Infos.size(), 1u);
  EXPECT_EQ(ws->Infos[0].location.uri, "file:///a.c");

  auto rename = c->RequestRename(base::Context::Background(), file.string(), 0, 4, "b");
  ASSERT_TRUE(rename) << rename.error().Message();
  EXPECT_FALSE(rename->changes.has_value());
  EXPECT_EQ(Sent("textDocument/rename")[0]["params"]["newName"], "b");

  // A bare number is not a symbol list in either form, so it must surface as a decoding error and
  // not as an empty result.
  Answer("textDocument/documentSymbol", 5);
  auto bad = c->RequestDocumentSymbols(base::Context::Background(), file.string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("json: cannot unmarshal"));
  ASSERT_TRUE(c->Close(base::Context::Background()));
  // After Close a request has to fail promptly with the method's own prefix instead of waiting for
  // an answer that cannot come.
  auto after = c->RequestWorkspaceSymbols(base::Context::Background(), "a");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Message(), ::testing::StartsWith("workspace symbols request failed: "));
}

TEST(LanguageIDTest, FromTheTableThenTheFileTypes) {
  struct Case {
    std::string path;
    std::vector<std::string> file_types;
    std::string want;
  } cases[] = {
      {"/w/main.tsx", {}, "typescriptreact"},
      {"/w/Makefile", {}, "makefile"},
      {"/w/go.mod", {}, "gomod"},
      {"/w/GNUmakefile", {}, "makefile"},
      {"/w/x.H", {}, "c"},
      {"/w/a.c++", {}, "cpp"},
      {"/w/notes.txt", {"go", "text"}, "text"},
      {"/w/notes.txt", {"go"}, "plaintext"},
      {"/w/script.sh", {"bash"}, "shellscript"},
  };
  // The notes.txt rows show the fallback: "go" does not match and "text" does, and with "go" alone
  // the result is "plaintext". For script.sh the table wins over the configured "bash".
  for (const auto& c : cases) EXPECT_EQ(LanguageIDFor(c.path, c.file_types), c.want) << c.path;
}

TEST(PathToURITest, EscapesAsAFileURL) {
  // An unescaped # would begin a fragment and cut the path short. The é is escaped byte by byte as
  // UTF-8, C3 A9, while the slashes stay as separators.
  EXPECT_EQ(PathToURI("/a b/c#d/é"), "file:///a%20b/c%23d/%C3%A9");
  // The "." is dropped and ".." cancels y. Different spellings of a path must give one URI, since
  // the client and the server match documents by it.
  EXPECT_EQ(PathToURI("/x/./y/../z"), "file:///x/z");
  EXPECT_EQ(FileURIToPath(PathToURI("/a b/c#d/é")).value(), "/a b/c#d/é");
}

}  // namespace
}  // namespace vorlan::lsp
