// The local API's route table, in registration order, over APIOperations.
#include <openssl/crypto.h>

#include "base/gostr.h"
#include "desktop/records/api_ops.h"
#include "desktop/app/envelope.h"
#include "desktop/records/record_fields_desktop.h"

namespace vorlan::desktop::app {

// The strings are the JSON keys and are part of the interface with the client, so renaming a
// member of the struct is harmless while changing a string here breaks callers. The codec line
// below the list builds on these same pairs, so a new member needs an entry here to travel.
VORLAN_DESKTOP_FIELDS(EnvironmentBuildRequest) {
  f("tag", v.Tag);
  f("baseImage", v.BaseImage);
  f("dockerfileContent", v.DockerfileContent);
  f("secretsText", v.SecretsText);
  f("deleteSecretKeys", v.DeleteSecretKeys);
  f("secretsEnvFilePath", v.SecretsEnvFilePath);
  f("followLogs", v.FollowLogs);
}
VORLAN_DESKTOP_CODEC(EnvironmentBuildRequest)

// The two flags stay absent unless the request gives a boolean.
base::OrderedJson ToJSON(const EnvironmentDeleteRequest& v) {
  // The tag is written even when empty; only the two flags are conditional.
  base::OrderedJson j{{"tag", v.Tag}};
  // This tests whether the optional holds a value, not the value itself: a held false is still
  // written as "deleteRemote": false, and only an unset flag is left out.
  if (v.DeleteRemote) j["deleteRemote"] = *v.DeleteRemote;
  if (v.DeleteLocal) j["deleteLocal"] = *v.DeleteLocal;
  return j;
}
// Decoding is lenient: only a body that is not an object fails. A missing key or one of the wrong
// type leaves the member as the caller had it, so {"tag": 5} succeeds and does not touch Tag.
base::Result<void> FromJSON(const base::Json& j, EnvironmentDeleteRequest* out) {
  if (!j.is_object()) return base::Fail("environment delete request is not an object");
  if (auto it = j.find("tag"); it != j.end() && it->is_string()) out->Tag = it->get<std::string>();
  // Requiring a real boolean keeps three states apart: true, false and not given. A string such as
  // "true" or a number counts as not given.
  if (auto it = j.find("deleteRemote"); it != j.end() && it->is_boolean()) out->DeleteRemote = it->get<bool>();
  if (auto it = j.find("deleteLocal"); it != j.end() && it->is_boolean()) out->DeleteLocal = it->get<bool>();
  return base::Ok();
}

// A size change carries just the tag and the size; the commit-and-build request further down takes
// the same "environmentSize" key along with the rest of the definition.
VORLAN_DESKTOP_FIELDS(EnvironmentSizeRequest) {
  f("tag", v.Tag);
  f("environmentSize", v.EnvironmentSize);
}
VORLAN_DESKTOP_CODEC(EnvironmentSizeRequest)

VORLAN_DESKTOP_FIELDS(EnvironmentAutoGenerateRequest) {
  f("tag", v.Tag);
  f("secretsText", v.SecretsText);
  f("customInstructions", v.CustomInstructions);
}
VORLAN_DESKTOP_CODEC(EnvironmentAutoGenerateRequest)

VORLAN_DESKTOP_FIELDS(EnvironmentCommitAndBuildRequest) {
  f("tag", v.Tag);
  f("baseImage", v.BaseImage);
  f("dockerfileContent", v.DockerfileContent);
  f("environmentSize", v.EnvironmentSize);
  f("markAsDefault", v.MarkAsDefault);
  f("secretsText", v.SecretsText);
  f("deleteSecretKeys", v.DeleteSecretKeys);
  f("followLogs", v.FollowLogs);
}
VORLAN_DESKTOP_CODEC(EnvironmentCommitAndBuildRequest)

namespace {

using Ops = std::shared_ptr<APIOperations>;

// Answer for routes whose operation gives nothing to report. It goes with the fixed routes below,
// which have no error branch of their own.
base::OrderedJson OK() { return base::OrderedJson{{"ok", true}}; }

// A text result answered as a one-key object.
JSONResult Keyed(const char* key, base::Result<std::string> r) {
  // The error is passed on unchanged, so the route wrapper sees the same failure it would get from
  // an operation that returns a JSONResult directly.
  if (!r) return std::unexpected(r.error());
  return base::OrderedJson{{key, *r}};
}

// "record R at key k": the value at k, or the whole body when k is missing
// or null.
template <class R>
R AtKey(const Body& b, const std::string& key) {
  // Value-initialised, so members that the body does not mention keep their defaults instead of
  // holding garbage.
  R r{};
  // Both shapes work: {"workspaceID": "w", "request": {"tag": "a"}} decodes the inner object,
  // while {"workspaceID": "w", "tag": "a"} decodes the body itself. Callers read workspaceID
  // separately from the top level in either case.
  bodyStruct(b, key, r);
  return r;
}

// "R from k only": the value at k alone; missing or null gives an empty R.
template <class R>
R FromKeyOnly(const Body& b, const std::string& key) {
  R r{};
  auto it = b.find(key);
  // The decode result is dropped on purpose of the signature: the caller gets an R, not an error.
  // With no fall back to the whole body, a sibling key such as "name" next to "server" is never
  // taken for a field of the record.
  if (it != b.end() && !it->is_null()) (void)FromJSON(*it, &r);
  return r;
}

// The JSON value bodyStruct would decode for key.
base::Json ValueAtKey(const Body& b, const std::string& key) {
  auto it = b.find(key);
  // A present value is returned raw, without decoding into a struct. With key "agent", {"agent":
  // {"id": "a"}} and {"id": "a"} therefore hand the same object to the caller.
  if (it != b.end() && !it->is_null()) return *it;
  return b;
}

// Header names compare without regard to ASCII case, so both sides are lowered first. Returns null
// when there is no such header; otherwise the pointer refers into req.headers and is valid only
// while req lives and its headers are unchanged.
const std::string* RequestHeader(const ApiRequest& req, std::string_view name) {
  std::string want = base::ToLowerASCII(name);
  // The binding must stay a reference: with a copy, &v would point at a loop variable that is gone
  // after the return.
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

void NotFound(ApiResponse& w) {
  w.status = 404;
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  w.body = "404 page not found\n";
}

// Missing and non-string values both come back as an empty string, which lets ServeWebhook reject
// them with a single empty() test.
std::string JSONText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The webhook: the path below "/api/OrchWebhook" names a trigger; it starts
// its workflow only when the trigger holds a secret and the request's
// secret header equals it. Everything else is the same 404 as no match.
void ServeWebhook(APIOperations& ops, const ApiRequest& req, ApiResponse& w) {
  constexpr std::string_view kPrefix = "/api/OrchWebhook";
  // The prefix constant has no trailing slash, so the slash stays on the hook:
  // "/api/OrchWebhook/deploy" gives "/deploy". substr throws if the path is shorter than the
  // 16-character prefix; the route is registered under the longer "/api/OrchWebhook/".
  std::string hook = req.path.substr(kPrefix.size());
  if (hook.empty()) hook = "/";
  auto list = ops.OrchListWorkflows();
  // Failing to read the list is reported as a 500, since at this point nothing is known about
  // whether a trigger would match.
  if (!list) return writeError(w, 500, list.error());
  // Looked up once, ahead of the loops, because it does not depend on the workflow. It may be
  // null, which is checked only where the secrets are compared.
  const std::string* given = RequestHeader(req, kWebhookSecretHeader);
  if (!list->is_array()) return NotFound(w);
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto enabled = entry.find("enabled");
    // Only a literal true enables a workflow. An entry with the key missing, or with "true" as a
    // string, is skipped before its definition is loaded.
    if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    std::string id = JSONText(entry, "id");
    // The list entry supplies just the enabled flag and the id; the triggers come from the full
    // definition. A definition that fails to load skips that workflow, so the others can still
    // match.
    auto def = ops.OrchGetWorkflow(id);
    if (!def || !def->is_object()) continue;
    auto triggers = def->find("triggers");
    if (triggers == def->end() || !triggers->is_array()) continue;
    for (const auto& trig : *triggers) {
      if (!trig.is_object() || JSONText(trig, "type") != "webhook") continue;
      auto cfg = trig.find("config");
      if (cfg == trig.end() || !cfg->is_object()) continue;
      std::string path = JSONText(*cfg, "webhookPath");
      if (path.empty()) continue;
      // A stored "deploy" becomes "/deploy", the form the hook has. After that the match is exact:
      // case counts, and "/deploy/" does not match "/deploy".
      if (!path.starts_with("/")) path = "/" + path;
      if (path != hook) continue;
      std::string secret = JSONText(*cfg, "webhookSecret");
      // This check has to come before the comparison. Two empty strings have equal size and
      // compare equal over zero bytes, so an empty header would otherwise start a workflow that
      // has no secret.
      if (secret.empty()) {
        ops.LogWarning(fmt::format("[desktop] webhook trigger without a secret never runs workflow={}", id));
        // The search goes on, so a later trigger with the same path and a matching secret can
        // still run.
        continue;
      }
      // The order matters: the null test guards the dereference, and the size test guarantees that
      // CRYPTO_memcmp can read secret.size() bytes from both buffers. CRYPTO_memcmp takes time
      // that depends on the length and not on where the bytes first differ, unlike == on strings.
      if (!given || given->size() != secret.size() ||
          CRYPTO_memcmp(given->data(), secret.data(), secret.size()) != 0) {
        continue;
      }
      // The first trigger that passes decides the answer, since both outcomes below return. If two
      // workflows share a path and a secret, only the earlier one in the list runs. The "webhook"
      // argument tells this start apart from the "manual" one of the OrchExecuteWorkflow route.
      auto run = ops.OrchExecuteWorkflow(id, "webhook");
      if (!run) return writeError(w, 500, run.error());
      return writeJSON(w, *run);
    }
  }
  NotFound(w);
}

}  // namespace

// Four local helpers adapt an operation to a route. json is for calls that return a value or an
// error, ok for calls that only succeed or fail, fixed for calls that cannot report an error, and
// raw for calls that fill in the response themselves. Choosing the helper therefore fixes how a
// failure reaches the client.
void registerAPIRoutes(Ops ops, RouteTable& t) {
  auto json = [&](const char* path, std::function<JSONResult(APIOperations&, const Body&)> fn) {
    // ops and fn are captured by value because the handler runs after this function has returned.
    // Each handler holds its own share of the APIOperations object, which keeps it alive as long
    // as the handler exists.
    t.Handle(path, jsonRoute([ops, fn](const Body& b) { return fn(*ops, b); }));
  };
  auto ok = [&](const char* path, std::function<VoidResult(APIOperations&, const Body&)> fn) {
    t.Handle(path, okRoute([ops, fn](const Body& b) { return fn(*ops, b); }));
  };
  auto fixed = [&](const char* path, std::function<base::OrderedJson(APIOperations&, const Body&)> fn) {
    t.Handle(path, fixedRoute([ops, fn](const Body& b) { return fn(*ops, b); }));
  };
  auto raw = [&](const char* path, void (APIOperations::*fn)(const ApiRequest&, ApiResponse&)) {
    // The operation gets the request and response directly, with no Body decoded for it and no
    // result wrapped after it.
    t.Handle(path, [ops, fn](const ApiRequest& req, ApiResponse& w) { ((*ops).*fn)(req, w); });
  };
  // It captures nothing, so the [=] in the route lambdas copies it at no cost. Capturing it by
  // reference there would leave the stored handlers with a dangling reference.
  auto text = [](const Body& b, const char* k) { return bodyStringSimple(b, k); };

  json("/api/GetAuthStatus", [](APIOperations& o, const Body&) { return o.GetAuthStatus(); });
  json("/api/StartLogin", [](APIOperations& o, const Body&) { return o.StartLogin(); });
  json("/api/Bootstrap", [](APIOperations& o, const Body&) { return o.Bootstrap(); });
  fixed("/api/State", [](APIOperations& o, const Body&) { return o.State(); });
  json("/api/Initialize", [](APIOperations& o, const Body&) { return o.Initialize(); });
  json("/api/ListWorkspaces", [](APIOperations& o, const Body&) { return o.ListWorkspaces(); });
  json("/api/AddWorkspace", [=](APIOperations& o, const Body& b) { return o.AddWorkspace(text(b, "path")); });
  ok("/api/RemoveWorkspace", [=](APIOperations& o, const Body& b) { return o.RemoveWorkspace(text(b, "workspaceID")); });
  ok("/api/SetActiveWorkspace",
     [=](APIOperations& o, const Body& b) { return o.SetActiveWorkspace(text(b, "workspaceID")); });
  json("/api/PickWorkspaceFolder", [](APIOperations& o, const Body&) { return Keyed("path", o.PickWorkspaceFolder()); });
  json("/api/PickLinkProjectFolder",
       [](APIOperations& o, const Body&) { return Keyed("path", o.PickLinkProjectFolder()); });
  json("/api/LinkProject", [=](APIOperations& o, const Body& b) {
    // Two operations' worth of input becomes one call here: the chosen folder and whether the link
    // is permanent; the resulting path is returned under "path", as the folder pickers do.
    return Keyed("path", o.LinkProject(text(b, "path"), bodyBool(b, "permanent")));
  });

  json("/api/ListEnvironments", [=](APIOperations& o, const Body& b) { return o.ListEnvironments(text(b, "workspaceID")); });
  json("/api/GetDefaultEnvironment",
       [=](APIOperations& o, const Body& b) { return o.GetDefaultEnvironment(text(b, "workspaceID")); });
  json("/api/SetDefaultEnvironment", [=](APIOperations& o, const Body& b) {
    return o.SetDefaultEnvironment(text(b, "workspaceID"), text(b, "tag"));
  });
  json("/api/GetEnvironmentDetails", [=](APIOperations& o, const Body& b) {
    return o.GetEnvironmentDetails(text(b, "workspaceID"), text(b, "tag"));
  });
  json("/api/QueueEnvironmentBuild", [=](APIOperations& o, const Body& b) {
    // The workspace is read from the top level of the body while the build fields may sit under
    // "request" or beside it, through AtKey.
    return o.QueueEnvironmentBuild(text(b, "workspaceID"), AtKey<EnvironmentBuildRequest>(b, "request"));
  });
  json("/api/DeleteEnvironment", [=](APIOperations& o, const Body& b) {
    return o.DeleteEnvironment(text(b, "workspaceID"), AtKey<EnvironmentDeleteRequest>(b, "request"));
  });
  json("/api/GetEnvironmentSizeConfig", [=](APIOperations& o, const Body& b) {
    return o.GetEnvironmentSizeConfig(text(b, "workspaceID"), text(b, "tag"));
  });
  json("/api/SaveEnvironmentSizeConfig", [=](APIOperations& o, const Body& b) {
    return o.SaveEnvironmentSizeConfig(text(b, "workspaceID"), AtKey<EnvironmentSizeRequest>(b, "request"));
  });
  json("/api/StartEnvironmentBuildLogs", [=](APIOperations& o, const Body& b) {
    return o.StartEnvironmentBuildLogs(text(b, "workspaceID"), text(b, "tag"));
  });
  ok("/api/StopEnvironmentBuildLogs",
     [=](APIOperations& o, const Body& b) { return o.StopEnvironmentBuildLogs(text(b, "streamID")); });
  json("/api/GetEnvironmentAutoGenerateContext",
       [=](APIOperations& o, const Body& b) { return o.GetEnvironmentAutoGenerateContext(text(b, "workspaceID")); });
  json("/api/StartEnvironmentAutoGenerate", [=](APIOperations& o, const Body& b) {
    return o.StartEnvironmentAutoGenerate(text(b, "workspaceID"), AtKey<EnvironmentAutoGenerateRequest>(b, "request"));
  });
  json("/api/CommitAndBuildEnvironment", [=](APIOperations& o, const Body& b) {
    return o.CommitAndBuildEnvironment(text(b, "workspaceID"), AtKey<EnvironmentCommitAndBuildRequest>(b, "request"));
  });

  json("/api/ListThreads", [=](APIOperations& o, const Body& b) {
    // Without paging values the first page is served: 50 threads from offset 0. ListSessions below
    // uses the same defaults.
    return o.ListThreads(text(b, "workspaceID"), bodyInt(b, "limit", 50), bodyInt(b, "offset", 0));
  });
  ok("/api/OpenThread", [=](APIOperations& o, const Body& b) { return o.OpenThread(text(b, "sessionID")); });
  ok("/api/SetActiveThread", [=](APIOperations& o, const Body& b) { return o.SetActiveThread(text(b, "sessionID")); });
  ok("/api/NewThread", [=](APIOperations& o, const Body& b) {
    // An absent, null or undecodable configuration means none.
    std::optional<DesktopLaunchConfig> launch;
    if (auto it = b.find("launchConfig"); it != b.end() && !it->is_null()) {
      DesktopLaunchConfig cfg{};
      // Decoding goes into a separate cfg that is moved over only on success, so a partly filled
      // configuration never reaches NewThread.
      if (it->is_object() && FromJSON(*it, &cfg)) launch = std::move(cfg);
    }
    // The pointer refers to the local optional and is valid only during the call; null stands for
    // no configuration.
    return o.NewThread(text(b, "workspaceID"), launch ? &*launch : nullptr);
  });
  json("/api/LoadThreadTimeline",
       [=](APIOperations& o, const Body& b) { return o.LoadThreadTimeline(text(b, "sessionID")); });
  json("/api/GetSessionToolInventory", [](APIOperations& o, const Body&) { return o.GetSessionToolInventory(); });
  json("/api/UndoCheckpoint", [=](APIOperations& o, const Body& b) { return o.UndoCheckpoint(text(b, "checkpointID")); });
  json("/api/GetCheckpointDiff",
       [=](APIOperations& o, const Body& b) { return o.GetCheckpointDiff(text(b, "checkpointID")); });
  json("/api/PickAttachmentFiles", [](APIOperations& o, const Body&) -> JSONResult {
    auto paths = o.PickAttachmentFiles();
    if (!paths) return std::unexpected(paths.error());
    // Starting from an explicit array makes an empty selection come out as "paths": [] and not as
    // null.
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& p : *paths) list.push_back(p);
    return base::OrderedJson{{"paths", std::move(list)}};
  });
  json("/api/SaveDroppedFile", [=](APIOperations& o, const Body& b) {
    return Keyed("path", o.SaveDroppedFile(text(b, "name"), text(b, "dataURL")));
  });
  json("/api/ReadDroppedImageAsDataURL",
       [=](APIOperations& o, const Body& b) { return Keyed("dataURL", o.ReadDroppedImageAsDataURL(text(b, "path"))); });
  ok("/api/SendPrompt", [=](APIOperations& o, const Body& b) {
    std::optional<DesktopPromptLaunchSettings> launch;
    // The key's presence decides whether settings are passed at all. Without it SendPrompt gets a
    // null pointer, which it can tell apart from settings whose members are all at their defaults.
    if (b.contains("launchSettings")) launch = AtKey<DesktopPromptLaunchSettings>(b, "launchSettings");
    return o.SendPrompt(text(b, "prompt"), bodyStringSlice(b, "images"), bodyStringSlice(b, "filePaths"),
                        text(b, "threadID"), text(b, "workspaceID"), launch ? &*launch : nullptr);
  });
  fixed("/api/GetTextPrediction", [=](APIOperations& o, const Body& b) {
    return o.GetTextPrediction(text(b, "prompt"), text(b, "threadID"), text(b, "mode"));
  });
  fixed("/api/ShowTextPrediction", [=](APIOperations& o, const Body& b) {
    o.ShowTextPrediction(text(b, "token"), bodyInt(b, "contextWindowTokens", 0));
    return OK();
  });
  fixed("/api/ResolveTextPrediction", [=](APIOperations& o, const Body& b) {
    o.ResolveTextPrediction(text(b, "token"), bodyBool(b, "accepted"), text(b, "action"));
    return OK();
  });
  // Registered raw, so the operation reads the request itself and writes its own status, headers
  // and body.
  raw("/api/TranscribePromptAudio", &APIOperations::TranscribePromptAudio);
  ok("/api/StartRealtimeTranscription", [](APIOperations& o, const Body&) { return o.StartRealtimeTranscription(); });
  ok("/api/AppendRealtimeTranscriptionAudio",
     [=](APIOperations& o, const Body& b) { return o.AppendRealtimeTranscriptionAudio(text(b, "audio")); });
  ok("/api/CommitRealtimeTranscription", [](APIOperations& o, const Body&) { return o.CommitRealtimeTranscription(); });
  fixed("/api/StopRealtimeTranscription", [](APIOperations& o, const Body&) {
    o.StopRealtimeTranscription();
    return OK();
  });
  raw("/api/RealtimeTranscriptionWS", &APIOperations::RealtimeTranscriptionWS);
  fixed("/api/CancelRun", [](APIOperations& o, const Body&) {
    o.CancelRun();
    return OK();
  });
  json("/api/GetTeamBillingUsage", [](APIOperations& o, const Body&) { return o.GetTeamBillingUsage(); });
  ok("/api/OpenExternalURL", [=](APIOperations& o, const Body& b) { return o.OpenExternalURL(text(b, "url")); });
  json("/api/ListDesktopCommands", [](APIOperations& o, const Body&) { return o.ListDesktopCommands(); });
  json("/api/ExecuteDesktopCommand",
       [=](APIOperations& o, const Body& b) { return o.ExecuteDesktopCommand(text(b, "id"), text(b, "args")); });

