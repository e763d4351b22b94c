// The session's checkpoints from the agent's side and the commit namer.
#include "agent/checkpoints.h"

#include "agent/agent.h"
#include "agent/window/checkpoint_naming.h"
#include "agent/model/responses_client.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "base/record_codec.h"
#include "base/utf8.h"
#include "agent/compaction/compaction_entry.h"
#include "checkpoint/manager.h"
#include "config/catalogue.h"
#include "prompts/commit_naming.h"

namespace vorlan::agent {
namespace {

// The last max bytes of s, starting at a code-point boundary (so possibly
// a few bytes fewer).
std::string_view tailUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  const size_t want = s.size() - max;
  size_t at = base::CutIndexUTF8(s, want);
  // Ten x's, é and 1999 c's make 2011 bytes. With max 2000, want is 11, the second byte of é; the
  // boundary before it is 10, and é's two bytes move at to 12, which leaves 1999 bytes.
  if (at < want) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, at, &size);
    at += size == 0 ? 1 : size;
  }
  return s.substr(at);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const base::Error kNoCommitHistory("commit history is not enabled for this session");
const base::Error kNoSquash("this session does not support squashing commits");

using CommitNameGenerator =
    std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)>;

// The commit namer's one call: the user's request and the model's thinking
// as input, at most kCommitNamerTimeout; "" for a blank input or any failure.
std::string nameCommit(const CommitNameGenerator& generate, const std::string& userRequest,
                       const std::string& thinking) {
  auto instructions = prompts::createCommitNameFromConversation::Render();
  if (!instructions) return "";
  std::string input;
  // TrimSpace only decides whether a part is there; the input gets the untrimmed text. Without a
  // request, the thinking goes out with no request heading before it.
  if (!base::TrimSpace(userRequest).empty()) input = "User's request:\n" + userRequest + "\n\n";
  if (!base::TrimSpace(thinking).empty()) input += thinking;
  if (input.empty()) return "";
  // The context starts from Background, so the timeout is the one limit set here on the call, and
  // cancel() runs once the call has returned.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommitNamerTimeout);
  auto message = generate(ctx, *instructions, input);
  cancel();
  return message ? *message : "";
}

}  // namespace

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
  // GenerateCommitName sends this schema as strict, and strict schema output wants every property
  // listed as required and no additional ones. A property added above has to be added here too.
  schema["required"] = {"title", "body"};
  schema["additionalProperties"] = false;
  return schema;
}

// Two backward scans fix the range, first the last non-blank user message and then the last
// assistant message after it, and a forward pass collects what lies between. Both strings are
// empty when either end is missing, so a request still waiting for its answer gives nothing.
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
  if (userAt == window.size()) return {};
  // assistantAt == userAt means that no answer was found, as a real one lies further on. The scan
  // tests i before lowering it: with userAt 2 and five items it looks at 4 and 3, never at the
  // request itself.
  size_t assistantAt = userAt;
  for (size_t i = window.size(); i-- > userAt + 1;) {
    if (isAssistantMessageItem(window[i])) {
      assistantAt = i;
      break;
    }
  }
  if (assistantAt == userAt) return {};

  std::vector<std::string> thinking, answers;
  // Reasoning after the last answer lies outside this range and is left out.
  for (size_t i = userAt + 1; i <= assistantAt; ++i) {
    std::string reasoning = base::TrimSpace(reasoningContentFromItem(window[i]));
    if (!reasoning.empty()) {
      thinking.push_back(std::move(reasoning));
    } else if (isAssistantMessageItem(window[i])) {
      std::string text = base::TrimSpace(messageContentFromItem(window[i]));
      if (!text.empty()) answers.push_back(std::move(text));
    }
  }
  // A blank answer with no reasoning drops the user's request too, so the returned strings are
  // either both filled or both empty.
  if (thinking.empty() && answers.empty()) return {};
  std::string text;
  if (!thinking.empty()) text = "Model's thinking:\n" + joined(thinking, "\n\n");
  if (!answers.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "Assistant's responses:\n";
    // Only the answers are cut, and from the front, so the latest text survives. The thinking
    // keeps its full length, so the returned string can exceed kThinkingAnswersMaxBytes.
    text += tailUTF8(joined(answers, "\n\n"), kThinkingAnswersMaxBytes);
  }
  return {user, text};
}

// Walks from the oldest item, stops after the block that takes the text past the limit, and keeps
// the tail of what was gathered. In a long conversation the items after that block do not appear
// at all.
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

std::string normalizeCommitMessage(std::string_view title, std::string_view body) {
  std::string t = base::TrimSpace(title), b = base::TrimSpace(body);
  t = std::string(base::TruncateUTF8(t, kCommitTitleMaxBytes));
  b = std::string(base::TruncateUTF8(b, kCommitBodyMaxBytes));
  // A body without a title is dropped, because it would otherwise become the commit's title line.
  if (t.empty()) return "";
  return b.empty() ? t : t + "\n\n" + b;
}

