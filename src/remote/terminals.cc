// The runner's terminal operations, the binary frame handling and the
// re-attachment of known terminals on a new connection.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "remote/runner.h"
#include "remote/tty_frame.h"

namespace vorlan::remote {

namespace {

using namespace std::chrono_literals;

// Limits one wait for a reply to a legacy start or to a JSON-mode read, measured on clock_.
constexpr base::Duration kTerminalReplyLimit = 10s;
// Applies to each handshake request on its own, not to the whole re-attachment. With three known
// terminals and a silent runtime, the list and three attaches can take 4 x 2 s = 8 s.
constexpr base::Duration kTerminalAttachLimit = 2s;
constexpr const char* kInteractiveShellLabel = "Interactive Shell";

// Strips ASCII whitespace at both ends and keeps it inside, so "\t a b \n" gives "a b". Commands
// pass through it as well as ids.
std::string TrimTerminalID(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// JSON text needs valid UTF-8; invalid sequences become U+FFFD, as the
// runtime would see them.
std::string TerminalInputText(std::string_view bytes) {
  // The replace handler works only while dumping; the default handler would throw on invalid
  // UTF-8. Parsing the dump back undoes the quoting and escapes, so what remains is the input with
  // its bad bytes replaced.
  const std::string dumped =
      base::Json(std::string(bytes)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
  return base::Json::parse(dumped).get<std::string>();
}

}  // namespace

// ---- state under terminalMu_ ----

bool RemoteRunner::isTerminalBinaryEnabled() {
  std::lock_guard lock(terminalMu_);
  return terminalBinaryEnabled_;
}

void RemoteRunner::setTerminalBinaryEnabled(bool enabled) {
  std::lock_guard lock(terminalMu_);
  terminalBinaryEnabled_ = enabled;
}

// Adds a chunk to the id's unread output. With wait_for_room the caller blocks while the buffer is
// at kTerminalBufferLimit or above; without it the chunk goes in at any size. The size is tested
// before the append, so a buffer one byte under the limit still takes a whole chunk and ends above
// it.
void RemoteRunner::appendTerminalOutput(const std::string& id, std::string_view bytes, bool wait_for_room) {
  if (bytes.empty()) return;
  std::unique_lock lock(terminalMu_);
  if (wait_for_room) {
    terminalRoom_.wait(lock, [&] {
      if (terminalsClosing_) return true;
      // Looked up again on each wakeup, because a read or an untrack can erase the entry while the
      // wait has released the lock. A missing entry counts as room.
      auto it = terminalOutputBuffers_.find(id);
      return it == terminalOutputBuffers_.end() || it->second.size() < kTerminalBufferLimit;
    });
    // The wait also ends on closing, and then the chunk is dropped rather than put into a full
    // buffer.
    if (terminalsClosing_) return;
  }
  terminalOutputBuffers_[id].append(bytes);
}

// Takes the whole buffer at once and erases its entry, so the same bytes are never handed out
// twice. An id without unread output gives an empty string.
std::string RemoteRunner::consumeTerminalOutput(const std::string& id) {
  std::string data;
  {
    std::lock_guard lock(terminalMu_);
    auto it = terminalOutputBuffers_.find(id);
    if (it == terminalOutputBuffers_.end()) return "";
    data = std::move(it->second);
    terminalOutputBuffers_.erase(it);
  }
  // One condition variable serves all ids, so every waiter is woken and checks its own buffer
  // again. The lock is already released, so a woken waiter can take it at once.
  terminalRoom_.notify_all();
  return data;
}

// Ids are stored trimmed and blank ones are ignored. Tracking a known id again changes nothing, so
// callers do it on each use without checking first.
void RemoteRunner::trackTerminalSession(const std::string& id) {
  std::string key = TrimTerminalID(id);
  if (key.empty()) return;
  std::lock_guard lock(terminalMu_);
  knownTerminalSessions_.insert(std::move(key));
}

// Forgets the terminal together with its unread output.
void RemoteRunner::untrackTerminalSession(const std::string& id) {
  std::string key = TrimTerminalID(id);
  if (key.empty()) return;
  {
    std::lock_guard lock(terminalMu_);
    knownTerminalSessions_.erase(key);
    terminalOutputBuffers_.erase(key);
  }
  // An append waiting on this id must wake up here, since the erased buffer now counts as room.
  terminalRoom_.notify_all();
}

// Returns a copy, so attachKnownTerminalSessions can send requests and untrack ids while looping,
// without holding terminalMu_.
std::vector<std::string> RemoteRunner::trackedTerminalSessions() {
  std::lock_guard lock(terminalMu_);
  return {knownTerminalSessions_.begin(), knownTerminalSessions_.end()};
}

// ---- waiter slots ----

void RemoteRunner::clearTerminalStartWaiter() {
  std::lock_guard lock(handler_.mu);
  // While the slot is taken, other legacy starts are refused, so it is emptied after a failed send
  // as well as after the wait.
  handler_.runtimeTerminalStartWait.reset();
}

void RemoteRunner::clearTerminalReadWaiter(const std::string& id) {
  std::lock_guard lock(handler_.mu);
  handler_.runtimeTerminalReadWaiter.erase(id);
}

// ---- operations ----

base::Result<std::string> RemoteRunner::StartInteractiveTerminal() {
  if (auto r = ensureStream(); !r) return std::unexpected(r.error());
  auto created = sendRequestForResult("environment.terminalCreate", {{"label", kInteractiveShellLabel}});
  // The call must have succeeded, must hold a value, and that value must be an object. Anything
  // less falls through to the legacy start instead of returning an error.
  if (created && *created && created->value().is_object()) {
    const auto& result = created->value();
    if (auto it = result.find("terminalId"); it != result.end() && it->is_string()) {
      std::string id = TrimTerminalID(it->get_ref<const std::string&>());
      // A blank id, such as " ", is treated like a failed create.
      if (!id.empty()) {
        trackTerminalSession(id);
        return id;
      }
    }
  }
  // Runtimes without terminalCreate (or a failed one) take the older start.
  return startInteractiveTerminalLegacy();
}

// The reply comes through a single shared slot in handler_. The request carries just a label and
// no terminal id to tell two starts apart, so a second start is refused while one is pending.
base::Result<std::string> RemoteRunner::startInteractiveTerminalLegacy() {
  auto box = mailbox<runtimeWSTerminalStarted>::Make();
  {
    std::lock_guard lock(handler_.mu);
    if (handler_.runtimeTerminalStartWait) return std::unexpected(base::Error("terminal start already pending"));
    // The mailbox goes into the slot before the request is sent, so even an immediate reply finds
    // it.
    handler_.runtimeTerminalStartWait = box;
  }
  if (auto r = sendRequest("environment.startTerminal", {{"label", kInteractiveShellLabel}}); !r) {
    clearTerminalStartWaiter();
    return std::unexpected(r.error());
  }
  auto started = box->waitFor(*clock_, kTerminalReplyLimit, life_.first);
  clearTerminalStartWaiter();
  if (!started) return std::unexpected(base::Error("timed out waiting for terminal start"));
  if (!started->error.empty()) return std::unexpected(base::Error(started->error));
  trackTerminalSession(started->terminalId);
  return started->terminalId;
}

// Opens a shell and types the command into it. "  echo hi  " is sent as "echo hi\n", and a blank
// command leaves just the open shell.
base::Result<std::string> RemoteRunner::StartTerminalCommand(const std::string& command) {
  auto id = StartInteractiveTerminal();
  if (!id) return id;
  const std::string line = TrimTerminalID(command);
  if (!line.empty()) {
    if (auto w = WriteToTerminal(*id, line + "\n"); !w) return std::unexpected(w.error());
  }
  return id;
}

base::Result<void> RemoteRunner::WriteToTerminal(const std::string& terminalID, std::string_view data) {
  if (auto r = ensureStream(); !r) return r;
  trackTerminalSession(terminalID);
  // Binary frames carry the bytes unchanged. JSON mode has to turn them into valid text first, so
  // invalid UTF-8 is altered there.
  if (isTerminalBinaryEnabled()) {
    auto frame = encodeRuntimeTTYFrame(kTTYFrameInput, 0, terminalID, data);
    if (!frame) return std::unexpected(frame.error());
    return writeBinaryFrame(*frame);
  }
  base::OrderedJson params = base::OrderedJson::object();
  params["terminalId"] = terminalID;
  params["input"] = TerminalInputText(data);
  return sendRequest("environment.terminalInput", params);
}

// On an error the values that came with it are lost; callers who need both use
// ReadFromTerminalWithValues.
base::Result<RemoteRunner::TerminalOutput> RemoteRunner::ReadFromTerminal(const std::string& terminalID) {
  auto [out, err] = ReadFromTerminalWithValues(terminalID);
  if (err) return std::unexpected(*err);
  return out;
}

std::pair<RemoteRunner::TerminalOutput, std::optional<base::Error>> RemoteRunner::ReadFromTerminalWithValues(
    const std::string& terminalID) {
  using Read = std::pair<TerminalOutput, std::optional<base::Error>>;
  if (auto r = ensureStream(); !r) return Read{{}, r.error()};
  trackTerminalSession(terminalID);
  // In binary mode output has already been pushed into the local buffer, so this returns at once,
  // possibly empty, and always reports not completed with exit code 0.
  if (isTerminalBinaryEnabled()) return Read{TerminalOutput{consumeTerminalOutput(terminalID), false, 0}, std::nullopt};
  auto box = mailbox<runtimeWSTerminalRead>::Make();
  {
    std::lock_guard lock(handler_.mu);
    handler_.runtimeTerminalReadWaiter[terminalID] = box;  // a second read of the id replaces the first
  }
  if (auto r = sendRequest("environment.terminalRead", {{"terminalId", terminalID}}); !r) {
    clearTerminalReadWaiter(terminalID);
    return Read{{}, r.error()};
  }
  auto read = box->waitFor(*clock_, kTerminalReplyLimit, life_.first);
  {
    // Only this read's slot goes: a later read of the id may have replaced it.
    std::lock_guard lock(handler_.mu);
    auto it = handler_.runtimeTerminalReadWaiter.find(terminalID);
    if (it != handler_.runtimeTerminalReadWaiter.end() && it->second == box) {
      handler_.runtimeTerminalReadWaiter.erase(it);
    }
  }
  if (!read) return Read{{}, base::Error("timed out waiting for terminal output")};
  TerminalOutput out{std::move(read->output), read->completed, read->exitCode};
  // The runtime's error travels with the output, completion and exit code it sent, not in place of
  // them.
  if (!read->error.empty()) return Read{std::move(out), base::Error(read->error)};
  return Read{std::move(out), std::nullopt};
}

base::Result<void> RemoteRunner::ResizeTerminal(const std::string& terminalID, int columns, int rows) {
  trackTerminalSession(terminalID);
  if (isTerminalBinaryEnabled()) {
    base::OrderedJson size = base::OrderedJson::object();
    size["cols"] = columns;
    size["rows"] = rows;
    // The new size travels as JSON text in the frame's payload, such as {"cols":120,"rows":40}.
    auto frame = encodeRuntimeTTYFrame(kTTYFrameResize, 0, terminalID, size.dump());
    if (!frame) return std::unexpected(frame.error());
    return writeBinaryFrame(*frame);
  }
  base::OrderedJson params = base::OrderedJson::object();
  params["terminalId"] = terminalID;
  params["cols"] = columns;
  params["rows"] = rows;
  return sendRequest("environment.terminalResize", params);
}

base::Result<void> RemoteRunner::writeBinaryFrame(std::string_view data) { return sendBinary(data); }

// ---- the read task's side ----

void RemoteRunner::handleRuntimeBinaryFrame(std::string_view data) {
  auto frame = decodeRuntimeTTYFrame(data);
  if (!frame) return;  // not a frame of ours: dropped
  if (frame->Kind == kTTYFrameOutput) {
    trackTerminalSession(frame->TerminalID);
    // Blocks the read task while the buffer is full, which holds back further frames from the
    // connection. The bytes are buffered before the event is pushed, so whoever sees the event can
    // already read them.
    appendTerminalOutput(frame->TerminalID, frame->Payload, /*wait_for_room=*/true);
    std::shared_ptr<eventQueue> queue;
    {
      std::lock_guard lock(handler_.mu);
      queue = handler_.queue;  // the current or last run's, running or not
    }
    if (!queue) return;
    agent::StreamEvent e;
    e.Type = "terminal_append";
    e.TerminalStreamID = frame->TerminalID;
    // The payload can be moved here because the append above has finished copying it.
    e.TerminalOutput = std::move(frame->Payload);
    queue->push(std::move(e));
    return;
  }
  if (frame->Kind == kTTYFrameClosed) untrackTerminalSession(frame->TerminalID);
}

// ---- re-attachment inside the handshake ----

std::optional<runtimeWSResponse> RemoteRunner::requestOnConnection(const connPtr& conn, const std::string& method,
                                                                   const base::OrderedJson& params,
                                                                   base::Duration limit) {
  auto box = mailbox<runtimeWSResponse>::Make();
  // Writes straight to the given connection, since the handshake that would make it the usual
  // stream is still running. A failed write, a timeout and an error reply all come back as
  // nullopt.
  if (auto w = writeRequest(conn, method, params, box); !w) return std::nullopt;
  auto reply = box->waitFor(*clock_, limit, life_.first);
  if (!reply || reply->error) return std::nullopt;
  return reply;
}

void RemoteRunner::syncRuntimeTerminalSessions(const connPtr& conn) {
  auto reply = requestOnConnection(conn, "environment.terminalList", base::OrderedJson::object(),
                                   kTerminalAttachLimit);
  // Without a list the known ids stay as they were, and attaching goes on with those.
  if (!reply) return;
  for (const auto& id : runtimeResultTerminalIDs(reply->result)) trackTerminalSession(id);
}

void RemoteRunner::attachKnownTerminalSessions(const connPtr& conn) {
  for (const auto& id : trackedTerminalSessions()) {
    auto reply = requestOnConnection(conn, "environment.terminalAttach", {{"terminalId", id}}, kTerminalAttachLimit);
    // No answer is no proof that the terminal is gone, so the id stays known for the next
    // connection.
    if (!reply) continue;
    // The handshake must not wait on a reader (the reader's ensureStream
    // waits for the handshake), so a replay is always taken in whole.
    if (auto replay = runtimeResultBase64Bytes(reply->result, "replayBase64")) {
      appendTerminalOutput(id, *replay, /*wait_for_room=*/false);
    }
    bool attached = false;
    std::string reason;
    if (reply->result && reply->result->is_object()) {
      const auto& r = *reply->result;
      if (auto it = r.find("attached"); it != r.end() && it->is_boolean()) attached = it->get<bool>();
      if (auto it = r.find("reason"); it != r.end() && it->is_string()) reason = it->get<std::string>();
    }
    // Only an explicit not_found forgets the id and its buffer. Any other refusal, or a reply
    // lacking these fields, keeps it.
    if (!attached && reason == "not_found") untrackTerminalSession(id);
  }
}

}  // namespace vorlan::remote
