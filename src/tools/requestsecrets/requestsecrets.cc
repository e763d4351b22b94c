/*
 * Turns a model's request for secrets into one call of the configured hook, and the hook's answer
 * into a JSON result. ExecWithMetadata does the work in a fixed order: decode, clean up and check
 * the arguments, copy the callbacks, call the hook, then filter what came back. Exec is the same
 * path with empty metadata. SetCallbacks has to run before a request can succeed.
 */
#include "tools/requestsecrets/requestsecrets.h"

#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "llog/llog.h"
#include "tools/args.h"

namespace vorlan::tools::requestsecrets {
namespace {

// Neither argument is tagged optional, so a call that lacks one fails while decoding, before the
// checks for blank values.
struct requestSecretsArgs {
  std::string Message;
  std::vector<std::string> SecretKeys;
  static constexpr auto kArgFields = std::make_tuple(Arg("message", &requestSecretsArgs::Message),
                                                     Arg("secret_keys", &requestSecretsArgs::SecretKeys));
};

std::string joinedKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

std::shared_ptr<Tool> New() { return std::make_shared<Tool>(); }

std::vector<ToolDefinition> Tool::Definitions() {
  ToolDefinition def;
  def.name = kToolName;
  def.description =
      "Ask the user for secret values through the interactive window, only when the work cannot go on without "
      "credentials, API keys, tokens or other sensitive values that must not be typed into the chat. Never ask "
      "for ordinary variables that are not secrets, have defaults or are optional (such as TEST, DEBUG or "
      "NODE_ENV). Call this tool by its exact name, never through a namespace or by describing the call in "
      "prose. First finish investigating the current step and look at the repository's .env, .env.example and "
      ".env.sample files, then put every unresolved key into one request. The message gives one line per key "
      "saying what it is and why it is needed, for example:\n"
      "STRIPE_SECRET_KEY: charges test payments in the checkout flow\n"
      "OPENAI_API_KEY: generates the product descriptions\n"
      "The call opens the secret form; the work resumes when the user has answered.";
  def.parameters = Json{
      {"type", "object"},
      {"properties",
       Json{{"message", Json{{"type", "string"},
                             {"description",
                              "Short explanation shown to the user describing why these secrets are needed."}}},
            {"secret_keys", Json{{"type", "array"},
                                 {"items", Json{{"type", "string"}, {"description", "Secret key name"}}},
                                 {"description", "Names of the secret values to request from the user."}}}}},
      {"required", Json::array({"message", "secret_keys"})},
      {"additionalProperties", false}};
  // Both properties appear in required and other keys are refused. A property added to this strict
  // schema needs its place in required as well as a field in requestSecretsArgs.
  def.strict = true;
  return {def};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) { return ExecWithMetadata(name, std::move(args), {}); }

base::Result<Json> Tool::ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) {
  if (name != kToolName) return base::Fail(base::Error("unknown tool: " + name));
  requestSecretsArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(base::Error("invalid arguments", r.error()));
  const std::string message = base::TrimSpace(a.Message);
  if (message.empty()) return base::Fail("message cannot be empty");
  std::vector<std::string> keys;
  // Blank names are dropped and the order is kept: {" API_KEY ", "", "DB_PASSWORD"} becomes
  // {"API_KEY", "DB_PASSWORD"}. Repeated names stay in the list and are dealt with when the answer
  // is built.
  for (const std::string& k : a.SecretKeys) {
    std::string key = base::TrimSpace(k);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  if (keys.empty()) return base::Fail("at least one non-empty secret key is required");
  Callbacks cb;
  {
    // The hook may wait a long time for a person to answer. Holding the lock until then would
    // block SetCallbacks and other requests.
    std::lock_guard lock(mu_);
    cb = callbacks_;
  }
  if (!cb.OnSecretsRequested) return base::Fail("request secrets callback not configured");

  llog::Infof("[request_secrets] asking for {} key(s): {} (tool call {})", keys.size(), joinedKeys(keys),
              metadata.ToolCallID);
  auto result = cb.OnSecretsRequested(CallContext(), message, keys, metadata.ToolCallID);
  if (!result) return base::Fail(base::Error("secret request failed", result.error()));
  // Tested before the secrets are read, so values that arrive along with a cancellation are
  // dropped.
  if (result->Cancelled) {
    llog::Infof("[request_secrets] request cancelled (tool call {})", metadata.ToolCallID);
    return Json{{"status", "rejected"}, {"success", false}, {"message", "Secret request was cancelled"}};
  }
  // Only the keys asked for reach the model, whatever the hook returned.
  Json secrets = Json::object();
  // Kept apart from the JSON object so that the log line below can be built from names without
  // touching the values.
  std::vector<std::string> answered;
  for (const std::string& key : keys) {
    auto it = result->Secrets.find(key);
    // A key without an answer is left out rather than reported as an error, so the model has to
    // compare the result with its request. The contains test makes a repeated name count once: for
    // {"A", "A"} with A answered, the log says 1 of 2.
    if (it == result->Secrets.end() || secrets.contains(key)) continue;
    secrets[key] = it->second;
    answered.push_back(key);
  }
  llog::Infof("[request_secrets] received {} of {} key(s): {} (tool call {})", answered.size(), keys.size(),
              joinedKeys(answered), metadata.ToolCallID);
  return Json{{"success", true}, {"secrets", std::move(secrets)}};
}

void Tool::SetCallbacks(Callbacks callbacks) {
  // A request that has already copied the callbacks finishes with the old hook; later ones get the
  // new one.
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}

}  // namespace vorlan::tools::requestsecrets