base::Result<std::string> extractCommitMessageFromStructuredOutput(
    const responses::Response* response) {
  // No response and blank output count as success with an empty message; text that is there but is
  // not the expected object is an error.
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
    // A missing or null field leaves its string empty, so {} ends as "", while a field of another
    // type fails the whole answer even if the other field was read.
    for (auto [key, into] : {std::pair{"title", &title}, std::pair{"body", &body}}) {
      auto it = parsed->find(key);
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

checkpoint::CommitNameFunc BuildCommitNamer(const std::shared_ptr<Agent>& agent) {
  // Weak: the store holding this namer is itself held by the agent.
  std::weak_ptr<Agent> weak = agent;
  return [weak](const std::string& userRequest, const std::string& thinking) -> std::string {
    // The pointer from lock() lives until nameCommit returns, so the agent outlasts the request.
    // Capturing it by reference holds because nameCommit calls the generator before it returns.
    auto self = weak.lock();
    if (!self) return "";
    return nameCommit(
        [&](const base::Context& ctx, const std::string& instructions, const std::string& input) {
          return self->Checkpoints().GenerateCommitName(ctx, instructions, input);
        },
        userRequest, thinking);
  };
}

// ---- the part ----

void SessionCheckpoints::SetStore(std::shared_ptr<checkpoint::CheckpointCreator> store) {
  // Casting a null store gives null, so clearing the store skips this step. The gate goes on
  // before the store is published below, so a thread that gets it from Store() finds the gate
  // installed.
  if (auto* adapter = dynamic_cast<checkpoint::Adapter*>(store.get()); adapter && adapter->manager)
    adapter->manager->SetRunGate(host_.runGate);
  std::lock_guard lock(mu_);
  store_ = std::move(store);
}

std::shared_ptr<checkpoint::CheckpointCreator> SessionCheckpoints::Store() const {
  std::lock_guard lock(mu_);
  return store_;
}

void SessionCheckpoints::SetEditedFilesFunc(EditedFilesFunc fn) {
  std::lock_guard lock(mu_);
  editedFiles_ = std::move(fn);
}

std::vector<std::string> SessionCheckpoints::EditedFiles() const {
  EditedFilesFunc fn;
  {
    std::lock_guard lock(mu_);
    // The copy lets the function run without mu_; under the lock, a function that called
    // SetEditedFilesFunc would deadlock on the non-recursive mutex.
    fn = editedFiles_;
  }
  return fn ? fn() : std::vector<std::string>{};
}

void SessionCheckpoints::Create(int64_t turn) {
  std::shared_ptr<checkpoint::CheckpointCreator> store = Store();
  if (!store) return;
  // The store also compares the workspace itself, so a run that changed
  // files only through a shell is checkpointed too.
  std::vector<std::string> files = EditedFiles();
  auto [user, thinking] = LastUserAndModelThinking();
  auto made = store->CreateCheckpoint(files, turn, config::ProviderModelIDForAlias(host_.model), user, thinking);
  if (!made) return;
  Announce(*made);
}

void SessionCheckpoints::Announce(const checkpoint::CheckpointResult& made) {
  StreamEvent ev;
  ev.Type = kStreamEventCheckpointCreated;
  ev.CheckpointID = made.ID;
  ev.CheckpointFiles = Share(made.Files);
  ev.CheckpointTurn = made.Turn;
  ev.CheckpointLinesAdded = made.LinesAdded;
  ev.CheckpointLinesRemoved = made.LinesRemoved;
  ev.CheckpointKeptAside = made.KeptAside;
  if (!made.Ignored.empty()) ev.CheckpointIgnored = Share(made.Ignored);
  if (!made.NotKept.empty()) ev.CheckpointNotKept = Share(made.NotKept);
  host_.publish(std::move(ev));
}

base::Result<std::string> SessionCheckpoints::Squash() {
  std::shared_ptr<checkpoint::CheckpointCreator> store = Store();
  if (!store) return base::Fail(kNoCommitHistory);
  // Squashing is a separate interface that a store may lack. The raw pointer stays valid because
  // the local shared pointer holds the store through the call.
  auto* squasher = dynamic_cast<CheckpointSquasher*>(store.get());
  if (squasher == nullptr) return base::Fail(kNoSquash);
  return squasher->SquashCheckpoints(FullConversationSummary(), "");
}

std::pair<std::string, std::string> SessionCheckpoints::LastUserAndModelThinking() const {
  return agent::lastUserAndModelThinking(host_.window);
}

std::string SessionCheckpoints::FullConversationSummary() const {
  return agent::fullConversationSummary(host_.window);
}

std::string SessionCheckpoints::GenerateCommitMessage() {
  auto [user, thinking] = LastUserAndModelThinking();
  return base::TrimSpace(nameCommit(
      [this](const base::Context& ctx, const std::string& instructions, const std::string& input) {
        return GenerateCommitName(ctx, instructions, input);
      },
      user, thinking));
}

base::Result<std::string> SessionCheckpoints::GenerateCommitName(const base::Context& ctx,
                                                                 const std::string& instructions,
                                                                 const std::string& input) {
  if (base::TrimSpace(input).empty()) return std::string();
  // The title model goes out as named: the side calls' id mapping is not
  // applied here.
  const std::string m = base::TrimSpace(host_.titleModel).empty() ? "title" : host_.titleModel;
  responses::CreateRequest request;
  request.model = m;
  request.input = {buildUserMessageItem(input, {}, {}).JSON()};
  request.instructions = base::TrimSpace(instructions);
  request.store.Set(false);
  responses::TextConfig text;
  text.format = responses::JSONSchemaFormat{kCommitNameSchemaName, commitNameSchema(), true, ""};
  request.text = std::move(text);
  const http::transport::RequestOptions opts = host_.models.ApplyRequestTracking(m, request, kCheckpointFeatureTag, {});
  std::shared_ptr<ResponsesClient> client = host_.models.ClientForModel(m);
  if (!client) {
    if (host_.authError) return base::Fail(*host_.authError);
    return base::Fail("no inference client for model {}", m);
  }
  auto response = client->New(ctx, request, opts);
  // A failed request and unreadable output both come back as errors from here; nameCommit is where
  // they turn into "".
  if (!response) return base::Fail(response.error());
  return extractCommitMessageFromStructuredOutput(&*response);
}

}  // namespace vorlan::agent
