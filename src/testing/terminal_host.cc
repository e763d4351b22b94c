#include "testing/terminal_host.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace vorlan::testing {

namespace {

std::string HostFrame(uint8_t kind, const std::string& id, const std::string& payload) {
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(kind));
  out.push_back(0);
  out.push_back(static_cast<char>(id.size()));
  return out + id + payload;
}

WsMessage HostReply(const nlohmann::json& id, nlohmann::json result) {
  return WsMessage::Text(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
}

WsMessage HostError(const nlohmann::json& id, const std::string& message) {
  return WsMessage::Text(
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}}.dump());
}

WsMessage HostNotify(const std::string& method, nlohmann::json params) {
  return WsMessage::Text(nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump());
}

void SetSize(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

}  // namespace

struct TerminalHost::Terminal {
  std::string id;
  pid_t pid = -1;
  int fd = -1;
  // Under the host's mu_.
  std::string unread;
  std::size_t printed = 0;
  bool exited = false;
  int status = 0;
  std::optional<std::pair<WsRoute, std::size_t>> pushTo;  // binary mode: where output goes
};

TerminalHost::TerminalHost(Options options) : options_(std::move(options)) {}

TerminalHost::~TerminalHost() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : terminals_) {
      if (t->pid <= 0 || t->exited) continue;
      // The shell's group, and the shell itself: a child forked a moment
      // ago may not have made its own group yet, and would live on with
      // its reader waiting for it.
      ::kill(-t->pid, SIGKILL);
      ::kill(t->pid, SIGKILL);
    }
    readers = std::move(readers_);
  }
  for (auto& r : readers) r.join();
  std::lock_guard lock(mu_);
  for (auto& [id, t] : terminals_) {
    if (t->fd >= 0) ::close(t->fd);
  }
}

WsScript TerminalHost::Script(WsRoute route, std::size_t connection) {
  return WsScript().Respond([this, route, connection](const WsMessage& m) { return Handle(route, connection, m); });
}

void TerminalHost::DropConnection() {
  std::optional<std::pair<WsRoute, std::size_t>> current;
  {
    std::lock_guard lock(mu_);
    current = current_;
    current_.reset();
    for (auto& [id, t] : terminals_) t->pushTo.reset();
  }
  if (current) current->first.DropConnection(current->second);
}

void TerminalHost::AddListedEntry(std::string terminalID, std::string state) {
  std::lock_guard lock(mu_);
  listed_.emplace_back(std::move(terminalID), std::move(state));
}

std::vector<std::string> TerminalHost::Resizes() const {
  std::lock_guard lock(mu_);
  return resizes_;
}

std::vector<std::string> TerminalHost::TerminalIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto& [id, t] : terminals_) ids.push_back(id);
  return ids;
}

bool TerminalHost::WaitExited(const std::string& id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = terminals_.find(id);
    return it != terminals_.end() && it->second->exited;
  });
}

std::size_t TerminalHost::OutputBytes(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? 0 : it->second->printed;
}

std::shared_ptr<TerminalHost::Terminal> TerminalHost::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

std::shared_ptr<TerminalHost::Terminal> TerminalHost::Create(std::optional<std::pair<WsRoute, std::size_t>> pushTo) {
  auto t = std::make_shared<Terminal>();
  t->pushTo = std::move(pushTo);  // before the reader starts: the first prompt goes there too
  // Everything the child needs is made before the fork.
  std::vector<std::string> argvS = {"/bin/bash", "--noprofile", "--norc"};
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = options_.env;
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string folder = options_.folder;
  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  int fd = -1;
  pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // The shell must hold none of the test's sockets or pipes.
    ::close_range(3, ~0U, 0);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t->pid = pid;
  t->fd = fd;
  std::lock_guard lock(mu_);
  t->id = "term-" + std::to_string(++next_);
  terminals_[t->id] = t;
  readers_.emplace_back([this, t] { ReadLoop(t); });
  return t;
}

void TerminalHost::ReadLoop(std::shared_ptr<Terminal> t) {
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(t->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string chunk(buf, static_cast<size_t>(n));
    std::optional<std::pair<WsRoute, std::size_t>> to;
    {
      std::lock_guard lock(mu_);
      to = t->pushTo;
      t->printed += chunk.size();
      if (!to) t->unread += chunk;
    }
    if (to && !to->first.Send(to->second, WsMessage::Binary(HostFrame(2, t->id, chunk)))) {
      std::lock_guard lock(mu_);
      t->unread += chunk;
    }
  }
  int status = 0;
  ::waitpid(t->pid, &status, 0);
  std::optional<std::pair<WsRoute, std::size_t>> to;
  {
    std::lock_guard lock(mu_);
    t->exited = true;
    t->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    to = t->pushTo;
  }
  cv_.notify_all();
  if (to) to->first.Send(to->second, WsMessage::Binary(HostFrame(4, t->id, "")));
}

