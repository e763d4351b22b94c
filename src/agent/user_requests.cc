// Questions, secret requests (user_requests.h) and todo events: the agent's
// side of the question, secret-request and todo families.
#include <algorithm>

#include "agent/user_requests.h"
#include "agent/events/todo_events.h"
#include "base/gostr.h"
#include "envfiles/envfiles.h"
#include "envfiles/secrets.h"

namespace vorlan::agent {
namespace {

TodoItem toBusItem(const tools::todo::TodoItem& item) {
  return TodoItem{item.ID, item.Content, item.ActiveForm, item.State, item.Order};
}

class todoEventEmitter final : public tools::todo::EventEmitter {
 public:
  todoEventEmitter(std::shared_ptr<EventBus> bus, std::function<base::Context()> ctxFunc)
      : bus_(std::move(bus)), ctxFunc_(std::move(ctxFunc)) {}

  void EmitListCreated(const tools::todo::TodoList& list) override {
    std::vector<TodoItem> items;
    items.reserve(list.Items.size());
    for (const auto& item : list.Items) items.push_back(toBusItem(item));
    if (bus_) bus_->EmitTodoListCreated(ctx(), std::move(items));
  }
  void EmitItemUpdated(const tools::todo::TodoItem& item) override {
    if (bus_) bus_->EmitTodoItemUpdated(ctx(), toBusItem(item));
  }
  void EmitItemAdded(const tools::todo::TodoItem& item) override {
    if (bus_) bus_->EmitTodoItemAdded(ctx(), toBusItem(item));
  }
  void EmitItemDeleted(const std::string& id) override {
    if (bus_) bus_->EmitTodoItemDeleted(ctx(), id);
  }
  void EmitInProgressChanged(const tools::todo::TodoItem* item, int64_t currentIndex, int64_t totalCount) override {
    if (!bus_) return;
    bus_->EmitTodoInProgressChanged(ctx(), item ? Share(toBusItem(*item)) : nullptr, currentIndex, totalCount);
  }

 private:
  base::Context ctx() const { return ctxFunc_ ? ctxFunc_() : base::Context::Background(); }

  const std::shared_ptr<EventBus> bus_;
  const std::function<base::Context()> ctxFunc_;
};

}  // namespace

std::shared_ptr<tools::todo::EventEmitter> newTodoEventEmitter(std::shared_ptr<EventBus> bus,
                                                               std::function<base::Context()> ctxFunc) {
  return std::make_shared<todoEventEmitter>(std::move(bus), std::move(ctxFunc));
}

std::vector<std::string> normalizeSecretKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& raw : keys) {
    std::string key = base::TrimSpace(raw);
    if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
    out.push_back(std::move(key));
  }
  return out;
}

// ---- questions ----

base::Result<std::vector<planmode::QuestionnaireResult>> UserRequests::HandleQuestionnaire(
    const base::Context& ctx, const std::string& toolCallID,
    const std::vector<planmode::QuestionnaireItem>& questions) {
  std::vector<QuestionnaireItem> items;
  items.reserve(questions.size());
  for (const auto& q : questions) {
    QuestionnaireItem item;
    item.Header = q.Header;
    item.Text = q.Text;
    for (const auto& o : q.Options) item.Options.push_back({o.Label, o.Description});
    item.MultiSelect = q.MultiSelect;
    items.push_back(std::move(item));
  }
  auto bus = host_.eventBus();
  if (!bus) return std::vector<planmode::QuestionnaireResult>{};

  {
    std::lock_guard lock(openQuestionsMu_);
    openQuestions_.push_back(toolCallID);
  }
  EventWaiter waiter = bus->PrepareAwait(kEventQuestionnaire, [toolCallID](const Event& ev) {
    return ev.Questionnaire().ToolCallID == toolCallID;
  });
  StreamEvent ev;
  ev.Type = kStreamEventQuestionnaireNeeded;
  ev.ToolCallID = toolCallID;
  ev.QuestionnaireQuestions = Share(std::move(items));
  host_.publish(std::move(ev));
  std::optional<Event> answer = waiter.Wait(ctx);
  {
    std::lock_guard lock(openQuestionsMu_);
    if (auto it = std::find(openQuestions_.begin(), openQuestions_.end(), toolCallID); it != openQuestions_.end()) {
      openQuestions_.erase(it);
    }
  }
  std::vector<planmode::QuestionnaireResult> out;
  if (!answer) return out;
  for (const auto& a : answer->Questionnaire().Answers) {
    out.push_back({a.QuestionText, a.SelectedOption, a.SelectedOptions, a.CustomInput, a.Cancelled});
  }
  return out;
}

