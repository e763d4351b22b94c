// The remote client against a runtime written on node's ws package, plain
// and over TLS with a certificate made by openssl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/runner.h"
#include "testing/temp_dir.h"

// Runs the real client end to end against a separate node process, first over plain ws and then
// over wss. NodeRuntime starts the peer, learns its port from the first output line and reaps it
// at the end. The test drives one run through Start and WaitForEvent, then reads back the log the
// peer wrote through ReadLog and checks what arrived on the wire. The runner is destroyed before
// the log is read, while the peer lives until the pass ends.
extern char** environ;

namespace vorlan::remote {
namespace {

namespace fs = std::filesystem;

// The node runtime as a child process; closing its stdin or the destructor
// ends it.
class NodeRuntime {
 public:
  NodeRuntime(const fs::path& log, const std::vector<std::string>& tlsFiles) {
    int in[2], out[2];
    // Close-on-exec keeps the four raw descriptors out of the child, which gets only the copies
    // made by adddup2. If it inherited in[1], it would hold its own stdin open and never see end
    // of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/runtime_peer.cjs";
    std::vector<std::string> args = {"node", script, log.string()};
    args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn returns. posix_spawnp needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    // The parent then drops its copies of the child's pipe ends. With out[1] still open here, the
    // read below would hang if the child died before printing a line.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      // With -1 the destructor skips both the signal and the wait; port_ stays 0.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line is {"port": N}.
    std::string line;
    // One byte at a time, blocking until the newline or until the child's stdout closes.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Parsing without exceptions turns bad text into a value that is no object. So {"port": 4321}
    // sets port_ to 4321, while a startup message lands in error_ for the test to print.
    auto j = base::Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("port")) port_ = j["port"].get<int>();
    else error_ = line;
  }
  ~NodeRuntime() {
    if (stdin_ >= 0) ::close(stdin_);
    // The guard matters: kill with -1 would signal every process this user may signal. The wait
    // after it leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string error_;
};

// A missing log gives an empty list, which the size check in the test catches; a line that is not
// JSON throws and so fails the test.
std::vector<base::Json> ReadLog(const fs::path& log) {
  std::vector<base::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
  return out;
}

TEST(RemoteInteropTest, HandshakeAndARunAgainstTheNodeRuntime) {
  const fs::path modules = fs::path(VORLAN_TEST_SOURCE_DIR) / "../../.deps/npm/node_modules/ws";
  ASSERT_TRUE(fs::exists(modules)) << "the ws npm package is missing: run scripts/setup";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    vorlan::testing::TempDir tmp{"remote-interop"};
    std::vector<std::string> tlsFiles;
    if (tls) {
      const std::string cert = (tmp.Path() / "cert.pem").string(), key = (tmp.Path() / "key.pem").string();
      // The client dials localhost, so the certificate must carry that name. Being self-signed, it
      // is also its own root and goes into the client's root list before the dial.
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                              "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                              key + " -out " + cert + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      std::ifstream in(cert);
      std::stringstream pem;
      pem << in.rdbuf();
      websocket::SetExtraRootCAs(pem.str());
      tlsFiles = {cert, key};
    }
    const fs::path log = tmp.Path() / "peer.log";
    NodeRuntime peer(log, tlsFiles);
    ASSERT_GT(peer.port(), 0) << peer.error();

    RemoteInit init;
    init.AgentID = "A";
    init.WorkspaceSessionID = "E";
    // The leading space is deliberate: the checks below expect it kept in the authorization header
    // and trimmed in the request parameters.
    init.APIKey = " tok";
    init.APIEndpoint = fmt::format("{}://localhost:{}/api/", tls ? "wss" : "ws", peer.port());
    {
      RemoteRunner runner(init, "", RemoteRunnerOptions{});
      auto started = runner.Start("  hi ", {}, "manual")();
      ASSERT_TRUE(std::holds_alternative<AgentStartedMsg>(started));
      std::string text;
      RemoteMsg msg;
      // One WaitForEvent action yields one message, so a new one is made for each turn until
      // something other than an event comes back.
      for (msg = runner.WaitForEvent()(); std::holds_alternative<AgentEventMsg>(msg); msg = runner.WaitForEvent()()) {
        text += std::get<AgentEventMsg>(msg).Event.TextDelta;
      }
      EXPECT_EQ(text, "hello");  // the frame between the deltas was not JSON and is skipped
      ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(msg));
      ASSERT_TRUE(std::get<AgentFinishedMsg>(msg).Error.has_value());
      EXPECT_EQ(std::get<AgentFinishedMsg>(msg).Error->Message(), "x");
      // The end of a run, even with an error, leaves the connection up.
      EXPECT_TRUE(runner.Connected());
      EXPECT_TRUE(runner.terminalBinaryEnabled());
    }
    websocket::SetExtraRootCAs("");

    auto records = ReadLog(log);
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[0]["auth"], "Bearer  tok");
    EXPECT_EQ(records[0]["url"], "/api/environment/runtime/ws?environmentId=E");
    // Compared as raw text, which pins the key order too; the later frames are parsed first.
    EXPECT_EQ(records[1]["recv"],
              R"({"jsonrpc":"2.0","id":1,"method":"environment.initialize","params":{"client":{"name":"cli2"},)"
              R"("protocolVersion":"1.0.0","capabilities":["control-plane","event-plane","terminal",)"
              R"("terminal-binary","todo","plan","questionnaire","secrets","compaction"]}})");
    EXPECT_EQ(base::Json::parse(records[2]["recv"].get<std::string>())["method"], "environment.terminalList");
    auto boot = base::Json::parse(records[3]["recv"].get<std::string>());
    EXPECT_EQ(boot["method"], "environment.start");
    EXPECT_EQ(boot["params"]["mode"], "chat");
    EXPECT_FALSE(boot["params"].contains("prompt"));
    EXPECT_FALSE(boot["params"].contains("debug"));
    auto send = base::Json::parse(records[4]["recv"].get<std::string>());
    EXPECT_EQ(send["method"], "environment.send");
    // Ids count up from 1 over the whole connection: initialize, terminal list and bootstrap start
    // come first, so the prompt is the fourth request.
    EXPECT_EQ(send["id"], 4);
    EXPECT_EQ(send["params"], base::Json({{"message", "hi"}, {"apiKey", "tok"}, {"apiEndpoint", init.APIEndpoint}}));
  }
}

}  // namespace
}  // namespace vorlan::remote