std::vector<WsMessage> TerminalHost::Handle(const WsRoute& route, std::size_t connection, const WsMessage& msg) {
  if (msg.binary) {
    if (msg.data.size() < 4 || msg.data[0] != 1) return {};
    const size_t n = static_cast<uint8_t>(msg.data[3]);
    if (msg.data.size() < 4 + n) return {};
    auto t = Find(msg.data.substr(4, n));
    if (!t) return {};
    const std::string payload = msg.data.substr(4 + n);
    if (msg.data[1] == 1) {
      (void)!::write(t->fd, payload.data(), payload.size());
    } else if (msg.data[1] == 3) {
      {
        std::lock_guard lock(mu_);
        resizes_.push_back(payload);
      }
      auto size = nlohmann::json::parse(payload, nullptr, false);
      if (size.is_object()) SetSize(t->fd, size.value("cols", 80), size.value("rows", 24));
    }
    return {};
  }
  auto req = nlohmann::json::parse(msg.data, nullptr, false);
  if (!req.is_object() || !req.contains("method")) return {};
  const std::string method = req["method"].get<std::string>();
  const nlohmann::json id = req.value("id", nlohmann::json());
  const nlohmann::json params = req.value("params", nlohmann::json::object());
  const std::string tid = params.is_object() ? params.value("terminalId", std::string()) : std::string();
  const bool binary = options_.binary;
  auto here = std::make_pair(route, connection);
  if (method == "environment.initialize") {
    {
      std::lock_guard lock(mu_);
      current_ = here;
    }
    nlohmann::json caps = binary ? nlohmann::json::array({"terminal-binary"}) : nlohmann::json::array();
    return {HostReply(id, {{"acceptedCapabilities", caps}})};
  }
  if (method == "environment.terminalCreate") {
    if (options_.blankCreateID) return {HostReply(id, {{"terminalId", "  "}})};
    auto t = Create(binary ? std::optional(here) : std::nullopt);
    if (!t) return {HostError(id, "forkpty failed")};
    return {HostReply(id, {{"terminalId", t->id}})};
  }
  if (method == "environment.startTerminal") {
    if (options_.silentStart) return {HostReply(id, nlohmann::json::object())};
    auto t = Create(binary ? std::optional(here) : std::nullopt);
    if (!t) {
      return {HostReply(id, nlohmann::json::object()),
              HostNotify("environment.event.terminalStarted", {{"error", "forkpty failed"}})};
    }
    return {HostReply(id, nlohmann::json::object()),
            HostNotify("environment.event.terminalStarted",
                       {{"terminalId", t->id}, {"label", params.value("label", std::string())}})};
  }
  if (method == "environment.terminalInput") {
    auto t = Find(tid);
    if (!t) return {HostError(id, "terminal not found")};
    const std::string input = params.value("input", std::string());
    (void)!::write(t->fd, input.data(), input.size());
    return {HostReply(id, nlohmann::json::object())};
  }
  if (method == "environment.terminalRead") {
    auto t = Find(tid);
    if (!t) {
      return {HostReply(id, nlohmann::json::object()),
              HostNotify("environment.event.terminalRead", {{"terminalId", tid}, {"error", "terminal not found"}})};
    }
    nlohmann::json note;
    {
      std::lock_guard lock(mu_);
      // Invalid UTF-8 goes out replaced, as a JSON runtime sends it.
      note = {{"terminalId", tid}, {"output", std::move(t->unread)}, {"completed", t->exited}};
      t->unread.clear();
      if (t->exited && t->status != 0) note["exitCode"] = t->status;
    }
    std::string text = note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {HostReply(id, nlohmann::json::object()),
            WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.terminalRead","params":)" + text + "}")};
  }
  if (method == "environment.terminalResize") {
    auto t = Find(tid);
    if (t) SetSize(t->fd, params.value("cols", 80), params.value("rows", 24));
    return {HostReply(id, nlohmann::json::object())};
  }
  if (method == "environment.terminalList") {
    nlohmann::json sessions = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (auto& [tid2, t] : terminals_) {
      sessions.push_back({{"terminalId", tid2}, {"state", t->exited ? "closed" : "running"}});
    }
    for (auto& [lid, state] : listed_) {
      nlohmann::json e = {{"terminalId", lid}};
      if (!state.empty()) e["state"] = state;
      sessions.push_back(e);
    }
    return {HostReply(id, {{"sessions", sessions}})};
  }
  if (method == "environment.terminalAttach") {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(tid);
    if (it == terminals_.end()) return {HostReply(id, {{"attached", false}, {"reason", "not_found"}})};
    auto& t = it->second;
    std::string replay = std::move(t->unread);
    t->unread.clear();
    if (binary) t->pushTo = here;
    return {HostReply(id, {{"attached", true}, {"replayBase64", base::EncodeBase64(replay)}})};
  }
  if (!id.is_null()) return {HostReply(id, nlohmann::json::object())};
  return {};
}

}  // namespace vorlan::testing
