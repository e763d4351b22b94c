// Checkpoints from the agent's side and the commit namer.
#include "agent/agent.h"
#include "agent/window/checkpoint_naming.h"
#include "agent/model/responses_client.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "base/record_codec.h"
#include "base/utf8.h"
#include "config/catalogue.h"
#include "prompts/commit_naming.h"

namespace vorlan::agent {
namespace {

// The last max bytes of s, starting at a code-point boundary (so possibly
// a few bytes fewer).
std::string_view tailUTF8(std::string_view s, size_t max) {
  // A text that already fits is returned whole; this also keeps the subtraction below from
  // wrapping around.
  if (s.size() <= max) return s;
  const size_t want = s.size() - max;
  size_t at = base::CutIndexUTF8(s, want);
  // The boundary found lies before the wanted start, inside a character, so the start moves past
  // that character instead of back, which would exceed max. With "a日b" (5 bytes) and max 2, want
  // is 3, the cut falls back to 1, and adding the three bytes of 日 gives 4: the result is "b".
  if (at < want) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, at, &size);
    at += size == 0 ? 1 : size;
  }
  return s.substr(at);
}

// The separator goes between parts, not after the last, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Describes the object that extractCommitMessageFromStructuredOutput reads back. The 200-character
// limit is just a request to the model in the description; normalizeCommitMessage applies the real
// cap, in bytes.
base::OrderedJson commitNameSchema() {
  base::OrderedJson title = {
      {"type", "string"},
      {"description", "Commit title in Conventional Commit format, max 200 characters."}};
  base::OrderedJson body = {
      {"type", "string"},
      {"description", "Commit body describing what changed and why. Keep it concise."}};
  base::OrderedJson schema = base::OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = base::OrderedJson::object();
  schema["properties"]["title"] = std::move(title);
  schema["properties"]["body"] = std::move(body);
  // Strict structured output wants each property listed as required and additional ones forbidden,
  // so a property added above must be named here too.
  schema["required"] = {"title", "body"};
  schema["additionalProperties"] = false;
  return schema;
}

// Returns the last non-blank user message and what the model thought and answered after it. Both
// strings are empty when there is no such message, no assistant message follows it, or the items
// between hold no text.
std::pair<std::string, std::string> lastUserAndModelThinking(const Window& window) {
  size_t userAt = window.size();
  std::string user;
  for (size_t i = window.size(); i-- > 0;) {
    if (!isUserMessageItem(window[i])) continue;
    user = base::TrimSpace(messageContentFromItem(window[i]));
    if (!user.empty()) {
      userAt = i;
      break;
    }
  }
  // userAt still at the window's size means that no user message with text was found.
  if (userAt == window.size()) return {};
  size_t assistantAt = userAt;
  // Scanning back to just after the user message finds the last assistant message, which ends the
  // range. Reasoning after it, such as that before an unfinished tool call, is left out.
  for (size_t i = window.size(); i-- > userAt + 1;) {
    if (isAssistantMessageItem(window[i])) {
      assistantAt = i;
      break;
    }
  }
  if (assistantAt == userAt) return {};

  std::vector<std::string> thinking, answers;
  for (size_t i = userAt + 1; i <= assistantAt; ++i) {
    std::string reasoning = base::TrimSpace(reasoningContentFromItem(window[i]));
    // An item with reasoning text counts as thinking even if it is also an assistant message, so
    // no item lands in both lists.
    if (!reasoning.empty()) {
      thinking.push_back(std::move(reasoning));
    } else if (isAssistantMessageItem(window[i])) {
      std::string text = base::TrimSpace(messageContentFromItem(window[i]));
      if (!text.empty()) answers.push_back(std::move(text));
    }
  }
  if (thinking.empty() && answers.empty()) return {};
  std::string text;
  if (!thinking.empty()) text = "Model's thinking:\n" + joined(thinking, "\n\n");
  if (!answers.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "Assistant's responses:\n";
    // The cap covers the joined answers and keeps their end, where the latest answer is; the
    // thinking is not shortened here.
    text += tailUTF8(joined(answers, "\n\n"), kThinkingAnswersMaxBytes);
  }
  return {user, text};
}

