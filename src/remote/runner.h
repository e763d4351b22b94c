// RemoteRunner: the client that drives a cloud environment's runtime over
// one WebSocket (JSON-RPC 2.0 in text frames, terminal traffic in binary
// frames). Its connection layer: the address, the handshake (initialize,
// terminal negotiation, bootstrap start), request ids and the pending table,
// the read task, the write lock, the one-retry send and the reconnect loop
// with its system messages. Its operations: settings, starts and the event
// wait, answers and queued messages, and the three waited requests (plan
// file, compaction, diff) whose replies come as notifications
// (notifications.h). The runtime keeps the conversation.
//
// Where things are: the socket-free layers are address.h (the runtime's
// addresses and the credentialed-dial rule), rpc.h (envelope, mailbox,
// pending table, reconnect decision), event_queue.h (the merging per-run
// queue), delta_frame.h (the scanner that reads a plain streaming delta
// straight from its frame), notifications.h (the router and the
// conversions to agent::StreamEvent) and messages.h (the deferred actions'
// records). The connection layer is runner.cc, the operations runner_ops.cc,
// the terminals terminals.cc with their frame codec in tty_frame.h: in
// binary mode a terminal's output waits in a buffer of its own, and at
// kTerminalBufferLimit unread the read task waits for a read to take it
// (back-pressure, never a drop); every handshake in binary mode lists and
// re-attaches the known terminals before the new connection becomes current.
//
// Threads: callers' tasks run the operations; each connection has one read
// task (owned and joined by the runner). dialMu_ is held for a whole dial
// and handshake; under it mu_, pendingMu (inside pending_), wsWriteMu_ and
// terminalMu_ are taken briefly, never handler_.mu. mu_ and handler_.mu are
// never held together, and no request is sent under either. terminalMu_ is a
// leaf. Timers (30 s handshake, 120 s initialize, 10 s replies, 2 s terminal
// list and attach, the
// reconnect budget and back-off) run on the injected clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/event_queue.h"
#include "remote/messages.h"
#include "remote/notifications.h"
#include "remote/rpc.h"
#include "websocket/websocket.h"

namespace vorlan::agent {
class Agent;
}

namespace vorlan::remote {

// A failed connection operation, with the peer's close code when that was
// the cause.
using connError = websocket::Failure;
template <typename T>
using connResult = websocket::Result<T>;

struct RemoteInit {
  std::string AgentID;
  std::string WorkspaceSessionID;
  std::string APIKey;
  std::string APIEndpoint;
  std::string BaseURL;
  std::string SessionID;
  std::string BrowserCDPURL;
  std::string BaseBranch;
  std::string Branch;
  std::string WorkingDir;
  std::string ExtraContext;
  std::string ExtraContextSrc;
  bool AutoAcceptPlans = false;
  bool Debug = false;
};

struct RemoteRunnerOptions {
  // The engine configuration's api.base_url, when a configuration is present
  // ("" there means the built-in account address); none: no configuration.
  std::optional<std::string> configBaseURL;
  std::shared_ptr<base::Clock> clock;  // RealClock() when null
};

// The counts ForceCompaction returns, with the reply's error beside them.
struct CompactionCounts {
  int64_t before = 0;
  int64_t after = 0;
  int64_t beforeTokens = 0;
  int64_t afterTokens = 0;
};

// The unread output a terminal holds before the read task waits for a read
// to take it: a slow reader slows the connection (and the runtime's sending
// behind it) instead of losing output. One frame may take a buffer past it.
inline constexpr size_t kTerminalBufferLimit = 8u << 20;

class RemoteRunner {
 public:
  RemoteRunner(RemoteInit init, std::string systemPromptID, RemoteRunnerOptions options);
  ~RemoteRunner();
  RemoteRunner(const RemoteRunner&) = delete;
  RemoteRunner& operator=(const RemoteRunner&) = delete;

  std::string wsURL() const;
  base::Result<void> ensureStream();
  base::Result<void> sendRequest(const std::string& method, const base::OrderedJson& params,
                                 responseMailbox box = nullptr);
  base::Result<std::optional<base::Json>> sendRequestForResult(const std::string& method,
                                                               const base::OrderedJson& params);
  base::Result<void> sendBinary(std::string_view data);
  base::Result<void> reconnect(const connError& failure);
  void emitSystemMessage(const std::string& text);

  // The first steps of every start: a new queue for the run, running set.
  std::shared_ptr<eventQueue> beginRun();
  bool running();
  // The current run's queue; none before the first start.
  std::shared_ptr<eventQueue> currentQueue();

