// The rig of the mobile-link tests: the account service as an HttpServer
// whose WebSocket route "/mobile/control/ws" relays frames between the
// desktop and one phone connected on "/mobile/phone/ws"; a phone over the
// project's WebSocket client; what every rig reads of a link (its log, its
// connection, what reached the service); and a Link over a desktop that
// records what the phone asked, with a fake clock for the link.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/task_group.h"
#include "desktop/phonelink/on_the_go.h"
#include "testing/http_server.h"
#include "websocket/websocket.h"

namespace vorlan::desktop::phonelink {

using namespace std::chrono_literals;

inline constexpr auto kOnTheGoPatience = 30s;

// Polls pred until it holds or the limit passes.
template <class Pred>
bool OnTheGoEventually(Pred pred, std::chrono::milliseconds limit = kOnTheGoPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The account service's side: the desktop's frames go to the phone's
// current connection, the phone's to the desktop's newest one. Each desktop
// connection takes the next scripted outcome (Accept, Reject, ...).
class OnTheGoRelay {
 public:
  static constexpr const char* kDesktopPath = "/mobile/control/ws";
  static constexpr const char* kPhonePath = "/mobile/phone/ws";

  // receive_buffer: SO_RCVBUF of the service's sockets (0: the system's).
  explicit OnTheGoRelay(int receive_buffer = 0)
      : server(testing::HttpServer::Options{.tls = false, .receive_buffer = receive_buffer}),
        desktop(server.WebSocket(kDesktopPath)),
        phone(server.WebSocket(kPhonePath)) {}
  // The io thread runs the relay's callbacks: it ends before the routes go.
  ~OnTheGoRelay() { server.Stop(); }
  base::Result<void> Start() { return server.Start(); }

  // The next desktop connection is relayed.
  void Accept() {
    testing::WsScript s;
    s.Respond([this](const testing::WsMessage& m) -> std::vector<testing::WsMessage> {
      const int to = phoneIndex.load();
      if (to >= 0) phone.Send(static_cast<size_t>(to), m);
      return {};
    });
    desktop.Push(std::move(s));
  }
  void Reject(int status, std::string body = "") { desktop.Push(testing::WsScript().Reject(status, std::move(body))); }

  // The desktop connection of that index as the phone's peer.
  void PairPhone(size_t desktop_connection) {
    testing::WsScript s;
    s.Respond([this, desktop_connection](const testing::WsMessage& m) -> std::vector<testing::WsMessage> {
      desktop.Send(desktop_connection, m);
      return {};
    });
    phone.Push(std::move(s));
  }

  std::string BaseURL() const { return server.url(); }
  std::string PhoneURL() const { return "ws" + server.url().substr(4) + kPhonePath; }
  size_t DesktopConnections() const { return desktop.Connections().size(); }

  testing::HttpServer server;
  testing::WsRoute desktop;
  testing::WsRoute phone;
  std::atomic<int> phoneIndex{-1};
};

// A phone on the service: sends requests, collects whatever reaches it.
class OnTheGoPhone {
 public:
  ~OnTheGoPhone() { Close(); }
  base::Result<void> Connect(OnTheGoRelay& relay, size_t desktop_connection) {
    relay.PairPhone(desktop_connection);
    auto dialed = websocket::Conn::Dial(base::Context::Background(), relay.PhoneURL());
    if (!dialed) return std::unexpected(dialed.error().err);
    conn_ = *dialed;
    relay.phoneIndex = static_cast<int>(relay.phone.Connections().size()) - 1;
    reader_ = std::thread([this] {
      for (;;) {
        auto frame = conn_->Read(base::Context::Background());
        if (!frame) return;
        {
          std::lock_guard l(mu_);
          raw_.push_back(std::move(frame->data));
        }
        cv_.notify_all();
      }
    });
    return base::Ok();
  }
  void Send(const std::string& text) { ASSERT_TRUE(conn_->WriteText(base::Context::Background(), text)); }
  void Close() {
    if (conn_) conn_->Close();
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> Raw() {
    std::lock_guard l(mu_);
    return raw_;
  }
  // The first message (from index from on) for which pred holds.
  template <class Pred>
  std::optional<base::Json> WaitFor(Pred pred, size_t from = 0) {
    std::unique_lock l(mu_);
    std::optional<base::Json> found;
    size_t scanned = from;
    cv_.wait_for(l, kOnTheGoPatience, [&] {
      for (size_t& i = scanned; i < raw_.size(); ++i) {
        auto j = base::ParseJSON(raw_[i]);
        if (j && pred(*j)) {
          found = *j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The reply to the request with this (string) id.
  std::optional<base::Json> ReplyTo(const std::string& id) {
    return WaitFor([&](const base::Json& j) { return j.contains("id") && j["id"] == id && !j.contains("method"); });
  }

 private:
  std::shared_ptr<websocket::Conn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
};

// ---- What every rig reads of a link ----

// The status lines without their time stamps.
inline std::vector<std::string> OnTheGoLogMessages(Link& link) {
  std::vector<std::string> out;
  for (const auto& line : link.Status().Logs) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}
inline bool OnTheGoWaitForLog(Link& link, const std::string& message, size_t occurrences = 1) {
  return OnTheGoEventually([&] {
    size_t n = 0;
    for (const auto& m : OnTheGoLogMessages(link)) n += m == message ? 1 : 0;
    return n >= occurrences;
  });
}
// Connected, its connection's queue attached.
inline bool OnTheGoWaitConnected(Link& link) {
  return OnTheGoEventually([&] {
    auto st = link.Inspect();
    return st.connected && st.events != nullptr;
  });
}
// The messages the relay got from the desktop's connection of that index.
inline std::vector<base::Json> OnTheGoDesktopSent(OnTheGoRelay& relay, size_t connection) {
  std::vector<base::Json> out;
  auto conns = relay.desktop.Connections();
  if (connection >= conns.size()) return out;
  for (const auto& m : conns[connection].received) {
    if (auto j = base::ParseJSON(m.data)) out.push_back(*j);
  }
  return out;
}

// ---- A link over a recording desktop ----

// The desktop's side as the phone's requests need it: the switch, the
// sign-in, the sessions by thread, and what each request asked. Send can
// be held on a gate.
class OnTheGoDesktop final : public Desktop {
 public:
  struct Event {
    std::string name;
    base::OrderedJson payload;
  };
  ~OnTheGoDesktop() override { tasks.StopAndJoin(); }

  bool Enabled() override { return enabled.load(); }
  std::optional<Credentials> Connection() override {
    if (!enabled.load()) return std::nullopt;
    std::lock_guard l(mu_);
    return Credentials{token_, true, baseURL_};
  }
  std::vector<Session> Sessions() override {
    std::lock_guard l(mu_);
    std::vector<Session> out;
    for (const auto& [thread, sid] : sessions_) {
      if (!sid.empty()) out.push_back({thread, sid});
    }
    return out;
  }
  void Emit(const std::string& name, const base::OrderedJson& payload) override {
    std::lock_guard l(mu_);
    events_.push_back({name, payload});
  }
  void Go(std::function<void()> fn) override { tasks.Go(std::move(fn)); }
  base::Result<void> Send(const std::string& session_id, const std::string& message) override {
    {
      std::lock_guard l(mu_);
      sends_.push_back(session_id + "|" + message);
    }
    sent_cv_.notify_all();
    if (gate.valid()) gate.wait();
    return base::Ok();
  }
  void Confirm(const std::string& thread_id, bool accepted, const std::string& tool_call_id) override {}
  base::Result<void> SetMode(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<void> SetModel(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<onTheGoLaunchOptionsResult> LaunchOptions() override { return onTheGoLaunchOptionsResult{}; }
  base::Result<onTheGoCreateTaskResult> CreateTask(const std::string&, const onTheGoCreateTaskParams&) override {
    ++createdTasks;
    return onTheGoCreateTaskResult{"thread-1", "", "started"};
  }

  void SetSignIn(std::string token, std::string base_url) {
    std::lock_guard l(mu_);
    token_ = std::move(token);
    baseURL_ = std::move(base_url);
  }
  void SetBaseURL(std::string base_url) {
    std::lock_guard l(mu_);
    baseURL_ = std::move(base_url);
  }
  // A thread whose session the phone sees as sid ("" for none yet).
  void SetSession(const std::string& thread, const std::string& sid) {
    std::lock_guard l(mu_);
    sessions_[thread] = sid;
  }
  std::vector<Event> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool WaitForSend(size_t n) {
    std::unique_lock l(mu_);
    return sent_cv_.wait_for(l, kOnTheGoPatience, [&] { return sends_.size() >= n; });
  }

  std::atomic<bool> enabled{true};
  std::atomic<int> createdTasks{0};
  std::shared_future<void> gate;  // set before the first Send to hold it
  base::TaskGroup tasks;

 private:
  std::mutex mu_;
  std::condition_variable sent_cv_;
  std::string token_, baseURL_;
  std::map<std::string, std::string> sessions_;  // thread id -> session id
  std::vector<Event> events_;
  std::vector<std::string> sends_;
};

class OnTheGoLinkRig : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-mobile-7f3a9c";

  void SetUp() override {
    ASSERT_TRUE(relay_.Start().has_value());
    clock_ = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
    Restart();
  }
  void TearDown() override {
    if (link_) link_->Stop(false);
    phone_.Close();
    desktop_.reset();
    link_.reset();
  }
  // A fresh desktop and link, signed in against the relay.
  void Restart() {
    if (link_) link_->Stop(false);
    desktop_.reset();  // its tasks end first
    link_.reset();
    desktop_ = std::make_unique<OnTheGoDesktop>();
    desktop_->SetSignIn(kToken, relay_.BaseURL());
    link_ = std::make_unique<Link>(*desktop_);
    link_->clock = clock_;
  }

  std::vector<std::string> LogMessages() { return OnTheGoLogMessages(*link_); }
  bool WaitForLog(const std::string& message, size_t occurrences = 1) {
    return OnTheGoWaitForLog(*link_, message, occurrences);
  }
  bool WaitConnected() { return OnTheGoWaitConnected(*link_); }
  std::vector<base::Json> DesktopSent(size_t connection) { return OnTheGoDesktopSent(relay_, connection); }
  // Starts the listener and waits for its connection to be serving.
  void StartServing() {
    relay_.Accept();
    link_->Start();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(relay_.desktop.WaitForMessages(2, kOnTheGoPatience));
  }
  std::vector<OnTheGoDesktop::Event> EventsNamed(const std::string& name) {
    std::vector<OnTheGoDesktop::Event> out;
    for (auto& e : desktop_->Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // A small receive buffer: a service that stops reading stalls the
  // desktop's writer after a few frames.
  OnTheGoRelay relay_{4096};
  OnTheGoPhone phone_;
  std::shared_ptr<base::FakeClock> clock_;
  // The link's listener runs on the desktop's tasks: TearDown and Restart
  // end those before the link goes.
  std::unique_ptr<OnTheGoDesktop> desktop_;
  std::unique_ptr<Link> link_;
};

}  // namespace vorlan::desktop::phonelink
