/*
 * Turns client options into transport options and drives a CLI session through a control runtime.
 * Connect prepares the options, starts the runtime and stores it; sending, receiving and control
 * requests then fetch that shared runtime and fail if there is none. The lock guards the runtime
 * pointer, not the traffic: callers copy the pointer and work without the lock. Close detaches the
 * runtime, after which a new Connect builds a fresh one.
 */
#include "claudeagentsdk/client.h"

#include <mutex>

#include "claudeagentsdk/transport/transport.h"

namespace vorlan::claudeagentsdk {

const base::Error kEndOfStream = control::kEndOfStream;

namespace {

constexpr const char* kNotConnected = "Not connected. Call Connect() first.";

// An empty list counts as unset, so the transport sees either no value or at least one entry.
template <typename T>
std::optional<std::vector<T>> nonEmpty(const std::optional<std::vector<T>>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

transport::Options toInternalTransportOptions(const ClaudeAgentOptions& o) {
  transport::Options t;
  t.Tools = nonEmpty(o.Tools);
  t.ToolsPreset = o.ToolsPreset;
  t.AllowedTools = o.AllowedTools;
  t.SystemPrompt = o.SystemPrompt;
  t.SystemPromptPreset = o.SystemPromptPreset;
  t.SystemPromptFile = o.SystemPromptFile;
  for (const auto& [name, cfg] : o.MCPServers) {
    std::visit(
        [&, &name = name](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          // Only these four plain config types are copied; another alternative is dropped without
          // an error. In-process servers must therefore already have been rewritten as
          // MCPSDKServerConfig, which prepareTransport does before calling this.
          if constexpr (std::is_same_v<C, MCPStdioServerConfig> || std::is_same_v<C, MCPSSEServerConfig> ||
                        std::is_same_v<C, MCPHTTPServerConfig> || std::is_same_v<C, MCPSDKServerConfig>) {
            t.MCPServers[name] = c;
          }
        },
        cfg);
  }
  t.PermissionMode = o.PermissionMode;
  t.ContinueConversation = o.ContinueConversation;
  t.Resume = o.Resume;
  t.ForkSession = o.ForkSession;
  t.MaxTurns = o.MaxTurns;
  t.MaxBudgetUSD = o.MaxBudgetUSD;
  t.DisallowedTools = o.DisallowedTools;
  t.Model = o.Model;
  t.FallbackModel = o.FallbackModel;
  t.Betas = o.Betas;
  t.PermissionPromptToolName = o.PermissionPromptToolName;
  t.Cwd = o.Cwd;
  t.CLIPath = o.CLIPath;
  t.Settings = o.Settings;
  t.AddDirs = o.AddDirs;
  t.Env = o.Env;
  t.ExtraArgs = o.ExtraArgs;
  t.MaxBufferSize = o.MaxBufferSize;
  t.IncludePartialMessages = o.IncludePartialMessages;
  t.SettingSources = o.SettingSources;
  t.Plugins = o.Plugins;
  t.MaxThinkingTokens = o.MaxThinkingTokens;
  t.Thinking = o.Thinking;
  t.Effort = o.Effort;
  t.OutputFormat = o.OutputFormat;
  t.EnableFileCheckpointing = o.EnableFileCheckpointing;
  return t;
}

base::Result<PreparedTransport> prepareTransport(const ClientOptions& opts) {
  // Edits go to a copy, so the caller's options stay as given and a later Connect starts from the
  // same input.
  ClaudeAgentOptions o = opts;
  if (opts.CanUseTool) {
    // The callback and a named prompt tool exclude each other, because the callback needs this
    // field for its own value, set just below.
    if (o.PermissionPromptToolName) {
      return base::Fail("can_use_tool callback cannot be used with permission_prompt_tool_name");
    }
    o.PermissionPromptToolName = "stdio";
  }
  PreparedTransport out;
  if (!o.MCPServers.empty()) {
    std::map<std::string, ClientMCPServerConfig> servers;
    for (const auto& [key, cfg] : o.MCPServers) {
      // An in-process server may be held by value or by shared pointer; both end up in sdk. A null
      // shared pointer drops the entry altogether, while other config types leave sdk null and
      // pass through unchanged.
      const SDKMCPServerConfig* sdk = std::get_if<SDKMCPServerConfig>(&cfg);
      if (const auto* ref = std::get_if<std::shared_ptr<SDKMCPServerConfig>>(&cfg)) {
        if (!*ref) continue;
        sdk = ref->get();
      }
      if (sdk == nullptr) {
        servers[key] = cfg;
        continue;
      }
      if (auto instance = sdk->Instance) {
        // The handler captures instance by value, since it is called long after this loop's locals
        // are gone. It is filed under the map key, not under the config's Name.
        out.handlers[key] = [instance](const base::Context& ctx, const base::Json& message) {
          return instance->HandleMCPMessage(ctx, message);
        };
      }
      // The transport gets only a type and a name, even when there is no instance and so no
      // handler. With key "calc" and both fields empty this gives type "sdk" and name "calc".
      servers[key] = MCPSDKServerConfig{sdk->Type.empty() ? "sdk" : sdk->Type, sdk->Name.empty() ? key : sdk->Name};
    }
    // Replaced only after the loop, which iterates over the old map and holds pointers into it.
    o.MCPServers = std::move(servers);
  }
  out.options = toInternalTransportOptions(o);
  return out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// A destructor cannot report the result, so it is discarded; after an explicit Close there is
// nothing left to do.
Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<Client>(std::move(options)); }

// The exclusive lock is held for the whole connection attempt, so two concurrent calls cannot
// build two runtimes, and other methods wait until the outcome is known. When a runtime already
// exists, the call is passed on to it.
base::Result<void> Client::Connect(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (runtime_) return mapResult(runtime_->Connect(ctx));
  auto prepared = prepareTransport(options_);
  if (!prepared) return base::Fail(prepared.error());
  std::shared_ptr<hooks::Registry> registry;
  // Without hooks the registry stays null and is handed to the runtime that way.
  if (!options_.Hooks.empty()) registry = std::make_shared<hooks::Registry>(options_.Hooks);
  // An unset, zero or negative size falls back to the transport's default; 4096, say, is used as
  // it is.
  const int64_t limit = options_.MaxBufferSize && *options_.MaxBufferSize > 0 ? *options_.MaxBufferSize
                                                                               : transport::kDefaultMaxBufferSize;
  auto t = std::make_shared<transport::SubprocessCLITransport>(prepared->options, limit);
  std::shared_ptr<control::Runtime> rt = control::Runtime::NewRuntime(
      t, options_.InitializeTimeout, options_.CanUseTool, registry, std::move(prepared->handlers));
  if (auto ok = rt->Connect(ctx); !ok) return base::Fail(mapInternalTransportError(ok.error()));
  // Stored only once connected: a failed attempt leaves the client unconnected, and Connect can be
  // tried again.
  runtime_ = std::move(rt);
  return base::Ok();
}

// Returns a copy of the shared pointer, so the runtime outlives a Close that runs while the caller
// is still using it.
base::Result<std::shared_ptr<control::Runtime>> Client::getRuntime() const {
  std::shared_lock lock(mu_);
  if (!runtime_) return base::Fail(CLIConnectionError(kNotConnected));
  return runtime_;
}

// Shorthand for Send with one text content in the session named "default".
base::Result<void> Client::Query(const base::Context& ctx, const std::string& prompt) {
  UserContent content;
  content.Kind = "text";
  content.Text = prompt;
  return Send(ctx, "default", content);
}

base::Result<void> Client::Send(const base::Context& ctx, const std::string& session_id, const UserContent& content,
                                const std::optional<std::string>& parent_tool_use_id,
                                const std::optional<base::Json>& tool_use_result) {
  // Checked before the envelope is built, so an unconnected client reports that rather than a
  // problem with the content.
  auto rt = getRuntime();
  if (!rt) return base::Fail(rt.error());
  auto env = clientMessageEnvelope(session_id, content, parent_tool_use_id, tool_use_result);
  if (!env) return base::Fail(env.error());
  return mapResult((*rt)->SendUser(ctx, *env));
}

base::Result<MessagePtr> Client::Receive(const base::Context& ctx) {
  auto rt = getRuntime();
  if (!rt) return base::Fail(rt.error());
  auto line = (*rt)->Receive(ctx);
  if (!line) return base::Fail(mapInternalTransportError(line.error()));
  // A successful read without a line means the stream has ended. It is returned as the
  // kEndOfStream error, which a reading loop must tell apart from a real failure.
  if (!*line) return base::Fail(kEndOfStream);
  return parseQueryJSON(**line);
}

base::Result<std::optional<base::Json>> Client::sendControl(const base::Context& ctx, const base::Json& request) {
  auto rt = getRuntime();
  if (!rt) return base::Fail(rt.error());
  return mapResult((*rt)->SendControl(ctx, request, std::chrono::seconds(60)));
}

base::Result<void> Client::ReconnectMCPServer(const base::Context& ctx, const std::string& server_name) {
  auto got = sendControl(ctx, {{"subtype", "mcp_reconnect"}, {"serverName", server_name}});
  // The reply's content is dropped; the caller learns only whether the request succeeded.
  if (!got) return base::Fail(got.error());
  return base::Ok();
}

base::Result<void> Client::Close() {
  std::shared_ptr<control::Runtime> rt;
  {
    std::unique_lock lock(mu_);
    // Swapping under the lock makes the client unconnected at once, and the possibly slow shutdown
    // then runs without blocking other methods. A second Close finds a null pointer and returns
    // success.
    rt.swap(runtime_);
  }
  if (!rt) return base::Ok();
  return mapResult(rt->Close());
}

}  // namespace vorlan::claudeagentsdk
