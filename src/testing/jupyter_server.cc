#include "testing/jupyter_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"

extern char** environ;

namespace vorlan::testing {

namespace {

using namespace std::chrono_literals;

// The server's token and the ids of its messages: fresh random hex.
std::string RandomHex(size_t n) { return base::MustRandom(base::RandomHex(n)); }

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Readable once the process has ended (for a child: before it is reaped).
Fd ExitFd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits until every descriptor is readable, or until the deadline; false
// then. A descriptor of -1 counts as readable.
bool AllReadable(const std::vector<Fd>& fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<bool> done(fds.size());
  for (size_t i = 0; i < fds.size(); i++) done[i] = fds[i].fd < 0;
  for (;;) {
    std::vector<pollfd> wait;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!done[i]) {
        wait.push_back({fds[i].fd, POLLIN, 0});
        index.push_back(i);
      }
    }
    if (wait.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(wait.data(), wait.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return false;
    for (size_t j = 0; j < wait.size(); j++) {
      if (wait[j].revents != 0) done[index[j]] = true;
    }
  }
}

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // A process that ends between the open and the read fails the read
    // (ESRCH): streamed through rdbuf() that is an empty text, where an
    // istreambuf_iterator lets the stream's exception out.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::stringstream read;
    read << in.rdbuf();
    const std::string stat = read.str();
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return out;
}

// A connection to the server's loopback port whose reads give up after
// limitSeconds without data (0: they wait).
base::Result<Fd> Connect(int port, int limitSeconds) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  timeval tv{limitSeconds, 0};
  ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "connect"));
  }
  return fd;
}

base::Result<void> SendAll(const Fd& fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return base::Fail(base::Error::FromErrno(errno, "send"));
    sent += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Appends what arrives next to raw; false at the end of the stream. With a
// deadline, a read that gets nothing before it fails.
base::Result<bool> ReadMore(const Fd& fd, std::string& raw,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    pollfd p{fd.fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0) {
      return base::Fail("nothing came before the deadline");
    }
  }
  char buf[8192];
  ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, "recv"));
  raw.append(buf, static_cast<size_t>(n));
  return n > 0;
}

// Sends text and reads the whole reply (the request asks the server to close).
base::Result<std::string> Exchange(int port, const std::string& text, int limitSeconds) {
  auto fd = Connect(port, limitSeconds);
  if (!fd) return base::Fail(fd.error());
  if (auto sent = SendAll(*fd, text); !sent) return base::Fail(sent.error());
  std::string raw;
  for (;;) {
    auto more = ReadMore(*fd, raw);
    if (!more) return base::Fail(more.error());
    if (!*more) return raw;
  }
}

// A client's text frame (of less than 64 KiB): masked, as a client's must
// be, with a zero key, which leaves the payload as it is.
std::string ClientTextFrame(const std::string& payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(4, '\0');
  return frame + payload;
}

// Cuts the first whole frame off raw: its opcode and payload, or nothing
// while raw holds less than a frame.
std::optional<std::pair<int, std::string>> TakeFrame(std::string& raw) {
  if (raw.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(raw[i])); };
  size_t at = 2;
  uint64_t n = byte(1) & 0x7f;
  if (n == 126 || n == 127) {
    const size_t width = n == 126 ? 2 : 8;
    if (raw.size() < at + width) return std::nullopt;
    n = 0;
    for (size_t i = 0; i < width; i++) n = (n << 8) | byte(at + i);
    at += width;
  }
  const bool masked = (byte(1) & 0x80) != 0;
  const size_t key = at;
  if (masked) at += 4;
  if (raw.size() < at || raw.size() - at < n) return std::nullopt;
  std::string payload = raw.substr(at, n);
  if (masked) {
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ raw[key + i % 4]);
  }
  const int opcode = static_cast<int>(byte(0) & 0x0f);
  raw.erase(0, at + n);
  return std::pair{opcode, std::move(payload)};
}