  // ---- settings: stored under mu_, sent at once only while connected ----
  void SetSystemPromptID(std::string id);
  void SetModel(std::string model);
  void SetReasoningEffort(std::string effort);
  void SetExperienceMode(const std::string& mode);  // "workflow" or "developer"
  void SetMode(std::string mode);
  void SetAutoAccept(bool enabled);
  void SetAutoAcceptPlans(bool enabled);  // always sent, connecting first
  std::string GetSystemPromptID();
  std::string ReasoningEffort();
  std::string ExperienceMode();
  std::string GetMode();
  base::TimePoint StartTime();
  bool IsRunning();
  std::string GetPlanFilesContext();
  std::string GetCurrentPlanFile();
  void SetCurrentPlanFile(std::string path);

  // ---- conversation control (connect first, errors dropped) ----
  void Cancel();
  void ClearConversation();
  void LoadConversation(const base::Json& saved);  // the runtime keeps the conversation

  // ---- runs ----
  // Deferred actions yielding AgentStartedMsg, or AgentFinishedMsg when the
  // start failed.
  RemoteCmd Start(const std::string& prompt, const std::vector<std::string>& images, const std::string& mode);
  RemoteCmd StartAnswerNow(const std::string& prompt, const std::vector<std::string>& images,
                           const std::string& mode);
  // Yields the run's next event as AgentEventMsg, or AgentFinishedMsg at its
  // end (or before any start).
  RemoteCmd WaitForEvent();