  json("/api/SafariGetStatus", [](APIOperations& o, const Body&) { return o.SafariGetStatus(); });
  json("/api/SafariOpen", [=](APIOperations& o, const Body& b) { return o.SafariOpen(text(b, "url")); });
  ok("/api/SafariClose", [](APIOperations& o, const Body&) { return o.SafariClose(); });
  json("/api/SafariNavigate", [=](APIOperations& o, const Body& b) { return o.SafariNavigate(text(b, "url")); });
  json("/api/SafariReload", [](APIOperations& o, const Body&) { return o.SafariReload(); });
  json("/api/SafariGoBack", [](APIOperations& o, const Body&) { return o.SafariGoBack(); });
  json("/api/SafariGetURL", [](APIOperations& o, const Body&) { return Keyed("url", o.GetSafariURL()); });
  json("/api/SafariEvaluate", [=](APIOperations& o, const Body& b) {
    return o.SafariEvaluate(text(b, "expression"), text(b, "world"), bodyBool(b, "awaitPromise"));
  });
  json("/api/SafariCall", [=](APIOperations& o, const Body& b) {
    auto it = b.find("params");
    // Params that are missing or not an object are replaced by an empty object, so SafariCall
    // receives an object in each case.
    base::Json params = it != b.end() && it->is_object() ? *it : base::Json::object();
    return o.SafariCall(text(b, "method"), params);
  });

