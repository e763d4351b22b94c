// Both readers over one dial and one frame loop. The connection's reads
// watch the caller's context themselves (its end breaks the connection), so
// the context's end is noticed wherever the reading waits.
#include <chrono>
#include <memory>
#include <vector>

#include "base/gostr.h"
#include "builderlog/builderlog.h"
#include "websocket/url.h"
#include "websocket/websocket.h"

namespace vorlan::builderlog {

namespace {

// Limits only the opening handshake. Once connected, a reader may wait for frames as long as its
// context lasts.
constexpr std::chrono::seconds kHandshakeLimit{45};

// The address is checked before the token is put into any header, and an address that fails is
// never dialled. The check does not depend on the token, so a call without one is refused just the
// same.
base::Result<std::shared_ptr<websocket::Conn>> dialBuilder(const base::Context& ctx, const std::string& url,
                                                           const std::string& token) {
  if (auto ok = websocket::CheckCredentialedDial(url); !ok) return std::unexpected(ok.error());
  websocket::DialOptions options;
  if (!token.empty()) {
    options.headers = {{"Authorization", "Bearer " + token}, {"Cookie", "auth=" + token}};
  }
  options.handshakeLimit = kHandshakeLimit;
  options.proxyFromEnvironment = true;
  auto conn = websocket::Conn::Dial(ctx, url, options);
  if (!conn) return std::unexpected(conn.error().err);
  return std::move(*conn);
}

// Closes the connection on every way out of a reading.
struct ClosesConn {
  std::shared_ptr<websocket::Conn> conn;
  ~ClosesConn() {
    if (conn) conn->Close();
  }
};

// A failure without a close code, such as a dropped connection, is not normal. Neither is any code
// other than these three, so 1011 counts as an error.
bool normalClose(const websocket::Failure& f) {
  return f.closeCode && (*f.closeCode == 1000 || *f.closeCode == 1001 || *f.closeCode == 1005);
}

}  // namespace

// Succeeds only when an end frame arrives; every other way out sets err. Outputs and statuses
// gathered before a failure stay in the result. onEnd runs only for an end or error frame, so a
// caller must look at err to learn of a broken stream.
CollectedLogs collectBuildLogs(const base::Context& ctx, const StreamTarget& target, const LineCallback& onLine,
                               const EndCallback& onEnd) {
  CollectedLogs out;
  if (base::TrimSpace(target.token).empty()) {
    out.err = base::Error("missing auth token: please run vorlan login");
    return out;
  }
  auto url = builderWebsocketURL(target.baseURL, target.teamSlug, target.projectName, target.tag);
  if (!url) {
    out.err = url.error();
    return out;
  }
  auto dialed = dialBuilder(ctx, *url, target.token);
  if (!dialed) {
    out.err = dialed.error();
    return out;
  }
  ClosesConn closer{*dialed};
  const std::string& tag = target.tag;
  std::vector<websocket::Frame> batch;
  while (true) {
    // Without this, frames handled in the previous pass could be handled again.
    batch.clear();
    if (auto read = closer.conn->ReadBatch(ctx, batch); !read) {
      // Ending the context breaks the connection, which surfaces here as a read failure. The
      // context's error is the real cause and replaces it, except when the server closed normally:
      // then the close itself is reported.
      if (auto done = ctx.Err(); done && !normalClose(read.error())) {
        out.err = *done;
      } else {
        out.err = read.error().err;
      }
      return out;
    }
    for (const auto& msg : batch) {
      auto frame = DecodeBuilderFrame(msg.data);
      if (!frame) {
        out.err = frame.error();
        return out;
      }
      if (!frame->event) continue;
      const std::string& event = *frame->event;
      if (event == "output") {
        if (frame->text.empty()) continue;
        out.outputs.push_back(frame->text);
        if (onLine) onLine(tag, frame->text);
      } else if (event == "status") {
        if (frame->text.empty()) continue;
        out.statuses.push_back(frame->text);
        if (onLine) onLine(tag, "Status: " + frame->text);
      } else if (event == "error") {
        // The line callback gets the "Error: " prefix and err does not. A frame without text still
        // produces a message, so err is never blank here.
        std::string message = frame->text.empty() ? std::string("builder returned an error") : frame->text;
        if (onLine) onLine(tag, "Error: " + message);
        if (onEnd) onEnd(tag, 1);
        out.err = base::Error(message);
        return out;
      } else if (event == "end") {
        if (onEnd) onEnd(tag, 0);
        return out;
      }
    }
  }
}

// Unlike the tool reader, this one collects nothing, dials without credentials when the token is
// blank, and treats a normal close as the end of the build. The word is "end", "error" or
// "cancelled", and only "error" carries an error.
StreamOutcome streamBuildLogFrames(const base::Context& ctx, const StreamTarget& target, const FrameCallback& onFrame) {
  auto fail = [](base::Error err) { return StreamOutcome{"error", std::move(err)}; };
  auto url = desktopEnvironmentBuilderWebsocketURL(target.baseURL, target.teamSlug, target.projectName, target.tag);
  if (!url) return fail(url.error());
  auto dialed = dialBuilder(ctx, *url, base::TrimSpace(target.token));
  if (!dialed) {
    // A dial that failed because the caller gave up is a cancellation, not an error to show.
    if (ctx.IsDone()) return StreamOutcome{"cancelled", std::nullopt};
    return fail(dialed.error());
  }
  ClosesConn closer{*dialed};
  std::vector<websocket::Frame> batch;
  while (true) {
    batch.clear();
    if (auto read = closer.conn->ReadBatch(ctx, batch); !read) {
      // Tested before the context, so a stream the server closed normally is "end" even if the
      // caller cancelled at the same moment.
      if (normalClose(read.error())) return StreamOutcome{"end", std::nullopt};
      if (ctx.IsDone()) return StreamOutcome{"cancelled", std::nullopt};
      return fail(read.error().err);
    }
    for (const auto& msg : batch) {
      auto frame = DecodeBuilderFrame(msg.data);
      if (!frame) return fail(frame.error());
      if (!frame->event) continue;
      const std::string& event = *frame->event;
      if (event == "output") {
        if (!frame->text.empty() && onFrame) onFrame("output", frame->text, "");
      } else if (event == "status") {
        // Trimming serves only the blank test; the callback receives the text as it was sent.
        if (!base::TrimSpace(frame->text).empty() && onFrame) onFrame("status", "", frame->text);
      } else if (event == "error") {
        std::string message = base::TrimSpace(frame->text);
        return fail(base::Error(message.empty() ? std::string("builder stream error") : message));
      } else if (event == "end") {
        return StreamOutcome{"end", std::nullopt};
      }
    }
  }
}

}  // namespace vorlan::builderlog
