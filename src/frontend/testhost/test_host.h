// Test-only: a loopback HTTP host for driving the embedded front end from a
// browser. It serves the front end's files on 127.0.0.1:0, the application's
// real route table under "/api/" behind the same sender check as the window
// (guardAPI: POST, the per-launch token, the application origin), and the
// window events the application emits as an event stream ("/__test/events",
// one {"name", "payload"} document an event; a POST of such a document to
// "/__test/emit" adds one, as if the application had emitted it), and the
// bound operations at "/__vorlan/call" as the window's bridge serves them
// ({"name", "args"} in, {"result"} or {"error"} out; each call is kept as
// "/__vorlan/call/<name>" with its arguments). ShimScript() is the page's
// stand-in for the window's bridge: it adds the token to the page's own
// "/api/" requests, calls the bound operations and feeds `vorlan.on` from the
// event stream; a browser test injects it before the page's scripts run. The
// program never starts it.
//
// Threads: one accept thread and one thread a connection, all joined by Stop
// or the destructor. HostShell's methods may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/app/bindings.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {
class App;
}

namespace vorlan::frontend::testhost {

// The window events, kept in order. A stream that connects gets every event
// no earlier stream took, then each new one.
class EventLog {
 public:
  void Add(std::string line);
  // Waits for the event after index (or stop); false once stopped.
  bool Next(size_t index, std::string* line, const std::atomic<bool>& stop);
  size_t Delivered();
  void Taken(size_t upto);
  void Wake();
  std::vector<std::string> All();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t delivered_ = 0;
};

// The shell the application talks to: events to the event log, log lines
// kept, and a folder dialog that answers what the test set.
class HostShell : public desktop::shell::Shell {
 public:
  explicit HostShell(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
  void EmitEvent(const std::string& name, const base::OrderedJson& payload) override;
  void Log(desktop::shell::LogLevel level, const std::string& message) override;
  base::Result<std::string> OpenDirectoryDialog(const desktop::shell::DirectoryDialogOptions& opts) override;
  bool IsDarkMode() override { return false; }
  void InvokeSync(std::function<void()> fn) override { fn(); }
  void Quit() override {}

  void SetFolderAnswer(std::string path);
  std::vector<std::string> Logs() const;
  int FolderDialogs() const;

 private:
  std::shared_ptr<EventLog> events_;
  mutable std::mutex mu_;
  std::vector<std::string> logs_;
  std::string folder_;
  int dialogs_ = 0;
};

// One "/api/" request, or one bound call ("/__vorlan/call"), the host served.
struct APICall {
  std::string path;
  std::string body;   // the request's
  int status = 0;
  std::string reply;  // the answer's body (empty when streamed)
};

class TestHost {
 public:
  // app must be attached to a HostShell over events and outlive the host.
  TestHost(desktop::app::App& app, std::shared_ptr<EventLog> events);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  base::Result<void> Start();
  void Stop();
  std::string url() const;  // "http://127.0.0.1:P"
  std::string ShimScript() const;
  std::vector<APICall> Calls() const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(int fd);

  desktop::app::App& app_;
  std::shared_ptr<EventLog> events_;
  desktop::shell::Handler api_;
  std::map<std::string, desktop::app::BoundOperation> bound_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<APICall> calls_;
};

}  // namespace vorlan::frontend::testhost