  ok("/api/SetMode", [=](APIOperations& o, const Body& b) { return o.SetMode(text(b, "mode")); });
  ok("/api/SetModel", [=](APIOperations& o, const Body& b) { return o.SetModel(text(b, "model")); });
  ok("/api/SetReasoningEffort", [=](APIOperations& o, const Body& b) { return o.SetReasoningEffort(text(b, "effort")); });
  ok("/api/SetSystemPromptID",
     [=](APIOperations& o, const Body& b) { return o.SetSystemPromptID(text(b, "systemPromptID")); });
  json("/api/ForceCompaction", [](APIOperations& o, const Body&) { return o.ForceCompaction(); });
  // The result of the call is reported under "popped", so the client sees the outcome instead of a
  // plain ok.
  fixed("/api/PopLastAssistantTurn",
        [](APIOperations& o, const Body&) { return base::OrderedJson{{"popped", o.PopLastAssistantTurn()}}; });
  fixed("/api/SendToolConfirmation", [=](APIOperations& o, const Body& b) {
    o.SendToolConfirmation(bodyBool(b, "confirmed"), text(b, "toolCallID"));
    return OK();
  });
  fixed("/api/SendExternalAccessConfirmation", [=](APIOperations& o, const Body& b) {
    o.SendExternalAccessConfirmation(bodyBool(b, "confirmed"), bodyBool(b, "allowForSession"),
                                     bodyStringSlice(b, "paths"), text(b, "toolCallID"));
    return OK();
  });
  fixed("/api/SendPlanModeConfirmation", [](APIOperations& o, const Body& b) {
    o.SendPlanModeConfirmation(bodyBool(b, "confirmed"));
    return OK();
  });
  fixed("/api/SendPlanAcceptance", [=](APIOperations& o, const Body& b) {
    o.SendPlanAcceptance(bodyBool(b, "accepted"), text(b, "feedback"), bodyBool(b, "clearWindow"));
    return OK();
  });
  fixed("/api/SendQuestionnaireResponse", [](APIOperations& o, const Body& b) {
    auto it = b.find("results");
    // A body without "results" is acknowledged and nothing is sent on. A present value that is not
    // an array does go on, as an empty list of answers.
    if (it == b.end()) return OK();
    std::vector<QuestionnaireResult> answers;
    if (it->is_array()) {
      for (const auto& e : *it) {
        QuestionnaireResult r{};
        // An element that is not an object still adds a default answer, so positions are kept:
        // three elements with a bad second one give three answers, the third still at index 2.
        if (e.is_object()) (void)FromJSON(e, &r);
        answers.push_back(std::move(r));
      }
    }
    o.SendQuestionnaireResponse(answers);
    return OK();
  });
  ok("/api/CompleteOnboarding", [](APIOperations& o, const Body&) { return o.CompleteOnboarding(); });
  json("/api/GetDesktopSettings", [](APIOperations& o, const Body&) { return o.GetDesktopSettings(); });
  ok("/api/SaveDesktopSettings", [](APIOperations& o, const Body& b) {
    // The settings are taken from "settings" alone, so fields placed at the top level of the body
    // are ignored.
    return o.SaveDesktopSettings(FromKeyOnly<DesktopSettings>(b, "settings"));
  });
  fixed("/api/GetAgentConfig", [](APIOperations& o, const Body&) { return o.GetAgentConfig(); });
  ok("/api/SaveAgentConfig", [](APIOperations& o, const Body& b) {
    auto it = b.find("agentConfig");
    // An absent key is passed as JSON null, the same as an explicit null. There is no fall back to
    // the whole body here, unlike the Orch save routes that use ValueAtKey.
    return o.SaveAgentConfig(it != b.end() ? *it : base::Json(nullptr));
  });
  ok("/api/SetThemeMode", [=](APIOperations& o, const Body& b) { return o.SetThemeMode(text(b, "mode")); });
  fixed("/api/GetAvailableModels", [](APIOperations& o, const Body&) { return o.GetAvailableModels(); });