// Reads the HTTP/1.1 reply of a Connection: close request.
base::Result<JupyterReply> ParseReply(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return base::Fail("malformed reply: {}", raw.substr(0, 200));
  JupyterReply reply;
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = raw.substr(0, end);
  std::string body = raw.substr(end + 4);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t n = std::strtoul(body.substr(pos, nl - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      out += body.substr(nl + 2, n);
      pos = nl + 2 + n + 2;
    }
    body = out;
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

int FreeLoopbackPort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 10001) low = 60000;  // an unusual range: choose above the usual one
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(10000, low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = 0;
    {
      std::lock_guard lock(mu);
      port = ports(pick);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

base::Result<std::unique_ptr<JupyterServer>> JupyterServer::Start(Options options) {
  std::unique_ptr<JupyterServer> server(new JupyterServer());
  if (auto r = server->Launch(options); !r) return base::Fail(r.error());
  return server;
}

std::string JupyterServer::url() const { return fmt::format("http://127.0.0.1:{}{}", port_, base_url_); }

base::Result<void> JupyterServer::Launch(const Options& options) {
  char tmpl[] = "/tmp/vorlan-jupyter-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp"));
  dir_ = tmpl;
  root_ = dir_ + "/root";
  home_ = dir_ + "/home";
  runtime_ = dir_ + "/runtime";
  data_ = dir_ + "/data";
  for (const auto& d : {root_, home_, runtime_, dir_ + "/config", data_}) std::filesystem::create_directories(d);
  base_url_ = options.base_url.empty() ? "/" : options.base_url;
  token_ = RandomHex(48);
  port_ = FreeLoopbackPort();
  if (port_ == 0) return base::Fail("no free loopback port");

  std::vector<std::string> args = {"/usr/bin/python3",
                                   "-m",
                                   "jupyter_server",
                                   "--allow-root",
                                   "--no-browser",
                                   "--ServerApp.ip=127.0.0.1",
                                   fmt::format("--ServerApp.port={}", port_),
                                   "--ServerApp.port_retries=0",
                                   "--ServerApp.token=" + token_,
                                   "--ServerApp.root_dir=" + root_,
                                   "--ServerApp.base_url=" + base_url_};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    bool ours = false;
    for (std::string_view k : {"HOME=", "JUPYTER_", "XDG_RUNTIME_DIR=", "PYDEVD_DISABLE_FILE_VALIDATION="}) {
      if (kv.substr(0, k.size()) == k) ours = true;
    }
    if (!ours) env.emplace_back(kv);
  }
  env.push_back("HOME=" + home_);
  env.push_back("JUPYTER_RUNTIME_DIR=" + runtime_);
  env.push_back("JUPYTER_CONFIG_DIR=" + dir_ + "/config");
  env.push_back("JUPYTER_DATA_DIR=" + data_);
  env.push_back("PYDEVD_DISABLE_FILE_VALIDATION=1");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log = dir_ + "/server.log";
  // The server writes its runtime file once it listens; the watch is set
  // before the server starts so that the write cannot be missed.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.fd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify_init1"));
  if (::inotify_add_watch(watch.fd, runtime_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "inotify_add_watch"));
  }

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  Fd exited = ExitFd(pid);
  auto earlyExit = [&]() -> base::Error {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return base::Error(fmt::format("jupyter_server exited early: {}", Log()));
  };

  std::string runtimeFile = fmt::format("{}/jpserver-{}.json", runtime_, pid);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(runtimeFile)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("jupyter_server wrote no runtime file within 60 s");
    pollfd fds[2] = {{watch.fd, POLLIN, 0}, {exited.fd, POLLIN, 0}};
    int n = ::poll(fds, exited.fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "poll"));
    if (fds[1].revents != 0) return base::Fail(earlyExit());
    char events[4096];
    while (::read(watch.fd, events, sizeof events) > 0) {
    }
  }
  auto status = Request("GET", "api/status");
  if (!status) return base::Fail("jupyter_server: GET api/status: {}", status.error().Message());
  if (status->status != 200) {
    return base::Fail("jupyter_server: GET api/status: {} {}", status->status, status->body);
  }
  return base::Ok();
}

