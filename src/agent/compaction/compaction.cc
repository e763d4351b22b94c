/*
 * Decides whether a window is big enough to compact, splits it, and builds a shorter window from
 * the texts of two model calls. compactContext drives this: each part goes through Summarize,
 * which renders a prompt, trims the input and hands the request to runStreamingCompactionCall for
 * streaming and retries. Stream events become labelled lines, which CompactionProgressMerger
 * parses back into phases and folds into one line for the caller's sink. The two tasks share the
 * merger, the group's cancel and FirstFailure, and their summaries are read after the join.
 */
#include "agent/compaction/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "agent/compaction/compacted_window.h"
#include "agent/model/process_stream.h"
#include "agent/model/provider_errors.h"
#include "base/gostr.h"
#include "base/json.h"
#include "context/context.h"
#include "context/request_tags.h"
#include "llog/llog.h"
#include "prompts/prompts.h"

namespace vorlan::agent {

namespace {

constexpr std::string_view kProgressPrefix = "Compacting context: ";
constexpr std::string_view kLongSummaryLabel = "long summary";
constexpr std::string_view kShortSummaryLabel = "short summary";
constexpr std::string_view kLongSummaryInstruction =
    "Summarize the following conversation context. Use images as context where provided.";
constexpr std::string_view kShortSummaryInstruction =
    "Generate a brief status summary of the conversation.";
// Summary inputs are cut to this share of the context window.
constexpr double kSummaryInputBudget = 0.85;
// Counts the system prompt and the instruction that Summarize puts first. A smaller number would
// let trimming drop the instruction, a larger one would shield old conversation items.
constexpr int kSummaryHeadMessages = 2;

void SendProgress(const CompactionProgressSink& sink, std::string text) {
  if (!sink) return;
  StreamEvent event;
  event.Type = kStreamEventCompactionProgress;
  event.CompactionProgress = std::move(text);
  sink(event);
}

// Puts the phase in parentheses at the end, as in "Compacting context: long summary (thinking)",
// because extractCompactionPhase reads the last pair as the phase.
void SendLabelled(const CompactionProgressSink& sink, std::string_view label,
                  std::string_view phase) {
  if (!sink) return;
  SendProgress(sink, fmt::format("{}{} ({})", kProgressPrefix, label, phase));
}

WindowItem summaryPromptMessage(std::string_view role, std::string_view content) {
  base::OrderedJson msg = base::OrderedJson::object();
  msg["role"] = std::string(role);
  msg["content"] = std::string(content);
  return WindowItem::Built(msg);
}

// Has to measure an item the way estimateTokens does, since trimInputToFit subtracts this from an
// estimateTokens total. Without a counter, 424 bytes count as 106.
int64_t summaryItemTokens(const WindowItem& item, const TokenCounter* counter) {
  if (counter != nullptr) return counter->CountItemTokens(item.JSON());
  return static_cast<int64_t>(item.ByteLength() / 4);
}

// The texts in which the two requests differ; Summarize is common to both. The views point at
// string literals, so a kind owns nothing. The failure texts become the outer message around the
// underlying error.
struct SummaryKind {
  std::string_view promptID;
  std::string_view instruction;
  std::string_view label;
  std::string_view renderFailure;
  std::string_view requestFailure;
};

constexpr SummaryKind kLongSummary{
    "contextSummary", kLongSummaryInstruction, kLongSummaryLabel,
    "failed to render context summary prompt", "summarization API call failed"};
constexpr SummaryKind kShortSummary{
    "contextSummaryShort", kShortSummaryInstruction, kShortSummaryLabel,
    "failed to render context summary short prompt", "short summarization API call failed"};

// Turns one part of the window into one request and returns the model's text. The long prompt is
// rendered with null vars. Empty items fail before anything is rendered or sent.
base::Result<std::string> Summarize(const base::Context& ctx, const Window& items,
                                    const SummaryKind& kind, const base::OrderedJson* vars,
                                    const SummaryRequestParams& params) {
  if (items.empty()) return base::Fail("no messages to summarize");
  auto prompt = prompts::Render(kind.promptID, vars);
  if (!prompt) return base::Fail(base::Error(kind.renderFailure, prompt.error()));

  Window input{summaryPromptMessage("system", *prompt), summaryPromptMessage("user", kind.instruction)};
  Window filtered = filterSummaryMessages(items);
  input.insert(input.end(), filtered.begin(), filtered.end());
  // The prompt and the instruction are already items of the input, so they use up part of the
  // budget too, and dropping starts behind them.
  input = trimInputToFit(input, "", params.tokenizer.get(), params.contextWindowSize,
                         kSummaryHeadMessages);

  responses::CreateRequest request;
  request.model = params.model;
  request.input.reserve(input.size());
  for (const auto& item : input) request.input.push_back(item.JSON());
  request.store.Set(false);
  if (params.priority) request.service_tier.Set("priority");
  const std::string userID =
      params.appContext ? base::TrimSpace(params.appContext->UserID()) : std::string();
  context::ApplyUserToResponseParams(&request.user, userID, params.omitUser);

  if (!params.client) {
    return base::Fail(base::Error(kind.requestFailure, base::Error("no inference client")));
  }
  auto response = runStreamingCompactionCall(ctx, params.requestOptions, params.rateLimits,
                                             params.progressSink, *params.client, request,
                                             kind.label);
  if (!response) return base::Fail(base::Error(kind.requestFailure, response.error()));
  // Text parts are joined without a separator: "one " and "two " in one message and "three" in the
  // next give "one two three".
  return response->OutputTextOfEveryItem();
}

// The first failure of the group, and the cancel that stops the rest.
class FirstFailure {
 public:
  explicit FirstFailure(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Keeps the first error, because the cancel makes the other task fail too and its cancellation
  // would hide the cause. The lock is released first, so that task can record its error without
  // waiting for this call.
  void Record(const base::Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!first_) first_ = err;
    }
    cancel_();
  }
  std::optional<base::Error> First() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::optional<base::Error> first_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<const TokenCounter> tokenCounterFor(std::shared_ptr<tokenizer::Tokenizer> tokenizer) {
  if (!tokenizer) return nullptr;
  // The counter shares ownership of the tokenizer it refers to.
  struct Held {
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;
    TokenizerCounter counter;
  };
  auto held = std::make_shared<Held>(Held{tokenizer, TokenizerCounter(*tokenizer)});
  // An aliasing pointer: it points at the counter but shares ownership of the whole Held, so the
  // tokenizer lives as long as the last copy.
  return std::shared_ptr<const TokenCounter>(held, &held->counter);
}

CompactionResult compactContext(const base::Context& ctx, const Window& window,
                                const CompactionParams& params) {
  CompactionResult unchanged{window, false, ""};
  const TokenCounter* counter = params.tokenizer.get();
  // A window size of 10,000 with a threshold of 0.8 gives 8,000, and a total of exactly 8,000
  // already compacts. A threshold of 0 lets any ordinary count through.
  const auto limit = static_cast<int64_t>(params.threshold * static_cast<double>(params.contextWindowSize));
  const int64_t tokens = estimateTokens(window, counter);
  if (tokens + params.overheadTokens < limit) return unchanged;

  const int length = static_cast<int>(window.size());
  // Clamped because it becomes an iterator offset below; a count beyond the window would point
  // past its end.
  const int preserved = std::clamp(params.preservedCount, 0, length);
  int split = findSplitIndex(window, static_cast<int64_t>(params.targetFraction * static_cast<double>(tokens)), counter);
  // The split may not fall inside the preserved items: they are copied into the result and would
  // appear again in the kept part.
  split = std::max(split, preserved);
  // Requires at least one older item and three kept ones. With 40 items the split may be 1 to 37;
  // three items have no valid split.
  if (!(split > 0 && split < length - 2)) return unchanged;

  auto [groupCtx, cancel] = base::WithCancel(ctx);
  FirstFailure failure(cancel);

  SendProgress(params.progressSink, fmt::format("{}analyzing window...", kProgressPrefix));
  CompactionProgressMerger merger(params.progressSink);

  // Filled by position, so the order must follow the fields of SummaryRequestParams. The merger's
  // sink is set even if the caller gave none; Handle then drops the lines.
  SummaryRequestParams shared{params.model,          params.client,          params.appContext,
                              params.omitUser,       params.priority,        params.requestOptions,
                              params.rateLimits,     merger.Sink(),          params.contextWindowSize,
                              params.tokenizer};
  const Window older(window.begin(), window.begin() + split);
  const Window kept(window.begin() + split, window.end());

  std::string longSummary, shortSummary;
  // Borrows this function's locals by reference, so it must be joined before any return. Each task
  // writes a string of its own, which therefore needs no lock.
  std::thread longTask([&, groupCtx = groupCtx] {
    auto res = summarizeMessages(groupCtx, older, shared);
    if (res) {
      longSummary = std::move(*res);
    } else {
      failure.Record(res.error());
    }
  });
  {
    auto res = summarizeMessagesShort(groupCtx, kept, params.originalPrompt, params.todoStatus,
                                      shared);
    if (res) {
      shortSummary = std::move(*res);
    } else {
      failure.Record(res.error());
    }
  }
  longTask.join();
  cancel();

  if (auto err = failure.First()) {
    llog::Print(fmt::format("compaction summarization failed: {}", err->Message()));
    return unchanged;
  }

  SendProgress(params.progressSink, fmt::format("{}rebuilding window...", kProgressPrefix));
  const Window preservedItems(window.begin(), window.begin() + preserved);
  Window rebuilt = buildCompactedWindow(longSummary, preservedItems, kept, params.todoStatus);
  rebuilt = injectEndOfWindowSummary(rebuilt, shortSummary, params.todoStatus);
  return CompactionResult{std::move(rebuilt), true, std::move(shortSummary)};
}

base::Result<std::string> summarizeMessages(const base::Context& ctx, const Window& items,
                                            const SummaryRequestParams& params) {
  return Summarize(ctx, items, kLongSummary, nullptr, params);
}

base::Result<std::string> summarizeMessagesShort(const base::Context& ctx, const Window& items,
                                                 std::string_view originalPrompt,
                                                 std::string_view todoStatus,
                                                 const SummaryRequestParams& params) {
  base::OrderedJson vars = base::OrderedJson::object();
  vars["originalGoal"] = std::string(originalPrompt);
  vars["todoStatus"] = std::string(todoStatus);
  return Summarize(ctx, items, kShortSummary, &vars, params);
}

Window trimInputToFit(const Window& input, std::string_view instructions,
                      const TokenCounter* tokenizer, int64_t size, int keptHead) {
  if (size <= 0) return input;
  const auto budget = static_cast<int64_t>(kSummaryInputBudget * static_cast<double>(size));
  int64_t instructionTokens = 0;
  if (!instructions.empty()) {
    instructionTokens = tokenizer != nullptr ? tokenizer->CountTokens(instructions)
                                             : static_cast<int64_t>(instructions.size() / 4);
  }
  int64_t total = instructionTokens + estimateTokens(input, tokenizer);
  if (total <= budget) return input;

  const size_t head = static_cast<size_t>(std::max(keptHead, 0));
  Window trimmed = input;
  // Erases at the fixed index head, where the oldest remaining conversation item sits each time.
  // The size check keeps that index valid for short inputs. A single large item may still leave
  // the result over budget.
  while (trimmed.size() > head + 1 && total > budget) {
    total -= summaryItemTokens(trimmed[head], tokenizer);
    trimmed.erase(trimmed.begin() + static_cast<std::ptrdiff_t>(head));
  }
  return trimmed;
}

// MaxRetries counts the first attempt too: 3 allows three requests with two waits between them,
// and 0 sends nothing.
base::Result<responses::Response> runStreamingCompactionCall(
    const base::Context& ctx, const http::transport::RequestOptions& options,
    const RateLimitConfig& rateLimits, const CompactionProgressSink& sink,
    const ResponsesClient& client, const responses::CreateRequest& request,
    std::string_view label) {
  StreamCallback report;
  if (sink) {
    report = [&sink, label](const StreamEvent& event) {
      // The end of the reasoning already counts as writing, ahead of the first text delta.
      if (event.Type == kStreamEventTextDelta || event.Type == kStreamEventReasoningComplete) {
        SendLabelled(sink, label, "writing...");
      } else if (event.Type == kStreamEventReasoningDelta) {
        SendLabelled(sink, label, "thinking");
      }
    };
  }

  std::optional<base::Error> lastErr;
  for (int64_t attempt = 1; attempt <= rateLimits.MaxRetries; ++attempt) {
    SendLabelled(sink, label,
                 attempt == 1 ? std::string("waiting for model...")
                              : fmt::format("retry {}...", attempt));

    std::optional<base::Error> err;
    auto opened = client.NewStreaming(ctx, request, options);
    if (!opened) {
      err = opened.error();
    } else {
      std::unique_ptr<responses::Stream> stream = std::move(*opened);
      ClientEventSource source(stream.get());
      StreamResult read = processStream(source, report, nullptr);
      stream->Close();
      if (read.error) {
        err = read.error;
      } else if (read.response) {
        return std::move(*read.response);
      } else {
        err = base::Error("stream ended without a response");
      }
    }

    // Decides whether another attempt is made. The tests see a 429 and a 500 retried, while a 400
    // ends the call after one request.
    if (!isRateLimitError(err)) return base::Fail(*formatOpenAIError(err));
    lastErr = err;
    // The last attempt leaves before the wait, since no request would follow the backoff.
    if (attempt == rateLimits.MaxRetries) break;

    const base::Duration delay = calculateBackoff(rateLimits, attempt);
    // Whole seconds, rounded down but at least 1, so a 10ms wait reads as 1s. The sleep uses the
    // exact delay.
    const int64_t seconds =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    SendLabelled(sink, label, fmt::format("rate limited, retry in {}s...", seconds));
    if (auto slept = base::SleepFor(ctx, delay); !slept) return base::Fail(slept.error());
  }

  // No error is stored here only if the loop never ran, with MaxRetries at 0 or less.
  if (!lastErr) {
    return base::Fail(
        base::Error(fmt::format("rate limit exceeded after {} retries", rateLimits.MaxRetries)));
  }
  return base::Fail(retriesExhaustedError(rateLimits.MaxRetries, *lastErr));
}

// Undoes the format of SendLabelled. Without a closing pair of parentheses, the text after the
// first ": " loses its first word if it has several: "long summary" gives "summary", while
// "writing..." stays whole. A text with neither comes back unchanged.
std::string extractCompactionPhase(std::string_view progress) {
  const size_t open = progress.rfind('(');
  const size_t close = progress.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(progress.substr(open + 1, close - open - 1));
  }
  if (const size_t colon = progress.find(": "); colon != std::string_view::npos) {
    std::string_view rest = progress.substr(colon + 2);
    if (const size_t space = rest.find(' '); space != std::string_view::npos) {
      return base::TrimSpace(rest.substr(space));
    }
    return std::string(rest);
  }
  return std::string(progress);
}

// Two requests compete for one line: thinking holds against writing and waiting, and writing holds
// against waiting. Any other phase, such as a retry, replaces what is shown, and waiting may then
// appear again. The count survives that and grows by one with each thinking report.
void CompactionProgressMerger::Handle(const StreamEvent& event) {
  if (event.Type != kStreamEventCompactionProgress) {
    if (sink_) sink_(event);
    return;
  }
  const std::string phase = extractCompactionPhase(event.CompactionProgress);
  std::lock_guard<std::mutex> lock(mu_);
  if (phase.starts_with("thinking")) {
    phase_ = "thinking";
    ++thinkingCount_;
  } else if (phase.starts_with("writing")) {
    if (phase_ != "thinking") phase_ = "writing...";
  } else if (phase.starts_with("waiting")) {
    if (phase_ != "thinking" && phase_ != "writing...") phase_ = "waiting for model...";
  } else {
    phase_ = phase;
  }
  if (!sink_) return;
  if (thinkingCount_ > 0 && phase_ == "thinking") {
    // Exact up to 999, then thousands with one decimal: 1,234 is shown as 1.2k.
    const std::string count = thinkingCount_ < 1000
                                  ? fmt::format("{}", thinkingCount_)
                                  : fmt::format("{:.1f}k", static_cast<double>(thinkingCount_) / 1000);
    SendProgress(sink_, fmt::format("{}thinking... {} tokens", kProgressPrefix, count));
  } else {
    SendProgress(sink_, fmt::format("{}{}", kProgressPrefix, phase_));
  }
}

}  // namespace vorlan::agent
