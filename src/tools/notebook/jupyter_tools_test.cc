#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/vfs.h"
#include "base/base64.h"
#include "testing/jupyter_server.h"
#include "testing/one_pixel_png.h"
#include "tools/browser/screenshot_budget.h"
#include "testing/ws_server.h"
#include "tools/notebook/kernel_client.h"
#include "tools/notebook/notebook.h"

namespace vorlan::tools::notebook {
namespace {

using namespace std::chrono_literals;
using vorlan::testing::JupyterServer;

class RuntimeDirOverride {
 public:
  explicit RuntimeDirOverride(const std::string& dir) {
    if (const char* old = std::getenv("JUPYTER_RUNTIME_DIR")) old_ = old;
    ::setenv("JUPYTER_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDirOverride() {
    if (old_) {
      ::setenv("JUPYTER_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("JUPYTER_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// True once path exists (60 s at most): the folder is watched, so the wait
// ends with the file's creation.
bool WaitForFile(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(path)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  return true;
}

// One server for the suite, with two notebook sessions.
class JupyterToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = JupyterServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = s->release();
    auto a = server_->CreateSession("work/nb.ipynb");
    ASSERT_TRUE(a) << a.error().Message();
    nbKernel_ = new std::string((*a)["kernel"]["id"].get<std::string>());
    ASSERT_TRUE(server_->CreateSession("other.ipynb"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete nbKernel_;
    delete lost_;
    lost_ = nullptr;
  }

  base::Result<base::Json> Run(Tool& tool, const std::string& name, base::Json args = base::Json::object()) {
    return tool.Exec(name, std::move(args));
  }
  // Connected to work/nb.ipynb through discovery.
  std::shared_ptr<Tool> Connected() {
    auto tool = New("/w", base::NewMemMapFs());
    auto r = Run(*tool, "jupyter_connect", {{"notebook_path", "/home/u/work/nb.ipynb"}, {"token", "ignored"}});
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ((*r)["success"], true) << r->dump();
    }
    return tool;
  }
  std::string Output(Tool& tool, const std::string& code, std::optional<double> timeout = std::nullopt) {
    base::Json args = {{"code", code}};
    if (timeout) args["timeout"] = *timeout;
    auto r = Run(tool, "jupyter_execute", args);
    if (!r) return "error: " + r.error().Message();
    return (*r)["output"].get<std::string>();
  }

  // Code that creates a file of its own (whose path it returns) once the
  // kernel runs it, then sleeps for ten minutes: what a test waits for
  // before it acts on a running execution.
  static std::string StartedThenSleep(const std::string& name, std::string* marker) {
    static std::atomic<int> n{0};
    *marker = fmt::format("{}/{}-{}", server_->root_dir(), name, n++);
    return fmt::format("import time\nopen('{}', 'w').close()\ntime.sleep(600)", *marker);
  }

  // A notebook the cases wait on, and what the wait saw of it.
  struct Watched {
    std::string path;    // the server's path of the notebook
    std::string kernel;  // its kernel's id
    std::string* lost;   // why its session is gone, once it is (owned by the caller)
    int connects = 0;    // connections the wait made
  };

  // Returns once the notebook's kernel runs new code. After an error the
  // kernel answers the requests that reached it meanwhile "aborted", without
  // output, so a probe is sent until its own output comes back (a moment
  // apart); a probe that cannot connect waits for the kernel to answer the
  // server again. Every case ends so, whatever its last execution did to the
  // kernel. When the server no longer has the notebook's session, nothing
  // can bring it back: the case fails once, saying so, and every later case
  // fails at once in SetUp.
  void AwaitNewCode(Watched& nb) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string last;
    for (bool first = true; std::chrono::steady_clock::now() < deadline; first = false) {
      if (!first) std::this_thread::sleep_for(100ms);
      auto tool = New("/w", base::NewMemMapFs());
      ++nb.connects;
      auto r = Run(*tool, "jupyter_connect", {{"notebook_path", "/home/u/" + nb.path}});
      if (!r || (*r)["success"] != true) {
        last = r ? r->dump() : r.error().Message();
        if (!SessionAlive(nb.path)) {
          *nb.lost = "the Jupyter server lost " + nb.path + "'s session (" + last + ")";
          ADD_FAILURE() << *nb.lost;
          return;
        }
        if (auto up = server_->AwaitKernel(nb.kernel); !up) {
          ADD_FAILURE() << "the notebook's kernel does not answer: " << up.error().Message();
          return;
        }
        continue;
      }
      last = Output(*tool, "print('settled')", 60);
      if (last == "[stdout]:\nsettled\n") return;
    }
    ADD_FAILURE() << "the notebook's kernel ran no new code within 60 s; last answer: " << last;
  }
  void AwaitNewCode() {
    std::string lost;
    Watched nb{"work/nb.ipynb", *nbKernel_, &lost};
    AwaitNewCode(nb);
    if (!lost.empty()) lost_ = new std::string(lost);
  }
  // Whether the server still lists a session for the notebook at path.
  static bool SessionAlive(const std::string& path) {
    auto r = server_->Request("GET", "api/sessions");
    if (!r || r->status != 200) return false;
    auto list = base::ParseJSON(r->body);
    if (!list || !list->is_array()) return false;
    for (const auto& s : *list) {
      if (s.value("path", "") == path) return true;
    }
    return false;
  }
  void SetUp() override {
    if (lost_ != nullptr) GTEST_FAIL() << *lost_ << " in an earlier case; this case cannot run";
  }
  void TearDown() override {
    if (server_ != nullptr && lost_ == nullptr) AwaitNewCode();
  }

  // Ends whatever the notebook's kernel runs (its error aborts what is
  // queued behind it) and returns once it runs new code.
  void Settle() {
    auto r = server_->Request("POST", "api/kernels/" + *nbKernel_ + "/interrupt");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 204) << r->body;
    AwaitNewCode();
  }

  static JupyterServer* server_;
  static std::string* nbKernel_;
  static std::string* lost_;  // why the notebook's session is gone, once it is
  RuntimeDirOverride runtime_{server_ ? server_->runtime_dir() : "/nonexistent"};
};

JupyterServer* JupyterToolsTest::server_ = nullptr;
std::string* JupyterToolsTest::nbKernel_ = nullptr;
std::string* JupyterToolsTest::lost_ = nullptr;

TEST_F(JupyterToolsTest, ConnectShapes) {
  auto tool = New("/w", base::NewMemMapFs());
  auto r = Run(*tool, "jupyter_connect", {{"notebook_path", "work/nb.ipynb"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["kernel_id"], *nbKernel_);
  EXPECT_EQ((*r)["notebook"], "work/nb.ipynb");
  EXPECT_EQ((*r)["kernel_name"], "python3");
  EXPECT_EQ((*r)["server"], server_->url());
  EXPECT_FALSE(r->contains("sessions"));

  r = Run(*tool, "jupyter_connect");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE((*r)["sessions"].is_array());
  EXPECT_EQ((*r)["sessions"].size(), 2u);
  EXPECT_EQ((*r)["notebook"], (*r)["sessions"][0]["notebook"]);
  EXPECT_EQ((*r)["kernel_id"], (*r)["sessions"][0]["kernel_id"]);

  // A failed connect keeps the working client.
  r = Run(*tool, "jupyter_connect", {{"notebook_path", "missing.ipynb"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no running kernel found for notebook \"missing.ipynb\" (found 2 sessions)");
  EXPECT_EQ(Output(*tool, "print(1)"), "[stdout]:\n1\n");

  // A given URL skips discovery; a wrong token fails without showing it.
  r = Run(*tool, "jupyter_connect", {{"server_url", server_->url()}, {"token", "sekrit-token"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sessions API returned 403");
}

TEST_F(JupyterToolsTest, OnlyAKernelOrNothing) {
  auto bare = JupyterServer::Start();
  ASSERT_TRUE(bare) << bare.error().Message();
  auto tool = New("/w", base::NewMemMapFs());
  auto r = Run(*tool, "jupyter_connect", {{"server_url", (*bare)->url()}, {"token", (*bare)->token()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (base::Json{{"success", false},
                            {"error", "Jupyter server found but no kernels are running. Open a notebook first."},
                            {"server", (*bare)->url()}}));
  auto kernel = (*bare)->StartKernel();
  ASSERT_TRUE(kernel) << kernel.error().Message();
  r = Run(*tool, "jupyter_connect", {{"server_url", (*bare)->url()}, {"token", (*bare)->token()}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (base::Json{{"success", true},
                            {"kernel_id", (*kernel)["id"]},
                            {"kernel_name", "python3"},
                            {"server", (*bare)->url()}}));
  EXPECT_EQ(Output(*tool, "2+3"), "[result]:\n5\n");

  RuntimeDirOverride empty("/nonexistent/vorlan-runtime");
  r = Run(*tool, "jupyter_connect");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], false);
}

TEST_F(JupyterToolsTest, ExecutionRenderings) {
  auto tool = Connected();
  struct {
    std::string code;
    std::string want;
  } cases[] = {
      {"print(\"a\",end=\"\");1", "[stdout]:\na\n[result]:\n1\n"},
      {"import sys; print('w', file=sys.stderr)", "[stderr]:\nw\n"},
      {"y = 1", "(no output)"},
      {"from IPython.display import display, HTML; display(HTML('<b>x</b>'))",
       "[display_data]:\n<IPython.core.display.HTML object>\n[display_data has text/html]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Output(*tool, c.code), c.want) << c.code;

  std::string png =
      "import base64; from IPython.display import Image, display; display(Image(data=base64.b64decode("
      "'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==')))";
  const std::string pngOut = Output(*tool, png);
  EXPECT_NE(pngOut.find("[display_data image/png: attached as image 1 after the tool results]\n"), std::string::npos)
      << pngOut;

  // An error last: the kernel aborts what reaches it right after one.
  auto r = Run(*tool, "jupyter_execute", {{"code", "1/0"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["has_error"], true);
  std::string out = (*r)["output"].get<std::string>();
  EXPECT_EQ(out.rfind("[error] ZeroDivisionError: division by zero\n", 0), 0u) << out;
  // IPython colours the traceback for a terminal; the model gets its text.
  EXPECT_NE(out.find("\n----> 1 1/0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_GT((*r)["execution_count"].get<int64_t>(), 0);

  for (auto [args, msg] : std::vector<std::pair<base::Json, std::string>>{
           {base::Json::object(), "code is required"},
           {{{"code", ""}}, "code is required"},
           {{{"code", 5}}, "code is required"}}) {
    auto bad = Run(*tool, "jupyter_execute", args);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), msg);
  }
}

// A matplotlib figure reaches the model as an image: a JPEG within the
// screenshot budget, however large the figure's PNG, with the figure's text
// beside it; an image a cell answers with as its result does too.
TEST_F(JupyterToolsTest, FiguresReachTheModelAsImages) {
  auto tool = Connected();
  auto r = Run(*tool, "jupyter_execute",
               {{"code",
                 "%matplotlib inline\n"
                 "import matplotlib, matplotlib.pyplot as plt, numpy as np\n"
                 "print('drawing')\n"
                 "fig = plt.figure(figsize=(12, 9), dpi=150)\n"
                 "plt.imshow(np.random.default_rng(7).random((300, 400)))\n"
                 "plt.show()\n"
                 "from IPython.display import Image\n"
                 "Image(filename=matplotlib.get_data_path() + '/images/matplotlib.png')"},
                {"timeout", 120}});
  ASSERT_TRUE(r) << r.error().Message();
  const std::string out = (*r)["output"].get<std::string>();
  EXPECT_EQ(out.rfind("[stdout]:\ndrawing\n", 0), 0u) << out;
  EXPECT_NE(out.find("[result]:\n<IPython.core.display.Image object>\n"
                     "[result image/png: attached as image 1 after the tool results]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[display_data]:\n<Figure size 1800x1350 with 1 Axes>\n"
                     "[display_data image/png: attached as image 2 after the tool results]\n"),
            std::string::npos)
      << out;
  ASSERT_TRUE((*r)["images"].is_array()) << r->dump().substr(0, 400);
  ASSERT_EQ((*r)["images"].size(), 2u);
  for (const auto& uri : (*r)["images"]) {
    const std::string text = uri.get<std::string>();
    ASSERT_EQ(text.rfind("data:image/jpeg;base64,", 0), 0u) << text.substr(0, 60);
    const std::string b64 = text.substr(std::string("data:image/jpeg;base64,").size());
    EXPECT_LE(b64.size(), browser::kScreenshotBudget);
    auto jpeg = base::DecodeBase64(b64);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  }
}

// Past its limit an execution interrupts the kernel and fails; the same
// channel then runs the next code, without a reconnect.
TEST_F(JupyterToolsTest, ATimedOutExecutionInterruptsAndTheNextRuns) {
  auto tool = Connected();
  struct {
    const char* name;
    std::string code;
    double timeout;  // a fraction of a second in the limit is dropped
    std::string want;
  } cases[] = {
      {"silent", "import time\ntime.sleep(600)", 1,
       "error: execution timed out after 1 seconds; the kernel was interrupted"},
      // What the cell printed until its limit comes with the failure.
      {"busy", "import time\nfor i in range(30000):\n    print(i, flush=True); time.sleep(0.02)", 2.9,
       "error: execution timed out after 2 seconds; the kernel was interrupted; what it printed until then:\n"
       "[stdout]:\n0\n1\n2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    const std::string out = Output(*tool, c.code, c.timeout);
    EXPECT_EQ(out.substr(0, c.want.size()), c.want);
    if (std::string_view(c.name) == "busy") {
      EXPECT_NE(out.find("[error] KeyboardInterrupt"), std::string::npos) << out;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(static_cast<int>(c.timeout)));
    EXPECT_EQ(Output(*tool, "print('next')", 30), "[stdout]:\nnext\n");
  }

  // A request queued behind another client's running code: the interrupt
  // stops that code, the kernel skips the queued request, and the channel
  // goes on.
  std::string marker;
  const std::string blockerCode = StartedThenSleep("blocker", &marker);
  auto blocker = Connected();
  std::string blocked;
  std::thread running([&] { blocked = Output(*blocker, blockerCode, 900); });
  // On a failed assertion the blocker's read is ended by closing its client.
  struct Joiner {
    Tool& tool;
    std::thread& thread;
    ~Joiner() {
      if (!thread.joinable()) return;
      tool.Close();
      thread.join();
    }
  } joiner{*blocker, running};
  ASSERT_TRUE(WaitForFile(marker)) << marker;
  EXPECT_EQ(Output(*tool, "1", 1), "error: execution timed out after 1 seconds; the kernel was interrupted");
  running.join();
  EXPECT_NE(blocked.find("[error] KeyboardInterrupt"), std::string::npos) << blocked;
  EXPECT_EQ(Output(*tool, "print('after')", 30), "[stdout]:\nafter\n");
}

// Jupyter itself opens a notebook that notebook_edit made.
TEST_F(JupyterToolsTest, JupyterOpensACreatedNotebook) {
  auto tool = New(server_->root_dir(), base::NewOsFs());
  auto r = Run(*tool, "notebook_edit",
               {{"notebook_path", "made/new.ipynb"}, {"cell_number", 0}, {"edit_mode", "insert"},
                {"new_source", "print(6*7)\n"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["created"], true);
  auto got = server_->Request("GET", "api/contents/made/new.ipynb");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->status, 200) << got->body;
  auto model = base::ParseJSON(got->body);
  ASSERT_TRUE(model) << got->body;
  EXPECT_EQ((*model)["type"], "notebook");
  // The server names what fails validation in "message".
  EXPECT_TRUE(!model->contains("message") || (*model)["message"].is_null()) << got->body;
  const auto& content = (*model)["content"];
  EXPECT_EQ(content["nbformat"], 4);
  ASSERT_EQ(content["cells"].size(), 1u);
  EXPECT_EQ(content["cells"][0]["source"], "print(6*7)\n");
}

// A kernel that exits in the middle of a cell: the server's restarter
// starts a new one and says so on the channel, and the call ends there (not
// at its limit) with what the cell printed and the loss of its state.
TEST_F(JupyterToolsTest, AKernelThatDiesMidCellIsReportedWithWhatItPrinted) {
  const std::string died =
      "error: the kernel died while running this code (the process exited or was killed) and the Jupyter server "
      "started a new one: every variable, import and definition made before is gone, so run the cells this code "
      "depends on again";
  auto tool = Connected();
  ASSERT_EQ(Output(*tool, "kept = 41"), "(no output)");
  // The kernel's messages leave from a zmq thread of its own, and os._exit
  // drops what that thread has not sent yet; the cell runs a moment after
  // its print, as a cell that dies in the middle of its work does.
  EXPECT_EQ(Output(*tool, "import os, time\nprint('before the exit', flush=True)\ntime.sleep(1)\nos._exit(3)", 600),
            died + "; what it printed before it died:\n[stdout]:\nbefore the exit\n");
  // The same channel reaches the new kernel, which knows nothing of before.
  std::string after = Output(*tool, "kept", 60);
  EXPECT_EQ(after.rfind("[error] NameError: name 'kept' is not defined", 0), 0u) << after;
  EXPECT_EQ(Output(*tool, "import os\nos._exit(0)", 600), died + "; it printed nothing before it died");
}

TEST_F(JupyterToolsTest, RestartClearsState) {
  auto tool = Connected();
  ASSERT_EQ(Output(*tool, "x = 41"), "(no output)");
  EXPECT_EQ(Output(*tool, "x + 1"), "[result]:\n42\n");
  auto r = Run(*tool, "jupyter_restart");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["kernel_id"], *nbKernel_);
  EXPECT_EQ(Output(*tool, "x", 30).find("[error] NameError: name 'x' is not defined"), 0u);
}

// The first cell after a restart runs in a kernel whose outputs may not
// reach the server yet when it runs: it waits for them, so what it prints is
// in its answer every time.
TEST_F(JupyterToolsTest, TheFirstCellAfterARestartKeepsItsOutput) {
  auto tool = Connected();
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    auto r = Run(*tool, "jupyter_restart");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Output(*tool, fmt::format("print('after restart {}')", i), 60),
              fmt::format("[stdout]:\nafter restart {}\n", i));
  }
}

TEST_F(JupyterToolsTest, OverlappingCallsKeepOutputsWhole) {
  auto tool = Connected();
  std::string a, b;
  std::optional<base::Result<base::Json>> reconnect;
  std::thread t1([&] { a = Output(*tool, "for i in range(3): print('a%d' % i)", 30); });
  std::thread t2([&] { b = Output(*tool, "for i in range(3): print('b%d' % i)", 30); });
  std::thread t3([&] { reconnect = Run(*tool, "jupyter_connect", {{"notebook_path", "work/nb.ipynb"}}); });
  t1.join();
  t2.join();
  t3.join();
  ASSERT_TRUE(*reconnect);
  // A reconnect may end a running execution; what does finish is whole.
  for (const auto& [out, tag] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
    if (out.rfind("error: ", 0) == 0) continue;
    EXPECT_EQ(out, fmt::format("[stdout]:\n{0}0\n{0}1\n{0}2\n", tag));
  }
  EXPECT_EQ(Output(*tool, "print('after')", 30), "[stdout]:\nafter\n");
}

TEST_F(JupyterToolsTest, CancelledCallEndsTheRead) {
  auto tool = Connected();
  std::string marker;
  const std::string code = StartedThenSleep("cancel", &marker);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool started = false;
  std::thread canceller([&, cancel = cancel] {
    started = WaitForFile(marker);
    cancel();
  });
  tool->SetContext(ctx);
  // Neither the code's end nor the time-out (the default 120 s, which fails
  // otherwise) comes first: the cancel is what ends the call.
  auto r = Run(*tool, "jupyter_execute", {{"code", code}});
  tool->EndCall();
  canceller.join();
  ASSERT_TRUE(started) << marker;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  Settle();
}

// A time limit the tools' decoder cannot read as a number is refused before
// anything runs, never replaced by the default; null stands for none.
TEST_F(JupyterToolsTest, ATimeoutOfTheWrongKindIsRefused) {
  auto tool = Connected();
  struct Case {
    base::Json timeout;
    std::string error;
  } cases[] = {
      {true, "invalid value for timeout: cannot convert bool to float"},
      {"soon", "invalid value for timeout: invalid float: "},
      {base::Json::array({30}), "invalid value for timeout: cannot convert []interface {} to float"},
      {base::Json::object(), "invalid value for timeout: cannot convert map[string]interface {} to float"},
  };
  for (const Case& c : cases) {
    auto r = Run(*tool, "jupyter_execute", {{"code", "print('ran')"}, {"timeout", c.timeout}});
    ASSERT_FALSE(r) << c.timeout.dump() << ": " << r->dump();
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.timeout.dump() << ": " << r.error().Message();
  }
  auto r = Run(*tool, "jupyter_execute", {{"code", "print('ran')"}, {"timeout", nullptr}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["output"], "[stdout]:\nran\n");
}

TEST_F(JupyterToolsTest, NotConnectedAndUnknown) {
  auto tool = New("/w", base::NewMemMapFs());
  for (const char* name : {"jupyter_execute", "jupyter_restart"}) {
    auto r = Run(*tool, name, {{"code", "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not connected to a Jupyter kernel; use jupyter_connect first");
  }
  auto r = Run(*tool, "jupyter_nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown tool: jupyter_nope");
}

TEST(JupyterBaseURLTest, ServerWithABasePathExecutes) {
  auto server = JupyterServer::Start({.base_url = "/jb/"});
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateSession("n.ipynb"));
  auto tool = New("/w", base::NewMemMapFs());
  auto r = tool->Exec("jupyter_connect", {{"server_url", (*server)->url()}, {"token", (*server)->token()},
                                          {"notebook_path", "n.ipynb"}});
  ASSERT_TRUE(r) << r.error().Message();
  auto out = tool->Exec("jupyter_execute", {{"code", "print(6*7)"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["output"], "[stdout]:\n42\n");
}

// A kernel whose first process took the server's kernel_info request and
// died: the server holds the channel's upgrade until its own limit for that
// answer runs out (60 s by default, 20 s here), then upgrades, and the
// restarted kernel runs the code.
TEST(JupyterHandshakeTest, AnUpgradeTheServerHoldsForItsKernelIsWaitedFor) {
  auto server = JupyterServer::Start({.args = {"--MappingKernelManager.kernel_info_timeout=20"}});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string spec = (*server)->data_dir() + "/kernels/dies-once";
  std::filesystem::create_directories(spec);
  const std::string kernel = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/dies_holding_its_first_request.py";
  base::Json kernelJSON = {{"argv", {"/usr/bin/python3", kernel, spec + "/started", "{connection_file}"}},
                           {"display_name", "dies once"},
                           {"language", "python"}};
  ASSERT_TRUE(base::WriteFile(*base::NewOsFs(), spec + "/kernel.json", kernelJSON.dump(), 0644));
  auto made = (*server)->Request("POST", "api/kernels", R"({"name": "dies-once"})");
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->status, 201) << made->body;
  auto tool = New("/w", base::NewMemMapFs());
  auto r = tool->Exec("jupyter_connect", {{"server_url", (*server)->url()}, {"token", (*server)->token()}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  auto out = tool->Exec("jupyter_execute", {{"code", "print(6*7)"}, {"timeout", 60}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["output"], "[stdout]:\n42\n");
}

TEST(JupyterHandshakeTest, TokenOnlyInTheHeader) {
  vorlan::testing::WsServer ws;
  ASSERT_TRUE(ws.Start());
  ws.Push(vorlan::testing::WsScript().Reject(403));
  KernelClient client(ws.url(), "tok/+=", "kid", nullptr);
  auto r = client.Connect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("tok/+="), std::string::npos) << r.error().Message();
  auto conns = ws.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.Header("Authorization"), "token tok/+=");
  EXPECT_EQ(conns[0].handshake.target.find("token="), std::string::npos) << conns[0].handshake.target;
}

TEST(FormatForLLMTest, SectionsInOrder) {
  ExecutionResult r;
  EXPECT_EQ(r.FormatForLLM(), "(no output)");
  r.Stdout = "o";
  r.Stderr = "e\n";
  r.Results.push_back({{{"text/plain", "1"}, {"text/html", "<i>"}}, nullptr});
  r.Results.push_back({{{"image/png", "AA"}}, nullptr});
  r.DisplayData.push_back({{{"text/plain", "d"}, {"image/svg+xml", "s"}, {"image/png", "p"}}, nullptr});
  r.DisplayData.push_back({{{"application/json", base::Json::object()}}, nullptr});
  r.Error = std::make_shared<ExecutionError>(ExecutionError{"E", "v", {"t1", "t2"}});
  EXPECT_EQ(r.FormatForLLM(),
            "[stdout]:\no\n[stderr]:\ne\n[result]:\n1\n[display_data]:\nd\n[display_data has image/png]\n"
            "[display_data has image/svg+xml]\n[display_data has application/json]\n[error] E: v\nt1\nt2\n");
}

// Images an execution cannot attach are named with the reason; past ten,
// the rest are named only.
TEST(FormatForLLMTest, ImagesThatAreNotAttachedSayWhy) {
  const std::string dot = base::EncodeBase64(vorlan::testing::kOnePixelPNG);
  ExecutionResult r;
  r.DisplayData.push_back({{{"image/png", "not base64!"}}, nullptr});
  r.DisplayData.push_back({{{"image/jpeg", base::EncodeBase64("no jpeg")}}, nullptr});
  r.DisplayData.push_back({{{"image/svg+xml", "<svg/>"}}, nullptr});
  // Kernels write base64 in lines.
  for (int i = 0; i < 11; i++) r.DisplayData.push_back({{{"image/png", dot.substr(0, 20) + "\n" + dot.substr(20)}}, nullptr});
  std::vector<std::string> images;
  const std::string out = r.Render(&images);
  EXPECT_EQ(images.size(), 10u);
  EXPECT_EQ(out.rfind("[display_data has image/png: not attached: the image's base64 does not decode]\n"
                      "[display_data has image/jpeg: not attached: ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("[display_data has image/svg+xml]\n[display_data image/png: attached as image 1 after the tool "
                     "results]\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("[display_data image/png: attached as image 10 after the tool results]\n"
                            "[display_data has image/png: not attached, 10 images of this execution already are]\n"))
      << out;
  // Without a place for images the text only names them.
  EXPECT_EQ(r.FormatForLLM().find("attached"), std::string::npos);
}

TEST(DefinitionsTest, FiveToolsNotStrict) {
  auto tool = New("/w", base::NewMemMapFs());
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 5u);
  std::vector<std::string> names;
  for (const auto& d : defs) {
    names.push_back(d.name);
    EXPECT_EQ(d.strict, false);
    EXPECT_TRUE(d.parameters["required"].is_array()) << d.name;
    EXPECT_EQ(d.parameters["additionalProperties"], false);
    EXPECT_TRUE(tool->Has(d.name));
  }
  EXPECT_EQ(names, ToolNames());
  EXPECT_EQ(defs[1].parameters["required"], base::Json::array({"notebook_path", "cell_number"}));
  EXPECT_EQ(defs[4].parameters["properties"], base::Json::object());
  EXPECT_FALSE(tool->Has("read_file"));
}

// A notebook whose session the server lost (a third one, made for this
// case and then deleted) ends the wait with one failure that says so, at its
// first connection: the case does not try again until its limit.
TEST_F(JupyterToolsTest, ALostSessionEndsTheWaitAtItsFirstTryWithOneFailure) {
  auto made = server_->CreateSession("lost.ipynb");
  ASSERT_TRUE(made) << made.error().Message();
  auto gone = server_->Request("DELETE", "api/sessions/" + (*made)["id"].get<std::string>());
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_EQ(gone->status, 204) << gone->body;
  std::string lost;
  Watched nb{"lost.ipynb", (*made)["kernel"]["id"].get<std::string>(), &lost};
  EXPECT_NONFATAL_FAILURE(AwaitNewCode(nb), "the Jupyter server lost lost.ipynb's session");
  EXPECT_EQ(nb.connects, 1);
  EXPECT_NE(lost.find("lost.ipynb"), std::string::npos) << lost;
}

}  // namespace
}  // namespace vorlan::tools::notebook
