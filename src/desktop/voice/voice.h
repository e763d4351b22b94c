// Voice transcription: the inference service's transcription addresses and
// headers, the upload body, and Voice, which the desktop holds one of: the
// one-shot upload route ("/api/TranscribePromptAudio", its answer the
// service's server-sent events streamed back as they arrive), the realtime
// session the front end drives through four window events, and the realtime
// relay, a WebSocket listener on 127.0.0.1 that joins the front end's socket
// to one of its own to the service.
//
// The relay admits an upgrade only with its own token (32 random bytes,
// compared in constant time, handed out only by the bound operation
// RealtimeTranscriptionRelayURL) and the application's Origin; anything else
// gets 403 and nothing is dialled. The upload route's transfer to the
// service ends when the page stops reading. The application's side (its
// host, the bound operations and the front end's event listeners) is
// desktop/app/app_voice.cc.
//
// Threads: every Voice member may be called from any thread. The realtime
// session's reader runs on a task the host's go starts and ends when the
// session closes or the application stops. The relay's listener serves each
// upgrade on a thread of its own, with two copy threads per relayed socket.
// mu_ guards the session, the window-event listeners, the relay and its
// token; it is never held while the host is called or the network is
// waited on. A session's writeMu serialises the writes to its socket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/shell.h"

namespace vorlan::config {
class Config;
}
namespace vorlan::base {
template <class T>
class Channel;
}
namespace vorlan::websocket {
class Conn;
class Listener;
class Upgrader;
struct UpgradeRequest;
}  // namespace vorlan::websocket

namespace vorlan::desktop::voice {

// The window events of voice input.
inline constexpr const char* kVoiceTranscriptionReady = "voice:transcription-ready";
inline constexpr const char* kVoiceTranscriptionEvent = "voice:transcription-event";
inline constexpr const char* kVoiceTranscriptionError = "voice:transcription-error";
inline constexpr const char* kVoiceTranscriptionClosed = "voice:transcription-closed";

// {"Authorization": "Bearer <token>"}; fails without an account token. A
// null cfg is the user's configuration, loaded.
base::Result<std::map<std::string, std::string>> resolveInferenceTranscriptionHeaders(const config::Config* cfg);
// The upload address from the inference base: the base's scheme and host,
// the path "/audio/transcriptions" ("/v1/..." on the provider's own API), no
// query.
base::Result<std::string> transcriptionURLFromBase(std::string_view base);
// The realtime address: ws(s), "/realtime" ("/v1/realtime" on the
// provider's own API), intent=transcription beside the base's query.
base::Result<std::string> realtimeTranscriptionURLFromBase(std::string_view base);

struct VoiceTranscriptionBody {
  std::string body;
  std::string contentType;
};
// The multipart form of one clip: the file, then "model", "response_format"
// and "stream"; the random source's error when no boundary can be drawn.
base::Result<VoiceTranscriptionBody> buildVoiceTranscriptionBody(std::string_view file_name, std::string_view audio);

// One realtime session: its connection, and the lock every write holds.
class realtimeTranscriptionSession {
 public:
  std::shared_ptr<websocket::Conn> conn;
  std::mutex writeMu;
};

// Copies every message of src to dst unchanged (type and bytes) until a
// read or a write fails, then puts that failure in done.
void relayDesktopRealtimeWebSocket(websocket::Conn& src, websocket::Conn& dst, base::Channel<base::Error>& done);

// What voice needs of the application; every member is set.
struct VoiceHost {
  // The running program's version, sent in the User-Agent.
  std::string version;
  // The Origin of the application's own pages; the relay serves no other.
  std::string appOrigin;
  // A configuration of the user's own, loaded (its account token is the
  // service's credential).
  std::function<std::shared_ptr<config::Config>()> config;
  // The inference gateway's base address for cfg.
  std::function<std::string(const config::Config* cfg)> inferenceBaseURL;
  // One window event.
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // One log line; level is "info", "warn" or "error".
  std::function<void(std::string_view level, const std::string& message)> log;
  // Runs fn on a task of the application's that may outlive the call.
  std::function<void(std::function<void()> fn)> go;
  // Whether the application is stopping (its tasks are to end).
  std::function<bool()> stopping;
  // Listens to one window event of the front end; returns the removal.
  std::function<std::function<void()>(const std::string& name, std::function<void(const base::Json&)> fn)>
      onFrontendEvent;
};

class Voice {
 public:
  explicit Voice(VoiceHost host);
  // Stops the relay. The host's tasks (a session's reader among them) end
  // before a Voice does.
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // The route "/api/TranscribePromptAudio": the form's "file" part sent to
  // the transcription service, whose server-sent events are streamed back
  // as they arrive; the service's transfer ends when the page stops
  // reading.
  void TranscribePromptAudio(const shell::Request& req, shell::Response& w);

  // The realtime session: a new one replaces the one open; its events go
  // to the window as "voice:transcription-*".
  base::Result<void> StartRealtime();
  base::Result<void> AppendRealtimeAudio(const std::string& audio);
  base::Result<void> CommitRealtime();
  void StopRealtime();
  // The window events "voice:realtime-start", "-audio", "-commit" and
  // "-stop" drive the session; registered once, however often called.
  void RegisterHooks();
  // Removes those listeners (shut-down).
  void RemoveHooks();

  // The relay. An upgrade needs this launch's relay token in the query
  // and the application's origin; anything else gets 403 and nothing is
  // dialled.
  base::Result<void> StartRelay();
  void StopRelay();
  // "ws://127.0.0.1:P/api/RealtimeTranscriptionWS?token=T", or "" while no
  // relay runs; only for the application's own pages.
  std::string RelayURL();

  // ---- Seams, set before the first session ----
  base::Duration realtimeDialLimit = std::chrono::seconds(45);
  base::Duration relayDialLimit = std::chrono::seconds(10);

 private:
  void consumeRealtimeEvents(std::shared_ptr<realtimeTranscriptionSession> s);
  void serveRelay(const websocket::UpgradeRequest& req, websocket::Upgrader& up);
  std::string userAgent() const;

  const VoiceHost host_;
  std::mutex mu_;
  std::shared_ptr<realtimeTranscriptionSession> session_;  // guarded by mu_
  std::vector<std::function<void()>> hooks_;               // guarded by mu_: the listeners' removals
  std::shared_ptr<websocket::Listener> relay_;             // guarded by mu_
  std::string relayToken_;                                 // guarded by mu_: hex of 32 random bytes; never logged
};

}  // namespace vorlan::desktop::voice