// Renders the window as labelled sections in order. Turn numbers count user messages with text, so
// a blank one takes no number.
std::string fullConversationSummary(const Window& window) {
  std::string text;
  int userTurn = 0;
  for (const auto& item : window) {
    const bool user = isUserMessageItem(item), assistant = isAssistantMessageItem(item);
    std::string message =
        user || assistant ? base::TrimSpace(messageContentFromItem(item)) : std::string();
    if (user && !message.empty()) {
      text += fmt::format("\n--- User (turn {}) ---\n{}\n", ++userTurn, message);
    } else if (assistant && !message.empty()) {
      // A blank user or assistant message matches neither branch and falls through to the
      // reasoning check, so an item carrying nothing but reasoning still appears.
      text += fmt::format("\n--- Assistant ---\n{}\n", message);
    } else if (std::string reasoning = base::TrimSpace(reasoningContentFromItem(item));
               !reasoning.empty()) {
      text += fmt::format("\n--- Thinking ---\n{}\n", reasoning);
    } else {
      continue;
    }
    if (text.size() > kConversationSummaryMaxBytes) break;
  }
  return std::string(tailUTF8(text, kConversationSummaryMaxBytes));
}

// Trimming comes before truncation so that surrounding blanks don't use up the byte limits. An
// empty title gives an empty result even if there is a body, while an empty body leaves the title
// alone with no trailing blank lines.
std::string normalizeCommitMessage(std::string_view title, std::string_view body) {
  std::string t = base::TrimSpace(title), b = base::TrimSpace(body);
  t = std::string(base::TruncateUTF8(t, kCommitTitleMaxBytes));
  b = std::string(base::TruncateUTF8(b, kCommitBodyMaxBytes));
  if (t.empty()) return "";
  return b.empty() ? t : t + "\n\n" + b;
}

// No response or blank output is a success with an empty message; text that is not a JSON object,
// or a field of the wrong type, is an error.
base::Result<std::string> extractCommitMessageFromStructuredOutput(
    const responses::Response* response) {
  if (response == nullptr) return std::string();
  std::string text = response->OutputTextOfEveryItem();
  text = base::TrimSpace(text);
  if (text.empty()) return std::string();
  auto parsed = base::ParseJSON(text);
  std::optional<base::Error> err;
  if (!parsed) {
    err = parsed.error();
  } else if (!parsed->is_object()) {
    err = base::UnmarshalError(base::GoJSONKind(*parsed), "a commit message");
  }
  std::string title, body;
  if (!err) {
    for (auto [key, into] : {std::pair{"title", &title}, std::pair{"body", &body}}) {
      auto it = parsed->find(key);
      // A missing or null field stays empty, so without a title the final message is empty too.
      if (it == parsed->end() || it->is_null()) continue;
      if (!it->is_string()) {
        err = base::UnmarshalError(base::GoJSONKind(*it), fmt::format("field {} of type string", key));
        break;
      }
      *into = it->get<std::string>();
    }
  }
  if (err) {
    return base::Fail(
        base::Error::Wrapped("parse commit naming structured output: " + err->Message(), *err));
  }
  return normalizeCommitMessage(title, body);
}

// The returned function turns each failure it meets, from an expired agent to a failed request,
// into an empty name, so its callers have no error to handle.
checkpoint::CommitNameFunc BuildCommitNamer(const std::shared_ptr<Agent>& agent) {
  // Weak: the store holding this namer is itself held by the agent.
  std::weak_ptr<Agent> weak = agent;
  return [weak](const std::string& userRequest, const std::string& thinking) -> std::string {
    // The locked pointer keeps the agent alive until the request below has finished.
    auto self = weak.lock();
    if (!self) return "";
    auto instructions = prompts::createCommitNameFromConversation::Render();
    if (!instructions) return "";
    std::string input;
    if (!base::TrimSpace(userRequest).empty()) input = "User's request:\n" + userRequest + "\n\n";
    if (!base::TrimSpace(thinking).empty()) input += thinking;
    if (input.empty()) return "";
    // The context derives from the background one, so the timeout is what bounds this request, not
    // the cancellation of a turn.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommitNamerTimeout);
    auto message = self->GenerateCommitName(ctx, *instructions, input);
    cancel();
    return message ? *message : "";
  };
}