  // ---- answers and queued messages (connect first, errors dropped) ----
  // A list given as none is sent as null, an empty one as [].
  void SendConfirmation(bool accepted);
  void SendPermissionRetryConfirmation(bool accepted);
  void SendExternalAccessConfirmation(bool accepted, bool allowForSession,
                                      const std::optional<std::vector<std::string>>& paths);
  void SendPlanModeConfirmation(bool accepted);
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clearWindow);
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& answers);
  void SendSecretResponse(const std::string& requestID, const std::map<std::string, std::string>& secrets,
                          bool cancelled);
  void QueueNudge(const std::string& message, const std::optional<std::vector<std::string>>& images);
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges);

  // ---- waited requests: one of each kind at a time, replies as
  // notifications, no limit but ctx ----
  base::Result<std::string> CreatePlanFile(const base::Context& ctx, const std::string& userPrompt);
  // The counts come with the reply even when it carries an error.
  std::pair<CompactionCounts, std::optional<base::Error>> ForceCompaction(const base::Context& ctx);
  base::Result<std::string> GetDiff(const base::Context& ctx, const std::string& baseBranch,
                                    const std::optional<std::vector<std::string>>& editedFiles, bool forApply);
  std::function<PlanFileCreatedMsg()> CreatePlanFileAsync(std::string userPrompt);
  std::function<CompactionCompleteMsg()> ForceCompactionAsync();
  std::function<SquashCheckpointsMsg()> SquashCheckpointsAsync();

  // ---- not supported remotely ----
  base::Result<std::string> SquashCheckpoints();
  std::function<ReviewResultMsg()> RunReview(const std::string& a, const std::string& b);
  std::string SwarmNodeRole(const std::string& nodeID);
  std::string SwarmNodeParentID(const std::string& nodeID);
  SwarmSnapshot GetSwarmSnapshot();
  int64_t SwarmRevision();
  agent::Agent* GetAgent();  // no agent runs here: always null

  // ---- terminals: the runtime's shells. In binary mode (the connection
  // accepted "terminal-binary") input and output travel as binary frames
  // and output waits in a per-terminal buffer; otherwise each read asks
  // the runtime. Known terminals are re-attached on every new binary-mode
  // connection. ----
  base::Result<std::string> StartInteractiveTerminal();
  base::Result<std::string> StartTerminalCommand(const std::string& command);
  base::Result<void> WriteToTerminal(const std::string& terminalID, std::string_view data);
  struct TerminalOutput {
    std::string output;
    bool completed = false;
    int64_t exitCode = 0;
  };
  base::Result<TerminalOutput> ReadFromTerminal(const std::string& terminalID);
  // The same read with the output, completed flag and exit code kept beside
  // the runtime's error text.
  std::pair<TerminalOutput, std::optional<base::Error>> ReadFromTerminalWithValues(const std::string& terminalID);
  base::Result<void> ResizeTerminal(const std::string& terminalID, int columns, int rows);

  // Test seam: the next frame write fails with this text after closing its
  // connection, as a write into a dead socket does.
  void failNextWriteForTest(std::string text);

  // A deferred action: when invoked it connects (ensureStream) and reports
  // the outcome under agentID.
  std::function<RemoteSessionConnectedMsg()> EnsureConnectedCmd(std::string agentID);

  bool Connected();
  std::string WorkspaceSessionID();
  bool terminalBinaryEnabled();
  // The known terminal ids, sorted (a snapshot).
  std::vector<std::string> trackedTerminalSessions();

  // The start configuration ("environment.start" params); keys left out
  // when empty or false.
  base::OrderedJson buildStartPayload(const std::string& prompt, const std::vector<std::string>& images,
                                      const std::string& mode, bool autoAccept, bool forceNoTools);

 private:
  using connPtr = std::shared_ptr<websocket::Conn>;

  connResult<void> ensureStreamInternal();
  connResult<void> writeRequest(const connPtr& conn, const std::string& method, const base::OrderedJson& params,
                                const responseMailbox& box);
  connResult<void> sendWithRetry(const std::function<connResult<void>(const connPtr&)>& write);
  void readLoop(connPtr conn);
  base::Result<void> handleRuntimeFrame(std::string_view text);
  void setConnection(const connPtr& conn);
  // True when conn was the current connection (and is now cleared).
  bool clearConnection(const connPtr& conn);
  // Ends the current run with err: running cleared, the queue finished.
  void endRun(const base::Error& err);
  void sleepFor(base::Duration d);
  RemoteCmd start(const std::string& prompt, const std::vector<std::string>& images, const std::string& mode,
                  bool answerNow);
  // A setting's request: only while connected, errors dropped.
  void sendIfConnected(const std::string& method, base::OrderedJson params);
  // Connects first when needed; errors dropped.
  void sendDropping(const std::string& method, base::OrderedJson params);
  // The common steps of a waited request; waiter is the handler's slot.
  template <typename T>
  base::Result<T> waitedRequest(const base::Context& ctx, slot<T> responseHandler::*waiter, const char* busy,
                                const std::string& method, base::OrderedJson params);
  std::string agentID();
  // ---- terminals (terminals.cc) ----
  base::Result<std::string> startInteractiveTerminalLegacy();
  void clearTerminalStartWaiter();
  void clearTerminalReadWaiter(const std::string& id);
  base::Result<void> writeBinaryFrame(std::string_view data);
  void handleRuntimeBinaryFrame(std::string_view data);
  bool isTerminalBinaryEnabled();
  void setTerminalBinaryEnabled(bool enabled);
  // wait_for_room: the read task's append, which first waits while the
  // buffer is at the limit (until a read, a forget or the runner's end).
  void appendTerminalOutput(const std::string& id, std::string_view bytes, bool wait_for_room);
  std::string consumeTerminalOutput(const std::string& id);
  void trackTerminalSession(const std::string& id);
  void untrackTerminalSession(const std::string& id);
  // A request written straight on conn (never through ensureStream, so it
  // may run inside the handshake) and its reply within limit.
  std::optional<runtimeWSResponse> requestOnConnection(const connPtr& conn, const std::string& method,
                                                       const base::OrderedJson& params, base::Duration limit);
  void syncRuntimeTerminalSessions(const connPtr& conn);
  void attachKnownTerminalSessions(const connPtr& conn);
  // Read tasks whose loops ended, joined outside threadsMu_.
  void reapReaders();
  void markReaderFinished();

  const RemoteInit init_;
  const RemoteRunnerOptions options_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;
  std::string agentID_;
  std::string systemPromptID_;
  std::string model_;
  std::string reasoningEffort_ = "low";
  std::string experienceMode_ = "developer";
  std::string mode_ = "manual";
  bool autoAccept_ = false;
  base::TimePoint startTime_{};
  std::string planContext_;
  std::string currentPlanFile_;
  bool wsReady_ = false;
  connPtr ws_;

  std::mutex dialMu_;
  std::mutex wsWriteMu_;
  std::optional<std::string> injectedWriteFailure_;  // under wsWriteMu_
  std::atomic<int64_t> requestID_{0};
  pendingRequests pending_;

  std::mutex terminalMu_;
  bool terminalBinaryEnabled_ = false;
  std::map<std::string, std::string> terminalOutputBuffers_;  // unread output, by id as received
  std::condition_variable terminalRoom_;  // a buffer was taken or dropped, or the runner ends
  bool terminalsClosing_ = false;
  std::set<std::string> knownTerminalSessions_;                   // trimmed ids

  responseHandler handler_;

  std::mutex threadsMu_;  // read tasks and the closing flag
  std::vector<std::thread> readers_;
  std::vector<std::thread::id> finished_;  // read tasks whose loop returned
  std::vector<connPtr> conns_;  // every connection made, closed at destruction
  bool closing_ = false;
  std::condition_variable sleepCond_;
  // Ends with the runner: waits for replies give up at destruction.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
};

}  // namespace vorlan::remote
