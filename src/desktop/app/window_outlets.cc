// The window's outlets (window_outlets.h): the shell and the main window
// the application was handed, the quitting flag, and the emitters, the
// logger and the folder dialog over them.
#include "desktop/app/window_outlets.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "desktop/app/envelope.h"

namespace vorlan::desktop::app {
namespace {

// The local time of a log line written without a shell.
std::string Timestamp() {
  // localtime_r fills a local tm, so threads logging at once share no buffer. The format needs 19
  // characters and a terminator, well within buf.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

WindowOutlets::WindowOutlets(WindowOutletsHost host) : host_(std::move(host)) {}

// Both are set under one write hold, so ShellAndMainWindow cannot see the new shell with the old
// window.
void WindowOutlets::Attach(std::shared_ptr<shell::Shell> shell, std::shared_ptr<shell::Window> main_window) {
  std::unique_lock lock(host_.state.mu);
  shell_ = std::move(shell);
  mainWindow_ = std::move(main_window);
}

// Moving out leaves both members null; the locals are declared outside the inner block, so their
// references are dropped once the lock is free.
void WindowOutlets::Detach() {
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<shell::Window> w;
  {
    std::unique_lock lock(host_.state.mu);
    sh = std::move(shell_);
    w = std::move(mainWindow_);
  }
}

// The returned copy keeps the shell alive even if Detach runs while the caller uses it.
std::shared_ptr<shell::Shell> WindowOutlets::Shell() const {
  std::shared_lock lock(host_.state.mu);
  return shell_;
}

std::shared_ptr<shell::Window> WindowOutlets::MainWindow() const {
  std::shared_lock lock(host_.state.mu);
  return mainWindow_;
}

std::pair<std::shared_ptr<shell::Shell>, std::shared_ptr<shell::Window>> WindowOutlets::ShellAndMainWindow() const {
  std::shared_lock lock(host_.state.mu);
  return std::pair{shell_, mainWindow_};
}

// One way: nothing in this class sets the flag back, not even a new Attach.
void WindowOutlets::MarkQuitting() {
  std::unique_lock lock(host_.state.mu);
  quitting_ = true;
}

bool WindowOutlets::IsQuitting() const {
  std::shared_lock lock(host_.state.mu);
  return quitting_;
}

// The flag is checked and the shell copied under one hold, but the call comes after it: an event
// past the check may still go out just after quitting is marked.
void WindowOutlets::EmitEvent(const std::string& name, const base::OrderedJson& payload) {
  if (base::TrimSpace(name).empty()) return;
  std::shared_ptr<shell::Shell> sh;
  {
    std::shared_lock lock(host_.state.mu);
    if (quitting_) return;
    sh = shell_;
  }
  if (sh) sh->EmitEvent(name, payload);
}

// The answer can be out of date by the time the result is ready, so EmitCallResult checks again
// for itself.
bool WindowOutlets::CallResultsHeard() const {
  std::shared_lock lock(host_.state.mu);
  return !quitting_ && shell_ != nullptr;
}

void WindowOutlets::EmitCallResult(const std::string& op, const base::OrderedJson& result, const base::Error* err) {
  std::shared_ptr<shell::Shell> sh;
  {
    std::shared_lock lock(host_.state.mu);
    if (quitting_) return;
    sh = shell_;
  }
  if (!sh) return;
  // Built after the shell check, so a large result is not copied when nobody listens. "result" is
  // set on failure too; a null err leaves "error" out.
  base::OrderedJson payload = base::OrderedJson::object();
  payload["call_id"] = op;
  payload["result"] = result;
  if (err) payload["error"] = err->Message();
  sh->EmitEvent(events::kCallResult, payload);
}

// Unlike the emitters it ignores the quitting flag, so shutdown can still be logged. The standard
// error line carries the time but not the level.
void WindowOutlets::Log(std::string_view level, const std::string& message) {
  std::shared_ptr<shell::Shell> sh;
  {
    std::shared_lock lock(host_.state.mu);
    sh = shell_;
  }
  if (!sh) {
    std::fprintf(stderr, "%s %s\n", Timestamp().c_str(), message.c_str());
    return;
  }
  shell::LogLevel l = level == "warn" ? shell::LogLevel::kWarning
                      : level == "error" ? shell::LogLevel::kError
                                         : shell::LogLevel::kInfo;
  sh->Log(l, message);
}

void WindowOutlets::LogFromFrontend(std::string_view level, std::string_view message) {
  Log(level, fmt::format("[fe] {}", message));
}

base::Result<std::string> WindowOutlets::OpenDirectoryDialog(const std::string& title, const std::string& start_folder) {
  std::shared_ptr<shell::Shell> sh;
  bool attached = false;
  {
    std::shared_lock lock(host_.state.mu);
    sh = shell_;
    // Read under the same hold as the shell, so the flag belongs to the shell that gets the call.
    attached = mainWindow_ != nullptr;
  }
  if (!sh) return base::Fail("desktop dialog runtime unavailable");
  return sh->OpenDirectoryDialog({title, start_folder, attached});
}

// The functions capture this, so the object must outlive every copy of the returned struct.
AppOutlets WindowOutlets::Outlets() {
  AppOutlets o;
  o.emitEvent = [this](const std::string& name, const base::OrderedJson& payload) { EmitEvent(name, payload); };
  o.emitCallResult = [this](const std::string& op, const base::OrderedJson& result, const base::Error* err) {
    EmitCallResult(op, result, err);
  };
  o.callResultsHeard = [this] { return CallResultsHeard(); };
  o.log = [this](std::string_view level, const std::string& message) { Log(level, message); };
  return o;
}

}  // namespace vorlan::desktop::app
