// The mobile remote-control link ("on the go"): one WebSocket to the account
// service while the switch on_the_go_enabled is on; a phone on the
// service's side steers the desktop through JSON-RPC 2.0 messages over it,
// and every thread's events go back as notifications. Link is the door: it
// owns the listener, its connection, the status with its log and the
// session list the service was last told, and reaches the rest of the
// desktop through Desktop, which the application implements.
//
// Threads: the listener is one task (Desktop::Go) that (re)connects with a
// growing back-off and is also its connection's reading task: the phone's
// requests are served there, one at a time. Per connection a writing task
// takes session-change signals and event notifications from the mailbox,
// and a watcher (a callback on the listener's context) closes the socket
// when the listener is stopped. Every frame goes out under the connection's
// write lock with a 2 s deadline. PublishEvent runs on the runtimes'
// event-loop tasks and never waits. Link::mu_ guards the link's state; it
// is a leaf: Desktop is never called while it is held, and it is never
// held while writing to the socket.
//
// The access token travels only in the address's query, so the address is
// never logged, and every error text is scrubbed of the token before it is
// stored or shown; plain ws is refused for a host that is not loopback.
//
// Where things are: the listener, its back-off, the connection and the
// status with its log (on_the_go_link.cc), the phone's requests, the session
// list and event forwarding (on_the_go_control.cc). The application's
// Desktop and its operations are desktop/app/app_phonelink.cc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge/desktop_event.h"
#include "desktop/records/codec.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::phonelink {

using app::DesktopLaunchConfig;

// The window event of the link's status.
inline constexpr const char* kOnTheGoStatus = "on-the-go:status";

inline constexpr base::Duration kOnTheGoFirstBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kOnTheGoMaxBackoff = std::chrono::seconds(30);
inline constexpr base::Duration kOnTheGoStopWait = std::chrono::seconds(3);
inline constexpr base::Duration kOnTheGoWriteLimit = std::chrono::seconds(2);
inline constexpr base::Duration kOnTheGoHandshakeLimit = std::chrono::seconds(45);
inline constexpr size_t kOnTheGoEventCapacity = 128;
inline constexpr size_t kOnTheGoLogLines = 50;