JupyterServer::~JupyterServer() {
  if (pid_ > 0) Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void JupyterServer::Stop() {
  // Kernels run in sessions (and process groups) of their own, out of reach
  // of the server's group: they are found as the server's children while it
  // still lives, and each kernel's group is signalled with the server's.
  std::vector<pid_t> groups = {pid_};
  std::vector<Fd> exits;
  exits.push_back(ExitFd(pid_));
  for (pid_t kernel : ChildrenOf(pid_)) {
    groups.push_back(kernel);
    exits.push_back(ExitFd(kernel));
  }
  // A short grace, then whatever is left is killed: the server's own
  // shutdown would wait for each kernel on timers of its own.
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  AllReadable(exits, std::chrono::steady_clock::now() + 1s);
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The kernels are not our children; their end is seen through pidfds.
  AllReadable(exits, std::chrono::steady_clock::now() + 30s);
}

base::Result<JupyterReply> JupyterServer::Request(const std::string& method, const std::string& path,
                                                  const std::string& body) const {
  std::string req = fmt::format(
      "{} {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: token {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, base_url_, path, port_, token_, body.size(), body);
  auto raw = Exchange(port_, req, 30);
  if (!raw) return base::Fail(raw.error());
  return ParseReply(*raw);
}

base::Result<void> JupyterServer::AwaitKernel(const std::string& kernelID) const {
  // The server answers a channels upgrade once the kernel has replied to its
  // kernel_info request, or once its own kernel_info_timeout (60 s) has run
  // out: then it upgrades all the same, for a kernel still starting, for one
  // it has given up as dead, and for one whose first process took that
  // request and died (jupyter_server 1.x then holds every later upgrade for
  // the whole limit). Its REST execution_state is no sign either: it stays
  // "starting" until some client connects. So the kernel is up once it
  // answers a kernel_info request of our own, sent over the channel; the
  // server forwards it once its own probes of the kernel have been answered.
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  auto failed = [&](const std::string& what) {
    return base::Fail("kernel {}: {}; {}", kernelID, what, Diagnosis(kernelID));
  };
  auto fd = Connect(port_, 0);
  if (!fd) return failed("channels: " + fd.error().Message());
  std::string upgrade = fmt::format(
      "GET {}api/kernels/{}/channels HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: token {}\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      base_url_, kernelID, port_, token_);
  if (auto sent = SendAll(*fd, upgrade); !sent) return failed("channels: " + sent.error().Message());
  std::string raw;
  size_t headEnd;
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    auto more = ReadMore(*fd, raw, deadline);
    if (!more) return failed("channels: " + more.error().Message());
    if (!*more) return failed("channels: the server closed the connection before its answer");
  }
  if (raw.compare(0, 12, "HTTP/1.1 101") != 0) {
    return failed("channels: " + raw.substr(0, std::min<size_t>(headEnd, 200)));
  }
  raw.erase(0, headEnd + 4);

  const std::string id = RandomHex(32);
  nlohmann::json request = {
      {"header",
       {{"msg_id", id}, {"msg_type", "kernel_info_request"}, {"session", RandomHex(32)}, {"username", "test"},
        {"version", "5.3"}, {"date", ""}}},
      {"parent_header", nlohmann::json::object()},
      {"metadata", nlohmann::json::object()},
      {"content", nlohmann::json::object()},
      {"channel", "shell"}};
  if (auto sent = SendAll(*fd, ClientTextFrame(request.dump())); !sent) {
    return failed("kernel_info request: " + sent.error().Message());
  }
  for (;;) {
    while (auto frame = TakeFrame(raw)) {
      auto [opcode, payload] = std::move(*frame);
      if (opcode == 8) return failed("the server closed the channel before the kernel answered");
      if (opcode != 1 && opcode != 2) continue;
      auto msg = nlohmann::json::parse(payload, nullptr, false);
      if (msg.is_object() && msg.value("msg_type", "") == "kernel_info_reply" &&
          msg.contains("parent_header") && msg["parent_header"].is_object() &&
          msg["parent_header"].value("msg_id", "") == id) {
        return base::Ok();
      }
    }
    auto more = ReadMore(*fd, raw, deadline);
    if (!more) return failed("no kernel_info reply within 150 s: " + more.error().Message());
    if (!*more) return failed("the server ended the channel before the kernel answered");
  }
}

std::string JupyterServer::Diagnosis(const std::string& kernelID) const {
  std::string state;
  if (auto r = Request("GET", "api/kernels/" + kernelID); !r) {
    state = "GET api/kernels/" + kernelID + ": " + r.error().Message();
  } else if (r->status == 404) {
    state = "the server no longer has the kernel";
  } else {
    auto model = nlohmann::json::parse(r->body, nullptr, false);
    state = model.is_object() && model.contains("execution_state") && model["execution_state"].is_string()
                ? "the server lists the kernel as " + model["execution_state"].get<std::string>()
                : fmt::format("GET api/kernels/{}: {} {}", kernelID, r->status, r->body.substr(0, 200));
  }
  // The server's log holds the restarter's word and the kernel's own output.
  std::string log = Log();
  constexpr size_t kTail = 3000;
  if (log.size() > kTail) log = "..." + log.substr(log.size() - kTail);
  return state + "; the server's log ends:\n" + log;
}

std::string JupyterServer::Log() const {
  std::ifstream in(dir_ + "/server.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool JupyterServer::TimedOutOn(const std::string& kernelID) const {
  return Log().find("Timeout waiting for kernel_info reply from " + kernelID) != std::string::npos;
}

base::Result<nlohmann::json> JupyterServer::StartUp(const std::string& path, const std::string& body,
                                                    bool session) const {
  // A kernel whose start the server timed out on may hold every connection
  // to it for the server's whole limit (see AwaitKernel), which no suite can
  // afford at each connection: it is deleted and another one started. So is
  // one that never came up and that the server has given up.
  constexpr int kTries = 3;
  for (int attempt = 1;; attempt++) {
    auto r = Request("POST", path, body);
    if (!r) return base::Fail(r.error());
    if (r->status != 201 && r->status != 200) return base::Fail("POST {}: {} {}", path, r->status, r->body);
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    const nlohmann::json* kernel = &j;
    if (session) kernel = j.is_object() && j.contains("kernel") && j["id"].is_string() ? &j["kernel"] : nullptr;
    if (kernel == nullptr || !kernel->is_object() || !kernel->contains("id") || !(*kernel)["id"].is_string()) {
      return base::Fail("POST {}: no kernel in {}", path, r->body);
    }
    const std::string id = (*kernel)["id"].get<std::string>();
    const std::string own = path + "/" + (session ? j["id"].get<std::string>() : id);
    if (auto up = AwaitKernel(id); !up) {
      // A kernel that died at each of its starts is gone from the server: on
      // a busy machine a port the server chose for it can be taken by another
      // program before the kernel binds it, and the restarts reuse those
      // ports. Another kernel gets ports of its own.
      auto model = Request("GET", "api/kernels/" + id);
      if (attempt == kTries || !model || model->status != 404) return base::Fail(up.error());
      (void)Request("DELETE", own);
      continue;
    }
    if (!TimedOutOn(id)) return j;
    if (attempt == kTries) {
      return base::Fail("kernel {}: the server timed out on {} kernels in a row at their start; {}", id, kTries,
                        Diagnosis(id));
    }
    auto gone = Request("DELETE", own);
    if (!gone) return base::Fail("DELETE {}: {}", own, gone.error().Message());
    if (gone->status != 204) return base::Fail("DELETE {}: {} {}", own, gone->status, gone->body);
  }
}

base::Result<nlohmann::json> JupyterServer::CreateSession(const std::string& path) const {
  nlohmann::json req = {{"path", path}, {"name", path}, {"type", "notebook"}, {"kernel", {{"name", "python3"}}}};
  return StartUp("api/sessions", req.dump(), true);
}

base::Result<nlohmann::json> JupyterServer::StartKernel() const {
  return StartUp("api/kernels", R"({"name": "python3"})", false);
}

}  // namespace vorlan::testing
