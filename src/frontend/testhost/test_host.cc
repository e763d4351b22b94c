#include "frontend/testhost/test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <fmt/format.h>

#include "base/gostr.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "frontend/frontend.h"

namespace vorlan::frontend::testhost {

namespace shell = desktop::shell;

void EventLog::Add(std::string line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

bool EventLog::Next(size_t index, std::string* line, const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  while (!stop.load()) {
    if (index < lines_.size()) {
      *line = lines_[index];
      return true;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  return false;
}

size_t EventLog::Delivered() {
  std::lock_guard lock(mu_);
  return delivered_;
}

void EventLog::Taken(size_t upto) {
  std::lock_guard lock(mu_);
  delivered_ = std::max(delivered_, upto);
}

void EventLog::Wake() { cv_.notify_all(); }

std::vector<std::string> EventLog::All() {
  std::lock_guard lock(mu_);
  return lines_;
}

void HostShell::EmitEvent(const std::string& name, const base::OrderedJson& payload) {
  events_->Add(base::OrderedJson{{"name", name}, {"payload", payload}}.dump());
}

void HostShell::Log(shell::LogLevel, const std::string& message) {
  std::lock_guard lock(mu_);
  logs_.push_back(message);
}

base::Result<std::string> HostShell::OpenDirectoryDialog(const shell::DirectoryDialogOptions&) {
  std::lock_guard lock(mu_);
  ++dialogs_;
  return folder_;
}

void HostShell::SetFolderAnswer(std::string path) {
  std::lock_guard lock(mu_);
  folder_ = std::move(path);
}

std::vector<std::string> HostShell::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

int HostShell::FolderDialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return status >= 500 ? "Internal Server Error" : "Status";
  }
}

void Reply(int fd, int status, const std::map<std::string, std::string>& headers, std::string_view body) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n", body.size());
  if (WriteAll(fd, head)) WriteAll(fd, body);
}

// A streamed reply's body, written to the connection as it is made.
class ConnWriter : public shell::StreamWriter {
 public:
  explicit ConnWriter(int fd) : fd_(fd), done_(base::WithCancel(base::Context::Background())) {}
  bool Write(std::string_view bytes) override {
    if (!WriteAll(fd_, bytes)) {
      done_.second();
      return false;
    }
    return true;
  }
  const base::Context& Done() const override { return done_.first; }

 private:
  int fd_;
  std::pair<base::Context, base::CancelFunc> done_;
};

}  // namespace

TestHost::TestHost(desktop::app::App& app, std::shared_ptr<EventLog> events) : app_(app), events_(std::move(events)) {
  auto table = std::make_shared<desktop::app::RouteTable>();
  desktop::app::registerAppRoutes(app_, *table);
  api_ = desktop::app::guardAPI(app_, std::move(table), nullptr);
  bound_ = desktop::app::serviceBindings(app_);
}

TestHost::~TestHost() { Stop(); }

base::Result<void> TestHost::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    return base::Fail("bind or listen failed on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return base::Ok();
}

void TestHost::Stop() {
  if (stop_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  events_->Wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string TestHost::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<APICall> TestHost::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void TestHost::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stop_.load()) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard l(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    });
  }
}