  json("/api/ListSkills", [](APIOperations& o, const Body&) { return o.ListSkills(); });
  json("/api/InstallSkill",
       [=](APIOperations& o, const Body& b) { return o.InstallSkill(text(b, "command"), text(b, "scope")); });
  fixed("/api/ListMCPServers", [](APIOperations& o, const Body&) { return o.ListMCPServers(); });
  ok("/api/SaveMCPServer", [=](APIOperations& o, const Body& b) {
    // The name comes from the top level and the configuration only from "server", so the two
    // cannot be mixed up when "server" is missing.
    return o.SaveMCPServer(text(b, "name"), FromKeyOnly<DesktopMCPServerConfig>(b, "server"));
  });
  ok("/api/ToggleMCPServer", [=](APIOperations& o, const Body& b) { return o.ToggleMCPServer(text(b, "name")); });
  ok("/api/DeleteMCPServer", [=](APIOperations& o, const Body& b) { return o.DeleteMCPServer(text(b, "name")); });
  ok("/api/ReloadMCPServers", [](APIOperations& o, const Body&) { return o.ReloadMCPServers(); });
  ok("/api/StartMCPOAuthLogin",
     [=](APIOperations& o, const Body& b) { return o.StartMCPOAuthLogin(text(b, "serverName")); });
  json("/api/ProbeMCPServerOAuth", [=](APIOperations& o, const Body& b) -> JSONResult {
    auto r = o.ProbeMCPServerOAuth(text(b, "serverName"));
    if (!r) return std::unexpected(r.error());
    return base::OrderedJson{{"result", *r}};
  });
  fixed("/api/GetLSPStatus", [](APIOperations& o, const Body&) { return o.GetLSPStatus(); });
  fixed("/api/GetLSPRegistryInfo", [](APIOperations& o, const Body&) { return o.GetLSPRegistryInfo(); });
  fixed("/api/ListLSPPackages", [](APIOperations& o, const Body&) { return o.ListLSPPackages(); });
  ok("/api/InstallLSPRegistry", [](APIOperations& o, const Body&) { return o.InstallLSPRegistry(); });
  ok("/api/UpdateLSPRegistry", [](APIOperations& o, const Body&) { return o.UpdateLSPRegistry(); });
  ok("/api/InstallLSPPackage", [=](APIOperations& o, const Body& b) { return o.InstallLSPPackage(text(b, "name")); });
  ok("/api/UninstallLSPPackage", [=](APIOperations& o, const Body& b) { return o.UninstallLSPPackage(text(b, "name")); });
  ok("/api/UpdateLSPPackages", [](APIOperations& o, const Body&) { return o.UpdateLSPPackages(); });
  json("/api/ListLSPServerConfigs", [](APIOperations& o, const Body&) { return o.ListLSPServerConfigs(); });
  ok("/api/SaveLSPServerConfig", [=](APIOperations& o, const Body& b) {
    return o.SaveLSPServerConfig(text(b, "name"), FromKeyOnly<DesktopLSPServerConfig>(b, "config"));
  });
  ok("/api/DeleteLSPServerConfig",
     [=](APIOperations& o, const Body& b) { return o.DeleteLSPServerConfig(text(b, "name")); });
  ok("/api/RestartLSPServers", [](APIOperations& o, const Body&) { return o.RestartLSPServers(); });
  fixed("/api/GetDefaultLSPServerConfig", [=](APIOperations& o, const Body& b) {
    auto cfg = o.GetDefaultLSPServerConfig(text(b, "name"));
    // When there is no default for the name, the client gets {} and not null or an error.
    return cfg ? *cfg : base::OrderedJson::object();
  });

