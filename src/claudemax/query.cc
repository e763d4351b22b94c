// One query: the request as client options, the exchange with the child,
// and the updates handed to the caller.
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/gostr.h"
#include "claudemax/internal.h"

namespace vorlan::claudemax {

namespace {

// Caps one reconnect call, on top of whatever limit the query's own context sets.
constexpr base::Duration kReconnectLimit = std::chrono::seconds(60);

}  // namespace

base::Result<claudeagentsdk::ClientOptions> buildOptions(const QueryRequest& request) {
  if (base::TrimSpace(request.Prompt).empty()) return base::Fail("claudemax: prompt is required");
  claudeagentsdk::ClientOptions o;
  o.Env = request.Env;
  o.MCPServers = request.MCPServers;
  o.IncludePartialMessages = true;
  o.SettingSources = {"user", "project", "local"};
  // With a callback the permission mode stays unset, so that tool questions reach it. Without one
  // there is nobody to ask, and the mode is set to bypass them.
  if (request.CanUseTool) {
    o.CanUseTool = request.CanUseTool;
  } else {
    o.PermissionMode = "bypassPermissions";
  }
  if (std::string sp = base::TrimSpace(request.SystemPrompt); !sp.empty()) o.SystemPrompt = std::move(sp);
  // Any entry in the request wins, even an empty one, since only the key is tested. The process's
  // own value is copied only when it is not empty.
  if (!o.Env.contains("CLAUDE_CONFIG_DIR")) {
    const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
    if (dir != nullptr && *dir != '\0') o.Env["CLAUDE_CONFIG_DIR"] = dir;
  }
  if (!request.Model.empty()) {
    auto model = ResolveModel(request.Model);
    if (!model) return base::Fail(model.error());
    o.Model = std::move(*model);
  }
  if (!request.Cwd.empty()) o.Cwd = request.Cwd;
  auto cli = ResolveCLIPath(request.CLIPath);
  if (!cli) return base::Fail(cli.error());
  o.CLIPath = std::move(*cli);
  // Zero or less leaves the limit unset instead of passing it on.
  if (request.MaxTurns > 0) o.MaxTurns = request.MaxTurns;
  return o;
}

// A dynamic_cast also matches derived types, so the first matching base decides the kind.
std::string messageEventKind(const claudeagentsdk::Message& message) {
  using namespace claudeagentsdk;
  if (dynamic_cast<const SystemMessage*>(&message) != nullptr) return "system";  // the task messages too
  if (dynamic_cast<const AssistantMessage*>(&message) != nullptr) return "assistant";
  if (dynamic_cast<const UserMessage*>(&message) != nullptr) return "user";
  if (dynamic_cast<const ResultMessage*>(&message) != nullptr) return "result";
  if (dynamic_cast<const RateLimitEvent*>(&message) != nullptr) return "rate_limit";
  if (dynamic_cast<const StreamEvent*>(&message) != nullptr) return "stream";
  return "unknown";
}

std::string assistantText(const claudeagentsdk::AssistantMessage& message) {
  std::string out;
  for (const auto& block : message.Content) {
    if (const auto* text = dynamic_cast<const claudeagentsdk::TextBlock*>(block.get())) out += text->Text;
  }
  return out;
}

// The prefix keeps equal ids of different sorts apart: a message id "x" and a uuid "x" get
// different keys.
std::string assistantMessageKey(const claudeagentsdk::AssistantMessage& message) {
  if (message.MessageID && !message.MessageID->empty()) return "message_id:" + *message.MessageID;
  if (message.UUID && !message.UUID->empty()) return "uuid:" + *message.UUID;
  if (message.SessionID && !message.SessionID->empty()) return "session_id:" + *message.SessionID;
  return "assistant";
}

std::string assistantTextStreamer::WriteAssistant(const claudeagentsdk::AssistantMessage& message) {
  std::string text = assistantText(message);
  // A new key starts as an empty string, which any text continues, so the first snapshot is
  // returned whole.
  std::string& seen = seen_[assistantMessageKey(message)];
  std::string delta = text.starts_with(seen) ? text.substr(seen.size()) : text;
  // Must follow the delta, which reads both the old snapshot and the text moved away here.
  seen = std::move(text);
  return delta;
}

// Connects, sends the prompt, then hands each message to the handler until a result, the end of
// the stream or an error.
base::Result<void> Bridge::Query(const base::Context& ctx, const QueryRequest& request,
                                 const UpdateHandler& handler) const {
  auto options = buildOptions(request);
  if (!options) return base::Fail(options.error());
  // Shared, because the reconnect callback below keeps a copy that may outlive this call.
  std::shared_ptr<claudeagentsdk::Client> client = claudeagentsdk::NewClient(std::move(*options));
  if (auto ok = client->Connect(ctx); !ok) return base::Fail(mapSDKError(ok.error()));
  // Closes the client on every way out after the connect, a handler error included. It is declared
  // after client and so runs before that pointer is released.
  struct CloseOnExit {
    claudeagentsdk::Client* c;
    ~CloseOnExit() { (void)c->Close(); }
  } closer{client.get()};

  if (request.RegisterMCPReconnect) {
    // Holds the client, so a late call finds it closed rather than gone.
    request.RegisterMCPReconnect([client, ctx](const std::string& server) -> base::Result<void> {
      auto [limited, cancel] = base::WithTimeout(ctx, kReconnectLimit);
      auto done = client->ReconnectMCPServer(limited, server);
      cancel();
      return done;
    });
  }

  // Sent after the registration above, so the caller holds the reconnect function before the first
  // update.
  if (auto sent = client->Query(ctx, request.Prompt); !sent) return base::Fail(mapSDKError(sent.error()));

  assistantTextStreamer streamer;
  // Kept until the loop ends rather than returned at once, so the handler still gets the later
  // messages.
  std::optional<base::Error> unauthenticated;
  std::optional<base::Error> failedRun;
  for (;;) {
    auto got = client->Receive(ctx);
    if (!got) {
      // An end without a result is no failure in itself.
      if (got.error().Is(claudeagentsdk::kEndOfStream)) break;
      // A cancelled run ends with the cancellation, not with what the
      // killed child left behind.
      if (auto done = ctx.Err()) return base::Fail(*done);
      return base::Fail(mapSDKError(got.error()));
    }
    const claudeagentsdk::MessagePtr& message = *got;
    QueryUpdate update;
    update.Kind = messageEventKind(*message);
    update.Message = message;
    if (const auto* assistant = dynamic_cast<const claudeagentsdk::AssistantMessage*>(message.get())) {
      update.Text = assistantText(*assistant);
      update.Delta = streamer.WriteAssistant(*assistant);
      if (assistant->Error && *assistant->Error == "authentication_failed") {
        unauthenticated = newUnauthenticatedError(assistant, std::nullopt);
      }
    }
    // The handler's own error is returned as it is, without mapSDKError.
    if (handler) {
      if (auto ok = handler(update); !ok) return ok;
    }
    // Checked after the handler, so the caller also sees the result message of a failed run.
    if (const auto* result = dynamic_cast<const claudeagentsdk::ResultMessage*>(message.get())) {
      // A run that ended in error (turn limit, execution error) is no answer.
      if (result->IsError) {
        failedRun = base::Error(fmt::format("claude code run failed ({}): {}", result->Subtype,
                                            base::TrimSpace(result->Result.value_or(""))));
      }
      break;
    }
  }
  // When both are set, the sign-in error is the one reported.
  if (unauthenticated) return base::Fail(*unauthenticated);
  if (failedRun) return base::Fail(*failedRun);
  return base::Ok();
}

base::Result<void> Query(const base::Context& ctx, const QueryRequest& request, const UpdateHandler& handler) {
  return Bridge{}.Query(ctx, request, handler);
}

}  // namespace vorlan::claudemax
