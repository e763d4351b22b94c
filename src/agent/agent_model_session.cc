// The agent as model access reads it (agent/model/model_access.h): its
// configuration, context, endpoint, model and tags, its window and the
// server's copy of it, and its error reports. Every read is of the field as
// the turn loop leaves it, on the task that makes the call.
#include "agent/agent.h"

namespace vorlan::agent {

// Holds no state beyond the reference, so an accessor reaches into the agent at the time of the
// call. A change made by an option or by a later turn is seen without rebuilding the view.
class Agent::modelSession final : public ModelSession {
 public:
  explicit modelSession(Agent& a) : a_(a) {}

  config::Config* Configuration() const override { return a_.cfg.get(); }
  context::AppContextPtr AppContext() const override { return a_.appContext; }
  std::shared_ptr<http::transport::HTTPClient> HTTPClient() const override { return a_.httpClient; }
  const std::string& BaseURL() const override { return a_.settings.baseURL; }
  const std::string& UpstreamBaseURL() const override { return a_.settings.upstreamBaseURL; }
  const std::map<std::string, base::Json>& ProviderContext() const override { return a_.providerContext; }
  const std::string& Model() const override { return a_.choice.Model(); }
  const std::string& SelectionID() const override { return a_.choice.SelectionID(); }
  // Empty outside training mode, even when settings.trainingInferenceModel holds a name. It
  // returns by value because the empty case has no field to refer to.
  std::string TrainingInferenceModel() const override {
    return a_.settings.trainingMode ? a_.settings.trainingInferenceModel : std::string();
  }
  RequestTagInputs TagInputs() const override {
    return {a_.settings.inferenceMode, a_.settings.submitter, a_.settings.requestTrackingTags};
  }

  const Window& ConversationWindow() const override { return a_.conversation.window(); }
  int64_t ServerSyncedWindowSize() const override { return a_.conversation.serverSyncedWindowSize(); }
  // The response id and the synced size describe the same server copy, so they are cleared
  // together: a size left without its id would count messages on a conversation that can no longer
  // be named. The local window is not touched.
  void ForgetServerConversation() override {
    a_.conversation.previousResponseID().clear();
    a_.conversation.serverSyncedWindowSize() = 0;
  }

  void CaptureCallError(std::string_view scope, const std::optional<base::Error>& err, const std::string& model,
                        int64_t attempt, bool usedPreviousResponseID, const std::shared_ptr<ResponsesClient>& client,
                        const std::map<std::string, std::string>& extraTags,
                        const std::map<std::string, std::optional<base::Json>>& extraExtras) const override {
    a_.streamTelemetry.CaptureStreamingError(scope, err, model, attempt, usedPreviousResponseID, client, extraTags, extraExtras);
  }
  void CaptureRecovery(std::string_view message, const std::string& model, int64_t attempt,
                       bool usedPreviousResponseID,
                       const std::map<std::string, std::optional<base::Json>>& extraData) const override {
    a_.streamTelemetry.CaptureStreamingRecoveryBreadcrumb(message, model, attempt, usedPreviousResponseID, extraData);
  }

 private:
  // A plain reference, because the agent owns this view through modelSessionView and a shared
  // pointer back would form a cycle. The const methods can still reach mutable parts of the agent,
  // as constness does not pass through a reference.
  Agent& a_;
};

// Members are initialised in the order the class declares them, not the order listed here.
// modelSessionView has to come before models, which dereferences it, and persistence before
// checkpoints, which calls its RunGate. The callbacks capture this and modelSession refers to the
// agent, so an Agent must stay at one address for its whole life; a copy or move would leave them
// pointing at the old object.
Agent::Agent()
    : modelSessionView(std::make_unique<modelSession>(*this)),
      models(*modelSessionView),
      // The conversation is declared before both parts, so its state is
      // built when they take references to it.
      persistence(PersistenceHost{conversation.window(), turns, conversation.previousResponseID(),
                                  conversation.serverSyncedWindowSize(), lastCompactionFailTurn,
                                  conversation.previousResponseIDBeforeSnapshot(),
                                  conversation.currentInstructions(), originalPrompt,
                                  conversation.preservedMessageCount(), tokenizer, toolDefinitionTokens,
                                  settings.maxContextTokens, models, *modelSessionView, settings.trainingMode,
                                  [this](StreamEvent ev) { sessionEvents.Publish(std::move(ev)); },
                                  [this](int64_t turn) { return conversation.WindowSavePayloadAt(turn); },
                                  [this](int64_t budget) { return choice.ModelForTokenBudget(budget); },
                                  [this] { return todo.StatusJSON(); }, [this] { return toolSets.List().definitions(); }}),
      checkpoints(CheckpointsHost{conversation.window(), choice.Model(), choice.TitleModel(), models, authError,
                                  [this](StreamEvent ev) { sessionEvents.Publish(std::move(ev)); },
                                  persistence.RunGate()}) {}

}  // namespace vorlan::agent