  json("/api/StartInteractiveTerminal",
       [](APIOperations& o, const Body&) { return Keyed("streamID", o.StartInteractiveTerminal()); });
  json("/api/ReadFromTerminal", [=](APIOperations& o, const Body& b) { return o.ReadFromTerminal(text(b, "streamID")); });
  ok("/api/WriteToTerminal", [=](APIOperations& o, const Body& b) {
    // Key strokes reach the shell byte for byte: the data is not trimmed.
    auto it = b.find("data");
    // A missing or non-string value becomes an empty string, and the write is still made, so an
    // unknown stream is left for WriteToTerminal to report.
    std::string data = it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
    return o.WriteToTerminal(text(b, "streamID"), data);
  });
  ok("/api/ResizeTerminal", [=](APIOperations& o, const Body& b) {
    // The fallback size is 80 columns by 24 rows, the customary terminal size.
    return o.ResizeTerminal(text(b, "streamID"), bodyInt(b, "cols", 80), bodyInt(b, "rows", 24));
  });
  json("/api/ListSessions",
       [](APIOperations& o, const Body& b) { return o.ListSessions(bodyInt(b, "limit", 50), bodyInt(b, "offset", 0)); });
  fixed("/api/LogFromFrontend", [=](APIOperations& o, const Body& b) {
    o.LogFromFrontend(text(b, "level"), text(b, "message"));
    return OK();
  });
  // Answered from a constant, without calling the operations object.
  fixed("/api/GetAppVersion",
        [](APIOperations&, const Body&) { return base::OrderedJson{{"version", std::string(kAppVersion)}}; });
  json("/api/CheckForUpdate", [](APIOperations& o, const Body&) { return o.CheckForUpdate(); });
  // This key is written in snake case, unlike the camel case keys of the other routes, and the
  // client must send it exactly so.
  json("/api/PerformUpdate", [=](APIOperations& o, const Body& b) { return o.PerformUpdate(text(b, "download_url")); });
}