void UserRequests::SendQuestionnaireResponse(std::vector<QuestionnaireResult> answers, std::string toolCallID) {
  if (toolCallID.empty()) {
    // The oldest open question; with none open the answer reaches nobody.
    std::lock_guard lock(openQuestionsMu_);
    if (!openQuestions_.empty()) toolCallID = openQuestions_.front();
  }
  if (auto bus = host_.eventBus()) {
    bus->EmitQuestionnaire(host_.busContext(), std::move(toolCallID), std::move(answers));
  }
}

// ---- secrets ----

std::string UserRequests::secretLookupRoot() const {
  if (std::string project = base::TrimSpace(host_.projectRoot()); !project.empty()) return project;
  if (std::string working = base::TrimSpace(host_.root()); !working.empty()) return envfiles::FindRepoRoot(working);
  return {};
}

UserRequests::resolvedSecrets UserRequests::resolveSecretsFromRepoEnvFiles(const std::vector<std::string>& keys) const {
  resolvedSecrets out;
  const std::vector<std::string> normalized = normalizeSecretKeys(keys);
  if (normalized.empty()) return out;
  const std::string lookup = secretLookupRoot();
  std::map<std::string, envfiles::EnvSecret> values;
  if (!lookup.empty()) values = envfiles::ReadSecretsFromRepoEnvFiles(lookup);
  for (const auto& key : normalized) {
    auto it = values.find(key);
    if (it == values.end() || it->second.value.empty()) {
      out.missing.push_back(key);
      continue;
    }
    out.found[key] = it->second.value;
    out.files.push_back(EnvFileKey{key, it->second.file});
  }
  return out;
}

base::Result<tools::requestsecrets::Result> UserRequests::HandleSecretRequest(const base::Context& ctx,
                                                                             const std::string& message,
                                                                             const std::vector<std::string>& keys,
                                                                             const std::string& toolCallID) {
  resolvedSecrets resolved = resolveSecretsFromRepoEnvFiles(keys);
  tools::requestsecrets::Result cancelled{{}, true};
  auto bus = host_.eventBus();
  if (!bus) return cancelled;

  // Every request asks, also when the files hold every key: the user
  // approves what goes to the model.
  EventWaiter waiter = bus->PrepareAwait(kEventSecretResponse, [toolCallID](const Event& ev) {
    return ev.SecretResponse().ToolCallID == toolCallID;
  });
  StreamEvent ev;
  ev.Type = kStreamEventSecretRequestNeeded;
  ev.ToolCallID = toolCallID;
  ev.SecretMessage = message;
  ev.SecretKeys = Share(resolved.missing);
  ev.SecretRequest = Share(SecretRequestEvent{toolCallID, message, resolved.missing, resolved.files});
  host_.publish(std::move(ev));
  std::optional<Event> answer = waiter.Wait(ctx);
  if (!answer) return cancelled;

  const SecretResponsePayload& payload = answer->SecretResponse();
  if (payload.Result.Cancelled) return cancelled;
  tools::requestsecrets::Result out;
  out.Secrets = payload.Result.Secrets;
  for (const auto& [key, value] : resolved.found) {
    auto& slot = out.Secrets[key];
    if (slot.empty()) slot = value;
  }
  const std::shared_ptr<SecretValues> given = host_.givenSecrets();
  for (const auto& [key, value] : out.Secrets) given->Add(value);
  return out;
}

void UserRequests::SendSecretResponse(std::string toolCallID, std::map<std::string, std::string> secrets,
                                      bool cancelled) {
  if (auto bus = host_.eventBus()) {
    bus->EmitSecretResponse(host_.busContext(), std::move(toolCallID), SecretsResult{std::move(secrets), cancelled});
  }
}

}  // namespace vorlan::agent