// The link's status as the front end reads it (GetOnTheGoStatus) and gets
// it with every "on-the-go:status".
struct OnTheGoStatus {
  bool Enabled = false;
  bool Connected = false;
  std::string LastError;
  std::string LastEvent;
  std::vector<std::string> Logs;
  std::string ConnectedAt;  // RFC 3339, local zone, whole seconds
  std::string UpdatedAt;
  static constexpr std::string_view kTypeName = "main.OnTheGoStatus";
  bool operator==(const OnTheGoStatus&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(OnTheGoStatus);

// ---- Parameters of the phone's requests: exact key first, then the first
// key equal without case; unknown keys ignored ----
struct onTheGoSendParams {
  std::string SessionID;
  std::string Message;
  static constexpr std::string_view kTypeName = "main.onTheGoSendParams";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoSendParams);

// ToolCallID names the call the answer is meant for (the id the phone got
// with "tool_confirmation_needed"); empty answers the oldest waiting one.
struct onTheGoConfirmParams {
  std::string SessionID;
  bool Accepted = false;
  std::string ToolCallID;
  static constexpr std::string_view kTypeName = "main.onTheGoConfirmParams";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoConfirmParams);

struct onTheGoSetModeParams {
  std::string SessionID;
  std::string Mode;
  static constexpr std::string_view kTypeName = "main.onTheGoSetModeParams";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoSetModeParams);

struct onTheGoSetModelParams {
  std::string SessionID;
  std::string Model;
  static constexpr std::string_view kTypeName = "main.onTheGoSetModelParams";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoSetModelParams);

struct onTheGoCreateTaskParams {
  std::string Prompt;
  std::string WorkspaceID;       // "workspaceId"
  std::string WorkspaceIDSnake;  // "workspace_id", used when workspaceId is blank
  std::optional<bool> Focus;
  std::string Mode;
  std::string Model;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string ExperienceMode;
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::optional<DesktopLaunchConfig> LaunchConfig;       // "launchConfig"
  std::optional<DesktopLaunchConfig> LaunchConfigSnake;  // "launch_config"
  std::optional<bool> MultiPlanEnabled;
  std::optional<bool> AutoApprovePlan;
  static constexpr std::string_view kTypeName = "main.onTheGoCreateTaskParams";

  std::string requestedWorkspaceID() const;
  DesktopLaunchConfig normalizedLaunchConfig() const;
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoCreateTaskParams);

struct onTheGoCreateTaskResult {
  std::string ThreadID;
  std::string WorkspaceID;
  std::string Status;
  static constexpr std::string_view kTypeName = "main.onTheGoCreateTaskResult";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoCreateTaskResult);

struct onTheGoWorkspaceOption {
  std::string ID;
  std::string Name;
  std::string Path;
  static constexpr std::string_view kTypeName = "main.onTheGoWorkspaceOption";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoWorkspaceOption);

struct onTheGoLaunchOptionsResult {
  std::vector<onTheGoWorkspaceOption> Workspaces;
  std::string ActiveWorkspaceID;
  std::string Mode;
  static constexpr std::string_view kTypeName = "main.onTheGoLaunchOptions";
};
VORLAN_DESKTOP_CODEC_DECL(onTheGoLaunchOptionsResult);

// A handler's failure that the reply reports as -32602.
struct onTheGoInvalidParamsError {
  std::string message;
};
// The error value carrying it (its text is the message).
base::Error onTheGoInvalidParams(std::string message);
// The kind held by err, when it is one.
const onTheGoInvalidParamsError* asOnTheGoInvalidParams(const base::Error& err);

struct onTheGoJSONRPCError {
  int code = 0;
  std::string message;
};
// -32602 for an invalid-params error, -32000 for any other.
onTheGoJSONRPCError onTheGoErrorFor(const base::Error& err);

// ---- The link's outgoing mailbox ----
//
// One per listener task: it holds the session-change signal (a signal while
// one already waits is absorbed) and, while a connection is attached, that
// connection's queue of event notifications (at most kOnTheGoEventCapacity;
// a full queue drops its oldest). The connection's writing task takes
// whichever is ready; producers never wait. Every member is safe from any
// thread; mu_ is a leaf lock.
class onTheGoMailbox {
 public:
  struct Item {
    enum Kind { kUpdate, kEvent, kEnd } kind = kEnd;
    base::Json event;
  };
  // Coalesces with a signal already waiting.
  void RaiseUpdate();
  // True when it was queued (possibly after dropping the oldest); false
  // when no connection is attached.
  bool PushEvent(base::Json notification);
  // A new connection's queue: empty; returns its generation.
  uint64_t Attach();
  // Ends the queue of that generation (when it is still the attached one)
  // and wakes its writer, which then gets kEnd.
  void Detach(uint64_t generation);
  // Ends every writer for good (the listener's context ended).
  void Cancel();
  // Waits for the next item of generation's writer.
  Item Next(uint64_t generation);
  size_t QueuedEvents();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool update_ = false;
  bool attached_ = false;
  bool cancelled_ = false;
  uint64_t generation_ = 0;
  std::deque<base::Json> events_;
};

// ---- Pure helpers ----

// The mobile-control address: the base's scheme as ws/wss, its path without
// trailing "/" and one trailing "/api", joined with mobile/control/ws, the
// token in the query (keys sorted).
base::Result<std::string> buildOnTheGoWebSocketURL(const std::string& base_url, const std::string& token);
// Zero or less: 1 s; else doubled, at most 30 s.
base::Duration nextOnTheGoBackoff(base::Duration delay);
// text with the token's value, and any "token=" value, as "REDACTED".
std::string redactOnTheGoSecrets(std::string text, const std::string& token);
// The form a status time takes: RFC 3339 with the local zone, whole seconds.
std::string formatOnTheGoTime(base::TimePoint t);

// The top-level members of a JSON object, each value as its own raw text,
// in document order; none when text is not one JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> onTheGoRawMembers(std::string_view text);
bool isForbiddenOnTheGoAttachmentField(std::string_view key);
bool rawJSONValueNonEmpty(std::string_view raw);
// The first text not blank after trimming, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// ---- The door ----

// What the link needs of the desktop. Never called with the link's lock
// held; the calls come from the listener's task (the phone's requests among
// them) and from whoever calls the Link's members.
class Desktop {
 public:
  struct Credentials {
    std::string token;  // the account's access token; may be blank
    bool authenticated = false;
    std::string apiBaseURL;  // the account service's address
  };
  // A thread with a runtime: its id and the id of its persisted session,
  // both trimmed ("" when it has none).
  struct Session {
    std::string threadID;
    std::string sessionID;
  };

  virtual ~Desktop() = default;
  // The switch on_the_go_enabled, read afresh.
  virtual bool Enabled() = 0;
  // Before each connection attempt: none when the switch is off, else the
  // sign-in (refreshed) and the service's address.
  virtual std::optional<Credentials> Connection() = 0;
  // Every runtime, in the thread table's order.
  virtual std::vector<Session> Sessions() = 0;
  // One window event.
  virtual void Emit(const std::string& name, const base::OrderedJson& payload) = 0;
  // Runs fn on a task of the application's that may outlive the call.
  virtual void Go(std::function<void()> fn) = 0;

  // ---- The phone's requests, their parameters already checked ----
  // A message for the thread whose session is session_id: a nudge while it
  // runs, else a run; "session is not available" without its runner.
  virtual base::Result<void> Send(const std::string& session_id, const std::string& message) = 0;
  // An answer to the thread's tool call (empty id: the oldest waiting).
  virtual void Confirm(const std::string& thread_id, bool accepted, const std::string& tool_call_id) = 0;
  virtual base::Result<void> SetMode(const std::string& thread_id, const std::string& mode) = 0;
  virtual base::Result<void> SetModel(const std::string& thread_id, const std::string& model) = 0;
  // The workspaces with a folder, the active one and the default mode.
  virtual base::Result<onTheGoLaunchOptionsResult> LaunchOptions() = 0;
  // A new thread started with prompt (trimmed, not blank) and p's settings.
  virtual base::Result<onTheGoCreateTaskResult> CreateTask(const std::string& prompt,
                                                           const onTheGoCreateTaskParams& p) = 0;
};

// A one-shot done signal: Close() fires it.
using Signal = base::Channel<bool>;

class Link {
 public:
  // desktop outlives the link. Its tasks (the listener's) end before the
  // link does.
  explicit Link(Desktop& desktop);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the listener unless one runs.
  void Start();
  // Ends the listener. wait: up to 3 s on the clock for its task to end
  // ("shutdown timed out" in the log when it does not), and "stopped" in
  // the log; the shut-down's stop does neither.
  void Stop(bool wait);
  // Ends the listener without waiting and leaves the status alone (the
  // application object going away).
  void Cancel();
  // The status as the window reads it; Enabled read afresh.
  OnTheGoStatus Status();
  // One line of the status log (trimmed, scrubbed, time-stamped; the
  // newest 50 kept), then "on-the-go:status".
  void AppendLog(const std::string& message);

  // The phone's side: one received message in, the reply's bytes ("" for
  // none) out.
  std::string HandleMessage(std::string_view message);
  // A thread's event, for the phone when its session (trimmed; "" when it
  // has none) is visible; never waits.
  void PublishEvent(const std::string& session_id, const bridge::DesktopEvent& ev);
  // Announces the session list when the visible threads changed; called
  // after a runtime is made, reopened, persisted, shut down or removed.
  void NotifySessionsChangedIfNeeded();

  // Seam: the clock of the back-off, the stop's wait, the write deadline
  // and the status times (the real one when unset). Set before Start.
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<base::Clock> Clock();

  // The listener's state, read under the lock (tests).
  struct State {
    bool running = false;
    bool connected = false;
    std::shared_ptr<Signal> done;             // the listener's end signal
    std::shared_ptr<onTheGoMailbox> updates;  // from start to stop
    std::shared_ptr<onTheGoMailbox> events;   // while a connection is attached
  };
  State Inspect();

 private:
  void runListener(const base::Context& ctx, std::shared_ptr<Signal> done);
  // One connection; done is its listener's signal (the connection's end
  // leaves the status alone once a newer listener runs).
  base::Result<void> connect(const base::Context& ctx, const std::string& url, const std::string& token,
                             const std::shared_ptr<Signal>& done);
  void setConnected();
  void setDisconnected(const std::string& message);
  // Sorted, never null.
  std::vector<std::string> sessionIDs();
  base::Json initializeRequest();
  base::Json updateSessionsRequest();
  void notifySessionsChanged();
  std::string threadForSession(const std::string& session_id);

  Desktop& desktop_;
  std::mutex mu_;
  // ---- guarded by mu_ ----
  base::CancelFunc cancel_;
  bool running_ = false;
  bool connected_ = false;
  std::string lastError_;
  std::string lastEvent_;
  std::vector<std::string> logs_;
  base::TimePoint connectedAt_{};   // zero until the first dial
  base::TimePoint statusUpdate_{};  // zero until the first change
  // Both name the listener's mailbox: the update side from start to stop,
  // the event side only while a connection is attached.
  std::shared_ptr<onTheGoMailbox> updateCh_;
  std::shared_ptr<onTheGoMailbox> eventCh_;
  std::shared_ptr<Signal> doneCh_;
  std::map<std::string, std::string> knownSessions_;  // thread id -> session id
};

}  // namespace vorlan::desktop::phonelink