// Adds the Orch routes to the table. The helpers are repeated because those in registerAPIRoutes
// are local to it; only json and ok are needed, since the body routes here call operations that
// can fail.
void registerOrchestrationRoutes(Ops ops, RouteTable& t) {
  auto json = [&](const char* path, std::function<JSONResult(APIOperations&, const Body&)> fn) {
    t.Handle(path, jsonRoute([ops, fn](const Body& b) { return fn(*ops, b); }));
  };
  auto ok = [&](const char* path, std::function<VoidResult(APIOperations&, const Body&)> fn) {
    t.Handle(path, okRoute([ops, fn](const Body& b) { return fn(*ops, b); }));
  };
  auto text = [](const Body& b, const char* k) { return bodyStringSimple(b, k); };

  json("/api/OrchListAgents", [](APIOperations& o, const Body&) { return o.OrchListAgents(); });
  json("/api/OrchGetAgent", [=](APIOperations& o, const Body& b) { return o.OrchGetAgent(text(b, "id")); });
  // The agent is handed over as raw JSON with no struct in between, so unknown fields are not
  // dropped here and checking the content is up to the operation. The workflow and run routes do
  // the same.
  json("/api/OrchSaveAgent", [](APIOperations& o, const Body& b) { return o.OrchSaveAgent(ValueAtKey(b, "agent")); });
  ok("/api/OrchDeleteAgent", [=](APIOperations& o, const Body& b) { return o.OrchDeleteAgent(text(b, "id")); });
  json("/api/OrchListWorkflows", [](APIOperations& o, const Body&) { return o.OrchListWorkflows(); });
  json("/api/OrchGetWorkflow", [=](APIOperations& o, const Body& b) { return o.OrchGetWorkflow(text(b, "id")); });
  json("/api/OrchSaveWorkflow",
       [](APIOperations& o, const Body& b) { return o.OrchSaveWorkflow(ValueAtKey(b, "workflow")); });
  ok("/api/OrchDeleteWorkflow", [=](APIOperations& o, const Body& b) { return o.OrchDeleteWorkflow(text(b, "id")); });
  // The key is spelled "workflowId", with a small d, whereas the thread and environment routes use
  // "workspaceID"; keys are matched exactly.
  json("/api/OrchListRuns", [=](APIOperations& o, const Body& b) { return o.OrchListRuns(text(b, "workflowId")); });
  json("/api/OrchGetRun", [=](APIOperations& o, const Body& b) { return o.OrchGetRun(text(b, "id")); });
  json("/api/OrchCreateRun", [](APIOperations& o, const Body& b) { return o.OrchCreateRun(ValueAtKey(b, "run")); });
  json("/api/OrchUpdateRun", [](APIOperations& o, const Body& b) { return o.OrchUpdateRun(ValueAtKey(b, "run")); });
  json("/api/OrchExecuteWorkflow",
       [=](APIOperations& o, const Body& b) { return o.OrchExecuteWorkflow(text(b, "workflowId"), "manual"); });
  // A prefix route, because the rest of the path names the trigger. It takes the whole request and
  // not a Body, since ServeWebhook needs the path and the headers. The trailing slash here keeps a
  // matched path longer than the prefix that ServeWebhook cuts off.
  t.HandlePrefix("/api/OrchWebhook/", [ops](const ApiRequest& req, ApiResponse& w) { ServeWebhook(*ops, req, w); });
  json("/api/OrchQueryAuditLog", [=](APIOperations& o, const Body& b) {
    // The audit log falls back to 100 entries, twice the default of the thread and session lists,
    // and takes no offset.
    return o.OrchQueryAuditLog(text(b, "eventFilter"), bodyInt(b, "limit", 100));
  });
  json("/api/OrchGetDashboardStats", [](APIOperations& o, const Body&) { return o.OrchGetDashboardStats(); });
}

}  // namespace vorlan::desktop::app
