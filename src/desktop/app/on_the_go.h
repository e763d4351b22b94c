// The mobile remote-control link ("on the go"): its records, its outgoing
// mailbox and the pure helpers of the link (on_the_go_link.cc) and of the
// phone's requests (on_the_go_control.cc).
//
// The link keeps one WebSocket to the account service while the switch
// on_the_go_enabled is on; a phone on the service's side steers the desktop
// through JSON-RPC 2.0 messages over it, and every thread's events go back
// as notifications. Included by the link's files and their tests only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/records/codec.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {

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

}  // namespace vorlan::desktop::app