// ---- the agent's side ----

void Agent::createCheckpoint(int64_t turn) {
  std::shared_ptr<checkpoint::CheckpointCreator> store = checkpointStore();
  EditedFilesFunc edited;
  {
    // The callback is copied under the lock and called after its release, so it can run long or
    // take the same mutex without blocking or deadlocking.
    std::lock_guard lock(editedFilesFuncMu);
    edited = editedFilesFunc;
  }
  if (!store) return;
  // The store also compares the workspace itself, so a run that changed
  // files only through a shell is checkpointed too.
  std::vector<std::string> files = edited ? edited() : std::vector<std::string>{};
  auto [user, thinking] = lastUserAndModelThinking();
  auto made =
      store->CreateCheckpoint(files, turn, config::ProviderModelIDForAlias(model), user, thinking);
  if (!made) return;
  announceCheckpoint(*made);
}

void Agent::announceCheckpoint(const checkpoint::CheckpointResult& made) {
  StreamEvent ev;
  ev.Type = kStreamEventCheckpointCreated;
  ev.CheckpointID = made.ID;
  ev.CheckpointFiles = Share(made.Files);
  ev.CheckpointTurn = made.Turn;
  ev.CheckpointLinesAdded = made.LinesAdded;
  ev.CheckpointLinesRemoved = made.LinesRemoved;
  ev.CheckpointKeptAside = made.KeptAside;
  // The ignored and not-kept lists are set just when they have entries, unlike the file list,
  // which is set even if empty.
  if (!made.Ignored.empty()) ev.CheckpointIgnored = Share(made.Ignored);
  if (!made.NotKept.empty()) ev.CheckpointNotKept = Share(made.NotKept);
  // The local shared pointer keeps the bus alive while the publisher holds a raw pointer to it.
  auto bus = EventBus();
  emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, std::move(ev));
}

std::pair<std::string, std::string> Agent::lastUserAndModelThinking() const {
  // The namespace qualifier is needed: inside the member, the plain name would find the member
  // itself and not the free function.
  return agent::lastUserAndModelThinking(window);
}

std::string Agent::fullConversationSummary() const {
  return agent::fullConversationSummary(window);
}

std::string Agent::GenerateCommitMessage() {
  auto [user, thinking] = lastUserAndModelThinking();
  // shared_from_this requires that a shared_ptr already owns the agent. The namer is built for
  // this one call, and an empty string means that no name could be made.
  return base::TrimSpace(BuildCommitNamer(shared_from_this())(user, thinking));
}

base::Result<std::string> Agent::GenerateCommitName(const base::Context& ctx,
                                                    const std::string& instructions,
                                                    const std::string& input) {
  // Blank input returns an empty name without a model call.
  if (base::TrimSpace(input).empty()) return std::string();
  // The title model goes out as named: the side calls' id mapping is not
  // applied here.
  const std::string m = base::TrimSpace(titleModel).empty() ? "title" : titleModel;
  responses::CreateRequest request;
  request.model = m;
  request.input = {buildUserMessageItem(input, {}, {}).JSON()};
  request.instructions = base::TrimSpace(instructions);
  // Set explicitly because the Responses API stores responses by default.
  request.store.Set(false);
  responses::TextConfig text;
  text.format = responses::JSONSchemaFormat{kCommitNameSchemaName, commitNameSchema(), true, ""};
  request.text = std::move(text);
  const http::transport::RequestOptions opts =
      applyRequestTrackingWithTags(m, request, kCheckpointFeatureTag, {});
  std::shared_ptr<ResponsesClient> client = clientForModel(m);
  if (!client) {
    // A recorded authentication error explains the missing client better than the generic message,
    // so it takes precedence.
    if (authError) return base::Fail(*authError);
    return base::Fail("no inference client for model {}", m);
  }
  auto response = client->New(ctx, request, opts);
  if (!response) return base::Fail(response.error());
  return extractCommitMessageFromStructuredOutput(&*response);
}

}  // namespace vorlan::agent
