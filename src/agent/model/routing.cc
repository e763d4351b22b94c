// Routing of the model-access layer: which client serves a model, the id on
// the wire, whether the server keeps the conversation, and the
// first-response limit of the current model.
#include "agent/model/model_access.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "copilot/copilot.h"
#include "openai/openai.h"

namespace vorlan::agent {
namespace {

std::string routingLowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

// Whole names are compared after trimming and lowercasing, so "vexil" alone does not match.
bool isVexilStriderModel(std::string_view model) {
  const std::string m = routingLowerTrim(model);
  return m == "vexil-strider" || m == "vorlan-vexil-strider";
}

bool ModelAccess::usesCurrentModelSelection(const std::string& m) const {
  return routingLowerTrim(m) == routingLowerTrim(session_.Model());
}

bool ModelAccess::shouldUseCodexDirectForModel(const std::string& m) const {
  const config::Config* cfg = session_.Configuration();
  if (!cfg) return false;
  // The current model goes by its selection alone: under "vorlan:gpt-5.4" it stays off the
  // subscription even when OAuth is configured and Codex serves that model.
  if (usesCurrentModelSelection(m)) return config::IsChatGPTSelectionID(session_.SelectionID());
  return config::ShouldUseOpenAIOAuth(cfg) && openai::IsCodexDirectModel(m);
}

std::shared_ptr<ResponsesClient> ModelAccess::ClientForModel(const std::string& m) const {
  // Order decides: the subscription is tried before Copilot, and a client that is null is passed
  // over, so the request falls to the gateway.
  if (clients_.chatgpt && session_.Configuration() && shouldUseCodexDirectForModel(m)) return clients_.chatgpt;
  if (clients_.copilot && copilot::IsCopilotDirectModel(m)) return clients_.copilot;
  return clients_.gateway;
}

bool ModelAccess::ServerConversationAllowed(const std::string& selectionID) const {
  if (!config::IsVorlanManagedSelectionID(routingLowerTrim(selectionID))) return false;
  const context::AppContextPtr appContext = session_.AppContext();
  return appContext && appContext->APISessionsEnabled();
}

std::string ModelAccess::providerRequestModelID(const std::string& m) const {
  // The session's selection describes the current model only, so another model is looked up with
  // an empty one.
  const std::string selection = usesCurrentModelSelection(m) ? session_.SelectionID() : std::string();
  if (auto entry = config::ModelOptionForSelection(selection, m)) {
    std::string id = base::TrimSpace(entry->ProviderModelID);
    if (!id.empty()) return id;
    id = base::TrimSpace(entry->Value);
    if (!id.empty()) return id;
  }
  std::string alias = config::ProviderModelIDForAlias(m);
  return alias.empty() ? m : alias;
}

std::string ModelAccess::RequestModelID(const std::string& m) const {
  // Tested before the route, so the training id goes out whichever client serves the current
  // model; other models keep their own id.
  if (std::string training = session_.TrainingInferenceModel(); !training.empty() && usesCurrentModelSelection(m)) {
    return training;
  }
  if (IsDirectClient(ClientForModel(m))) return providerRequestModelID(m);
  return m;
}

void ModelAccess::FollowModel() {
  // Each branch starts from the base limit, not the last result, so repeated calls do not
  // compound: a base of 10 s gives Gemini 20 s each time.
  const base::Duration b = settings_.baseFirstResponseTimeout;
  const std::string& model = session_.Model();
  // 720 s is a floor: a longer base fails this test and reaches the last branch, which keeps it.
  if (isVexilStriderModel(model) && b < std::chrono::seconds(720)) {
    settings_.firstResponseTimeout = std::chrono::seconds(720);
  } else if (routingLowerTrim(model).starts_with("gemini")) {
    settings_.firstResponseTimeout = 2 * b;
  } else {
    settings_.firstResponseTimeout = b;
  }
}

}  // namespace vorlan::agent