void TestHost::Serve(int fd) {
  // The request: line, headers, and a body of Content-Length bytes.
  std::string data;
  char buf[16384];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > (1u << 20)) return;
    data.append(buf, static_cast<size_t>(n));
  }
  shell::Request req;
  req.sender = shell::Sender::kMainWindow;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return Reply(fd, 400, {}, "bad request\n");
  req.method = first.substr(0, sp1);
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = target.substr(0, target.find('?'));
  size_t content_length = 0;
  for (size_t at = line_end == std::string::npos ? head.size() : line_end + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(at, next - at);
    at = next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = base::TrimSpace(line.substr(colon + 1));
    if (base::ToLowerASCII(name) == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
    req.headers[name] = value;
  }
  if (content_length > (64u << 20)) return Reply(fd, 400, {}, "body too large\n");
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  req.body.resize(content_length);

  if (req.path == "/__test/events") {
    std::string head_text =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!WriteAll(fd, head_text)) return;
    size_t index = events_->Delivered();
    std::string line;
    while (events_->Next(index, &line, stop_)) {
      if (!WriteAll(fd, "data: " + line + "\n\n")) return;
      events_->Taken(++index);
    }
    return;
  }

  if (req.path == "/__test/emit" && req.method == "POST") {
    auto doc = base::Json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) return Reply(fd, 400, {}, "bad event\n");
    events_->Add(base::OrderedJson{{"name", doc["name"]}, {"payload", doc.value("payload", base::Json())}}.dump());
    return Reply(fd, 200, {}, "");
  }

  if (req.path == "/__vorlan/call" && req.method == "POST") {
    auto doc = base::Json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) {
      return Reply(fd, 400, {}, "bad bridge message\n");
    }
    base::Json args = doc.contains("args") && doc["args"].is_array() ? doc["args"] : base::Json::array();
    const std::string name = doc["name"].get<std::string>();
    auto got = desktop::app::callBound(bound_, name, args);
    base::OrderedJson reply = base::OrderedJson::object();
    if (got) reply["result"] = *got;
    else reply["error"] = got.error().Message();
    const std::string text = reply.dump() + "\n";
    {
      std::lock_guard lock(mu_);
      calls_.push_back({"/__vorlan/call/" + name, args.dump(), got ? 200 : 500, text});
    }
    return Reply(fd, 200, {{"Content-Type", "application/json"}}, text);
  }

  if (req.path.starts_with("/api/")) {
    // The page's own origin stands for the application origin; any other
    // Origin header is left as it came, for the guard to refuse.
    for (auto& [k, v] : req.headers) {
      if (base::ToLowerASCII(k) == "origin" && v == url()) v = std::string(desktop::app::kAppOrigin);
    }
    shell::Response resp;
    api_(req, resp);
    {
      std::lock_guard lock(mu_);
      calls_.push_back({req.path, req.body, resp.status, resp.body});
    }
    if (resp.stream) {
      std::string h = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
      for (const auto& [k, v] : resp.headers) h += k + ": " + v + "\r\n";
      h += "Connection: close\r\n\r\n";
      if (!WriteAll(fd, h)) return;
      ConnWriter w(fd);
      resp.stream(w);
      return;
    }
    return Reply(fd, resp.status, resp.headers, resp.body);
  }

  if (req.method != "GET" && req.method != "HEAD") return Reply(fd, 405, {}, "method not allowed\n");
  std::string name = req.path.substr(1);
  if (name.empty() || name.ends_with("/")) name += "index.html";
  const File* f = Find(name);
  if (!f) return Reply(fd, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n");
  Reply(fd, 200, {{"Content-Type", std::string(f->content_type)}}, req.method == "HEAD" ? "" : f->bytes);
}

std::string TestHost::ShimScript() const {
  return fmt::format(R"JS((() => {{
  "use strict";
  const token = {};
  const listeners = new Map();
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {{
    const url = new URL(typeof input === "string" ? input : input.url, location.href);
    if (url.origin === location.origin && url.pathname.startsWith("/api/")) {{
      init = Object.assign({{}}, init || {{}});
      const headers = new Headers(init.headers || (typeof input === "string" ? undefined : input.headers));
      headers.set("X-Vorlan-Token", token);
      init.headers = headers;
    }}
    return realFetch(input, init);
  }};
  const dispatch = (name, payload) => {{
    for (const fn of [...(listeners.get(name) || [])]) {{
      try {{ fn(payload); }} catch (e) {{ console.error(e); }}
    }}
  }};
  const start = () => {{
    const stream = new EventSource("/__test/events");
    stream.onmessage = (m) => {{
      const ev = JSON.parse(m.data);
      dispatch(ev.name, ev.payload);
    }};
  }};
  start();
  window.vorlan = Object.freeze({{
    call: (name, ...args) =>
      realFetch("/__vorlan/call", {{ method: "POST", body: JSON.stringify({{ name: String(name), args }}) }})
        .then((r) => r.json())
        .then((reply) => {{
          if (reply && typeof reply.error === "string") throw new Error(reply.error);
          return reply ? reply.result : null;
        }}),
    on: (name, fn) => {{
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    }},
    emit: () => {{}},
  }});
}})();
)JS",
                     base::OrderedJson(app_.apiToken).dump());
}

}  // namespace vorlan::frontend::testhost
